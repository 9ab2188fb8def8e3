/*
 * Checks what a HubBridge download returns, stores and requests, with a FakeHub as the server and
 * a temporary folder as the cache. init wires the two together through the client in
 * bridge.upstream and cleanup takes them apart again, so the tests share no state but the bridge
 * object itself. A download comes back as a result holding either the snapshot path or an
 * exception pointer, and the failure tests rethrow that pointer to check its type.
 */
#include "TestSupport.h"

#include "FakeHub.h"
#include "localmodels/HubBridge.h"

#include <QDir>
#include <QSignalSpy>

using namespace vexlo;
using vexlo::test::FakeHub;

namespace {
const QString kRepo = QStringLiteral("acme/bridge-model");
const QString kMainCommit = QString(40, QLatin1Char('a'));
const QString kOldCommit = QString(40, QLatin1Char('b'));

// QDirIterator promises no order, so the relative paths are sorted before they are compared with a
// fixed list. Hidden files count too, so a stray dot file in a snapshot fails the comparison. A
// link with a missing target is not listed without QDir::System, so a listed name also shows that
// its link resolves.
QStringList linkedFiles(const QString &folder) {
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(folder).relativeFilePath(it.next()));
    out.sort();
    return out;
}
} // namespace

class HubBridgeTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeHub> hub;
    std::unique_ptr<QTemporaryDir> cacheDir;
    HubBridge bridge;

private slots:
    void init() {
        hub = std::make_unique<FakeHub>();
        const QList<FakeHub::File> files{FakeHub::smallFile(QStringLiteral("config.json"), "{}"),
                                         FakeHub::smallFile(QStringLiteral("tokenizer.json"), "{\"v\":1}"),
                                         FakeHub::lfsFile(QStringLiteral("model.safetensors"), QByteArray(90000, 'w'))};
        hub->addRepository(kRepo, kMainCommit, files);
        // Both repositories hold the same files, so the commit in the snapshot path is what tells
        // them apart. This one also carries the name v0, which the "given revision" row asks for.
        hub->addRepository(QStringLiteral("acme/bridge-model-old"), kOldCommit, files, {QStringLiteral("v0")});
        QVERIFY(hub->listen());
        cacheDir = std::make_unique<QTemporaryDir>();
        // Built after listen() has succeeded, because the client takes the hub's endpoint at
        // construction.
        bridge.upstream = std::make_shared<hub::HubClient>(nullptr, QString(), hub::HubCache(cacheDir->path()),
                                                           QUrl(hub->endpoint()));
    }
    void cleanup() {
        // The client goes first, while the hub and the cache folder it was given still exist.
        bridge.upstream.reset();
        hub.reset();
        cacheDir.reset();
    }

    void downloadsTheRequestedRevisionAndFiles_data() {
        QTest::addColumn<QString>("repo");
        QTest::addColumn<QString>("revision"); // empty: none given
        QTest::addColumn<QStringList>("patterns");
        QTest::addColumn<QString>("commit");
        QTest::addColumn<QStringList>("files");
        QTest::newRow("no revision, every file") << kRepo << "" << QStringList() << kMainCommit
                                                 << QStringList{"config.json", "model.safetensors", "tokenizer.json"};
        QTest::newRow("given revision") << "acme/bridge-model-old" << "v0" << QStringList() << kOldCommit
                                        << QStringList{"config.json", "model.safetensors", "tokenizer.json"};
        QTest::newRow("patterns") << kRepo << "" << QStringList{"*.json"} << kMainCommit
                                  << QStringList{"config.json", "tokenizer.json"};
    }
    void downloadsTheRequestedRevisionAndFiles() {
        QFETCH(QString, repo);
        QFETCH(QString, revision);
        QFETCH(QStringList, patterns);
        QFETCH(QString, commit);
        QFETCH(QStringList, files);
        bool finished = false;
        // An empty revision column becomes nullopt, the form in which a caller gives no revision.
        // The flag keeps its value once set, so progress reports after the finished one can't
        // clear it.
        auto result = test::awaitResult(bridge.download(
            repo, revision.isEmpty() ? std::nullopt : std::optional(revision), patterns, true,
            [&](const hub::Progress &progress) { finished = finished || progress.isFinished(); }));
        QVERIFY(!result.error);
        // For acme/bridge-model the path ends in /models--acme--bridge-model/snapshots/ and the
        // commit. replace() changes repo in place, so the id is no longer usable below.
        QCOMPARE(*result.value, cacheDir->path() + "/models--" + repo.replace('/', "--") + "/snapshots/" + commit);
        QCOMPARE(linkedFiles(*result.value), files);
        // With no revision given, the hub must be asked for main, and asked just once.
        QCOMPARE(hub->count("/revision/" + (revision.isEmpty() ? QByteArray("main") : revision.toLatin1())), 1);
        QVERIFY(finished);
    }

    void anInvalidIdFailsWithoutARequest() {
        auto result = test::awaitResult(bridge.download(QStringLiteral("just-a-name"), std::nullopt, {}, false, {}));
        QVERIFY(result.error);
        try {
            std::rethrow_exception(result.error);
        } catch (const hub::InvalidRepositoryIdError &error) {
            QCOMPARE(error.id(), QStringLiteral("just-a-name"));
        } catch (...) {
            QFAIL("unexpected error type");
        }
        // An empty request log shows that the id was turned down before the client contacted the
        // hub.
        QCOMPARE(hub->requests().size(), 0);
    }

    void clientFailuresPassUnchanged() {
        // This id is well formed, so the failure comes from the hub's answer and must keep the
        // client's own error type and kind.
        auto missing = test::awaitResult(bridge.download(QStringLiteral("acme/nothing"), std::nullopt, {}, false, {}));
        QVERIFY(missing.error);
        try {
            std::rethrow_exception(missing.error);
        } catch (const hub::HubError &error) {
            QCOMPARE(error.kind(), hub::HubError::Kind::RepositoryNotFound);
        } catch (...) {
            QFAIL("unexpected error type");
        }

        hub->setFault(kRepo, QStringLiteral("model.safetensors"), FakeHub::Fault::Slow);
        // The weights are 90,000 bytes long, so a prefix of 1,000 leaves the transfer unfinished
        // when the cancel comes.
        hub->setSlowPrefix(1000);
        auto token = makeCancelToken();
        QSignalSpy stalled(hub.get(), &FakeHub::bodyStalled);
        // A QCoro task runs at once up to its first suspension, so the download is already under
        // way while the spy waits for the stall. The task is awaited only after the cancel.
        QCoro::Task<QString> running = bridge.download(kRepo, std::nullopt, {}, false, {}, token);
        QVERIFY(stalled.wait(30000));
        token->cancel();
        const test::Awaited<QString> cancelled = test::awaitResult(std::move(running));
        QVERIFY(cancelled.error);
        try {
            std::rethrow_exception(cancelled.error);
        } catch (const CancelledError &) {
        } catch (...) {
            QFAIL("expected the cancellation error");
        }
    }
};

VEXLO_TEST_CLASS(HubBridgeTest)
#include "HubBridgeTest.moc"
