/*
 * Checks the store that loads the preset list from Preferences, keeps it in memory and writes it
 * back when it changes. The tests compare three things: the list in memory, the stored document
 * and, in several cases, the number of presetsChanged signals. Each test that needs preferences
 * opens its own file in a temporary directory, and loadStoredPresets reads the document again
 * independently of the list held by the store. Calls that change nothing, including failed
 * imports, must leave the bytes as they were and send no signal.
 */
#include "TestSupport.h"

#include "GenerationFixtures.h"
#include "generation/PresetStore.h"

#include <QSignalSpy>

using namespace vexlo;

namespace {

const QString key = PresetStore::presetsKey;
// Where the store puts the copy of a document it couldn't read. The suffix has to match the one
// the store uses.
const QString asideKey = PresetStore::presetsKey + QStringLiteral(".unreadable");

QByteArray fixture(const QString &name) { return test::generationFixture(name); }

// Keeps order and repeats, so comparing two results also checks the position of presets and finds
// duplicates.
QStringList ids(const QList<PresetOption> &presets) {
    QStringList list;
    for (const auto &p : presets)
        list << p.presetID;
    return list;
}

// The order matters: tests append to this list or take its first four entries.
const QStringList seedIDs{"reply_assist_v1", "summarize_v1", "translate_v1", "extract_v1", "explain_v1"};

// Preferences in a file of their own.
struct Prefs {
    // Members are initialised in this order, and each needs the one before it. They are destroyed
    // in reverse, so the preferences are closed before the directory is removed.
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("vexlo.conf"));
    Preferences prefs{path};
    // Empty when the key has never been written.
    QByteArray stored() const { return prefs.bytes(key).value_or(QByteArray()); }
};

} // namespace

class PresetStoreTest : public QObject {
    Q_OBJECT
private slots:
    // With nothing stored, the constructor itself saves the built-in list, before any change by
    // the user. No copy is set aside, as there was no document to lose.
    void firstStartWritesTheBuiltInPresets() {
        Prefs p;
        {
            PresetStore store(p.prefs);
            QCOMPARE(store.presets(), PresetStore::seedPresets());
            QVERIFY(p.stored().startsWith(R"({"schemaVersion":1,"presets":[{"kind":"reply","name":"Reply",)"));
            QVERIFY(!p.prefs.contains(asideKey));
            // Writes pending changes to disk; the second Preferences object below reads the file
            // and not this object's memory.
            p.prefs.sync();
        }
        Preferences reopened(p.path);
        const auto loaded = PresetStore::loadStoredPresets(reopened);
        QVERIFY(loaded.source == PresetStore::LoadSource::stored);
        QCOMPARE(loaded.presets, PresetStore::seedPresets());
    }

    // A document that can be read is taken as it is. An empty list is a valid state and doesn't
    // bring the built-in presets back.
    void storedListIsTakenUnchanged_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("empty list stays empty") << QByteArray(R"({"schemaVersion":1,"presets":[]})") << QStringList();
        // Schema 3 is accepted here, whereas importing the very same fixture is refused in
        // importFailures. The version number must be present but is not checked for its value on
        // loading.
        QTest::newRow("other schema version") << fixture("presets-schema-3.json") << QStringList({"notes_v1", "todo_v1"});
    }
    void storedListIsTakenUnchanged() {
        QFETCH(QByteArray, document);
        QFETCH(QStringList, expected);
        Prefs p;
        p.prefs.setJson(key, document);
        PresetStore store(p.prefs);
        QCOMPARE(ids(store.presets()), expected);
        QCOMPARE(p.stored(), document); // nothing written at start
    }

    // A stored document that cannot be read: the built-in presets stand in,
    // the document itself stays in place and a copy is kept aside once.
    void unreadableDocumentIsKeptAside_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::newRow("truncated") << fixture("presets-truncated.json");
        QTest::newRow("unknown language behaviour") << fixture("presets-unknown-language.json");
        QTest::newRow("no schema version") << QByteArray(R"({"presets":[]})");
        // Valid JSON, but a string at the top level instead of an object.
        QTest::newRow("not an object") << QByteArray(R"("presets")");
    }
    void unreadableDocumentIsKeptAside() {
        QFETCH(QByteArray, document);
        Prefs p;
        p.prefs.setJson(key, document);
        // Expected messages have to be announced before the code that logs them, and a message
        // that never arrives fails the test. The constructor must therefore log both the debug
        // line and the warning that names the two keys.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Stored preset blob failed to decode, falling back to seeds: .+"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("settings\\.presetsV1 could not be read.*settings\\.presetsV1\\.unreadable"));
        PresetStore store(p.prefs);
        QCOMPARE(store.presets(), PresetStore::seedPresets());
        // The original stays under its own key, so starting the program doesn't destroy it even
        // though the built-in presets are in use.
        QCOMPARE(p.stored(), document);
        QCOMPARE(p.prefs.bytes(asideKey).value(), document);

        // Loading again does not copy it again.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Stored preset blob failed to decode"));
        // From here to the end of the test, a second warning about a copy is a failure. The debug
        // message is still expected, since the document remains unreadable.
        QTest::failOnWarning(QRegularExpression("could not be read"));
        QVERIFY(PresetStore::loadStoredPresets(p.prefs).source == PresetStore::LoadSource::unreadable);

        // The user's next change writes the key; the copy survives it.
        store.deletePreset(QStringLiteral("explain_v1"));
        // The deletion worked on the built-in presets that stood in, so the first four are stored
        // and the main key is readable again.
        QCOMPARE(ids(PresetStore::loadStoredPresets(p.prefs).presets), seedIDs.mid(0, 4));
        QCOMPARE(p.prefs.bytes(asideKey).value(), document);
    }

    // Covers the two stages of an import: reading the JSON, where each failure gives the same
    // general message, and checking the presets, where the message names the offending ID or
    // version.
    void importFailures_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("errorCase");
        QTest::addColumn<QString>("message");
        using C = PresetStore::ImportExportError::Case;
        QTest::newRow("presets not an array") << "import-presets-not-array.json" << int(C::invalidJSON)
                                              << "This file is not a valid preset export.";
        QTest::newRow("not JSON") << "import-not-json.json" << int(C::invalidJSON) << "This file is not a valid preset export.";
        QTest::newRow("preset that does not decode") << "presets-unknown-language.json" << int(C::invalidJSON)
                                                     << "This file is not a valid preset export.";
        QTest::newRow("schema version 3") << "presets-schema-3.json" << int(C::unsupportedSchemaVersion)
                                          << "This preset file uses schema version 3, which this build doesn't support.";
        QTest::newRow("blank id") << "import-missing-id.json" << int(C::missingPresetID) << "A preset in the file is missing an ID.";
        // Duplicates are looked for after the IDs have been trimmed, so two spellings that differ
        // only in outer spaces collide.
        QTest::newRow("ids equal once trimmed") << "import-duplicate-ids.json" << int(C::duplicatePresetID)
                                                << "The file contains duplicate preset IDs (notes_v1).";
        QTest::newRow("no tones") << "import-no-tones.json" << int(C::presetMissingTones) << "Preset notes_v1 has no tones.";
        QTest::newRow("duplicate tone") << "import-duplicate-tones.json" << int(C::duplicateToneID)
                                        << "Preset notes_v1 contains duplicate tone ID plain.";
    }
    void importFailures() {
        QFETCH(QString, file);
        QFETCH(int, errorCase);
        QFETCH(QString, message);
        Prefs p;
        PresetStore store(p.prefs);
        const QByteArray before = p.stored();
        QSignalSpy changed(&store, &PresetStore::presetsChanged);
        // Both modes must fail in the same way. Replacing matters most: if the old list were
        // cleared before the file was checked, a bad file would cost the user all presets.
        for (bool replace : {false, true}) {
            try {
                store.importPresets(fixture(file), replace);
                QFAIL("the import should fail");
            } catch (const PresetStore::ImportExportError &error) {
                QCOMPARE(int(error.errorCase()), errorCase);
                QCOMPARE(error.description(), message);
            }
        }
        // After two failed attempts the list, the stored bytes and the signal count are untouched,
        // so the checks run before anything is changed.
        QCOMPARE(store.presets(), PresetStore::seedPresets());
        QCOMPARE(p.stored(), before);
        QCOMPARE(changed.count(), 0);
    }

    // Unlike preset IDs, tone IDs are kept as written. The trailing space survives, and it is
    // enough to make a tone ID distinct from "plain".
    void toneIDsAreNotTrimmed() {
        const auto presets = PresetStore::decodePresetImport(fixture("import-tone-ids-trailing-space.json"));
        QCOMPARE(presets.first().toneOptions.size(), 2);
        QCOMPARE(presets.first().toneOptions.at(1).id, QStringLiteral("plain "));
    }

    void importedIDsAreTrimmed() {
        Prefs p;
        PresetStore store(p.prefs);
        // " reply_assist_v1" is the built-in Reply: skipped, not added beside it.
        QCOMPARE(store.importPresets(fixture("import-untrimmed-ids.json"), false), (PresetStore::ImportCounts{2, 1, 1}));
        QCOMPARE(ids(store.presets()), seedIDs + QStringList({"notes_v1"}));
        QCOMPARE(ids(PresetStore::loadStoredPresets(p.prefs).presets), ids(store.presets()));

        // When replacing, no preset is skipped for being there already: both are taken and the
        // former list is gone.
        QCOMPARE(store.importPresets(fixture("import-untrimmed-ids.json"), true), (PresetStore::ImportCounts{2, 2, 0}));
        QCOMPARE(ids(store.presets()), QStringList({"reply_assist_v1", "notes_v1"}));
    }

    void mergeAndReplace() {
        Prefs p;
        PresetStore store(p.prefs);
        QSignalSpy changed(&store, &PresetStore::presetsChanged);
        // Merging keeps what is there and appends the new presets at the end in file order. Of the
        // three in the file, one has the ID of an existing preset and is skipped.
        QCOMPARE(store.importPresets(fixture("import-merge.json"), false), (PresetStore::ImportCounts{3, 2, 1}));
        QCOMPARE(ids(store.presets()), seedIDs + QStringList({"notes_v1", "todo_v1"}));
        // The existing Summarize stays as it was.
        QCOMPARE(store.presets().at(1), PresetStore::seedPresets().at(1));
        QCOMPARE(ids(PresetStore::loadStoredPresets(p.prefs).presets), ids(store.presets()));

        const auto replacement = PresetStore::decodePresetImport(fixture("import-replace.json"));
        QCOMPARE(store.importPresets(fixture("import-replace.json"), true), (PresetStore::ImportCounts{2, 2, 0}));
        QCOMPARE(store.presets(), replacement);
        QCOMPARE(PresetStore::loadStoredPresets(p.prefs).presets, replacement);
        // One signal for each successful import, however many presets it brings.
        QCOMPARE(changed.count(), 2);

        // An empty list is a valid export. With replace set it leaves the store without presets,
        // and the built-in ones don't come back.
        QCOMPARE(store.importPresets(R"({"schemaVersion":1,"presets":[]})", true), (PresetStore::ImportCounts{0, 0, 0}));
        QVERIFY(store.presets().isEmpty());
    }

    void updateAndDelete() {
        Prefs p;
        PresetStore store(p.prefs);
        QSignalSpy changed(&store, &PresetStore::presetsChanged);
        const QByteArray before = p.stored();

        // IDs that match no preset are ignored: updating doesn't add the preset, and deleting does
        // nothing. "Reply_assist_v1" differs from a real ID in one capital letter, so the
        // comparison is case-sensitive.
        PresetOption stranger = store.presets().first();
        stranger.presetID = QStringLiteral("nobody_v1");
        store.updatePreset(stranger);
        store.deletePreset(QStringLiteral("nobody_v1"));
        store.deletePreset(QStringLiteral("Reply_assist_v1"));
        QCOMPARE(p.stored(), before);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(store.presets(), PresetStore::seedPresets());

        // An update finds the preset by ID, replaces it at its position and saves at once, which
        // is why the new label can be read back from the preferences straight away.
        PresetOption summarize = store.presets().at(1);
        summarize.label = QStringLiteral("TL;DR");
        store.updatePreset(summarize);
        QCOMPARE(store.presets().at(1).label, QStringLiteral("TL;DR"));
        QCOMPARE(PresetStore::loadStoredPresets(p.prefs).presets.at(1).label, QStringLiteral("TL;DR"));

        // Every preset with the id goes.
        auto list = store.presets();
        // A repeated ID can get in through setPresets, although an import would refuse it.
        // Deletion removes both copies, not just the first.
        list.append(list.at(2));
        store.setPresets(list);
        store.deletePreset(QStringLiteral("translate_v1"));
        QCOMPARE(ids(store.presets()), QStringList({"reply_assist_v1", "summarize_v1", "extract_v1", "explain_v1"}));
        QCOMPARE(ids(PresetStore::loadStoredPresets(p.prefs).presets), ids(store.presets()));
    }

    // Two presets of the same kind: the tone is recorded on the preset that ran.
    void lastUsedToneIsRecordedOnThePresetThatRan() {
        Prefs p;
        PresetStore store(p.prefs);
        auto list = store.presets();
        // Same kind and tones as the built-in Reply, but with its own ID and a default that
        // remembers. Searching by kind would find the built-in preset first.
        PresetOption quickReply = list.first();
        quickReply.presetID = QStringLiteral("quick_reply_v1");
        quickReply.defaultToneBehavior = DefaultToneBehavior::rememberLastUsed();
        list.append(quickReply);
        store.setPresets(list);
        store.savePresets();

        // The tone is saved as part of the preset's default behaviour, so it is still known after
        // a restart.
        store.recordLastUsedTone(QStringLiteral("quick_reply_v1"), QStringLiteral("short"));
        QCOMPARE(store.presets().last().defaultToneBehavior, DefaultToneBehavior::rememberLastUsed(QStringLiteral("short")));
        QCOMPARE(store.presets().first(), PresetStore::seedPresets().first());
        QCOMPARE(PresetStore::loadStoredPresets(p.prefs).presets, store.presets());

        const QByteArray before = p.stored();
        // Recording needs a known preset, a tone which that preset has, and a default that
        // remembers. Each of these calls misses one condition, and nothing is written.
        store.recordLastUsedTone(QStringLiteral("quick_reply_v1"), QStringLiteral("gone"));    // no such tone
        store.recordLastUsedTone(QStringLiteral("reply_assist_v1"), QStringLiteral("casual")); // fixed tone
        store.recordLastUsedTone(QStringLiteral("nobody_v1"), QStringLiteral("casual"));
        QCOMPARE(p.stored(), before);
        QCOMPARE(store.presets().last().resolvedDefaultToneID(), QStringLiteral("short"));
    }

    // The compact form is byte for byte what is stored. The indented form sorts its keys, so
    // "presets" comes before "schemaVersion", puts spaces around the colons and ends without a
    // line break.
    void exportForms() {
        Prefs p;
        PresetStore store(p.prefs);
        QCOMPARE(store.exportPresets(false), p.stored());
        const QByteArray pretty = store.exportPresets(true);
        QVERIFY(pretty.startsWith("{\n  \"presets\" : [\n    {\n      \"defaultToneBehavior\" : {"));
        QVERIFY(pretty.endsWith("\n  ],\n  \"schemaVersion\" : 1\n}"));
        // Key order and spacing have no effect on reading: the indented export gives back the same
        // list.
        QCOMPARE(PresetStore::decodePresetImport(pretty), store.presets());
    }
};

VEXLO_TEST_CLASS(PresetStoreTest)
#include "PresetStoreTest.moc"
