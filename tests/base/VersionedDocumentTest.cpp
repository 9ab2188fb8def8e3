/*
 * Takes a list of notes through VersionedDocument: saving wraps it in a JSON object with a
 * schemaVersion, and loading unwraps it through decodeNotes. Each load also says where its value
 * came from: the stored document, or the fallback because nothing was stored or it could not be
 * read. An unreadable document is also copied under a second key and logged, and the tests follow
 * that copy through a second load and a save.
 */
#include "TestSupport.h"

#include "base/Logging.h"
#include "base/VersionedDocument.h"

VEXLO_LOGGING_CATEGORY(lcDocumentTest, "VersionedDocumentTest")

using namespace vexlo;

namespace {

// The warning expected further down spells out this key and its .unreadable form, so they have to
// change together.
const QString kKey = QStringLiteral("settings.notesV1");

// Throws on the first item that is not text instead of leaving it out. One bad item thus makes the
// whole document unreadable: ["a",2] gives the fallback, not ["a"].
QStringList decodeNotes(const json::Reader &reader) {
    const QJsonArray array = reader.array(QStringLiteral("notes"));
    QStringList notes;
    for (const auto &item : array) {
        if (!item.isString())
            throw json::DecodeError(reader.memberPath(QStringLiteral("notes")), QStringLiteral("not text"));
        notes << item.toString();
    }
    return notes;
}

json::Value encodeNotes(const QStringList &notes) {
    // Starts from an explicit array so that an empty list is written as [] and not as null.
    json::Value list = json::Value::array();
    for (const auto &note : notes)
        list.append(note);
    return list;
}

struct Fixture {
    // Declared before prefs, which needs its path. Members are destroyed in reverse order, so
    // prefs is gone before the directory is removed.
    QTemporaryDir dir;
    Preferences prefs{dir.filePath(QStringLiteral("vexlo.conf"))};
    // These texts come back in what the tests expect: notes as the member name in the JSON, and
    // notes and none in the logged line "Stored notes blob failed to decode, falling back to
    // none".
    VersionedDocument document{kKey, QStringLiteral("notes"), QStringLiteral("notes"), QStringLiteral("none"),
                               lcDocumentTest()};

    VersionedDocument::Loaded<QStringList> load() {
        // No test stores "seed", so getting it back proves that the fallback was used.
        return document.load<QStringList>(prefs, decodeNotes, [] { return QStringList{QStringLiteral("seed")}; });
    }
};

} // namespace

// The envelope every store keeps its document in, and what happens to a
// document that cannot be read.
class VersionedDocumentTest : public QObject {
    Q_OBJECT
private slots:
    void nothingStoredGivesTheFallbackAndWritesNothing() {
        Fixture f;
        const auto loaded = f.load();
        QCOMPARE(loaded.source, VersionedDocument::Source::nothingStored);
        QCOMPARE(loaded.value, QStringList{QStringLiteral("seed")});
        // The fallback is only handed to the caller. Loading must not save it, or the next load
        // would report it as stored.
        QVERIFY(!f.prefs.contains(kKey));
    }

    void savesInTheEnvelopeAndReadsItBack() {
        Fixture f;
        f.document.save(f.prefs, encodeNotes({QStringLiteral("a"), QStringLiteral("b")}));
        // Compares exact bytes: the version comes first, is written as the number 1, and the
        // payload follows under its own name.
        QCOMPARE(f.prefs.bytes(kKey), QByteArray(R"({"schemaVersion":1,"notes":["a","b"]})"));
        const auto loaded = f.load();
        QCOMPARE(loaded.source, VersionedDocument::Source::stored);
        QCOMPARE(loaded.value, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

        // Any integral version is read; the caller decides what it accepts.
        const auto decoded = f.document.decode<QStringList>(R"({"notes":["x"],"schemaVersion":9})", decodeNotes);
        // The text given to decode has the payload before the version, so the order of members
        // plays no part in reading.
        QCOMPARE(decoded.schemaVersion, 9);
        QCOMPARE(decoded.value, QStringList{QStringLiteral("x")});

        f.document.remove(f.prefs);
        QVERIFY(!f.prefs.contains(kKey));
    }

    void anUnreadableDocumentIsKeptAsideOnceAndNeverOverwritten_data() {
        QTest::addColumn<QByteArray>("stored");
        // The rows fail at different depths: text that does not parse, a version that is missing
        // or not a whole number, a payload of the wrong type, and a single bad item. All must end
        // in the same way.
        QTest::newRow("not JSON") << QByteArray("notes=a,b");
        QTest::newRow("no version") << QByteArray(R"({"notes":["a"]})");
        QTest::newRow("version as text") << QByteArray(R"({"schemaVersion":"1","notes":["a"]})");
        QTest::newRow("fractional version") << QByteArray(R"({"schemaVersion":1.5,"notes":["a"]})");
        QTest::newRow("payload of the wrong type") << QByteArray(R"({"schemaVersion":1,"notes":{"a":1}})");
        QTest::newRow("bad item") << QByteArray(R"({"schemaVersion":1,"notes":["a",2]})");
        QTest::newRow("truncated") << QByteArray(R"({"schemaVersion":1,"notes":["a")");
    }
    void anUnreadableDocumentIsKeptAsideOnceAndNeverOverwritten() {
        QFETCH(QByteArray, stored);
        Fixture f;
        f.prefs.setJson(kKey, stored);
        // Both messages are announced before the load, and QtTest fails the row if either one does
        // not appear. The first load must therefore log the decoding error and also warn where the
        // copy was put.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Stored notes blob failed to decode, falling back to none: .+"));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("settings\\.notesV1 could not be read.*settings\\.notesV1\\.unreadable"));
        const auto loaded = f.load();
        QCOMPARE(loaded.source, VersionedDocument::Source::unreadable);
        QCOMPARE(loaded.value, QStringList{QStringLiteral("seed")});
        QCOMPARE(f.prefs.bytes(kKey), stored); // left in place
        // The copy holds the original bytes, not a cleaned or re-encoded form, so nothing of the
        // user's data is lost.
        QCOMPARE(f.prefs.bytes(f.document.asideKey()), stored);

        // A second start logs the failure but keeps the copy as it is.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Stored notes blob failed to decode"));
        QCOMPARE(f.load().source, VersionedDocument::Source::unreadable);

        // Saving replaces the document; the copy stays.
        f.document.save(f.prefs, encodeNotes({QStringLiteral("new")}));
        QCOMPARE(f.load().value, QStringList{QStringLiteral("new")});
        // The main key now holds the new notes while the old bytes remain under the aside key, so
        // they can still be recovered after a save.
        QCOMPARE(f.prefs.bytes(f.document.asideKey()), stored);
    }
};

VEXLO_TEST_CLASS(VersionedDocumentTest)
#include "VersionedDocumentTest.moc"
