// Values of the template interpreter: construction, truth, printing as
// Python prints them, and equality.

#include "runtime/tokenizer/Jinja.h"

#include "runtime/tokenizer/jinja/Support.h"

#include "runtime/tokenizer/Utf8.h"

#include "base/Json.h"

#include <QString>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vexlo::tokenizer::jinja {

void fail(std::string message) { throw Failure{std::move(message), 0}; }

// Scans items in insertion order and stops at the first match, so the cost grows with the number
// of keys. The result points at the stored value itself, not a copy; use it before items changes
// again.
const Value *Dict::find(std::string_view key) const {
    for (const auto &item : items)
        if (item.first == key)
            return &item.second;
    return nullptr;
}

Value *Dict::find(std::string_view key) {
    for (auto &item : items)
        if (item.first == key)
            return &item.second;
    return nullptr;
}

// An existing key keeps its place and only its value changes: setting a, b and then a again still
// lists a before b, as in Python. A new key goes to the end. Since find runs first, keys added
// this way stay unique, which equals relies on.
void Dict::set(const std::string &key, Value value) {
    if (Value *v = find(key))
        *v = std::move(value);
    else
        items.emplace_back(key, std::move(value));
}

// The reason travels in m_string although the value is not a string, so a non-null m_string does
// not prove that the kind is String. Check the kind first, as undefinedReason and outsideSpans do.
Value Value::undefined(std::string reason) {
    Value v;
    v.m_string = std::make_shared<std::string>(std::move(reason));
    return v;
}

std::string Value::undefinedReason() const {
    if (m_kind == Kind::Undefined && m_string)
        return *m_string;
    return "a value is undefined";
}

// A tuple is a List value with a flag, so code that handles lists accepts it too. The flag decides
// the brackets in repr, the name in typeName and the comparison in equals.
Value Value::tuple(List items) {
    Value v(std::move(items));
    v.m_tuple = true;
    return v;
}

Value Value::none() {
    Value v;
    v.m_kind = Kind::None;
    return v;
}
Value::Value(bool b) : m_kind(Kind::Bool), m_bool(b) {}
// Without this overload a plain int would be ambiguous, because it converts equally well to bool,
// int64_t and double.
Value::Value(int i) : m_kind(Kind::Int), m_int(i) {}
Value::Value(int64_t i) : m_kind(Kind::Int), m_int(i) {}
Value::Value(double d) : m_kind(Kind::Float), m_float(d) {}
Value::Value(std::string s) : m_kind(Kind::String), m_string(std::make_shared<std::string>(std::move(s))) {}
// Without this overload a string literal would pick the bool constructor, since pointer to bool is
// a built-in conversion and beats the one to std::string. The pointer must not be null.
Value::Value(const char *s) : Value(std::string(s)) {}
Value::Value(List list) : m_kind(Kind::List), m_list(std::make_shared<List>(std::move(list))) {}
Value::Value(Dict dict) : m_kind(Kind::Dict), m_dict(std::make_shared<Dict>(std::move(dict))) {}

// Built through the Dict constructor so that m_dict is filled; only the kind changes afterwards.
// Printing and equality can then share the dictionary code.
Value Value::makeNamespace(Dict dict) {
    Value v(std::move(dict));
    v.m_kind = Kind::Namespace;
    return v;
}

Value Value::makeFunction(Function fn) {
    Value v;
    v.m_kind = Kind::Function;
    v.m_function = std::make_shared<Function>(std::move(fn));
    return v;
}

namespace {

// Passes the outside flag unchanged to every nested item, so one call marks the whole tree or none
// of it. Only text carries the mark: strings as their full range, keys through the dictionary's
// flag. Numbers, booleans and null have none.
Value convertJson(const json::Value &value, bool outside) {
    const auto &data = value.data();
    // The case numbers are positions in the variant behind json::Value. If its alternatives are
    // reordered, these cases must follow, or std::get throws.
    switch (data.index()) {
    case 0:
        return Value::none();
    case 1:
        return Value(std::get<bool>(data));
    case 2:
        return Value(int64_t(std::get<qint64>(data)));
    case 3:
        return Value(std::get<double>(data));
    case 4: {
        std::string s = std::get<QString>(data).toStdString();
        return outside ? Value::outsideText(std::move(s)) : Value(std::move(s));
    }
    case 5: {
        List list;
        for (const json::Value &item : std::get<json::Value::Array>(data))
            list.push_back(convertJson(item, outside));
        return Value(std::move(list));
    }
    case 6: {
        Dict dict;
        // Keys are plain strings with no ranges of their own, so their origin is recorded once for
        // the whole dictionary. holdsOutsideText reads it.
        dict.outsideKeys = outside;
        for (const auto &[key, item] : std::get<json::Value::Object>(data))
            dict.set(key.toStdString(), convertJson(item, outside));
        return Value(std::move(dict));
    }
    }
    return Value::none();
}

} // namespace

Value Value::fromJson(const json::Value &value) { return convertJson(value, false); }

Value Value::fromOutsideJson(const json::Value &value) { return convertJson(value, true); }

// The ranges are half-open byte offsets into s and should come ordered by start, because each is
// compared only with the last one kept. For example {0,3}, {3,5}, {7,7}, {8,9} becomes {0,5},
// {8,9}.
Value Value::text(std::string s, Spans outside) {
    Value v(std::move(s));
    // Drop empty ranges and join touching ones.
    Spans spans;
    for (const auto &[b, e] : outside) {
        if (e <= b)
            continue;
        // Taking the larger end keeps a range that encloses the next one: {0,9} followed by {2,4}
        // stays {0,9}.
        if (!spans.empty() && spans.back().second >= b)
            spans.back().second = std::max(spans.back().second, e);
        else
            spans.emplace_back(b, e);
    }
    // With no range left the pointer stays null, and outsideSpans then answers with its empty
    // list.
    if (!spans.empty())
        v.m_outside = std::make_shared<const Spans>(std::move(spans));
    return v;
}

Value Value::outsideText(std::string s) {
    // The size is read before the move, since s may be empty afterwards. An empty s gives {0,0},
    // which text drops, so it ends up unmarked.
    const size_t n = s.size();
    return text(std::move(s), {{0, n}});
}

const Value::Spans &Value::outsideSpans() const {
    // Static, because the function returns a reference and needs an object that outlives the call
    // when there are no ranges.
    static const Spans none;
    return m_kind == Kind::String && m_outside ? *m_outside : none;
}

// Follows Python: zero and empty strings, lists and dictionaries are false, while NaN is true
// because it differs from 0. A namespace is true even when it holds nothing.
bool Value::truthy() const {
    switch (m_kind) {
    case Kind::Undefined:
    case Kind::None:
        return false;
    case Kind::Bool:
        return m_bool;
    case Kind::Int:
        return m_int != 0;
    case Kind::Float:
        return m_float != 0;
    case Kind::String:
        return !m_string->empty();
    case Kind::List:
        return !m_list->empty();
    case Kind::Dict:
        return !m_dict->items.empty();
    case Kind::Namespace:
    case Kind::Function:
        return true;
    }
    return false;
}

std::string formatFloat(double d) {
    // Python's repr: the shortest digits that read back, fixed notation for
    // exponents from -4 to 15, else scientific with a two-digit exponent.
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision to_chars writes the fewest digits that read back to the same double. It
    // adds no terminating zero, so the string is cut at r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr); // "-1.2345e+20"
    // Splits the text into sign, bare digits and exponent: "-1.2345e+20" gives "-", "12345" and
    // 20. The branches below only place the point anew.
    const size_t e = sci.find('e');
    const int exponent = std::atoi(sci.c_str() + e + 1);
    std::string sign = sci[0] == '-' ? "-" : "";
    std::string digits;
    for (size_t i = sign.size(); i < e; ++i)
        if (sci[i] != '.')
            digits += sci[i];
    // 1.5e16 has digits "15" and exponent 16 and prints as "1.5e+16"; 0.00001 prints as "1e-05",
    // without a point because there is a single digit.
    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        char exp[16];
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + exp;
    }
    // 0.00025 has digits "25" and exponent -4, so three zeros go between "0." and the digits.
    if (exponent < 0)
        return sign + "0." + std::string(size_t(-exponent - 1), '0') + digits;
    // The number of digits before the point. 1500 has digits "15" and point 4, so two zeros and
    // ".0" are added to give "1500.0"; 2.5 has point 1 and is split after the "2". Zero becomes
    // "0.0".
    const size_t point = size_t(exponent) + 1;
    if (digits.size() <= point)
        return sign + digits + std::string(point - digits.size(), '0') + ".0";
    return sign + digits.substr(0, point) + "." + digits.substr(point);
}

std::string pythonQuote(const std::string &s) {
    const bool useDouble = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    const char q = useDouble ? '"' : '\'';
    std::string out(1, q);
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t start = pos;
        // Advances pos past one whole code point, so the bytes from start to pos are its original
        // encoding and can be copied unchanged below.
        const uint32_t cp = utf8::next(s, pos);
        switch (cp) {
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default:
            break;
        }
        // Only a single quote can get here: the double quote is chosen only when the text holds
        // none. Text with both kinds is therefore single-quoted with its single quotes escaped.
        if (cp == uint32_t(q)) {
            out += '\\';
            out += q;
            continue;
        }
        // What Python does not print: controls, format characters, separators
        // other than the space, unassigned and private-use code points.
        bool printable = cp >= 0x20 && cp < 0x7F;
        if (!printable && cp >= 0x7F) {
            switch (QChar::category(char32_t(cp))) {
            case QChar::Other_Control:
            case QChar::Other_Format:
            case QChar::Other_Surrogate:
            case QChar::Other_PrivateUse:
            case QChar::Other_NotAssigned:
            case QChar::Separator_Space:
            case QChar::Separator_Line:
            case QChar::Separator_Paragraph:
                break;
            default:
                printable = true;
            }
        }
        if (printable) {
            out.append(s, start, pos - start);
            continue;
        }
        char buf[16];
        if (cp < 0x100)
            std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(cp));
        else if (cp < 0x10000)
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(cp));
        else
            std::snprintf(buf, sizeof buf, "\\U%08x", unsigned(cp));
        out += buf;
    }
    out += q;
    return out;
}

namespace {

// Lists and dictionaries may share items or (through a namespace) hold
// themselves: printing and comparing them is bounded in depth and work.
thread_local int tl_valueDepth = 0;
thread_local size_t tl_valueSteps = 0;
constexpr int kMaxValueDepth = 200;
constexpr size_t kMaxValueSteps = 2'000'000;

// Each repr or equals call holds one guard, so the depth follows the recursion while the steps add
// up over the whole outermost call. The steps start again only when no guard is alive on this
// thread.
struct ValueDepthGuard {
    ValueDepthGuard() {
        if (tl_valueDepth == 0)
            tl_valueSteps = 0;
        if (++tl_valueDepth > kMaxValueDepth || ++tl_valueSteps > kMaxValueSteps) {
            // A constructor that throws gets no destructor call, so the level is given back here.
            // Otherwise the thread's depth would stay too high for later renders.
            --tl_valueDepth;
            fail("the value is nested too deeply or is too large");
        }
    }
    ~ValueDepthGuard() { --tl_valueDepth; }
};

// Called after each item is added, so a container that refers to the same large item many times
// stops soon after crossing the limit instead of being built in full.
void checkPrintedSize(const std::string &out) {
    if (out.size() > kMaxPrintedValue)
        fail("the value is too large to print");
}

} // namespace

// Works as a pair with toText: this one prints strings, containers and undefined and leaves the
// rest to toText, which sends containers back here. A new kind must be handled in one of the two,
// or their defaults call each other without end.
std::string Value::repr() const {
    ValueDepthGuard guard;
    switch (m_kind) {
    case Kind::String:
        return pythonQuote(*m_string);
    case Kind::List: {
        std::string out = m_tuple ? "(" : "[";
        for (size_t i = 0; i < m_list->size(); ++i) {
            if (i)
                out += ", ";
            out += (*m_list)[i].repr();
            checkPrintedSize(out);
        }
        // A tuple of one item prints as "(1,)", because "(1)" is just a number in Python.
        if (m_tuple)
            return out + (m_list->size() == 1 ? ",)" : ")");
        return out + "]";
    }
    case Kind::Dict:
    case Kind::Namespace: {
        std::string out = m_kind == Kind::Namespace ? "<Namespace {" : "{";
        bool first = true;
        for (const auto &[k, v] : m_dict->items) {
            if (!first)
                out += ", ";
            first = false;
            out += pythonQuote(k) + ": " + v.repr();
            checkPrintedSize(out);
        }
        return out + (m_kind == Kind::Namespace ? "}>" : "}");
    }
    case Kind::Undefined:
        return "Undefined";
    default:
        return toText();
    }
}

// The text as output shows it, unlike repr: a string appears without quotes and undefined as
// nothing. Inside a list both take their repr form, so a list holding the string a prints as
// ['a'].
std::string Value::toText() const {
    switch (m_kind) {
    case Kind::Undefined:
        return {};
    case Kind::None:
        return "None";
    case Kind::Bool:
        return m_bool ? "True" : "False";
    case Kind::Int:
        return std::to_string(m_int);
    case Kind::Float:
        return formatFloat(m_float);
    case Kind::String:
        return *m_string;
    case Kind::Function:
        return "<function>";
    default:
        return repr();
    }
}

bool Value::equals(const Value &o) const {
    ValueDepthGuard guard;
    // Numbers and booleans are compared by value before the kinds are, so 1 equals 1.0 and True
    // equals 1, as in Python.
    if (isNumber() && o.isNumber())
        return number() == o.number();
    if (isBool() && o.isNumber())
        return double(m_bool) == o.number();
    if (isNumber() && o.isBool())
        return number() == double(o.m_bool);
    if (m_kind != o.m_kind) {
        if (isDict() && o.isDict())
            ; // namespaces compare like dictionaries
        else
            return false;
    }
    switch (m_kind) {
    // Two undefined values are equal even when their reasons differ.
    case Kind::Undefined:
    case Kind::None:
        return true;
    case Kind::Bool:
        return m_bool == o.m_bool;
    case Kind::String:
        return *m_string == *o.m_string;
    case Kind::List:
        if (m_tuple != o.m_tuple)
            return false; // Python: (1, 2) != [1, 2]
        // The same storage is equal without a walk. This also ends the comparison of a list that
        // holds itself, and makes a list with NaN equal to itself, as in Python.
        if (m_list == o.m_list)
            return true;
        if (m_list->size() != o.m_list->size())
            return false;
        for (size_t i = 0; i < m_list->size(); ++i)
            if (!(*m_list)[i].equals((*o.m_list)[i]))
                return false;
        return true;
    case Kind::Dict:
    case Kind::Namespace:
        if (m_dict == o.m_dict)
            return true;
        if (m_dict->items.size() != o.m_dict->items.size())
            return false;
        // With equal sizes and unique keys, finding each key of one side in the other is enough.
        // The order of the keys does not matter.
        for (const auto &[k, v] : m_dict->items) {
            const Value *other = o.m_dict->find(k);
            if (!other || !v.equals(*other))
                return false;
        }
        return true;
    case Kind::Function:
        return m_function == o.m_function;
    default:
        return false;
    }
}

namespace {

// Bounded like printing; a value too deep or too large to look through
// counts as holding outside text.
bool holdsOutsideText(const Value &v, int depth, size_t &steps) {
    if (++steps > 1'000'000 || depth > 200)
        return true;
    if (v.isString())
        return !v.outsideSpans().empty();
    if (v.isList()) {
        for (const Value &item : v.list())
            if (holdsOutsideText(item, depth + 1, steps))
                return true;
    } else if (v.isDict()) {
        // Outside keys settle the answer whatever the values are. An empty dictionary has no key
        // text, so its flag is ignored.
        if (v.dict().outsideKeys && !v.dict().items.empty())
            return true;
        for (const auto &item : v.dict().items)
            if (holdsOutsideText(item.second, depth + 1, steps))
                return true;
    }
    return false;
}

} // namespace

bool Value::hasOutsideText() const {
    size_t steps = 0;
    return holdsOutsideText(*this, 0, steps);
}

const char *Value::typeName() const {
    switch (m_kind) {
    case Kind::Undefined: return "undefined";
    case Kind::None: return "none";
    case Kind::Bool: return "boolean";
    case Kind::Int: return "integer";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::List: return m_tuple ? "tuple" : "list";
    case Kind::Dict: return "dictionary";
    case Kind::Namespace: return "namespace";
    case Kind::Function: return "function";
    }
    return "value";
}

// A positional argument wins over a named one: for a call with (2, x=5), asking for index 0 and
// name x gives 2. The fallback is used only when neither is present.
Value Arguments::get(size_t index, std::string_view name, Value fallback) const {
    if (index < positional.size())
        return positional[index];
    for (const auto &[k, v] : named)
        if (k == name)
            return v;
    return fallback;
}

} // namespace vexlo::tokenizer::jinja
