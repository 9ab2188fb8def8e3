/*
 * Checks the data helpers: the exact bytes of the JSON writer, the error path given by the strict
 * JSON reader, text functions that work on whole visible characters, and preferences that survive
 * being written to a file and opened again.
 */
#include "TestSupport.h"

#include "base/Json.h"
#include "base/Preferences.h"
#include "base/Text.h"

using namespace vexlo;

class DataTest : public QObject {
    Q_OBJECT
private slots:
    void writerKeepsKeyOrderOrSortsWhenPretty() {
        auto doc = json::Value::object({{"schemaVersion", 1}, {"name", "Tab\t\"quoted\" é/x"}, {"a", json::Value()}});
        doc.insert(QStringLiteral("list"), json::Value::array({1.5, true, json::Value::object()}));
        // An empty optional adds no member at all, unlike json::Value(), which is written as null.
        // The expected text therefore has "a":null but no "absent".
        doc.insertIfPresent(QStringLiteral("absent"), std::optional<QString>());
        // The compact form keeps the order of insertion. Tabs and quotes are escaped, while é
        // stays as its two UTF-8 bytes and the slash is left as it is.
        QCOMPARE(json::write(doc),
                 QByteArray("{\"schemaVersion\":1,\"name\":\"Tab\\t\\\"quoted\\\" \xc3\xa9/x\",\"a\":null,"
                            "\"list\":[1.5,true,{}]}"));
        // The pretty form sorts the keys, so b, a comes out as a, b. It indents by two spaces and
        // puts a space on both sides of the colon.
        QCOMPARE(json::write(json::Value::object({{"b", 1}, {"a", json::Value::array({2})}}), json::Format::PrettySorted),
                 QByteArray("{\n  \"a\" : [\n    2\n  ],\n  \"b\" : 1\n}"));
        // What we write, Qt reads back unchanged.
        const auto parsed = json::parseObject(json::write(doc));
        QCOMPARE(parsed.value("name").toString(), QStringLiteral("Tab\t\"quoted\" é/x"));
    }

    void readerIsStrict_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("path");
        // Each row has a single fault, so the path can point to one place only. Faults in the
        // document as a whole are reported at the root, "$".
        QTest::newRow("missing") << QByteArray(R"({"kind":"reply"})") << "$.name";
        QTest::newRow("null") << QByteArray(R"({"name":null,"kind":"reply"})") << "$.name";
        QTest::newRow("wrong type") << QByteArray(R"({"name":3,"kind":"reply"})") << "$.name";
        QTest::newRow("unknown case") << QByteArray(R"({"name":"x","kind":"poem"})") << "$.kind";
        // Optional excuses a missing member, not a wrong one: 1.5 is refused, neither rounded nor
        // treated as absent.
        QTest::newRow("fraction for integer") << QByteArray(R"({"name":"x","kind":"reply","n":1.5})") << "$.n";
        QTest::newRow("not json") << QByteArray("{nope") << "$";
        QTest::newRow("not an object") << QByteArray("[1]") << "$";
    }
    void readerIsStrict() {
        QFETCH(QByteArray, document);
        QFETCH(QString, path);
        enum class Kind { reply, summarize };
        static const std::pair<const char *, Kind> kinds[] = {{"reply", Kind::reply}, {"summarize", Kind::summarize}};
        try {
            // Parsing sits inside the try block because the last two rows already fail here,
            // before a member is read.
            json::Reader reader(json::parseObject(document));
            reader.string(QStringLiteral("name"));
            reader.enumeration(QStringLiteral("kind"), kinds);
            reader.optionalInteger(QStringLiteral("n"));
            // Reached only if nothing was thrown, so a row that decodes without an error fails the
            // test.
            QFAIL("decoding should have failed");
        } catch (const json::DecodeError &error) {
            QCOMPARE(error.path(), path);
            QVERIFY(!error.description().isEmpty());
        }
    }

    void textHelpers() {
        // Trimming also covers the no-break space U+00A0 and the line separator U+2028, not just
        // ASCII white space.
        QCOMPARE(text::trimmed(QStringLiteral("\u00a0\n\t hi there \r\n\u2028")), QStringLiteral("hi there"));
        QVERIFY(text::isBlank(QStringLiteral(" \n\t")));
        const QString family = QStringLiteral("a👨‍👩‍👧e\u0301z"); // family emoji and e + combining acute
        // Counts what a reader sees as characters: a, the family, the accented e and z make 4,
        // although the QString holds 12 UTF-16 units. Prefix and suffix cut at the same borders,
        // so they split neither the emoji nor the accent.
        QCOMPARE(text::characterCount(family), 4);
        QCOMPARE(text::prefixCharacters(family, 2), QStringLiteral("a👨‍👩‍👧"));
        QCOMPARE(text::suffixCharacters(family, 2), QStringLiteral("e\u0301z"));
        QCOMPARE(text::roundHalfAwayFromZero(2.5), 3);
        // Halves move away from zero on both sides, so -2.5 gives -3 and not -2.
        QCOMPARE(text::roundHalfAwayFromZero(-2.5), -3);
        QCOMPARE(text::roundHalfAwayFromZero(2.4999), 2);
    }

    void preferencesRoundTripAndClear() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("vexlo.conf"));
        {
            // The inner scope ends this object before the second one opens the same path, so the
            // values read below must come from the file.
            Preferences prefs(path);
            // The = and ; inside the JSON have a meaning in INI-style files, so they show that the
            // bytes come back unchanged.
            prefs.setJson(QStringLiteral("settings.presetsV1"), QByteArray(R"({"schemaVersion":1,"x":"a=b;c"})"));
            prefs.setValue(QStringLiteral("settings.flag"), true);
            prefs.setValue(QStringLiteral("settings.apiBaseURL"), QStringLiteral("  https://example.test/v1 \n"));
            prefs.sync();
        }
        Preferences prefs(path);
        QCOMPARE(prefs.bytes(QStringLiteral("settings.presetsV1")).value(), QByteArray(R"({"schemaVersion":1,"x":"a=b;c"})"));
        QCOMPARE(prefs.boolValue(QStringLiteral("settings.flag")), std::optional<bool>(true));
        QCOMPARE(prefs.trimmedString(QStringLiteral("settings.apiBaseURL")), QStringLiteral("https://example.test/v1"));
        QCOMPARE(prefs.trimmedString(QStringLiteral("settings.none"), QStringLiteral("fallback")), QStringLiteral("fallback"));
        prefs.removeAll();
        QVERIFY(!prefs.contains(QStringLiteral("settings.presetsV1")));
        // Clearing removes the file itself as well as the keys.
        QVERIFY(!QFile::exists(path));
    }
};

VEXLO_TEST_CLASS(DataTest)
#include "DataTest.moc"
