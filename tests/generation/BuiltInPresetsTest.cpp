#include "TestSupport.h"

#include "generation/PresetStore.h"

using namespace vexlo;

class BuiltInPresetsTest : public QObject {
    Q_OBJECT
private slots:
    void fiveInOrder() {
        const auto presets = PresetStore::seedPresets();
        QStringList ids, labels, results;
        for (const auto &p : presets) {
            ids << p.presetID;
            labels << p.label;
            results << toString(p.resultBehavior);
            QCOMPARE(p.name, p.label);
            QVERIFY(p.isVisible);
            QVERIFY(!p.hotkey);
            QVERIFY(isValidSymbolName(p.symbol));
            QCOMPARE(p.defaultToneBehavior, DefaultToneBehavior::fixed(p.toneOptions.first().id));
            QCOMPARE(p.resolvedDefaultToneID(), p.toneOptions.first().id);
            QSet<QString> toneIDs;
            for (const auto &tone : p.toneOptions) {
                QVERIFY(tone.writingSamples.isEmpty());
                toneIDs.insert(tone.id);
            }
            QCOMPARE(toneIDs.size(), p.toneOptions.size());
        }
        QCOMPARE(ids, QStringList({"reply_assist_v1", "summarize_v1", "translate_v1", "extract_v1", "explain_v1"}));
        QCOMPARE(labels, QStringList({"Reply", "Summarize", "Translate", "Extract", "Explain"}));
        QCOMPARE(results, QStringList({"alwaysPaste", "alwaysPin", "alwaysPin", "alwaysPin", "alwaysPin"}));
        QStringList replyTones;
        for (const auto &tone : presets.first().toneOptions)
            replyTones << tone.id;
        QCOMPARE(replyTones, QStringList({"professional", "casual", "short", "polite_refusal"}));
        QCOMPARE(presets.first().resolvedDefaultToneID(), QStringLiteral("professional"));
        for (int i : {1, 2, 3})
            QCOMPARE(presets.at(i).toneOptions.first().id, QStringLiteral("neutral"));
        QVERIFY(presets.at(3).kind == PresetOption::Kind::extractText);
    }

    void jsonRoundTrip() {
        QTemporaryDir dir;
        Preferences prefs(dir.filePath(QStringLiteral("vexlo.conf")));
        const PresetStore store(prefs);
        const QByteArray document = store.exportPresets(false);
        QVERIFY(!document.contains("\"hotkey\""));
        QVERIFY(!document.contains("\"writingSamples\""));
        QCOMPARE(document.count("\"language\""), 1);
        QCOMPARE(document.count("\"language\":\"English\""), 1);
        QCOMPARE(PresetStore::decodePresetImport(document), PresetStore::seedPresets());
    }
};

VEXLO_TEST_CLASS(BuiltInPresetsTest)
#include "BuiltInPresetsTest.moc"
