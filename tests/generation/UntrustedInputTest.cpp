// Replies of a chat-completions server, preset files and stored documents
// that push the JSON reader's bounds end with a clear error, and a stored
// document that cannot be read is kept as it was: 100 000 nested brackets,
// numbers beyond 64 bits, and the inputs the fuzz targets found
// (fixtures/fuzz/<target>/, as scripts/fuzz writes them).

#include "TestSupport.h"

#include "base/Json.h"
#include "generation/ChatCompletions.h"
#include "generation/ContextDefaults.h"
#include "generation/PresetStore.h"
#include "generation/UserProfile.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace vexlo;

namespace {

QByteArray deep(const QByteArray &member) {
    return "{\"" + member + "\": " + QByteArray("[").repeated(100000) + QByteArray("]").repeated(100000) + "}";
}

} // namespace

class UntrustedInputTest : public QObject {
    Q_OBJECT
private slots:
    void endsWithASentenceAndKeepsTheStoredDocument_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("100000 nested brackets in the choices") << deep("choices");
        QTest::newRow("100000 nested brackets in the presets") << deep("presets");
        QTest::newRow("100000 nested objects") << QByteArray("{\"a\":").repeated(100000) + QByteArray("}").repeated(100000);
        QTest::newRow("numbers beyond 64 bits")
            << QByteArray(R"({"schemaVersion": 1e300, "presets": [], "choices": [{"message": {"content": 1e999}}]})");
        for (const QString target : {QStringLiteral("chat_replies"), QStringLiteral("presets")}) {
            const QDir folder(test::fixturePath(QStringLiteral("fixtures/fuzz/") + target));
            for (const QString &name : folder.entryList(QDir::Files, QDir::Name))
                QTest::newRow(qPrintable(target + QLatin1Char('/') + name)) << test::readFile(folder.filePath(name));
        }
    }

    void endsWithASentenceAndKeepsTheStoredDocument() {
        QFETCH(QByteArray, input);
        const auto sentence = [](const Error &e) {
            QVERIFY2(e.description().trimmed().size() > 10, qPrintable(e.description()));
        };
        try {
            (void)OpenAIChatCompletionsResponse::decode(input);
        } catch (const json::DecodeError &e) {
            sentence(e);
        }
        try {
            (void)OpenAIErrorEnvelope::decode(input);
        } catch (const json::DecodeError &e) {
            sentence(e);
        }
        try {
            (void)PresetStore::decodePresetImport(input);
        } catch (const PresetStore::ImportExportError &e) {
            sentence(e);
        }
        // Stored: what cannot be read gives the defaults and stays in place.
        QTemporaryDir dir;
        Preferences preferences(dir.filePath(QStringLiteral("vexlo.conf")));
        for (const QString &key : {PresetStore::presetsKey, UserProfileStore::profileKey, ContextDefaultsStore::entriesKey})
            preferences.setJson(key, input);
        (void)PresetStore::loadStoredPresets(preferences);
        (void)UserProfileStore::loadStoredProfile(preferences);
        (void)ContextDefaultsStore::load(preferences);
        for (const QString &key : {PresetStore::presetsKey, UserProfileStore::profileKey, ContextDefaultsStore::entriesKey})
            QCOMPARE(preferences.bytes(key).value_or(QByteArray()), QString::fromUtf8(input).toUtf8());
    }
};

VEXLO_TEST_CLASS(UntrustedInputTest)
#include "UntrustedInputTest.moc"
