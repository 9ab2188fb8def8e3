// Python-like operations on values and text shared by the filters, methods
// and operators of the template interpreter.

#include "runtime/tokenizer/jinja/Support.h"

#include "runtime/tokenizer/Utf8.h"

#include "base/Json.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace vexlo::tokenizer::jinja {

void TrackedText::append(const Value &v) {
    const size_t base = m_text.size();
    if (v.isString()) {
        m_text += v.string();
        for (const auto &[b, e] : v.outsideSpans())
            m_outside.emplace_back(base + b, base + e);
        return;
    }
    m_text += v.toText();
    if (m_text.size() > base && v.hasOutsideText())
        m_outside.emplace_back(base, m_text.size());
}

Value TrackedText::toValue() && { return Value::text(std::move(m_text), std::move(m_outside)); }

Template::Rendered TrackedText::toRendered() && {
    Value joined = Value::text(std::string(), std::move(m_outside)); // joins touching ranges
    return {std::move(m_text), joined.outsideSpans()};
}

namespace {

Value markStrings(Value v, int depth) {
    if (v.isString())
        return v.outsideSpans().empty() && !v.string().empty() ? Value::outsideText(v.string()) : v;
    if (v.isList() && depth < 100) {
        List items = v.list();
        for (Value &item : items)
            item = markStrings(std::move(item), depth + 1);
        return Value(std::move(items));
    }
    return v;
}

} // namespace

bool argumentsHoldOutsideText(const Arguments &args) {
    for (const Value &v : args.positional)
        if (v.hasOutsideText())
            return true;
    for (const auto &named : args.named)
        if (named.second.hasOutsideText())
            return true;
    return false;
}

Value derived(Value result, bool fromOutside) {
    if (!fromOutside || !(result.isString() || result.isList()))
        return result;
    return markStrings(std::move(result), 0);
}

std::vector<Value> iterate(const Value &v) {
    if (v.isList())
        return v.list();
    if (v.isDict()) {
        std::vector<Value> keys;
        for (const auto &item : v.dict().items)
            keys.push_back(v.dict().outsideKeys ? Value::outsideText(item.first) : Value(item.first));
        return keys;
    }
    if (v.isString()) {
        std::vector<Value> chars;
        const std::string &s = v.string();
        const Value::Spans &outside = v.outsideSpans();
        size_t pos = 0, span = 0;
        while (pos < s.size()) {
            size_t start = pos;
            utf8::next(s, pos);
            while (span < outside.size() && outside[span].second <= start)
                ++span;
            const bool fromOutside = span < outside.size() && outside[span].first < pos;
            std::string c = s.substr(start, pos - start);
            chars.push_back(fromOutside ? Value::outsideText(std::move(c)) : Value(std::move(c)));
        }
        return chars;
    }
    if (v.isUndefined())
        return {};
    fail(std::string("a ") + v.typeName() + " cannot be iterated");
}

int64_t toInt(const Value &v, const char *what) {
    if (v.isInt())
        return v.integer();
    if (v.isBool())
        return v.boolean() ? 1 : 0;
    if (v.isFloat()) {
        const double d = std::trunc(v.number());
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
            fail(std::string(what) + " needs an integer within 64 bits");
        return int64_t(d);
    }
    fail(std::string(what) + " needs an integer, not a " + v.typeName());
}

bool isWhite(uint32_t cp) { return utf8::isSpace(cp) || cp == 0x1C || cp == 0x1D || cp == 0x1E || cp == 0x1F; }

std::string stripChars(const std::string &s, const Value &chars, bool left, bool right) {
    std::vector<uint32_t> set;
    const bool custom = chars.isString();
    if (custom) {
        size_t p = 0;
        while (p < chars.string().size())
            set.push_back(utf8::next(chars.string(), p));
    }
    auto strip = [&](uint32_t cp) { return custom ? std::find(set.begin(), set.end(), cp) != set.end() : isWhite(cp); };
    // Collect code point boundaries.
    std::vector<size_t> starts;
    std::vector<uint32_t> cps;
    size_t p = 0;
    while (p < s.size()) {
        starts.push_back(p);
        cps.push_back(utf8::next(s, p));
    }
    size_t b = 0, e = cps.size();
    if (left)
        while (b < e && strip(cps[b]))
            ++b;
    if (right)
        while (e > b && strip(cps[e - 1]))
            --e;
    const size_t from = b < starts.size() ? starts[b] : s.size();
    const size_t to = e < starts.size() ? starts[e] : s.size();
    return s.substr(from, to - from);
}

std::string replaceAll(const std::string &s, const std::string &from, const std::string &to, int64_t count) {
    std::string out;
    if (from.empty()) {
        // Python inserts between every character.
        size_t p = 0;
        int64_t n = 0;
        while (p <= s.size()) {
            if (count < 0 || n < count) {
                out += to;
                ++n;
            }
            if (p == s.size())
                break;
            size_t start = p;
            utf8::next(s, p);
            out += s.substr(start, p - start);
        }
        return out;
    }
    size_t prev = 0, pos;
    int64_t n = 0;
    while ((count < 0 || n < count) && (pos = s.find(from, prev)) != std::string::npos) {
        out.append(s, prev, pos - prev);
        out += to;
        prev = pos + from.size();
        ++n;
    }
    out.append(s, prev, std::string::npos);
    return out;
}

Value splitString(const std::string &s, const Value &sepValue, int64_t maxsplit) {
    List result;
    if (sepValue.isNone() || sepValue.isUndefined()) {
        size_t p = 0;
        auto skipSpace = [&] {
            while (p < s.size()) {
                size_t q = p;
                if (!isWhite(utf8::next(s, q)))
                    break;
                p = q;
            }
        };
        skipSpace();
        while (p < s.size()) {
            if (maxsplit >= 0 && int64_t(result.size()) >= maxsplit) {
                std::string rest = s.substr(p);
                result.emplace_back(stripChars(rest, Value(), false, true));
                break;
            }
            size_t start = p;
            while (p < s.size()) {
                size_t q = p;
                if (isWhite(utf8::next(s, q)))
                    break;
                p = q;
            }
            result.emplace_back(s.substr(start, p - start));
            skipSpace();
        }
        return Value(std::move(result));
    }
    if (!sepValue.isString())
        fail("split needs a text separator");
    const std::string &sep = sepValue.string();
    if (sep.empty())
        fail("empty separator");
    size_t prev = 0, pos;
    while ((maxsplit < 0 || int64_t(result.size()) < maxsplit) && (pos = s.find(sep, prev)) != std::string::npos) {
        result.emplace_back(s.substr(prev, pos - prev));
        prev = pos + sep.size();
    }
    result.emplace_back(s.substr(prev));
    return Value(std::move(result));
}

std::string titleCase(const std::string &s) {
    QString q = QString::fromStdString(s);
    bool previousCased = false;
    for (qsizetype i = 0; i < q.size(); ++i) {
        QChar c = q[i];
        if (c.isLetter()) {
            q[i] = previousCased ? c.toLower() : c.toUpper();
            previousCased = true;
        } else {
            previousCased = false;
        }
    }
    return q.toStdString();
}

std::string capitalize(const std::string &s) {
    QString q = QString::fromStdString(s).toLower();
    if (!q.isEmpty())
        q[0] = q[0].toUpper();
    return q.toStdString();
}


void toJson(const Value &v, std::string &out, int indent, int depth, const std::string &itemSep, const std::string &keySep,
            bool sortKeys) {
    if (depth > 100)
        fail("the value nests too deeply for tojson");
    if (out.size() > kMaxPrintedValue)
        fail("the value is too large for tojson");
    switch (v.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::None:
        out += "null";
        return;
    case Value::Kind::Bool:
        out += v.boolean() ? "true" : "false";
        return;
    case Value::Kind::Int:
        out += std::to_string(v.integer());
        return;
    case Value::Kind::Float: {
        const double d = v.number();
        if (std::isnan(d))
            out += "NaN";
        else if (std::isinf(d))
            out += d > 0 ? "Infinity" : "-Infinity";
        else
            out += formatFloat(d);
        return;
    }
    case Value::Kind::String:
        json::appendQuoted(out, v.string());
        return;
    case Value::Kind::Function:
        fail("a function cannot be written as JSON");
    case Value::Kind::List: {
        const List &list = v.list();
        if (list.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i)
                out += itemSep;
            if (indent > 0)
                out += '\n' + std::string(size_t(indent * (depth + 1)), ' ');
            toJson(list[i], out, indent, depth + 1, itemSep, keySep, sortKeys);
        }
        if (indent > 0)
            out += '\n' + std::string(size_t(indent * depth), ' ');
        out += ']';
        return;
    }
    case Value::Kind::Dict:
    case Value::Kind::Namespace: {
        auto items = v.dict().items;
        if (items.empty()) {
            out += "{}";
            return;
        }
        if (sortKeys)
            std::stable_sort(items.begin(), items.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        out += '{';
        for (size_t i = 0; i < items.size(); ++i) {
            if (i)
                out += itemSep;
            if (indent > 0)
                out += '\n' + std::string(size_t(indent * (depth + 1)), ' ');
            json::appendQuoted(out, items[i].first);
            out += keySep;
            toJson(items[i].second, out, indent, depth + 1, itemSep, keySep, sortKeys);
        }
        if (indent > 0)
            out += '\n' + std::string(size_t(indent * depth), ' ');
        out += '}';
        return;
    }
    }
}

int compareValues(const Value &a, const Value &b) {
    if ((a.isNumber() || a.isBool()) && (b.isNumber() || b.isBool())) {
        const double x = a.isBool() ? double(a.boolean()) : a.number();
        const double y = b.isBool() ? double(b.boolean()) : b.number();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.isString() && b.isString())
        return a.string() < b.string() ? -1 : a.string() > b.string() ? 1 : 0;
    if (a.isList() && b.isList()) {
        const List &x = a.list(), &y = b.list();
        for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
            if (int c = compareValues(x[i], y[i]))
                return c;
        return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    fail(std::string("cannot compare a ") + a.typeName() + " with a " + b.typeName());
}

std::string htmlEscape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

Value sliceOf(const Value &v, const Value &startV, const Value &stopV, const Value &stepV) {
    const int64_t step = (stepV.isUndefined() || stepV.isNone()) ? 1 : toInt(stepV, "a slice");
    if (step == 0)
        fail("slice step cannot be zero");
    std::vector<Value> items;
    std::vector<std::string> chars;
    const bool isString = v.isString();
    size_t n;
    if (isString) {
        const std::string &s = v.string();
        size_t p = 0;
        while (p < s.size()) {
            size_t start = p;
            utf8::next(s, p);
            chars.push_back(s.substr(start, p - start));
        }
        n = chars.size();
    } else if (v.isList()) {
        n = v.list().size();
    } else {
        fail(std::string("a ") + v.typeName() + " cannot be sliced");
    }
    const auto len = int64_t(n);
    auto bound = [&](const Value &x, int64_t fallback, int64_t lo, int64_t hi) {
        if (x.isUndefined() || x.isNone())
            return fallback;
        int64_t i = toInt(x, "a slice");
        if (i < 0)
            i += len;
        return std::clamp(i, lo, hi);
    };
    int64_t start, stop;
    if (step > 0) {
        start = bound(startV, 0, 0, len);
        stop = bound(stopV, len, 0, len);
    } else {
        start = bound(startV, len - 1, -1, len - 1);
        stop = bound(stopV, -1, -1, len - 1);
    }
    std::string outString;
    List outList;
    for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
        if (isString)
            outString += chars[size_t(i)];
        else
            outList.push_back(v.list()[size_t(i)]);
    }
    return isString ? derived(Value(std::move(outString)), v.hasOutsideText()) : Value(std::move(outList));
}

std::string pyFormat(const std::string &format, const std::vector<Value> &args) {
    // printf-style "%s", "%d", "%%" for the format filter and the % operator.
    std::string out;
    size_t arg = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        char spec = format[++i];
        if (spec == '%') {
            out += '%';
            continue;
        }
        if (arg >= args.size())
            fail("not enough arguments for the format");
        const Value &v = args[arg++];
        if (spec == 's')
            out += v.toText();
        else if (spec == 'd' || spec == 'i')
            out += std::to_string(toInt(v, "%d"));
        else if (spec == 'r')
            out += v.repr();
        else
            fail(std::string("unsupported format '%") + spec + "'");
    }
    return out;
}

std::string strftimeNow(const std::string &format) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    if (format.empty())
        return {};
    std::string buffer(format.size() * 8 + 64, '\0');
    const size_t n = std::strftime(buffer.data(), buffer.size(), format.c_str(), &local);
    buffer.resize(n);
    return buffer;
}

} // namespace vexlo::tokenizer::jinja
