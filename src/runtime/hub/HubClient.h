#pragma once

// Client of the model hub's HTTP API and writer of the hub cache layout.
//
// snapshot() brings one revision of a repository (or the files of it that
// match glob patterns) into the cache and returns the snapshot folder:
// - revision info from {endpoint}/api/models/{ns}/{name}/revision/{revision}
//   gives the commit and the file list;
// - per missing file, a HEAD on {endpoint}/{ns}/{name}/resolve/{commit}/{path}
//   gives the blob's tag (X-Linked-Etag, else ETag), size (X-Linked-Size, else
//   Content-Length) and content address (relative redirects are followed; an
//   absolute redirect is where the content is fetched from);
// - the content streams to blobs/<tag>.incomplete, resumes with a Range
//   request, and is renamed to blobs/<tag> only when its size (and, for large
//   files, its sha256) is right; snapshots/<commit>/<path> is then a relative
//   link to the blob.
// A snapshot counts as present only when every selected file of the revision
// is linked to a verified blob. Nothing downloaded is ever executed.

#include "base/Async.h"
#include "runtime/hub/HubCache.h"
#include "runtime/hub/HubErrors.h"
#include "runtime/hub/RepoId.h"

#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace vexlo::hub {

struct Progress {
    qint64 totalBytes = 0;
    qint64 completedBytes = 0;
    int totalFiles = 0;
    int completedFiles = 0;
    bool finished = false;

    // From 0 to 1.
    double fractionCompleted() const;
    bool isFinished() const { return finished; }
};

using ProgressHandler = std::function<void(const Progress &)>;

struct SnapshotRequest {
    RepoId repo;
    QString revision = QStringLiteral("main");
    // Glob patterns ("*" and "?" match any character, "/" included; "[...]"
    // classes); empty means every file of the revision.
    QStringList patterns;
    // Answer from the cache alone, without any network request.
    bool localOnly = false;
    int maxParallelTransfers = 8;
    // Called on the GUI thread while the snapshot is fetched.
    ProgressHandler progress;
};

// A revision answer of the hub's API: the commit and the repository's files.
struct RevisionInfo {
    QString commit;
    QStringList files;
};

// Reads a revision answer ({"sha": .., "siblings": [{"rfilename": ..}, ..]});
// file names are checked and listed once each. Throws HubError naming repo
// (BadResponse; UnsafeName for a file name that is not a safe relative path).
RevisionInfo decodeRevisionAnswer(const QByteArray &body, const RepoId &repo);

class HubClient {
public:
    // session: the network access manager to use (a private one when null);
    // cache: the cache to write (the default cache, looked up at each call,
    // when none); endpoint: the hub's address (HF_ENDPOINT or the public hub,
    // looked up at each call, when none).
    explicit HubClient(QNetworkAccessManager *session = nullptr, QString userAgent = {},
                       std::optional<HubCache> cache = std::nullopt, std::optional<QUrl> endpoint = std::nullopt);
    ~HubClient();
    HubClient(const HubClient &) = delete;
    HubClient &operator=(const HubClient &) = delete;

    // The process-wide client with the default session, cache and endpoint.
    static std::shared_ptr<HubClient> shared();

    static QUrl defaultEndpoint();
    QUrl endpoint() const;
    const std::optional<HubCache> &cache() const;
    // The cache this client writes: its own, else the default cache.
    HubCache effectiveCache() const;

    // A transfer that receives nothing for this long fails (not a cancel).
    void setTransferTimeout(std::chrono::milliseconds timeout);

    // Throws CancelledError when token is cancelled (after every transfer has
    // stopped), HubError otherwise.
    QCoro::Task<QString> snapshot(SnapshotRequest request, CancelTokenPtr token = {});

    // The complete snapshot folder of the revision in the cache, if there is one.
    std::optional<QString> cachedSnapshot(const RepoId &repo, const QString &revision,
                                          const QStringList &patterns = {}) const;

    static bool matchesPatterns(const QString &path, const QStringList &patterns);
    // A repository-relative file name that is safe to create under a folder.
    static bool isSafeRelativePath(const QString &path);

    struct Private;

private:
    std::shared_ptr<Private> d;
};

} // namespace vexlo::hub
