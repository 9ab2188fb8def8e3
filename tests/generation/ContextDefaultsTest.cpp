#include "TestSupport.h"

#include "generation/ContextDefaults.h"
#include "generation/PresetStore.h"

#include <QSignalSpy>

using namespace vexlo;

Q_DECLARE_METATYPE(vexlo::ContextDefault)

namespace {

const QString key = ContextDefaultsStore::entriesKey;

struct Prefs {
    QTemporaryDir dir;
    Preferences prefs{dir.filePath(QStringLiteral("vexlo.conf"))};
};

ContextDefault entry(const char *presetID, const char *toneID = nullptr) {
    ContextDefault e;
    if (presetID)
        e.presetID = QString::fromUtf8(presetID);
    if (toneID)
        e.toneID = QString::fromUtf8(toneID);
    return e;
}

// An ordinary literal: moc counts braces inside raw strings.
const QByteArray truncatedDocument = "{\"schemaVersion\":1,\"entries\":{\"email\":{\"presetID\":\"re";

} // namespace

class ContextDefaultsTest : public QObject {
    Q_OBJECT
private slots:
    void nothingStored() {
        Prefs p;
        ContextDefaultsStore store(p.prefs);
        QVERIFY(store.entries().isEmpty());
        for (auto context : allSourceContexts())
            QVERIFY(!store.resolve(context, PresetStore::seedPresets()));
        QVERIFY(!p.prefs.contains(key));
    }

    void loadsKnownContextsOnly() {
        Prefs p;
        p.prefs.setJson(key, R"({"schemaVersion":2,"entries":{"Email":{"presetID":"summarize_v1"},)"
                             R"("email":{"presetID":"reply_assist_v1","toneID":null,"note":1},"chat":{}}})");
        ContextDefaultsStore store(p.prefs);
        QCOMPARE(store.entries().size(), 2);
        QVERIFY(store.entries().value(SourceContext::email) == entry("reply_assist_v1"));
        QVERIFY(store.entries().value(SourceContext::chat) == entry(nullptr));
        QVERIFY(!store.resolve(SourceContext::chat, PresetStore::seedPresets()));

        store.save();
        QCOMPARE(p.prefs.bytes(key).value(),
                 QByteArray(R"({"schemaVersion":1,"entries":{"email":{"presetID":"reply_assist_v1"},"chat":{}}})"));
    }

    void savesAndClears() {
        Prefs p;
        ContextDefaultsStore store(p.prefs);
        QSignalSpy changed(&store, &ContextDefaultsStore::entriesChanged);
        store.save();
        QCOMPARE(p.prefs.bytes(key).value(), QByteArray(R"({"schemaVersion":1,"entries":{}})"));
        store.setEntries({{SourceContext::code, entry("explain_v1", "plain")}});
        store.save();
        QCOMPARE(ContextDefaultsStore::load(p.prefs), store.entries());
        store.clear();
        QVERIFY(store.entries().isEmpty());
        QVERIFY(!p.prefs.contains(key));
        QCOMPARE(changed.count(), 2);
    }

    void unreadableDocumentIsKeptAside_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::newRow("version as text") << QByteArray(R"({"schemaVersion":"1","entries":{}})");
        QTest::newRow("no entries") << QByteArray(R"({"schemaVersion":1})");
        QTest::newRow("preset id as number") << QByteArray(R"({"schemaVersion":1,"entries":{"email":{"presetID":5}}})");
        QTest::newRow("truncated") << truncatedDocument;
    }
    void unreadableDocumentIsKeptAside() {
        QFETCH(QByteArray, document);
        Prefs p;
        p.prefs.setJson(key, document);
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression("^Stored context defaults blob failed to decode, falling back to empty: .+"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("settings\\.contextDefaultsV1\\.unreadable"));
        ContextDefaultsStore store(p.prefs);
        QVERIFY(store.entries().isEmpty());
        QCOMPARE(p.prefs.bytes(key).value(), document);
        store.save();
        QCOMPARE(p.prefs.bytes(key + QStringLiteral(".unreadable")).value(), document);
    }

    void resolve_data() {
        QTest::addColumn<ContextDefault>("entry");
        QTest::addColumn<QString>("presetID"); // null: no recommendation
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("toneID");
        QTest::newRow("preset and tone") << entry("reply_assist_v1", "casual") << "reply_assist_v1" << "Reply" << "casual";
        QTest::newRow("preset only: default tone") << entry("reply_assist_v1") << "reply_assist_v1" << "Reply" << "professional";
        QTest::newRow("deleted tone: default tone") << entry("reply_assist_v1", "gone") << "reply_assist_v1" << "Reply"
                                                    << "professional";
        QTest::newRow("remembered tone") << entry("remembering_v1") << "remembering_v1" << "Remembering" << "short";
        QTest::newRow("unknown preset") << entry("nobody_v1") << QString() << QString() << QString();
        QTest::newRow("hidden preset") << entry("hidden_v1") << QString() << QString() << QString();
        QTest::newRow("hidden first, visible second") << entry("twice_v1") << "twice_v1" << "Visible twin" << "professional";
        QTest::newRow("no tones") << entry("toneless_v1") << "toneless_v1" << "Toneless" << "";
    }
    void resolve() {
        QFETCH(ContextDefault, entry);
        QFETCH(QString, presetID);
        QFETCH(QString, label);
        QFETCH(QString, toneID);
        QList<PresetOption> presets = PresetStore::seedPresets();
        auto variant = [&](const char *id, const char *lbl, bool visible) {
            PresetOption p = presets.first();
            p.presetID = QString::fromUtf8(id);
            p.label = QString::fromUtf8(lbl);
            p.isVisible = visible;
            presets.append(p);
            return &presets.last();
        };
        variant("remembering_v1", "Remembering", true)->defaultToneBehavior =
            DefaultToneBehavior::rememberLastUsed(QStringLiteral("short"));
        variant("hidden_v1", "Hidden", false);
        variant("twice_v1", "Hidden twin", false);
        variant("twice_v1", "Visible twin", true);
        variant("toneless_v1", "Toneless", true)->toneOptions.clear();

        Prefs p;
        ContextDefaultsStore store(p.prefs);
        store.setEntries({{SourceContext::email, entry}});
        const auto result = store.resolve(SourceContext::email, presets);
        QCOMPARE(result.has_value(), !presetID.isNull());
        QVERIFY(!store.resolve(SourceContext::chat, presets));
        if (!result)
            return;
        QCOMPARE(result->preset.presetID, presetID);
        QCOMPARE(result->preset.label, label);
        QCOMPARE(result->toneID, toneID);
    }
};

VEXLO_TEST_CLASS(ContextDefaultsTest)
#include "ContextDefaultsTest.moc"
