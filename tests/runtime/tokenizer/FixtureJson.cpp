/*
 * Parses a JSON file with the tokenizer's own parser and copies the result, node by node, into a
 * json::Value tree that no longer depends on the file's bytes. Lookups then scan that tree.
 */
#include "FixtureJson.h"

#include "runtime/tokenizer/FastJson.h"
#include "runtime/tokenizer/Utf8.h"

#include <QFile>

namespace vexlo::test {

namespace {

json::Value convert(const tokenizer::fastjson::Value &v) {
    using tokenizer::fastjson::Type;
    switch (v.type()) {
    case Type::Null:
        return json::Value();
    case Type::Bool:
        return json::Value(v.toBool());
    case Type::Number:
        // Whole numbers stay qint64, so 42 is not stored as 42.0; the chat test reads token ids
        // with std::get<qint64>, which would throw on a double.
        return v.isIntegral() ? json::Value(qint64(v.toInt())) : json::Value(v.toDouble());
    case Type::String:
        return json::Value(tokenizer::utf8::toQString(v.toString())); // keeps a leading U+FEFF
    case Type::Array: {
        json::Value::Array a;
        for (size_t i = 0; i < v.size(); ++i)
            a.push_back(convert(v.at(i)));
        return json::Value(std::move(a));
    }
    case Type::Object: {
        json::Value::Object o;
        for (size_t i = 0; i < v.size(); ++i)
            o.emplace_back(tokenizer::utf8::toQString(v.keyAt(i)), convert(v.at(i)));
        return json::Value(std::move(o));
    }
    }
    return json::Value();
}

} // namespace

json::Value readOrderedJson(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return json::Value();
    const QByteArray bytes = file.readAll();
    auto doc = tokenizer::fastjson::Document::parse(std::string_view(bytes.constData(), size_t(bytes.size())));
    return convert(doc->root());
}

// With duplicate keys the first one wins. A missing key, a stored null and a value that is not an
// object all give null.
json::Value orderedMember(const json::Value &object, const QString &key) {
    if (!object.isObject())
        return json::Value();
    for (const auto &[k, v] : std::get<json::Value::Object>(object.data()))
        if (k == key)
            return v;
    return json::Value();
}

} // namespace vexlo::test
