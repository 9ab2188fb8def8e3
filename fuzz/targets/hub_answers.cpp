// The model hub's answers and the hub cache's own records.
//
// Each input is read as a revision answer (commit and file list), as the
// snapshot record the client keeps per commit (.metadata/…/snapshots/<commit>.json)
// and as the ref file of a revision (refs/main), the last two through
// cachedSnapshot() on a cache that holds one linked file. A repository id typed
// by the user is read from the input too.

#include "FuzzSupport.h"

#include "runtime/hub/HubClient.h"

#include <QDir>
#include <QFile>

using namespace vexlo;
using namespace vexlo::hub;

namespace {

const QString commit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const RepoId repo{QStringLiteral("fuzz"), QStringLiteral("model")};
std::unique_ptr<HubClient> client;
QString refPath, manifest;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const HubCache cache(fuzz::scratchDir() + QStringLiteral("/hub"));
    const QString blob = cache.blobsFolder(repo) + QStringLiteral("/abc123");
    fuzz::writeFile(blob, "{}");
    const QString snapshot = cache.snapshotFolder(repo, commit);
    QDir().mkpath(snapshot);
    QFile::link(QStringLiteral("../../blobs/abc123"), snapshot + QStringLiteral("/config.json"));
    refPath = cache.refsFolder(repo) + QStringLiteral("/main");
    manifest = cache.metadataFolder(repo) + QStringLiteral("/snapshots/") + commit + QStringLiteral(".json");
    client = std::make_unique<HubClient>(nullptr, QString(), cache, QUrl(QStringLiteral("http://127.0.0.1:9")));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray input = fuzz::bytes(data, size);
    VEXLO_FUZZ_EXPECTED_ERRORS((void)decodeRevisionAnswer(input, repo));
    (void)RepoId::parse(QString::fromUtf8(input));

    fuzz::writeFile(manifest, input);
    (void)client->cachedSnapshot(repo, commit);
    (void)client->cachedSnapshot(repo, commit, {QStringLiteral("*.json"), QStringLiteral("[a-")});
    fuzz::writeFile(manifest, QByteArray(R"({"commit":")") + commit.toLatin1() + R"(","files":["config.json"]})");
    fuzz::writeFile(refPath, input);
    (void)client->cachedSnapshot(repo, QStringLiteral("main"));
    return 0;
}
