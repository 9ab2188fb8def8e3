/*
 * Turns Value trees into JSON text and reads Qt JSON objects under strict type checks. Writing
 * goes from write() into the recursive writeValue(), which appends to one buffer handed down the
 * tree. Reading starts with the object from parseObject(), wrapped in a Reader: required accessors
 * go through require(), optional ones ask has() and then call the required one. Nested readers
 * extend their parent's path, so an error deep inside still names its place from the root.
 */
#include "base/Json.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vexlo::json {

Value Value::fromQt(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::Bool:
        return Value(value.toBool());
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // Qt hands over numbers as doubles, so whole ones are turned back into integers: 3.0
        // becomes 3, 3.5 stays a double. Below 2^53 the cast to qint64 is exact; larger values
        // stay doubles.
        if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0)
            return Value(qint64(d));
        return Value(d);
    }
    case QJsonValue::String:
        return Value(value.toString());
    case QJsonValue::Array: {
        Array items;
        for (const auto &item : value.toArray())
            items.push_back(fromQt(item));
        return Value(std::move(items));
    }
    case QJsonValue::Object: {
        Object members;
        const QJsonObject o = value.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            members.emplace_back(it.key(), fromQt(it.value()));
        return Value(std::move(members));
    }
    // Null and undefined both become null.
    default:
        return Value();
    }
}

// A value that is not an object is replaced by an empty one first, losing what it held. The linear
// key search keeps members in insertion order: setting "a" in {a, b} leaves it in front.
Value &Value::insert(const QString &key, Value value) {
    if (!isObject())
        m_data = Object();
    auto &members = std::get<Object>(m_data);
    for (auto &member : members) {
        if (member.first == key) {
            member.second = std::move(value);
            return *this;
        }
    }
    members.emplace_back(key, std::move(value));
    return *this;
}

// A null leaves an existing member with that key untouched; it does not remove it. The target
// still becomes an object, so a chain of absent optionals on a fresh Value is written as {} and
// not as null.
Value &Value::insertIfPresent(const QString &key, Value value) {
    if (!value.isNull())
        insert(key, std::move(value));
    else if (!isObject())
        m_data = Object();
    return *this;
}

// As with insert(), a value of another kind is discarded and replaced, here by an empty array.
Value &Value::append(Value value) {
    if (!isArray())
        m_data = Array();
    std::get<Array>(m_data).push_back(std::move(value));
    return *this;
}

namespace {

void writeString(QByteArray &out, const QString &s) {
    std::string quoted;
    appendQuoted(quoted, s.toStdString());
    out.append(quoted.data(), qsizetype(quoted.size()));
}

void writeDouble(QByteArray &out, double d) {
    // JSON has no notation for NaN or infinity, so they are written as null.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    // Without a precision argument to_chars gives the shortest text that reads back as the same
    // double, whatever the locale: 0.1 is written as 0.1.
    auto result = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, int(result.ptr - buf));
}

// depth is the nesting level of the value itself: its children are indented by depth + 1 and its
// closing bracket by depth. The opening bracket gets no line break, because the caller has already
// placed the value after its key or indentation.
void writeValue(QByteArray &out, const Value &value, Format format, int depth) {
    const bool pretty = format == Format::PrettySorted;
    // Does nothing in the compact format, so the branches below can call it without asking.
    auto newline = [&](int level) {
        if (pretty) {
            out += '\n';
            out += QByteArray(level * 2, ' ');
        }
    };
    std::visit(
        [&](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, qint64>) {
                out += QByteArray::number(v);
            } else if constexpr (std::is_same_v<T, double>) {
                writeDouble(out, v);
            } else if constexpr (std::is_same_v<T, QString>) {
                writeString(out, v);
            } else if constexpr (std::is_same_v<T, Value::Array>) {
                // Leaving early keeps an empty array as [] in the pretty format too, instead of
                // splitting the brackets over two lines.
                if (v.empty()) {
                    out += "[]";
                    return;
                }
                out += '[';
                for (size_t i = 0; i < v.size(); ++i) {
                    if (i)
                        out += ',';
                    newline(depth + 1);
                    writeValue(out, v[i], format, depth + 1);
                }
                newline(depth);
                out += ']';
            } else if constexpr (std::is_same_v<T, Value::Object>) {
                if (v.empty()) {
                    out += "{}";
                    return;
                }
                // Sorting pointers leaves the const value in its own order and copies no members.
                std::vector<const Value::Member *> members;
                for (const auto &m : v)
                    members.push_back(&m);
                if (pretty) {
                    // Keys compare by UTF-16 code unit, so "B" comes before "a". An object built
                    // from a list may repeat a key; the stable sort keeps such members in
                    // insertion order.
                    std::stable_sort(members.begin(), members.end(),
                                     [](auto *a, auto *b) { return a->first < b->first; });
                }
                out += '{';
                for (size_t i = 0; i < members.size(); ++i) {
                    if (i)
                        out += ',';
                    newline(depth + 1);
                    writeString(out, members[i]->first);
                    out += pretty ? " : " : ":";
                    writeValue(out, members[i]->second, format, depth + 1);
                }
                newline(depth);
                out += '}';
            }
        },
        value.data());
}

// The names carry their article because they end messages such as "expected a string, found an
// array". An undefined value gives "nothing".
QString typeName(const QJsonValue &v) {
    switch (v.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("a boolean");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a string");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    default: return QStringLiteral("nothing");
    }
}

} // namespace

// Working byte by byte is enough: in UTF-8 each byte of a multi-byte character is 0x80 or higher,
// so none can be mistaken for a quote, a backslash or a control character.
void appendQuoted(std::string &out, std::string_view utf8) {
    out += '"';
    for (const char ch : utf8) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test
        // below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

QByteArray write(const Value &value, Format format) {
    QByteArray out;
    writeValue(out, value, format, 0);
    return out;
}

// Both texts go into one arg() call, so a "%2" inside a path, which can contain keys from the
// data, is not taken for a placeholder.
QString DecodeError::description() const {
    return QStringLiteral("The data couldn’t be read because it isn’t in the correct format (%1: %2).")
        .arg(m_path, m_problem);
}

// Syntax errors and a root that is not an object, such as [1], both throw a DecodeError at "$".
// Callers never get an empty object in place of a failure.
QJsonObject parseObject(const QByteArray &bytes) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        throw DecodeError(QStringLiteral("$"), QStringLiteral("not valid JSON at offset %1 (%2)")
                                                   .arg(error.offset)
                                                   .arg(error.errorString()));
    if (!doc.isObject())
        throw DecodeError(QStringLiteral("$"), QStringLiteral("expected an object"));
    return doc.object();
}

Reader::Reader(QJsonObject object, QString path) : m_object(std::move(object)), m_path(std::move(path)) {}

// An explicit null counts as absent, which is what lets the optional accessors treat both alike.
bool Reader::has(const QString &key) const {
    const auto it = m_object.constFind(key);
    return it != m_object.constEnd() && !it->isNull();
}

QString Reader::memberPath(const QString &key) const { return m_path + QLatin1Char('.') + key; }

void Reader::fail(const QString &key, const QString &problem) const { throw DecodeError(memberPath(key), problem); }

// Missing and null are reported as different problems, though both fail. Callers get a value that
// is present and not null, but still have to check its type.
QJsonValue Reader::require(const QString &key) const {
    const auto it = m_object.constFind(key);
    if (it == m_object.constEnd())
        fail(key, QStringLiteral("missing"));
    if (it->isNull())
        fail(key, QStringLiteral("null where a value is required"));
    return *it;
}

// Generates one required accessor. check is an expression over the local v, the return type is
// taken from convert, and label has to be a string literal because it is joined to its neighbours
// at compile time.
#define VEXLO_TYPED(method, check, convert, label)                                                      \
    auto Reader::method(const QString &key) const->decltype(convert(QJsonValue())) {                     \
        const QJsonValue v = require(key);                                                                \
        if (!(check))                                                                                     \
            fail(key, QStringLiteral("expected " label ", found ") + typeName(v));                        \
        return convert(v);                                                                                \
    }

namespace {
// Plain functions, so that the macro can both call them and take its return type from them; they
// have to be declared before it is used below.
QString toStr(const QJsonValue &v) { return v.toString(); }
bool toBool(const QJsonValue &v) { return v.toBool(); }
double toNum(const QJsonValue &v) { return v.toDouble(); }
QJsonArray toArr(const QJsonValue &v) { return v.toArray(); }
} // namespace

VEXLO_TYPED(string, v.isString(), toStr, "a string")
VEXLO_TYPED(boolean, v.isBool(), toBool, "a boolean")
VEXLO_TYPED(number, v.isDouble(), toNum, "a number")
VEXLO_TYPED(array, v.isArray(), toArr, "an array")
#undef VEXLO_TYPED

qint64 Reader::integer(const QString &key) const {
    // number() has already rejected a missing key, null or another type.
    const double d = number(key);
    // 3.0 passes as 3, while 3.5 fails. Values up to and including 2^53 in size are accepted, and
    // within that range the cast below is exact.
    if (std::trunc(d) != d || std::fabs(d) > 9007199254740992.0)
        fail(key, QStringLiteral("expected a whole number"));
    return qint64(d);
}

// The child gets its own path: reading "size" from object("window") of a root reader reports
// errors at "$.window.size".
Reader Reader::object(const QString &key) const {
    const QJsonValue v = require(key);
    if (!v.isObject())
        fail(key, QStringLiteral("expected an object, found ") + typeName(v));
    return Reader(v.toObject(), memberPath(key));
}

// Absent or null gives nullopt, but a present value of the wrong type still throws, as it does in
// the optional accessors below.
std::optional<QString> Reader::optionalString(const QString &key) const {
    return has(key) ? std::optional(string(key)) : std::nullopt;
}
std::optional<bool> Reader::optionalBoolean(const QString &key) const {
    return has(key) ? std::optional(boolean(key)) : std::nullopt;
}
std::optional<qint64> Reader::optionalInteger(const QString &key) const {
    return has(key) ? std::optional(integer(key)) : std::nullopt;
}
std::optional<double> Reader::optionalNumber(const QString &key) const {
    return has(key) ? std::optional(number(key)) : std::nullopt;
}
std::optional<QJsonArray> Reader::optionalArray(const QString &key) const {
    return has(key) ? std::optional(array(key)) : std::nullopt;
}
std::optional<Reader> Reader::optionalObject(const QString &key) const {
    return has(key) ? std::optional(object(key)) : std::nullopt;
}

// Element 2 of "$.items" is named "$.items[2]", and the returned Reader builds its member paths on
// that. An index outside the array yields an undefined value, so it ends in a DecodeError with
// "found nothing".
Reader objectAt(const QJsonArray &array, qsizetype index, const QString &arrayPath) {
    const QString path = QStringLiteral("%1[%2]").arg(arrayPath).arg(index);
    const QJsonValue v = array.at(index);
    if (!v.isObject())
        throw DecodeError(path, QStringLiteral("expected an object, found ") + typeName(v));
    return Reader(v.toObject(), path);
}

// The path is built only on failure, as no Reader has to carry it on.
QString stringAt(const QJsonArray &array, qsizetype index, const QString &arrayPath) {
    const QJsonValue v = array.at(index);
    if (!v.isString())
        throw DecodeError(QStringLiteral("%1[%2]").arg(arrayPath).arg(index),
                          QStringLiteral("expected a string, found ") + typeName(v));
    return v.toString();
}

} // namespace vexlo::json
