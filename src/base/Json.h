#pragma once

// JSON with a fixed key order for the documents we write (presets, requests),
// and strict readers: a missing key, a wrong type or an unknown enumeration
// value fails the decoding with a DecodeError naming the place.

#include "base/Error.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vexlo::json {

class Value {
public:
    using Array = std::vector<Value>;
    using Member = std::pair<QString, Value>;
    using Object = std::vector<Member>;

    Value() = default; // null
    Value(std::nullptr_t) {}
    Value(bool b) : m_data(b) {}
    Value(int i) : m_data(qint64(i)) {}
    Value(unsigned int i) : m_data(qint64(i)) {}
    Value(qint64 i) : m_data(i) {}
    Value(quint64 i) : m_data(qint64(i)) {}
    Value(long i) : m_data(qint64(i)) {}
    Value(unsigned long i) : m_data(qint64(i)) {}
    Value(double d) : m_data(d) {}
    Value(const QString &s) : m_data(s) {}
    Value(const char *s) : m_data(QString::fromUtf8(s)) {}
    Value(Array a) : m_data(std::move(a)) {}
    Value(Object o) : m_data(std::move(o)) {}
    // An optional becomes null when empty.
    template <typename T>
    Value(const std::optional<T> &o) {
        if (o)
            *this = Value(*o);
    }

    static Value object(std::initializer_list<Member> members = {}) { return Value(Object(members)); }
    static Value array(std::initializer_list<Value> items = {}) { return Value(Array(items)); }
    // Converts a Qt JSON value (objects keep Qt's sorted key order).
    static Value fromQt(const QJsonValue &value);

    bool isNull() const { return std::holds_alternative<std::monostate>(m_data); }
    bool isObject() const { return std::holds_alternative<Object>(m_data); }
    bool isArray() const { return std::holds_alternative<Array>(m_data); }

    // Object: appends the member, or replaces the value of an existing key in place.
    Value &insert(const QString &key, Value value);
    // Object: appends the member unless the value is null (an absent optional).
    Value &insertIfPresent(const QString &key, Value value);
    // Array: appends an item.
    Value &append(Value value);

    const auto &data() const { return m_data; }

private:
    std::variant<std::monostate, bool, qint64, double, QString, Array, Object> m_data;
};

enum class Format {
    Compact,      // keys in insertion order, no white space
    PrettySorted, // two-space indentation, "key" : value, keys sorted
};

QByteArray write(const Value &value, Format format = Format::Compact);

// Appends the UTF-8 text as a quoted JSON string: quotes, backslashes and
// control characters escaped, everything else (slashes, non-ASCII) as it is.
void appendQuoted(std::string &out, std::string_view utf8);

class DecodeError : public Error {
public:
    DecodeError(QString path, QString problem) : m_path(std::move(path)), m_problem(std::move(problem)) {}
    QString description() const override;
    const QString &path() const { return m_path; }
    const QString &problem() const { return m_problem; }

private:
    QString m_path;
    QString m_problem;
};

// Parses bytes that must hold one JSON object.
QJsonObject parseObject(const QByteArray &bytes);

// Strict access to the members of one object; `path` names it in errors.
class Reader {
public:
    Reader(QJsonObject object, QString path = QStringLiteral("$"));

    const QJsonObject &object() const { return m_object; }
    const QString &path() const { return m_path; }
    bool has(const QString &key) const;                // present and not null
    QString memberPath(const QString &key) const;

    QString string(const QString &key) const;          // required
    std::optional<QString> optionalString(const QString &key) const; // absent or null -> nullopt
    bool boolean(const QString &key) const;
    std::optional<bool> optionalBoolean(const QString &key) const;
    qint64 integer(const QString &key) const;          // integral numbers only
    std::optional<qint64> optionalInteger(const QString &key) const;
    double number(const QString &key) const;
    std::optional<double> optionalNumber(const QString &key) const;
    QJsonArray array(const QString &key) const;
    std::optional<QJsonArray> optionalArray(const QString &key) const;
    Reader object(const QString &key) const;
    std::optional<Reader> optionalObject(const QString &key) const;

    // An enumeration stored as its case name; unknown names fail.
    template <typename E, size_t N>
    E enumeration(const QString &key, const std::pair<const char *, E> (&cases)[N]) const {
        const QString name = string(key);
        for (const auto &[text, value] : cases) {
            if (name == QLatin1String(text))
                return value;
        }
        throw DecodeError(memberPath(key), QStringLiteral("unknown value \"%1\"").arg(name));
    }

    [[noreturn]] void fail(const QString &key, const QString &problem) const;

private:
    QJsonValue require(const QString &key) const;
    QJsonObject m_object;
    QString m_path;
};

// Element access for arrays read with Reader::array.
Reader objectAt(const QJsonArray &array, qsizetype index, const QString &arrayPath);
QString stringAt(const QJsonArray &array, qsizetype index, const QString &arrayPath);

} // namespace vexlo::json
