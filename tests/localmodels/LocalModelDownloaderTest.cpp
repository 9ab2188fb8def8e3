/*
 * Follows LocalModelDownloader through refresh, download, cancel, delete and disk usage against a
 * FakeHub and a temporary cache. State changes arrive through the event loop, so tests record them
 * from downloadStateChanged, wait until the id is no longer in flight and then drain the remaining
 * events. To act in the middle of a transfer, a test makes the weights file slow and waits for the
 * hub's bodyStalled signal. The request log shows whether a step used the network or only the
 * cache. Each test has its own hub, cache and client, while the downloader lives inside the test
 * and is gone before cleanup.
 */
#include "TestSupport.h"

#include "FakeHub.h"
#include "base/Clock.h"
#include "localmodels/LocalModelDownloader.h"

#include <QDir>
#include <QSignalSpy>

#include <sys/stat.h>

using namespace vexlo;
using vexlo::test::FakeHub;
using Kind = LocalModelDownloader::DownloadState::Kind;

// Lets QCOMPARE and the meta-type system handle the state kind as a registered type.
Q_DECLARE_METATYPE(Kind)

namespace {

// The numbers are catalogue rows counted from 1. Rows 1 and 2 are text models, row 5 is a vision
// model.
const QString kRow1 = QStringLiteral("mlx-community/Qwen3.5-2B-MLX-4bit");
const QString kRow2 = QStringLiteral("mlx-community/SmolLM3-3B-4bit");
const QString kRow5 = QStringLiteral("mlx-community/Qwen3-VL-2B-Instruct-4bit");

// Forty characters, the length of a full commit hash.
QString commitFor(char c) {
    return QString(40, QLatin1Char(c));
}

// The seed sets the contents apart between models and between the files of one model. The three
// files so become three separate blobs, two of them stored as large files.
QList<FakeHub::File> modelFiles(char seed) {
    return {FakeHub::smallFile(QStringLiteral("config.json"), "{\"seed\":" + QByteArray::number(seed) + "}"),
            FakeHub::lfsFile(QStringLiteral("model.safetensors"), FakeHub::patternBytes(256 * 1024, seed)),
            FakeHub::lfsFile(QStringLiteral("extra.safetensors"), FakeHub::patternBytes(128 * 1024, char(seed + 1)))};
}

// st_blocks counts units of 512 bytes whatever the file system's block size, so this is the space
// taken on disk and not the file's length. lstat looks at a link itself instead of its target.
qint64 allocated(const QString &path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return qint64(info.st_blocks) * 512;
}

} // namespace

class LocalModelDownloaderTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeHub> hub;
    std::unique_ptr<QTemporaryDir> cacheDir;
    std::shared_ptr<hub::HubClient> client;

    hub::HubCache cache() const { return hub::HubCache(cacheDir->path()); }
    // For valid ids only, as the parse result is used without a check.
    QString repoFolder(const QString &id) const { return cache().repoFolder(*hub::RepoId::parse(id)); }

    // The constructor starts a look through the cache by itself. Draining gives that work a turn
    // before the test begins, but tests that need its outcome still wait for it.
    std::unique_ptr<LocalModelDownloader> makeDownloader() {
        auto downloader = std::make_unique<LocalModelDownloader>(client);
        ManualClock::drainEvents();
        return downloader;
    }

    // Puts a model into the cache the way the downloader would.
    void precache(const QString &id) {
        // Goes through the client and past the downloader, which learns of the model only from a
        // refresh or a start.
        hub::SnapshotRequest request;
        request.repo = *hub::RepoId::parse(id);
        // On failure QVERIFY marks the test as failed but returns only from this helper, so the
        // caller carries on.
        QVERIFY(!test::awaitResult(client->snapshot(request)).error);
        // Leaves the log empty, so a later count of 0 means no traffic after this point.
        hub->clearRequests();
    }

    static void waitUntilSettled(LocalModelDownloader &downloader, const QString &id) {
        QTRY_VERIFY_WITH_TIMEOUT(!downloader.isDownloadInFlight(id), 30000);
        // Lets work queued behind the end of the download run, so that the state read next is the
        // final one.
        ManualClock::drainEvents();
    }

private slots:
    void init() {
        hub = std::make_unique<FakeHub>();
        // Only three catalogue rows are on the hub. The failure test relies on row 3 being absent.
        hub->addRepository(kRow1, commitFor('1'), modelFiles(1));
        hub->addRepository(kRow2, commitFor('2'), modelFiles(2));
        hub->addRepository(kRow5, commitFor('5'), modelFiles(5));
        QVERIFY(hub->listen());
        cacheDir = std::make_unique<QTemporaryDir>();
        client = std::make_shared<hub::HubClient>(nullptr, QString(), cache(), QUrl(hub->endpoint()));
    }
    void cleanup() {
        client.reset();
        hub.reset();
        cacheDir.reset();
    }

    void startsNotDownloadedAndRefreshFindsCachedModels() {
        precache(kRow2);
        // Built without makeDownloader, because draining events could let the refresh finish
        // before the starting state is seen.
        LocalModelDownloader downloader(client);
        QCOMPARE(downloader.downloadState().size(), 8);
        // No event has run yet, so even the cached row 2 still shows as not downloaded.
        for (const auto &entry : LocalModelDescriptor::catalog())
            QCOMPARE(downloader.stateOf(entry.id).kind(), Kind::notDownloaded);
        QTRY_COMPARE_WITH_TIMEOUT(downloader.stateOf(kRow2).kind(), Kind::completed, 30000);
        // Gives the refresh time to look at the other rows before the test claims that they stay
        // unchanged.
        ManualClock::drainEvents();
        QCOMPARE(downloader.stateOf(kRow1).kind(), Kind::notDownloaded);
        QCOMPARE(hub->requests().size(), 0);
        // hasCompletedDownload answers at once, while hasLocalModel and hasLocalSnapshot are tasks
        // that must be awaited. Both kinds have to agree.
        QVERIFY(downloader.hasCompletedDownload(LocalModelCategory::text));
        QVERIFY(!downloader.hasCompletedDownload(LocalModelCategory::vision));
        QVERIFY(test::run(downloader.hasLocalModel(LocalModelCategory::text)));
        QVERIFY(!test::run(downloader.hasLocalModel(LocalModelCategory::vision)));
        QVERIFY(test::run(downloader.hasLocalSnapshot(kRow2)));
        QVERIFY(!test::run(downloader.hasLocalSnapshot(kRow1)));
        // An id that can't be parsed counts as having no snapshot; it is not an error.
        QVERIFY(!test::run(downloader.hasLocalSnapshot(QStringLiteral("not-an-id"))));
        QCOMPARE(hub->requests().size(), 0);
    }

    void downloadPassesThroughDownloadingToCompleted() {
        auto downloader = makeDownloader();
        QList<std::pair<Kind, bool>> seen; // state, still in flight
        connect(downloader.get(), &LocalModelDownloader::downloadStateChanged, this, [&] {
            // Both values are taken inside the signal, so the list shows what a listener would see
            // at that moment.
            seen.append({downloader->stateOf(kRow1).kind(), downloader->isDownloadInFlight(kRow1)});
        });
        downloader->startDownload(kRow1);
        downloader->startDownload(kRow1); // ignored: already in flight
        QVERIFY(downloader->isDownloadInFlight(kRow1));
        waitUntilSettled(*downloader, kRow1);
        QCOMPARE(downloader->stateOf(kRow1).kind(), Kind::completed);
        QVERIFY(!seen.isEmpty());
        QCOMPARE(seen.first().first, Kind::downloading);
        // `completed` is written only once the snapshot call has succeeded and the task let go of the id.
        for (const auto &[kind, inFlight] : seen) {
            if (kind == Kind::completed)
                QVERIFY(!inFlight);
        }
        // One revision request for two calls shows that the second start was ignored.
        QCOMPARE(hub->count("/revision/"), 1);
        // The two large files are fetched from this path, one GET each; config.json is not among
        // them.
        QCOMPARE(hub->count("/cdn/", "GET"), 2);
        QVERIFY(downloader->hasCompletedDownload(LocalModelCategory::text));
    }

    void aCachedModelCompletesWithoutTraffic() {
        precache(kRow1);
        auto downloader = makeDownloader();
        QTRY_COMPARE_WITH_TIMEOUT(downloader->stateOf(kRow1).kind(), Kind::completed, 30000);
        // Forget what the refresh found, then start.
        downloader->cancelDownload(kRow1);
        QList<Kind> seen;
        connect(downloader.get(), &LocalModelDownloader::downloadStateChanged, this,
                [&] { seen.append(downloader->stateOf(kRow1).kind()); });
        // A cancel with nothing in flight leaves the state alone, so this start sets out from a
        // completed row.
        downloader->startDownload(kRow1);
        waitUntilSettled(*downloader, kRow1);
        QCOMPARE(downloader->stateOf(kRow1).kind(), Kind::completed);
        // The files are found in the cache, so a listener must not see a download flash by.
        QVERIFY(!seen.contains(Kind::downloading));
        QCOMPARE(hub->requests().size(), 0);
    }

    void invalidIdsAndServerFailuresShowAsFailed() {
        auto downloader = makeDownloader();
        downloader->startDownload(QStringLiteral("no-namespace"));
        // Checked without waiting: an id that can't be parsed fails inside startDownload and never
        // counts as in flight.
        QCOMPARE(downloader->stateOf(QStringLiteral("no-namespace")).kind(), Kind::failed);
        QCOMPARE(downloader->stateOf(QStringLiteral("no-namespace")).errorDescription(),
                 QStringLiteral("Invalid local model identifier: no-namespace"));
        QVERIFY(!downloader->isDownloadInFlight(QStringLiteral("no-namespace")));

        // Row 3 is not on this hub.
        const QString row3 = LocalModelDescriptor::catalog()[2].id;
        // A well-formed id gets past that check, so this failure comes from the hub's answer and
        // has to be waited for.
        downloader->startDownload(row3);
        waitUntilSettled(*downloader, row3);
        const auto state = downloader->stateOf(row3);
        QCOMPARE(state.kind(), Kind::failed);
        // The text shown to the user must name the model that failed.
        QVERIFY2(state.errorDescription().contains(row3), qPrintable(state.errorDescription()));
        QVERIFY(state.error());
    }

    void cancelWithoutADownloadLeavesTheState_data() {
        QTest::addColumn<bool>("fromCompleted");
        QTest::newRow("completed") << true;
        QTest::newRow("failed") << false;
    }
    void cancelWithoutADownloadLeavesTheState() {
        QFETCH(bool, fromCompleted);
        auto downloader = makeDownloader();
        // "bad id" has no namespace, so the second case reaches its failed state without a request
        // and needs no waiting.
        const QString id = fromCompleted ? kRow2 : QStringLiteral("bad id");
        if (fromCompleted) {
            downloader->startDownload(id);
            waitUntilSettled(*downloader, id);
        } else {
            downloader->startDownload(id);
        }
        const Kind before = downloader->stateOf(id).kind();
        QCOMPARE(before, fromCompleted ? Kind::completed : Kind::failed);
        QSignalSpy changes(downloader.get(), &LocalModelDownloader::downloadStateChanged);
        downloader->cancelDownload(id);
        QCOMPARE(downloader->stateOf(id).kind(), before);
        // No signal at all, not even one that repeats the same state.
        QCOMPARE(changes.size(), 0);
    }

    void cancellingShowsNotDownloadedAtOnceAndForGood() {
        hub->setFault(kRow1, QStringLiteral("model.safetensors"), FakeHub::Fault::Slow);
        auto downloader = makeDownloader();
        QSignalSpy stalled(hub.get(), &FakeHub::bodyStalled);
        downloader->startDownload(kRow1);
        // From here the transfer is under way but can't finish, so the cancel is sure to interrupt
        // it.
        QVERIFY(stalled.wait(30000));
        QCOMPARE(downloader->stateOf(kRow1).kind(), Kind::downloading);
        // Connected after the download began, so the first entry is the one caused by the cancel.
        QList<Kind> seen;
        connect(downloader.get(), &LocalModelDownloader::downloadStateChanged, this,
                [&] { seen.append(downloader->stateOf(kRow1).kind()); });
        downloader->cancelDownload(kRow1);
        // Read before events run again: the cancel must show at once, without waiting for the task
        // to stop.
        QCOMPARE(downloader->stateOf(kRow1).kind(), Kind::notDownloaded);
        QVERIFY(!downloader->isDownloadInFlight(kRow1));
        // Once the hub has let go of the stalled body, draining lets the cancelled task run to its
        // end. Anything it wrote late would show in the two checks below.
        QTRY_VERIFY_WITH_TIMEOUT(!hub->hasStalledBody(), 30000);
        ManualClock::drainEvents();
        QCOMPARE(downloader->stateOf(kRow1).kind(), Kind::notDownloaded);
        // Exactly one change, so the stopped task reported neither progress nor a failure.
        QCOMPARE(seen, QList<Kind>{Kind::notDownloaded});
    }

    void aCancelledTaskNeverTouchesItsSuccessor() {
        hub->setFault(kRow1, QStringLiteral("model.safetensors"), FakeHub::Fault::Slow);
        auto downloader = makeDownloader();
        QSignalSpy stalled(hub.get(), &FakeHub::bodyStalled);
        downloader->startDownload(kRow1);
        QVERIFY(stalled.wait(30000));
        // Lifted before the second start, so the new transfer can run through while the old one
        // remains stalled.
        hub->setFault(kRow1, QStringLiteral("model.safetensors"), FakeHub::Fault::None);

        downloader->cancelDownload(kRow1);
        // No event runs between the cancel and this start, so the old task still has to wind down
        // while the new one owns the same id.
        downloader->startDownload(kRow1);
        QList<std::pair<Kind, bool>> seen;
        connect(downloader.get(), &LocalModelDownloader::downloadStateChanged, this, [&] {
            seen.append({downloader->stateOf(kRow1).kind(), downloader->isDownloadInFlight(kRow1)});
        });
        waitUntilSettled(*downloader, kRow1);
        QCOMPARE(downloader->stateOf(kRow1).kind(), Kind::completed);
        QVERIFY(!seen.isEmpty());
        // Entries before the last must show the new download in progress. A notDownloaded or
        // failed from the old task, or a cleared in-flight mark, would stand out here.
        for (int i = 0; i + 1 < seen.size(); ++i) {
            QVERIFY2(seen[i].first == Kind::downloading, "the old task wrote the successor's state");
            QVERIFY(seen[i].second);
        }
        QCOMPARE(seen.last().first, Kind::completed);
        QVERIFY(test::run(downloader->hasLocalSnapshot(kRow1)));
    }

    void deletingRemovesTheFourPathsInOrder_data() {
        QTest::addColumn<bool>("downloaded");
        QTest::newRow("never downloaded") << false;
        QTest::newRow("downloaded") << true;
    }
    void deletingRemovesTheFourPathsInOrder() {
        QFETCH(bool, downloaded);
        auto downloader = makeDownloader();
        const auto repo = *hub::RepoId::parse(kRow1);
        // The repository, its metadata, and the lock of each. They lie in separate branches of the
        // cache, so removing the repository folder alone would leave three behind.
        const QStringList paths{cache().repoFolder(repo), cache().metadataFolder(repo),
                                cache().lockPath(cache().repoFolder(repo)),
                                cache().lockPath(cache().metadataFolder(repo))};
        QCOMPARE(paths[0], cacheDir->path() + "/models--mlx-community--Qwen3.5-2B-MLX-4bit");
        QCOMPARE(paths[1], cacheDir->path() + "/.metadata/models--mlx-community--Qwen3.5-2B-MLX-4bit");
        QCOMPARE(paths[2], cacheDir->path() + "/.locks/models--mlx-community--Qwen3.5-2B-MLX-4bit");
        QCOMPARE(paths[3], cacheDir->path() + "/.locks/.metadata/models--mlx-community--Qwen3.5-2B-MLX-4bit");
        if (downloaded) {
            downloader->startDownload(kRow1);
            waitUntilSettled(*downloader, kRow1);
            // Made by hand so that all four paths are there before the deletion. mkpath makes
            // folders, so the removal has to handle a folder in this place.
            QDir().mkpath(paths[3]);
            for (const QString &path : paths)
                QVERIFY2(QFileInfo::exists(path), qPrintable(path));
        }
        // A second model beside the first, to show that the deletion takes nothing belonging to
        // another id.
        precache(kRow2);
        test::run(downloader->deleteModel(kRow1));
        QCOMPARE(downloader->stateOf(kRow1).kind(), Kind::notDownloaded);
        // In the "never downloaded" case the paths did not exist before either, and the deletion
        // must still end in notDownloaded and not in a failure.
        for (const QString &path : paths)
            QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
        QVERIFY(QFileInfo::exists(repoFolder(kRow2)));
        QVERIFY(test::run(downloader->hasLocalSnapshot(kRow2)));
        QVERIFY(!test::run(downloader->hasLocalSnapshot(kRow1)));

        // An id that can't be parsed ends in the failed state instead of an exception from the
        // task.
        test::run(downloader->deleteModel(QStringLiteral("bad")));
        QCOMPARE(downloader->stateOf(QStringLiteral("bad")).kind(), Kind::failed);
    }

    void deletingWhileDownloadingWaitsForTheTransferToStop() {
        hub->setFault(kRow1, QStringLiteral("model.safetensors"), FakeHub::Fault::Slow);
        auto downloader = makeDownloader();
        QSignalSpy stalled(hub.get(), &FakeHub::bodyStalled);
        downloader->startDownload(kRow1);
        QVERIFY(stalled.wait(30000));
        const QString folder = repoFolder(kRow1);
        // Part of the download is already on disk, so there is something to remove.
        QVERIFY(QFileInfo::exists(folder));

        // The task runs at once up to its first suspension. That part already cancels the
        // download, before the result is awaited.
        auto deletion = downloader->deleteModel(kRow1);
        // Cancelled at once, removed only once the transfer has stopped.
        QCOMPARE(downloader->stateOf(kRow1).kind(), Kind::notDownloaded);
        QVERIFY(!downloader->isDownloadInFlight(kRow1));
        // Still there, because removing it while the transfer may write could leave new files
        // behind.
        QVERIFY(QFileInfo::exists(folder));
        test::run(std::move(deletion));
        QVERIFY(!QFileInfo::exists(folder));
        QTRY_VERIFY_WITH_TIMEOUT(!hub->hasStalledBody(), 30000);
        ManualClock::drainEvents();
        // Checked again after the hub and the event queue have settled, in case a late write had
        // brought the folder back.
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(downloader->stateOf(kRow1).kind(), Kind::notDownloaded);

        // A new start after the deletion downloads afresh.
        hub->setFault(kRow1, QStringLiteral("model.safetensors"), FakeHub::Fault::None);
        downloader->startDownload(kRow1);
        waitUntilSettled(*downloader, kRow1);
        QCOMPARE(downloader->stateOf(kRow1).kind(), Kind::completed);
    }

    void diskUsageCountsEachStoredByteOnce() {
        auto downloader = makeDownloader();
        // An empty cache and an id that can't be parsed both give 0 rather than an error.
        QCOMPARE(downloader->totalDiskUsage(), qint64(0));
        QCOMPARE(downloader->diskUsage(QStringLiteral("bad")), qint64(0));
        downloader->startDownload(kRow1);
        waitUntilSettled(*downloader, kRow1);
        QCOMPARE(downloader->stateOf(kRow1).kind(), Kind::completed);

        const QString folder = repoFolder(kRow1);
        // The sum is made from the three blobs and the small refs/main file. The snapshot's
        // entries are links to those blobs and must not be added again.
        qint64 expected = 0;
        const auto blobs = QDir(folder + "/blobs").entryList(QDir::Files);
        QCOMPARE(blobs.size(), 3);
        for (const QString &blob : blobs)
            expected += allocated(folder + "/blobs/" + blob);
        expected += allocated(folder + "/refs/main");
        // Keeps the comparison below from passing as 0 == 0.
        QVERIFY(expected > 0);
        QCOMPARE(downloader->diskUsage(kRow1), expected);

        // Hidden files and folders add nothing; neither does another link to a counted blob.
        QFile hidden(folder + "/.hidden");
        QVERIFY(hidden.open(QIODevice::WriteOnly));
        // 1 << 20 is 1,048,576 bytes, too much to disappear in block rounding if it were counted.
        hidden.write(QByteArray(1 << 20, 'h'));
        hidden.close();
        QDir().mkpath(folder + "/.cache");
        QFile inner(folder + "/.cache/data");
        QVERIFY(inner.open(QIODevice::WriteOnly));
        inner.write(QByteArray(1 << 20, 'c'));
        inner.close();
        // The target is relative to the link's own folder: two levels up from snapshots and the
        // commit lies the repository, which holds blobs.
        QVERIFY(QFile::link("../../blobs/" + blobs.first(),
                            folder + "/snapshots/" + commitFor('1') + "/another-link"));
        QCOMPARE(downloader->diskUsage(kRow1), expected);
        // Only this model is stored, so the total must equal its share.
        QCOMPARE(downloader->totalDiskUsage(), expected);
    }
};

VEXLO_TEST_CLASS(LocalModelDownloaderTest)
#include "LocalModelDownloaderTest.moc"
