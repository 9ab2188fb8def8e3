/*
 * Runs HubClient against a FakeHub server in the same process and checks the results on disk, in
 * the requests the hub recorded and in the error kinds. init() gives each test a listening hub
 * holding one repository and an empty temporary cache; makeClient() ties a client to both. Most
 * tests build a request with requestFor(), run it to its end with snapshotOf() and compare the
 * flat Outcome. Tests that count requests after a first download clear the hub's log in between.
 * Faults are set on the hub before the snapshot they should disturb, and a later fault setting
 * replaces them for the retry.
 */
#include "TestSupport.h"

#include "FakeHub.h"
#include "runtime/hub/HubClient.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QSignalSpy>
#include <QTcpServer>

#include <optional>

using namespace vexlo;
using namespace vexlo::hub;
using vexlo::test::FakeHub;

namespace {

const QString kRepo = QStringLiteral("acme/tiny-model");
// Forty hex digits, the shape of a Git SHA-1. It names the snapshot folder and is the content of
// the ref files, and one test also passes it as the revision.
const QString kCommit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
// For the repositories that single tests add beside kRepo.
const QString kOtherCommit = QStringLiteral("fedcba9876543210fedcba9876543210fedcba98");

// Tests pick entries by position: [0] is config.json and [3] is model.safetensors, so keep the
// order. The two LFS files give the count of two CDN requests, and the size and pattern number of
// entry 3 are used again when a resumed file is compared.
QList<FakeHub::File> normalFiles() {
    return {
        FakeHub::smallFile(QStringLiteral("config.json"), R"({"model_type":"tiny"})"),
        FakeHub::smallFile(QStringLiteral(".gitattributes"), "*.safetensors filter=lfs\n"),
        FakeHub::smallFile(QStringLiteral("tokenizer/tokenizer.json"), R"({"version":"1.0"})"),
        FakeHub::lfsFile(QStringLiteral("model.safetensors"), FakeHub::patternBytes(300 * 1024, 7)),
        FakeHub::lfsFile(QStringLiteral("weights/part-2.safetensors"), FakeHub::patternBytes(200 * 1024, 9)),
    };
}

// A snapshot call flattened into plain values. Success fills folder, a HubError fills kind and
// message, and a cancellation sets only the flag.
struct Outcome {
    QString folder;
    std::optional<HubError::Kind> kind;
    QString message;
    bool cancelled = false;
    // A cancelled run has no kind, so both fields must be checked.
    bool ok() const { return !kind && !cancelled; }
};

// Blocks until the snapshot ends. The stored exception is thrown again so that the catch clauses
// can sort it by type; one that is neither CancelledError nor HubError leaves this function and
// fails the test.
Outcome snapshotOf(HubClient &client, SnapshotRequest request, CancelTokenPtr token = {}) {
    Outcome outcome;
    auto result = test::awaitResult(client.snapshot(std::move(request), std::move(token)));
    try {
        if (result.error)
            std::rethrow_exception(result.error);
        // captureInto() stores either a value or an error, so the value is present once the error
        // check has passed.
        outcome.folder = *result.value;
    } catch (const CancelledError &) {
        outcome.cancelled = true;
    } catch (const HubError &error) {
        outcome.kind = error.kind();
        outcome.message = error.description();
    }
    return outcome;
}

// The id must be one that RepoId::parse() accepts, as its result is dereferenced directly. Empty
// patterns select the whole repository, and the revision stays unset unless the test fills it in.
SnapshotRequest requestFor(const QString &id, QStringList patterns = {}, bool localOnly = false) {
    SnapshotRequest request;
    request.repo = *RepoId::parse(id);
    request.patterns = std::move(patterns);
    request.localOnly = localOnly;
    return request;
}

// Follows symlinks, so reading a snapshot path yields the blob's bytes. A file that can't be
// opened gives an empty array, which then fails the comparison with the expected content.
QByteArray readAll(const QString &path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Relative paths, sorted because the iterator promises no order. The System filter also lists
// links whose target is missing. A folder that doesn't exist gives an empty list, so callers can
// compare with "no files" without checking for the folder first.
QStringList filesUnder(const QString &folder) {
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(folder).relativeFilePath(it.next()));
    out.sort();
    return out;
}

} // namespace

// Qt Test calls init() and cleanup() around each test function and each of its data rows, so no
// row sees the cache or the request log of another. A function ending in _data supplies the rows
// for the one with the same name.
class HubClientTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeHub> hub;
    std::unique_ptr<QTemporaryDir> cacheDir;

    // Reads the hub's endpoint at the time of the call, so the hub must exist and be listening.
    // Clients made within one test share the same cache folder.
    std::unique_ptr<HubClient> makeClient() {
        return std::make_unique<HubClient>(nullptr, QString(), HubCache(cacheDir->path()), QUrl(hub->endpoint()));
    }
    // Uses HubCache itself to build the path, so a wrong layout would go unnoticed here;
    // cachePathsFollowTheHubLayout() pins the layout with literal strings.
    QString repoFolder(const QString &id = kRepo) const {
        return HubCache(cacheDir->path()).repoFolder(*RepoId::parse(id));
    }

private slots:
    void init() {
        hub = std::make_unique<FakeHub>();
        hub->addRepository(kRepo, kCommit, normalFiles(), {QStringLiteral("main"), QStringLiteral("v1")});
        QVERIFY(hub->listen());
        cacheDir = std::make_unique<QTemporaryDir>();
    }
    // A test may already have destroyed the hub to close its port; resetting an empty pointer does
    // nothing.
    void cleanup() {
        hub.reset();
        cacheDir.reset();
    }

    // An empty expected text means that the id is refused.
    void repositoryIdsParseLikeTheHub_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "mlx-community/Qwen3.5-2B-MLX-4bit" << "mlx-community/Qwen3.5-2B-MLX-4bit";
        QTest::newRow("leading slash dropped") << "/acme/model" << "acme/model";
        QTest::newRow("no namespace") << "model" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("three pieces") << "a/b/c" << "";
        QTest::newRow("dot dot") << "acme/.." << "";
        // The cache folder writes "--" for the slash: acme/a--b would become models--acme--a--b,
        // which can't be split back into one id.
        QTest::newRow("double dash") << "acme/a--b" << "";
        QTest::newRow("backslash") << "acme/a\\b" << "";
        QTest::newRow("space") << "acme/a b" << "";
        QTest::newRow("doubled slash") << "acme//model" << "";
    }
    void repositoryIdsParseLikeTheHub() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const auto parsed = RepoId::parse(text);
        QCOMPARE(parsed ? parsed->id() : QString(), expected);
    }

    void cachePathsFollowTheHubLayout() {
        // The root ends in a slash on purpose: the paths below must not contain it twice.
        const HubCache cache(QStringLiteral("/tmp/root/"));
        const RepoId repo = *RepoId::parse(QStringLiteral("mlx-community/Qwen3.5-2B-MLX-4bit"));
        QCOMPARE(cache.repoFolder(repo), QStringLiteral("/tmp/root/models--mlx-community--Qwen3.5-2B-MLX-4bit"));
        QCOMPARE(cache.metadataFolder(repo), QStringLiteral("/tmp/root/.metadata/models--mlx-community--Qwen3.5-2B-MLX-4bit"));
        // A lock path repeats the folder's place below the root under .locks, so the snapshot and
        // metadata folders of one repository get different locks.
        QCOMPARE(cache.lockPath(cache.repoFolder(repo)),
                 QStringLiteral("/tmp/root/.locks/models--mlx-community--Qwen3.5-2B-MLX-4bit"));
        QCOMPARE(cache.lockPath(cache.metadataFolder(repo)),
                 QStringLiteral("/tmp/root/.locks/.metadata/models--mlx-community--Qwen3.5-2B-MLX-4bit"));
        // A path outside the root has no place below it and comes back unchanged.
        QCOMPARE(cache.lockPath(QStringLiteral("/elsewhere/x")), QStringLiteral("/elsewhere/x"));
    }

    void defaultsComeFromTheEnvironment() {
        qputenv("VEXLO_HUB_CACHE", cacheDir->path().toUtf8());
        qputenv("HF_ENDPOINT", hub->endpoint().toUtf8());
        // Built after both variables are set, and the variables stay set until the snapshot has
        // finished.
        HubClient client;
        QCOMPARE(client.endpoint(), QUrl(hub->endpoint()));
        QCOMPARE(client.effectiveCache().root(), cacheDir->path());
        const Outcome outcome = snapshotOf(client, requestFor(kRepo, {QStringLiteral("config.json")}));
        // The last two checks need both variables gone, since they create clients that must fall
        // back to the default cache folder and the public endpoint.
        qunsetenv("VEXLO_HUB_CACHE");
        qunsetenv("HF_ENDPOINT");
        QVERIFY2(outcome.ok(), qPrintable(outcome.message));
        QCOMPARE(outcome.folder, cacheDir->path() + "/models--acme--tiny-model/snapshots/" + kCommit);
        QVERIFY(HubClient().effectiveCache().root().endsWith(QStringLiteral("/vexlo/hub")));
        QCOMPARE(HubClient().endpoint(), QUrl(QStringLiteral("https://huggingface.co")));
    }

    void snapshotWritesTheCacheLayoutWithRelativeLinks() {
        auto client = makeClient();
        QList<Progress> reports;
        SnapshotRequest request = requestFor(kRepo);
        request.progress = [&](const Progress &progress) { reports.append(progress); };
        const Outcome outcome = snapshotOf(*client, request);
        QVERIFY2(outcome.ok(), qPrintable(outcome.message));

        const QString repo = repoFolder();
        QCOMPARE(outcome.folder, repo + "/snapshots/" + kCommit);
        // The ref holds the bare commit, with no newline after it.
        QCOMPARE(readAll(repo + "/refs/main"), kCommit.toLatin1());
        for (const auto &file : normalFiles()) {
            const QString link = outcome.folder + '/' + file.path;
            const QFileInfo info(link);
            QVERIFY2(info.isSymLink(), qPrintable(file.path));
            const QString target = QFile::symLinkTarget(link);
            // Blobs are named by content hash: SHA-256 for LFS files, the Git SHA-1 for small
            // ones.
            const QString expectedBlob = repo + "/blobs/" + (file.lfs ? file.sha256 : file.gitSha1);
            QCOMPARE(target, expectedBlob);
            QCOMPARE(readAll(link), file.content);
        }
        // The link text itself is relative.
        char buffer[512] = {};
        // symLinkTarget() returns an absolute path even for a relative link, so the raw text has
        // to come from readlink(). That call adds no terminator; n gives the length.
        const auto n = ::readlink(QFile::encodeName(outcome.folder + "/tokenizer/tokenizer.json").constData(), buffer,
                                  sizeof buffer - 1);
        QVERIFY(n > 0);
        // The link lies in snapshots/<commit>/tokenizer/, so three steps up pass the commit folder
        // and snapshots and reach the repository folder, where blobs is.
        QVERIFY(QByteArray(buffer, int(n)).startsWith("../../../blobs/"));
        // No temporary file is left, nothing is executable.
        for (const QString &blob : filesUnder(repo + "/blobs")) {
            QVERIFY2(!blob.endsWith(".incomplete"), qPrintable(blob));
            QVERIFY(!(QFileInfo(repo + "/blobs/" + blob).permissions() & QFile::ExeUser));
        }
        // Large files were fetched from the redirect target's host.
        int cdnRequests = 0;
        for (const auto &r : hub->requests()) {
            if (r.path.startsWith("/cdn/")) {
                ++cdnRequests;
                QVERIFY2(r.host.startsWith("localhost:"), r.host.constData());
            }
        }
        // One for model.safetensors and one for weights/part-2.safetensors; the three small files
        // don't go through the CDN path.
        QCOMPARE(cdnRequests, 2);
        QVERIFY(!reports.isEmpty());
        QVERIFY(reports.last().isFinished());
        QCOMPARE(reports.last().fractionCompleted(), 1.0);
        // The finished state may appear once only, in the last report.
        for (int i = 0; i + 1 < reports.size(); ++i)
            QVERIFY(!reports[i].isFinished());
    }

    void aCompleteSnapshotIsServedWithoutTransfers() {
        auto client = makeClient();
        QVERIFY(snapshotOf(*client, requestFor(kRepo)).ok());
        hub->clearRequests();

        const Outcome local = snapshotOf(*client, requestFor(kRepo, {}, true));
        QVERIFY2(local.ok(), qPrintable(local.message));
        QCOMPARE(hub->requests().size(), 0);

        // Without localOnly the client still asks which commit the branch points to, because it
        // may have moved. The commit is the same here, so that single request is enough.
        const Outcome again = snapshotOf(*client, requestFor(kRepo));
        QVERIFY(again.ok());
        QCOMPARE(again.folder, local.folder);
        // Only the revision info: no file metadata or content.
        QCOMPARE(hub->requests().size(), 1);
        QVERIFY(hub->requests().first().path.startsWith("/api/models/"));
    }

    // An empty "downloaded" list means that nothing is fetched first, unlike an empty "asked"
    // list, which selects the whole repository. That is why the last row downloads with "*".
    void localOnlyNeedsTheWholeSelection_data() {
        QTest::addColumn<QStringList>("downloaded");
        QTest::addColumn<QStringList>("asked");
        QTest::addColumn<bool>("present");
        QTest::newRow("nothing downloaded") << QStringList() << QStringList() << false;
        QTest::newRow("partial, all asked") << QStringList{"*.json"} << QStringList() << false;
        QTest::newRow("partial, same asked") << QStringList{"*.json"} << QStringList{"*.json"} << true;
        // config.json is covered by the earlier *.json download, so the narrower request is
        // complete although its pattern differs.
        QTest::newRow("partial, subset asked") << QStringList{"*.json"} << QStringList{"config.json"} << true;
        QTest::newRow("everything") << QStringList{"*"} << QStringList() << true;
    }
    void localOnlyNeedsTheWholeSelection() {
        QFETCH(QStringList, downloaded);
        QFETCH(QStringList, asked);
        QFETCH(bool, present);
        auto client = makeClient();
        if (!downloaded.isEmpty())
            QVERIFY(snapshotOf(*client, requestFor(kRepo, downloaded)).ok());
        hub->clearRequests();
        const Outcome outcome = snapshotOf(*client, requestFor(kRepo, asked, true));
        QCOMPARE(outcome.ok(), present);
        if (!present)
            QCOMPARE(outcome.kind, std::optional(HubError::Kind::NotCached));
        // Holds for the failing rows too: a local-only request must report NotCached without
        // asking the hub.
        QCOMPARE(hub->requests().size(), 0);
    }

    void patternsSelectFiles_data() {
        QTest::addColumn<QStringList>("patterns");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("empty means all") << QStringList()
                                         << QStringList{".gitattributes", "config.json", "model.safetensors",
                                                        "tokenizer/tokenizer.json", "weights/part-2.safetensors"};
        // Unlike in a shell, the star also matches slashes, so *.json reaches
        // tokenizer/tokenizer.json.
        QTest::newRow("star crosses folders") << QStringList{"*.json"}
                                              << QStringList{"config.json", "tokenizer/tokenizer.json"};
        QTest::newRow("folder prefix") << QStringList{"weights/"} << QStringList{"weights/part-2.safetensors"};
        // A file is taken when one of the patterns matches. In the first, [0-9] matches the 2 and
        // the question mark matches the t of safetensors.
        QTest::newRow("question mark and class") << QStringList{"weights/part-[0-9].safe?ensors", "config.json"}
                                                 << QStringList{"config.json", "weights/part-2.safetensors"};
        // Selecting nothing is a success with an empty snapshot, not an error.
        QTest::newRow("no match") << QStringList{"*.bin"} << QStringList();
    }
    void patternsSelectFiles() {
        QFETCH(QStringList, patterns);
        QFETCH(QStringList, expected);
        auto client = makeClient();
        const Outcome outcome = snapshotOf(*client, requestFor(kRepo, patterns));
        QVERIFY2(outcome.ok(), qPrintable(outcome.message));
        QStringList links;
        QDirIterator it(outcome.folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            links.append(QDir(outcome.folder).relativeFilePath(it.next()));
        links.sort();
        QCOMPARE(links, expected);
    }

    // An empty refFile means that no ref may be written: a full commit already names its snapshot
    // folder.
    void revisionsResolveToCommits_data() {
        QTest::addColumn<QString>("revision");
        QTest::addColumn<QString>("refFile");
        QTest::newRow("default") << QString() << "main";
        QTest::newRow("named") << "v1" << "v1";
        QTest::newRow("commit") << kCommit << "";
    }
    void revisionsResolveToCommits() {
        QFETCH(QString, revision);
        QFETCH(QString, refFile);
        auto client = makeClient();
        SnapshotRequest request = requestFor(kRepo, {QStringLiteral("config.json")});
        request.revision = revision;
        const Outcome outcome = snapshotOf(*client, request);
        QVERIFY2(outcome.ok(), qPrintable(outcome.message));
        QCOMPARE(outcome.folder, repoFolder() + "/snapshots/" + kCommit);
        QCOMPARE(hub->count("/revision/" + (revision.isEmpty() ? QByteArray("main") : revision.toLatin1())), 1);
        QStringList refs = filesUnder(repoFolder() + "/refs");
        QCOMPARE(refs, refFile.isEmpty() ? QStringList() : QStringList{refFile});
        // The same request must now resolve from the cache alone, through the ref file for a name
        // or directly for a commit.
        request.localOnly = true;
        QVERIFY(snapshotOf(*client, request).ok());
    }

    void failuresAreReadableAndLeaveNothingComplete_data() {
        QTest::addColumn<QString>("repo");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("expectedKind");
        QTest::newRow("unknown repository") << "acme/missing" << "main" << int(FakeHub::Fault::None)
                                            << int(HubError::Kind::RepositoryNotFound);
        QTest::newRow("unknown revision") << kRepo << "v9" << int(FakeHub::Fault::None)
                                          << int(HubError::Kind::RevisionNotFound);
        QTest::newRow("truncated body") << kRepo << "main" << int(FakeHub::Fault::Truncate)
                                        << int(HubError::Kind::Incomplete);
        QTest::newRow("wrong hash") << kRepo << "main" << int(FakeHub::Fault::WrongHash)
                                    << int(HubError::Kind::Integrity);
    }
    // Only model.safetensors is faulty, so other files may already be stored when the snapshot
    // fails. The ref and the faulty file's link must still be absent, or a local-only request
    // could take the partial snapshot for a complete one.
    void failuresAreReadableAndLeaveNothingComplete() {
        QFETCH(QString, repo);
        QFETCH(QString, revision);
        QFETCH(int, fault);
        QFETCH(int, expectedKind);
        hub->setFault(kRepo, QStringLiteral("model.safetensors"), FakeHub::Fault(fault));
        auto client = makeClient();
        SnapshotRequest request = requestFor(repo);
        request.revision = revision;
        const Outcome outcome = snapshotOf(*client, request);
        QCOMPARE(outcome.kind, std::optional(HubError::Kind(expectedKind)));
        QVERIFY(!outcome.message.isEmpty());
        QVERIFY2(outcome.message.endsWith('.'), qPrintable(outcome.message));
        QVERIFY2(!outcome.message.contains("http://"), qPrintable(outcome.message));
        // No blob of the faulty file, no link, no ref: a later check finds nothing complete.
        const FakeHub::File bad = normalFiles()[3];
        QVERIFY(!QFileInfo::exists(repoFolder(repo) + "/blobs/" + bad.sha256));
        QVERIFY(!QFileInfo::exists(repoFolder(repo) + "/snapshots/" + kCommit + "/model.safetensors"));
        QVERIFY(!QFileInfo::exists(repoFolder(repo) + "/refs/main"));
        request.localOnly = true;
        QCOMPARE(snapshotOf(*client, request).kind, std::optional(HubError::Kind::NotCached));
        // A truncated file keeps its .incomplete part for a later resume. After a hash mismatch
        // the bytes themselves are wrong, and continuing from them could never give the right
        // hash.
        if (HubError::Kind(expectedKind) == HubError::Kind::Integrity)
            QVERIFY(!QFileInfo::exists(repoFolder(repo) + "/blobs/" + bad.sha256 + ".incomplete"));
    }

    void anInterruptedTransferResumes_data() {
        QTest::addColumn<bool>("serverHonoursRange");
        QTest::newRow("range") << true;
        QTest::newRow("range ignored") << false;
    }
    void anInterruptedTransferResumes() {
        QFETCH(bool, serverHonoursRange);
        const FakeHub::File model = normalFiles()[3];
        hub->setFault(kRepo, model.path, FakeHub::Fault::Truncate);
        auto client = makeClient();
        QCOMPARE(snapshotOf(*client, requestFor(kRepo)).kind, std::optional(HubError::Kind::Incomplete));
        const QString temporary = repoFolder() + "/blobs/" + model.sha256 + ".incomplete";
        // The file has 300 * 1024 = 307200 bytes and the truncated transfer leaves 153600 of them.
        QCOMPARE(QFileInfo(temporary).size(), model.size / 2);

        hub->setFault(kRepo, model.path, serverHonoursRange ? FakeHub::Fault::None : FakeHub::Fault::IgnoreRange);
        hub->clearRequests();
        const Outcome outcome = snapshotOf(*client, requestFor(kRepo));
        QVERIFY2(outcome.ok(), qPrintable(outcome.message));
        // If the server ignores the range and sends the whole body, the client must start over:
        // appending it would give 153600 + 307200 = 460800 bytes.
        QCOMPARE(readAll(outcome.folder + "/model.safetensors"), FakeHub::patternBytes(int(model.size), 7));
        QVERIFY(!QFileInfo::exists(temporary));
        bool ranged = false;
        for (const auto &r : hub->requests())
            ranged = ranged || (r.path.endsWith(model.sha256) && r.range == "bytes=" + QByteArray::number(model.size / 2) + "-");
        // In both rows the client must have asked for "bytes=153600-"; whether the server honours
        // it is known only from the reply.
        QVERIFY(ranged);
    }

    void cancellingStopsEveryTransferFirst() {
        hub->setFault(kRepo, QStringLiteral("model.safetensors"), FakeHub::Fault::Slow);
        hub->setSlowPrefix(100 * 1024);
        auto client = makeClient();
        auto token = makeCancelToken();
        Outcome outcome;
        bool done = false;
        // snapshotOf() would block before the test could cancel, so this coroutine records the
        // outcome itself. Its captures live in the lambda object, which must therefore outlive the
        // running task.
        auto runner = [&]() -> QCoro::Task<> {
            try {
                outcome.folder = co_await client->snapshot(requestFor(kRepo), token);
            } catch (const CancelledError &) {
                outcome.cancelled = true;
            } catch (const HubError &error) {
                outcome.kind = error.kind();
                outcome.message = error.description();
            }
            done = true;
        };
        // Created before the transfer starts, so the signal can't be missed.
        QSignalSpy stalled(hub.get(), &FakeHub::bodyStalled);
        // A QCoro task runs at once up to its first suspension; wait() then spins the event loop
        // that drives both client and hub.
        auto running = runner();
        QVERIFY(stalled.wait(30000));
        QVERIFY(!done);
        token->cancel();
        // The runner turns both expected exceptions into outcome fields, so an error here would be
        // one of another type.
        QVERIFY(!test::awaitResult(std::move(running)).error);
        QVERIFY(done);
        QVERIFY(outcome.cancelled);
        const QString sha = normalFiles()[3].sha256;
        QVERIFY(!QFileInfo::exists(repoFolder() + "/blobs/" + sha));
        QVERIFY(!QFileInfo::exists(repoFolder() + "/snapshots/" + kCommit + "/model.safetensors"));
        QVERIFY(!QFileInfo::exists(repoFolder() + "/refs/main"));
        // Nothing is still being sent once the cancellation was reported.
        QTRY_VERIFY_WITH_TIMEOUT(!hub->hasStalledBody(), 30000);
        QCOMPARE(snapshotOf(*client, requestFor(kRepo, {}, true)).kind, std::optional(HubError::Kind::NotCached));
    }

    void unsafeFileNamesAreRefused_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent") << "../evil.txt";
        QTest::newRow("inner parent") << "a/../../evil.txt";
        QTest::newRow("absolute") << "/etc/evil";
        QTest::newRow("backslash") << "a\\..\\evil";
        QTest::newRow("empty segment") << "a//b";
        // C file functions stop at the NUL, so the file created would be "a" and not the one
        // listed.
        QTest::newRow("nul") << QStringLiteral("a") + QChar(0) + QStringLiteral("b");
        QTest::newRow("dot") << "./a";
    }
    // One bad name among five good ones refuses the whole snapshot. The names are checked before
    // the repository folder is created and before a file is requested, as the last two checks
    // show.
    void unsafeFileNamesAreRefused() {
        QFETCH(QString, name);
        auto files = normalFiles();
        files.append(FakeHub::smallFile(name, "x"));
        hub->addRepository(QStringLiteral("acme/evil"), kOtherCommit, files);
        auto client = makeClient();
        const Outcome outcome = snapshotOf(*client, requestFor(QStringLiteral("acme/evil")));
        QCOMPARE(outcome.kind, std::optional(HubError::Kind::UnsafeName));
        QVERIFY(!QFileInfo::exists(repoFolder(QStringLiteral("acme/evil"))));
        QCOMPARE(hub->count("/resolve/"), 0);
    }

    void relativeRedirectsAreFollowedForMetadata() {
        hub->addRenamedRepository(QStringLiteral("old-acme/tiny-model"), kRepo);
        auto client = makeClient();
        const Outcome outcome = snapshotOf(*client, requestFor(QStringLiteral("old-acme/tiny-model")));
        QVERIFY2(outcome.ok(), qPrintable(outcome.message));
        QCOMPARE(readAll(outcome.folder + "/config.json"), normalFiles()[0].content);
        // The HEAD request goes to the old path first and is then repeated at the current one.
        QVERIFY(hub->count("/old-acme/tiny-model/resolve/", "HEAD") > 0);
        QVERIFY(hub->count("/acme/tiny-model/resolve/", "HEAD") > 0);
    }

    void withoutTheHubACompleteCacheStillServes() {
        auto client = makeClient();
        QVERIFY(snapshotOf(*client, requestFor(kRepo, {QStringLiteral("*.json")})).ok());
        // Taken while the hub still exists; the offline client needs the address of a port that no
        // longer answers.
        const QUrl closed = QUrl(hub->endpoint());
        hub.reset(); // the port is closed now
        HubClient offline(nullptr, QString(), HubCache(cacheDir->path()), closed);
        const Outcome cached = snapshotOf(offline, requestFor(kRepo, {QStringLiteral("*.json")}));
        QVERIFY2(cached.ok(), qPrintable(cached.message));
        // The cache holds only the JSON files, so the full selection can't be served. The error is
        // Network rather than NotCached, because this request was allowed to use the hub.
        const Outcome missing = snapshotOf(offline, requestFor(kRepo));
        QCOMPARE(missing.kind, std::optional(HubError::Kind::Network));
    }

    void filesWithTheSameContentShareOneTransfer() {
        const QByteArray content = FakeHub::patternBytes(64 * 1024, 3);
        hub->addRepository(QStringLiteral("acme/twins"), kOtherCommit,
                           {FakeHub::lfsFile(QStringLiteral("a.bin"), content),
                            FakeHub::lfsFile(QStringLiteral("copy/a.bin"), content)});
        auto client = makeClient();
        const Outcome outcome = snapshotOf(*client, requestFor(QStringLiteral("acme/twins")));
        QVERIFY2(outcome.ok(), qPrintable(outcome.message));
        QCOMPARE(readAll(outcome.folder + "/copy/a.bin"), content);
        // Both paths have the same SHA-256 and so the same blob: one download, two links.
        QCOMPARE(hub->count("/cdn/", "GET"), 1);
    }
};

// The class is declared in a source file, so moc's output for it has to be included below, after
// the class.
VEXLO_TEST_CLASS(HubClientTest)
#include "HubClientTest.moc"
