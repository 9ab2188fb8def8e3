/*
 * Downloads the files of a model repository into a local cache folder, or finds them there.
 * HubClient::snapshot() drives each run: it resolves a revision to a commit, records that commit's
 * file list, asks for the size and tag of files not yet linked, fetches one blob per distinct tag,
 * then creates the links and finally the ref. A SnapshotJob in its coroutine frame carries the
 * request and counters shared by the parallel steps. The order matters: links and refs are written
 * after the blobs they lead to, so an interrupted run leaves reusable blobs, and cachedSnapshot()
 * does not take it for complete.
 */
#include "runtime/hub/HubClient.h"

#include "base/Json.h"
#include "base/Logging.h"
#include "runtime/hub/BlobSink.h"
#include "runtime/hub/Sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

#include <unistd.h>
#include <cstdio>

VEXLO_LOGGING_CATEGORY(lcHub, "HubClient")

namespace vexlo::hub {

namespace {

constexpr int kMaxRedirects = 10;
// What the network layer may hold for one reply before it stops reading the
// socket; data is written out as it arrives, so memory stays bounded.
constexpr qint64 kReadBufferSize = qint64(1) << 20;
// Upper bound for one read, whether from a reply or from a partial file being hashed again;
// report() also derives its smallest step from it.
constexpr qint64 kChunkSize = qint64(1) << 20;
// Limits both the revision answer taken from the hub and the file record read back from disk.
constexpr qint64 kMaxJsonBytes = qint64(32) << 20;

QString quoted(const QString &text) {
    return QStringLiteral("“%1”").arg(text);
}

// An answer of the hub that cannot be used, for the repository quoted as repoText.
HubError badAnswer(const QString &repoText, const QString &what) {
    // Both texts go in through one arg() call, so a "%2" inside the repository text is not
    // mistaken for a place marker.
    return HubError(HubError::Kind::BadResponse,
                    QStringLiteral("The model hub sent an answer that could not be used for %1: %2.").arg(repoText, what));
}

bool isHex(const QString &text, qsizetype length) {
    // The length must match exactly: callers ask for 40 digits for a commit hash and 64 for a
    // sha256.
    if (text.size() != length)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
              (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    }
    return true;
}

bool isCommitHash(const QString &text) {
    return isHex(text, 40);
}

// Blob names come from the server's tags; they become file names.
bool isSafeBlobName(const QString &text) {
    // The limit leaves room for the suffixes ".incomplete" and ".lock", which downloadBlob()
    // appends to the name.
    if (text.isEmpty() || text.size() > 128)
        return false;
    for (const QChar c : text) {
        // Neither "/" nor "." is accepted, so a tag cannot name another folder, nor can it equal
        // the temporary name of another blob.
        const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                        (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') || c == QLatin1Char('_');
        if (!ok)
            return false;
    }
    return true;
}

// A revision name becomes a path under refs/.
bool isSafeRevision(const QString &revision) {
    if (revision.size() > 256)
        return false;
    // Slashes are allowed here, so a revision such as "feature/x" becomes a file in a subfolder of
    // refs/.
    return HubClient::isSafeRelativePath(revision);
}

// Reduces an entity tag to its bare value: W/"abc" first loses the weak marker, then the quotes,
// and becomes abc. The size test keeps a lone quote character from counting as both the opening
// and the closing one.
QString cleanEtag(QByteArray raw) {
    raw = raw.trimmed();
    if (raw.startsWith("W/"))
        raw = raw.mid(2);
    if (raw.size() >= 2 && raw.startsWith('"') && raw.endsWith('"'))
        raw = raw.mid(1, raw.size() - 2);
    return QString::fromLatin1(raw);
}

// Percent-encodes each path segment but keeps the slashes between them: "a b/c#.txt" becomes
// "a%20b/c%23.txt". Without this, a "#" or "?" in a file name would end the path part of the URL.
QByteArray encodeSegments(const QString &path) {
    QByteArray out;
    const auto segments = path.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (i)
            out += '/';
        out += QUrl::toPercentEncoding(segments[i]);
    }
    return out;
}

struct DeleteLater {
    void operator()(QNetworkReply *reply) const {
        if (reply) {
            // Disconnecting comes first because abort() emits signals, and handlers such as those
            // in downloadBlob() refer to locals that are already gone when the reply is released.
            QObject::disconnect(reply, nullptr, nullptr, nullptr);
            if (!reply->isFinished())
                reply->abort();
            // The release may happen while one of the reply's own signals is still being
            // delivered, so deletion waits for the event loop.
            reply->deleteLater();
        }
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, DeleteLater>;

// Gives 0 when no HTTP answer arrived, since the attribute is then unset. Callers use that to tell
// a failed connection from an error status.
int statusOf(QNetworkReply *reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isRedirect(int status) {
    // Other 3xx codes, such as 304, are not followed and end up as status errors.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isRelativeLocation(const QUrl &location) {
    // The host is tested as well as the scheme, because "//other.example/x" has no scheme yet
    // leads to another host.
    return location.scheme().isEmpty() && location.host().isEmpty();
}

QString networkFailureSentence(QNetworkReply *reply) {
    return QStringLiteral("Could not reach the model hub at %1 (%2).")
        .arg(reply->url().host(), reply->errorString());
}

// Glob to regular expression: "*" and "?" match any character ("/" too), as
// the hub's own tools do; a trailing "/" means everything below a folder.
QRegularExpression globExpression(QString pattern) {
    if (pattern.endsWith(QLatin1Char('/')))
        pattern += QLatin1Char('*');
    QString rx;
    rx.reserve(pattern.size() * 2 + 4);
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == QLatin1Char('*')) {
            rx += QStringLiteral(".*");
        } else if (c == QLatin1Char('?')) {
            rx += QLatin1Char('.');
        } else if (c == QLatin1Char('[')) {
            // The search starts two characters on, so a bracket set holds at least one character:
            // in "[]a]" the first "]" belongs to the set and the second one closes it.
            const qsizetype close = pattern.indexOf(QLatin1Char(']'), i + 2);
            // An opening bracket that is not closed stands for itself.
            if (close < 0) {
                rx += QStringLiteral("\\[");
                continue;
            }
            QString body = pattern.mid(i + 1, close - i - 1);
            QString cls = QStringLiteral("[");
            qsizetype k = 0;
            // Globs negate a set with "!", regular expressions with "^": "[!ab]" turns into
            // "[^ab]".
            if (body.startsWith(QLatin1Char('!'))) {
                cls += QLatin1Char('^');
                k = 1;
            }
            for (; k < body.size(); ++k) {
                const QChar b = body.at(k);
                // These characters have a meaning of their own inside a regular expression set.
                // The "-" is left alone so that ranges such as "[0-9]" keep working.
                if (b == QLatin1Char('\\') || b == QLatin1Char('[') || b == QLatin1Char(']') || b == QLatin1Char('^'))
                    cls += QLatin1Char('\\');
                cls += b;
            }
            cls += QLatin1Char(']');
            rx += cls;
            // Continues behind the closing bracket; the loop's increment steps over the bracket
            // itself.
            i = close;
        } else {
            rx += QRegularExpression::escape(QString(c));
        }
    }
    // The pattern is anchored at both ends and so has to cover the whole path: "*.json" matches
    // "a/config.json" but not "config.json.bak".
    return QRegularExpression(QRegularExpression::anchoredPattern(rx), QRegularExpression::DotMatchesEverythingOption);
}

// What a run knows about one file of the commit. snapshot() fills in path and, for files already
// present, linked and size; fetchMetadata() fills in the rest for the others.
struct FileEntry {
    QString path;
    QString etag;
    // Stays at -1 until the size is known; snapshot() counts a negative size as 0 in the total.
    qint64 size = -1;
    // Set when the hub sent a linked tag. The tag is then the sha256 of the content, and
    // downloadBlob() checks the data against it.
    bool lfs = false;
    QUrl contentUrl;
    bool linked = false; // already in the snapshot
};

// Blobs being written by this process, so two clients (or two files with the
// same content) never write the same temporary file at once.
class BlobGuard {
public:
    BlobGuard() = default;
    BlobGuard(const BlobGuard &) = delete;
    BlobGuard &operator=(const BlobGuard &) = delete;
    ~BlobGuard() {
        if (m_path.isEmpty())
            return;
        // The entry is taken out before the waiters are woken, so that they find the path free
        // when they look again.
        const auto waiters = active().take(m_path);
        for (const auto &latch : waiters)
            latch.fire();
    }

    QCoro::Task<> acquire(QString path, CancelTokenPtr token) {
        // This is a loop because all waiters are woken together. The first to run claims the path,
        // and the others find it taken again and queue once more.
        while (active().contains(path)) {
            Latch latch;
            active()[path].append(latch);
            // Cancelling fires the same latch, so a cancelled waiter wakes at once and leaves
            // through checkCancelled().
            auto registration = CancelToken::onCancel(token, [latch] { latch.fire(); });
            co_await latch;
            checkCancelled(token);
        }
        active().insert(path, {});
        // Set only once the path has been claimed. A guard whose wait was cancelled keeps an empty
        // path, and its destructor does not release a claim held by someone else.
        m_path = path;
    }

private:
    static QHash<QString, QList<Latch>> &active() {
        // The map has no lock of its own, so guards have to be used from one thread. Between the
        // last contains() and insert() nothing suspends, which makes the claim indivisible there.
        static QHash<QString, QList<Latch>> map;
        return map;
    }
    QString m_path;
};

// Tells whether a snapshot path is a symbolic link that ends at an existing file inside the given
// blobs folder. canonicalBlobs must already be a canonical path, because it is compared as text
// with the resolved target.
bool isLinkedBlob(const QString &linkPath, const QString &canonicalBlobs) {
    const QFileInfo info(linkPath);
    if (!info.isSymLink())
        return false;
    const QString target = info.canonicalFilePath();
    // A dangling link resolves to an empty path, and so does a blobs folder that does not exist
    // yet.
    if (target.isEmpty() || canonicalBlobs.isEmpty())
        return false;
    // The added slash keeps a sibling such as "blobs-old" from matching as a prefix.
    return target.startsWith(canonicalBlobs + QLatin1Char('/')) && QFileInfo(target).isFile();
}

QString manifestPath(const HubCache &cache, const RepoId &repo, const QString &commit) {
    return cache.metadataFolder(repo) + QStringLiteral("/snapshots/") + commit + QStringLiteral(".json");
}

// Reads the list of files recorded for a commit. A record that cannot be opened or decoded gives
// nullopt, the same as none at all, and snapshot() then writes it again.
std::optional<QStringList> readManifest(const QString &path) {
    QFile file(path);
    // A record too large to be ours is not read (reading it with a limit would
    // set aside the whole limit for every look-up).
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxJsonBytes)
        return std::nullopt;
    try {
        const json::Reader reader(json::parseObject(file.readAll()));
        const QJsonArray files = reader.array(QStringLiteral("files"));
        QStringList out;
        for (qsizetype i = 0; i < files.size(); ++i)
            out.append(json::stringAt(files, i, QStringLiteral("$.files")));
        return out;
    } catch (const Error &) {
        return std::nullopt;
    }
}

// QSaveFile writes to a temporary file and replaces the target in commit(), so a reader sees the
// old contents or the new ones, not a part. If any step fails, the old file stays.
void writeFileAtomically(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw HubError(HubError::Kind::Storage,
                       QStringLiteral("Could not write %1: %2.").arg(quoted(path), file.errorString()));
}

// Makes linkPath a relative symbolic link to the blob, replacing what was there.
void linkToBlob(const QString &snapshotFolder, const QString &path, const QString &etag) {
    const QString linkPath = snapshotFolder + QLatin1Char('/') + path;
    const QString folder = QFileInfo(linkPath).absolutePath();
    if (!QDir().mkpath(folder))
        throw HubError(HubError::Kind::Storage, QStringLiteral("Could not create the folder %1.").arg(quoted(folder)));
    QString target;
    // Climbs from the link's folder to the repository folder: two levels for snapshots/<commit>,
    // plus one for each folder in the path. For "a/b.txt" the target is "../../../blobs/<etag>".
    // Being relative, the links survive a move of the whole cache.
    for (qsizetype i = 0; i < 2 + path.count(QLatin1Char('/')); ++i)
        target += QStringLiteral("../");
    target += QStringLiteral("blobs/") + etag;
    // The link is created under a temporary name and renamed over the old one, because symlink()
    // fails on an existing path while rename() replaces it in one step. A leftover from an earlier
    // run is removed first for the same reason.
    const QString temporary = linkPath + QStringLiteral(".linking");
    const QByteArray temporaryNative = QFile::encodeName(temporary);
    ::unlink(temporaryNative.constData());
    if (::symlink(QFile::encodeName(target).constData(), temporaryNative.constData()) != 0 ||
        std::rename(temporaryNative.constData(), QFile::encodeName(linkPath).constData()) != 0) {
        // The reason is read before unlink(), which may overwrite errno.
        const QString reason = QString::fromLocal8Bit(strerror(errno));
        ::unlink(temporaryNative.constData());
        throw HubError(HubError::Kind::Storage, QStringLiteral("Could not create %1: %2.").arg(quoted(linkPath), reason));
    }
}

} // namespace

// Goes by bytes when their total is known, so 50 of 200 bytes give 0.25, clamped to the range 0 to
// 1. If all files are empty it goes by file count, and with no files at all it jumps from 0 to 1
// at the end.
double Progress::fractionCompleted() const {
    if (totalBytes > 0)
        return std::clamp(double(completedBytes) / double(totalBytes), 0.0, 1.0);
    if (totalFiles > 0)
        return double(completedFiles) / double(totalFiles);
    return finished ? 1.0 : 0.0;
}

struct HubClient::Private {
    // The caller's manager is not owned. The pointer becomes null if that manager is destroyed,
    // and network() then falls back to one of its own.
    QPointer<QNetworkAccessManager> session;
    std::unique_ptr<QNetworkAccessManager> ownSession;
    QString userAgent;
    std::optional<HubCache> cache;
    std::optional<QUrl> endpoint;
    // Milliseconds without any data transferred before Qt aborts a request, not a limit on the
    // whole transfer.
    int transferTimeoutMs = 60000;

    QNetworkAccessManager *network() {
        if (session)
            return session;
        // Created on first use, so a client that is given a session or reads just the cache does
        // not set one up.
        if (!ownSession)
            ownSession = std::make_unique<QNetworkAccessManager>();
        return ownSession.get();
    }

    QNetworkRequest request(const QUrl &url, bool followRedirects) const {
        QNetworkRequest request(url);
        // fetchRevisionInfo() and fetchMetadata() follow redirects by hand because they must
        // inspect each target. Content requests let Qt follow them, but not from https down to
        // http.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             followRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy
                                             : QNetworkRequest::ManualRedirectPolicy);
        request.setMaximumRedirectsAllowed(kMaxRedirects);
        // Sizes and hashes are those of the stored bytes: no transparent decompression.
        request.setRawHeader("Accept-Encoding", "identity");
        request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
        request.setTransferTimeout(transferTimeoutMs);
        return request;
    }
};

// One run of snapshot(): the request, the cache and the progress counters.
struct SnapshotJob {
    // Shared ownership keeps the settings and the client's own network manager alive for the whole
    // run.
    std::shared_ptr<HubClient::Private> client;
    SnapshotRequest request;
    // HubCache has no default constructor, so the field starts with an empty root; snapshot()
    // assigns the real cache before the job is used.
    HubCache cache{QString()};
    QUrl endpoint;
    // In lower case, as decodeRevisionAnswer() returns it; fetchMetadata() relies on that when it
    // compares commits.
    QString commit;
    Progress progress;
    // Below zero until the first report, which is therefore not held back by the step size.
    qint64 lastReportedBytes = -1;

    QString repoText() const { return quoted(request.repo.id()); }

    void report(bool force = false) {
        if (!request.progress)
            return;
        // Limits the callbacks to about 500 per run, and to one per 4 MiB for smaller totals: 1
        // GiB would give steps of about 2 MiB, so 4 MiB applies. After a restart has lowered the
        // count, unforced reports pause until it is a full step beyond the last reported value.
        const qint64 step = std::max<qint64>(progress.totalBytes / 500, kChunkSize * 4);
        if (!force && lastReportedBytes >= 0 && progress.completedBytes - lastReportedBytes < step)
            return;
        lastReportedBytes = progress.completedBytes;
        request.progress(progress);
    }

    void addBytes(qint64 bytes) {
        // The argument is negative when a download starts over and its bytes no longer count.
        progress.completedBytes = std::max<qint64>(0, progress.completedBytes + bytes);
        report();
    }

    QUrl url(const QByteArray &encodedPath) const {
        QByteArray base = endpoint.toEncoded();
        // An endpoint given with a trailing slash would otherwise produce "//" before the path, as
        // encodedPath starts with one.
        while (base.endsWith('/'))
            base.chop(1);
        return QUrl::fromEncoded(base + encodedPath, QUrl::StrictMode);
    }

    // Turns an error status into the matching HubError. The hub's own error code goes first,
    // because a bare 404 does not say whether the repository, the revision or the file is missing.
    // An empty file means the request was about the repository as a whole, so a 404 without a code
    // then counts as an unknown repository.
    [[noreturn]] void throwStatus(QNetworkReply *reply, int status, const QString &file) const {
        const QByteArray code = reply->rawHeader("X-Error-Code");
        if (code == "RevisionNotFound")
            throw HubError(HubError::Kind::RevisionNotFound,
                           QStringLiteral("The revision %1 of the model repository %2 was not found on the model hub.")
                               .arg(quoted(request.revision), repoText()));
        if (code == "RepoNotFound" || (status == 404 && file.isEmpty()))
            throw HubError(HubError::Kind::RepositoryNotFound,
                           QStringLiteral("The model repository %1 was not found on the model hub.").arg(repoText()));
        if (status == 404)
            throw HubError(HubError::Kind::FileNotFound,
                           QStringLiteral("The file %1 of the model repository %2 was not found on the model hub.")
                               .arg(quoted(file), repoText()));
        if (status == 401 || status == 403)
            throw HubError(HubError::Kind::HttpStatus,
                           QStringLiteral("The model repository %1 cannot be downloaded without signing in to the model hub.")
                               .arg(repoText()));
        throw HubError(HubError::Kind::HttpStatus,
                       QStringLiteral("The model hub answered with HTTP status %1 for %2.")
                           .arg(status)
                           .arg(file.isEmpty() ? repoText() : quoted(file)));
    }

    [[noreturn]] void throwBadResponse(const QString &what) const { throw badAnswer(repoText(), what); }

    QCoro::Task<RevisionInfo> fetchRevisionInfo(CancelTokenPtr token) {
        // The revision is encoded as a single segment, unlike the repository id: "feature/x" is
        // sent as "feature%2Fx" so that its slash does not split the URL path.
        QUrl url = this->url("/api/models/" + encodeSegments(request.repo.id()) + "/revision/" +
                             QUrl::toPercentEncoding(request.revision));
        for (int hop = 0;; ++hop) {
            ReplyPtr reply(client->network()->get(client->request(url, false)));
            QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
                             [raw = reply.get()](qint64 received, qint64) {
                                 // The answer is held in memory until it is complete, so an
                                 // oversized one is cut off while it arrives.
                                 if (received > kMaxJsonBytes)
                                     raw->abort();
                             });
            auto finished = awaitReply(reply.get(), token);
            co_await std::move(finished);
            const int status = statusOf(reply.get());
            if (status == 0)
                throw HubError(HubError::Kind::Network, networkFailureSentence(reply.get()));
            if (isRedirect(status)) {
                const QUrl location = QUrl::fromEncoded(reply->rawHeader("Location"));
                // Only redirects on the same host are followed here. Ten are allowed, for hop 0 to
                // 9; one more is refused.
                if (!isRelativeLocation(location) || hop >= kMaxRedirects || location.isEmpty())
                    throwBadResponse(QStringLiteral("it redirected the request elsewhere"));
                url = url.resolved(location);
                continue;
            }
            if (status != 200)
                throwStatus(reply.get(), status, {});
            // The status arrives before the body, so a connection lost halfway can still show 200.
            // Such a truncated body must not reach the decoder.
            if (reply->error() != QNetworkReply::NoError)
                throw HubError(HubError::Kind::Network, networkFailureSentence(reply.get()));
            co_return decodeRevisionAnswer(reply->readAll(), request.repo);
        }
    }

    // Asks for the headers of one file and fills in the tag, size and content address of the
    // entry. Redirects within the host are followed, while one to an absolute address ends the
    // search: its target becomes the content address, and the headers are read from the
    // redirecting answer itself. The entry must stay in place until the task has ended.
    QCoro::Task<> fetchMetadata(FileEntry *entry, CancelTokenPtr token) {
        QUrl url = this->url("/" + encodeSegments(request.repo.id()) + "/resolve/" + commit.toLatin1() + "/" +
                             encodeSegments(entry->path));
        for (int hop = 0;; ++hop) {
            ReplyPtr reply(client->network()->head(client->request(url, false)));
            auto finished = awaitReply(reply.get(), token);
            co_await std::move(finished);
            const int status = statusOf(reply.get());
            if (status == 0)
                throw HubError(HubError::Kind::Network, networkFailureSentence(reply.get()));
            QUrl contentUrl = url;
            if (isRedirect(status)) {
                const QUrl location = QUrl::fromEncoded(reply->rawHeader("Location"));
                if (location.isEmpty() || hop >= kMaxRedirects)
                    throwBadResponse(QStringLiteral("a redirect for %1 had no usable target").arg(quoted(entry->path)));
                if (isRelativeLocation(location)) {
                    url = url.resolved(location);
                    continue;
                }
                contentUrl = url.resolved(location);
            } else if (status != 200) {
                throwStatus(reply.get(), status, entry->path);
            }
            const QString scheme = contentUrl.scheme();
            if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
                throwBadResponse(QStringLiteral("the content of %1 is at an unsupported address").arg(quoted(entry->path)));
            // With an https endpoint the content must come over https too; plain http is accepted
            // only when the endpoint itself uses it.
            if (endpoint.scheme() == QLatin1String("https") && scheme != QLatin1String("https"))
                throwBadResponse(QStringLiteral("the content of %1 is at an insecure address").arg(quoted(entry->path)));

            const QByteArray repoCommit = reply->rawHeader("X-Repo-Commit");
            // The request names an exact commit, so an answer for a different one would mix files
            // of two versions in one snapshot.
            if (!repoCommit.isEmpty() && QString::fromLatin1(repoCommit).toLower() != commit)
                throwBadResponse(QStringLiteral("%1 belongs to another commit").arg(quoted(entry->path)));
            const QByteArray linkedEtag = reply->rawHeader("X-Linked-Etag");
            // A linked tag describes the stored content, whereas the plain ETag may belong to the
            // answer that points to it; so the linked one is preferred.
            entry->lfs = !linkedEtag.isEmpty();
            entry->etag = cleanEtag(entry->lfs ? linkedEtag : reply->rawHeader("ETag"));
            // The checksum is compared as text with the computed one later and also names the
            // blob, so its letter case has to be uniform.
            if (entry->lfs)
                entry->etag = entry->etag.toLower();
            if (!isSafeBlobName(entry->etag))
                throwBadResponse(QStringLiteral("the version tag of %1 is missing or unusable").arg(quoted(entry->path)));
            if (entry->lfs && !isHex(entry->etag, 64))
                throwBadResponse(QStringLiteral("the checksum of %1 is not a sha256").arg(quoted(entry->path)));
            // On a redirect Content-Length is the length of the redirect's own body, so the linked
            // size takes precedence.
            const QByteArray sizeHeader = reply->hasRawHeader("X-Linked-Size") ? reply->rawHeader("X-Linked-Size")
                                                                                : reply->rawHeader("Content-Length");
            bool ok = false;
            entry->size = sizeHeader.trimmed().toLongLong(&ok);
            // downloadBlob() uses the size as its end condition and as a limit for incoming data,
            // so a file without one cannot be fetched.
            if (!ok || entry->size < 0)
                throwBadResponse(QStringLiteral("the size of %1 is missing").arg(quoted(entry->path)));
            entry->contentUrl = contentUrl;
            co_return;
        }
    }

    // Streams one blob to blobs/<etag>.incomplete and renames it into place
    // once verified. A partial temporary file is continued with a Range request.
    QCoro::Task<> downloadBlob(const FileEntry *entry, CancelTokenPtr token) {
        const QString blobsFolder = cache.blobsFolder(request.repo);
        const QString blobPath = blobsFolder + QLatin1Char('/') + entry->etag;
        // Declared before the lock and the file, so it is destroyed after them: a waiter for the
        // same blob wakes when this task has already closed the file and released the lock.
        BlobGuard guard;
        auto acquired = guard.acquire(blobPath, token);
        co_await std::move(acquired);
        // Checked after the wait, since another task may have finished this blob in the meantime.
        // The file then counts as done in full without a request.
        if (QFileInfo(blobPath).isFile()) {
            ++progress.completedFiles;
            addBytes(entry->size);
            co_return;
        }
        const QString lockPath = cache.lockPath(cache.repoFolder(request.repo)) + QLatin1Char('/') + entry->etag +
                                 QStringLiteral(".lock");
        QDir().mkpath(QFileInfo(lockPath).absolutePath());
        QLockFile lock(lockPath);
        // Does not wait: a lock held elsewhere is reported at once as Busy.
        if (!lock.tryLock(0))
            throw HubError(HubError::Kind::Busy,
                           QStringLiteral("Another program is downloading %1 of %2 right now. Try again when it has finished.")
                               .arg(quoted(entry->path), repoText()));
        if (!QDir().mkpath(blobsFolder))
            throw HubError(HubError::Kind::Storage, QStringLiteral("Could not create the folder %1.").arg(quoted(blobsFolder)));

        const QString temporaryPath = blobPath + QStringLiteral(".incomplete");
        QFile file(temporaryPath);
        if (!file.open(QIODevice::ReadWrite))
            throw HubError(HubError::Kind::Storage,
                           QStringLiteral("Could not write %1: %2.").arg(quoted(temporaryPath), file.errorString()));
        Sha256 hash;
        qint64 offset = file.size();
        // More bytes than announced cannot be the start of this content, so they are dropped.
        if (offset > entry->size) {
            file.resize(0);
            offset = 0;
        }
        // Without a linked tag there is no checksum to compare, and rereading the partial file
        // would serve no purpose.
        if (offset > 0 && entry->lfs) {
            // The bytes already there count towards the hash.
            file.seek(0);
            QByteArray buffer;
            qint64 left = offset;
            while (left > 0) {
                buffer = file.read(std::min(left, kChunkSize));
                if (buffer.isEmpty())
                    break;
                hash.addData(buffer);
                left -= buffer.size();
            }
            // The partial file could not be read to its end, so the hash would not match its
            // contents; the download starts from zero.
            if (left > 0) {
                file.resize(0);
                hash.reset();
                offset = 0;
            }
        }
        file.seek(offset);
        // Bytes kept from an earlier run count as progress straight away: with 300 of 1000 bytes
        // on disk, the file starts at 30 percent.
        addBytes(offset);
        // Counts the bytes accepted for the file, including those still queued in the sink, so it
        // may run ahead of what is on disk.
        qint64 written = offset;

        Sha256 *hashing = entry->lfs ? &hash : nullptr;
        bool restartedOnce = false;
        // Skipped when the partial file already has the full size, and for empty files; both go
        // straight to the final checks. Otherwise each pass handles one reply and ends with the
        // data complete, a restart from zero or an exception.
        while (written < entry->size) {
            QNetworkRequest networkRequest = client->request(entry->contentUrl, true);
            const qint64 requestedFrom = written;
            if (requestedFrom > 0)
                networkRequest.setRawHeader("Range", "bytes=" + QByteArray::number(requestedFrom) + "-");
            ReplyPtr reply(client->network()->get(networkRequest));
            reply->setReadBufferSize(kReadBufferSize);
            // Writing and hashing happen on a worker; the file is touched here
            // only while the sink is idle.
            BlobSink sink(&file, hashing);

            std::optional<HubError> failure;
            bool checked = false;
            bool restart = false;
            // Judges the status and headers once per reply, before any of its data is taken, and
            // returns the same verdict on later calls. It runs inside signal handlers, so problems
            // are stored in failure or restart and thrown later by the coroutine; an exception
            // must not pass through Qt's signal delivery.
            auto checkResponse = [&]() -> bool {
                if (checked)
                    return !failure && !restart;
                checked = true;
                const int status = statusOf(reply.get());
                if (status == 206 && requestedFrom > 0) {
                    static const QRegularExpression range(QStringLiteral("^bytes (\\d+)-"));
                    const auto match = range.match(QString::fromLatin1(reply->rawHeader("Content-Range")));
                    // The part has to begin exactly where the file ends. After a request from byte
                    // 1000, "bytes 1000-4999/5000" fits, while a part starting at 0 would be
                    // appended in the wrong place.
                    if (!match.hasMatch() || match.captured(1).toLongLong() != requestedFrom)
                        failure = HubError(HubError::Kind::BadResponse,
                                           QStringLiteral("The model hub sent the wrong part of %1.").arg(quoted(entry->path)));
                } else if (status == 200) {
                    if (requestedFrom > 0) {
                        // The server ignored the range: start over.
                        file.resize(0);
                        // Touching the file here is possible because none of this reply's data has
                        // gone to the sink yet.
                        file.seek(0);
                        hash.reset();
                        addBytes(-written);
                        written = 0;
                    }
                } else if (status == 416 && requestedFrom > 0 && !restartedOnce) {
                    // The server refused the range. The partial file is given up and the download
                    // starts over, at most once per call so that it cannot loop.
                    restart = true;
                } else if (status != 0) {
                    // Borrows the wording of throwStatus() and keeps the error as a value.
                    try {
                        throwStatus(reply.get(), status, entry->path);
                    } catch (const HubError &error) {
                        failure = error;
                    }
                }
                if (failure || restart) {
                    reply->abort();
                    return false;
                }
                return true;
            };
            // Moves data from the reply to the sink until either the reply has none left or the
            // sink is full. What remains stays in the reply, whose bounded buffer then makes Qt
            // stop reading the socket, so a slow disk slows the transfer instead of filling
            // memory.
            auto drain = [&] {
                if (!checkResponse())
                    return;
                while (reply->bytesAvailable() > 0 && sink.pending() < BlobSink::kHighWater) {
                    if (const QString error = sink.error(); !error.isEmpty()) {
                        failure = HubError(HubError::Kind::Storage,
                                           QStringLiteral("Could not write %1: %2.").arg(quoted(temporaryPath), error));
                        reply->abort();
                        return;
                    }
                    QByteArray chunk = reply->read(std::min(reply->bytesAvailable(), kChunkSize));
                    if (chunk.isEmpty())
                        break;
                    // Tested before the chunk is queued, so the file does not grow beyond the
                    // announced size.
                    if (written + chunk.size() > entry->size) {
                        failure = HubError(HubError::Kind::Integrity,
                                           QStringLiteral("The model hub sent more data for %1 than announced.")
                                               .arg(quoted(entry->path)));
                        reply->abort();
                        return;
                    }
                    written += chunk.size();
                    addBytes(chunk.size());
                    sink.push(std::move(chunk));
                }
            };
            // Needed besides readyRead: once the reply's buffer is full no new data comes in, so
            // no further signal would resume the transfer.
            sink.setOnRoom(drain);
            Latch done;
            QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), drain);
            QObject::connect(reply.get(), &QNetworkReply::finished, reply.get(), [done] { done.fire(); });
            // The cancel handler may run when the reply no longer exists, so it holds a guarded
            // pointer.
            QPointer<QNetworkReply> guardReply(reply.get());
            {
                auto registration = CancelToken::onCancel(token, [guardReply, done] {
                    if (guardReply)
                        guardReply->abort();
                    done.fire();
                });
                // A reply that has already finished will not emit the signal again, and waiting
                // for it would not end.
                if (!reply->isFinished())
                    co_await done;
                // What a full queue held back, once the reply has ended.
                while (!token->isCancelled() && !failure && !restart && reply->bytesAvailable() > 0) {
                    drain();
                    if (reply->bytesAvailable() > 0) {
                        auto room = sink.idle();
                        co_await std::move(room);
                    }
                }
            }
            const bool cancelled = token && token->isCancelled();
            // Queued data is of no use any more. What has already reached the temporary file
            // remains there for a later run.
            if (cancelled || failure || restart)
                sink.abort();
            // Every write has ended before anything is reported.
            auto drained = sink.idle();
            co_await std::move(drained);
            // The callback refers to variables of this pass, so it is removed before they go out
            // of scope.
            sink.setOnRoom({});
            if (cancelled)
                throw CancelledError();
            if (const QString error = sink.error(); !error.isEmpty() && !failure)
                failure = HubError(HubError::Kind::Storage,
                                   QStringLiteral("Could not write %1: %2.").arg(quoted(temporaryPath), error));
            if (failure)
                throw *failure;
            if (restart) {
                restartedOnce = true;
                // The sink is idle at this point, so file and hash may be reset from here.
                file.resize(0);
                file.seek(0);
                hash.reset();
                addBytes(-written);
                written = 0;
                continue;
            }
            if (reply->error() != QNetworkReply::NoError || written < entry->size) {
                const QString reason = reply->error() != QNetworkReply::NoError
                                           ? reply->errorString()
                                           : QStringLiteral("the connection closed early");
                // The temporary file is kept, and the next call picks it up as its offset.
                throw HubError(HubError::Kind::Incomplete,
                               QStringLiteral("The download of %1 was interrupted (%2). Starting it again continues where "
                                              "it stopped.")
                                   .arg(quoted(entry->path), reason));
            }
        }
        // The size check below and the rename need the data to have left QFile's own buffer; a
        // write error that shows only now is reported here.
        if (!file.flush()) {
            throw HubError(HubError::Kind::Storage,
                           QStringLiteral("Could not write %1: %2.").arg(quoted(temporaryPath), file.errorString()));
        }
        if (file.size() != entry->size) {
            file.close();
            // A file that fails a check is removed. If it were kept, the next run would find it at
            // its full size, skip the download and fail the same check again.
            QFile::remove(temporaryPath);
            throw HubError(HubError::Kind::Integrity,
                           QStringLiteral("The downloaded file %1 has the wrong size. Try the download again.")
                               .arg(quoted(entry->path)));
        }
        if (entry->lfs && QString::fromLatin1(hash.hexResult()) != entry->etag) {
            file.close();
            QFile::remove(temporaryPath);
            throw HubError(HubError::Kind::Integrity,
                           QStringLiteral("The downloaded file %1 is damaged (its checksum does not match). Try the download "
                                          "again.")
                               .arg(quoted(entry->path)));
        }
        file.close();
        // QFile::rename() does not replace an existing file. If the blob is there by now, it has
        // the same tag, so the temporary copy is dropped and the step counts as a success.
        if (!QFile::rename(temporaryPath, blobPath)) {
            if (!QFileInfo(blobPath).isFile())
                throw HubError(HubError::Kind::Storage,
                               QStringLiteral("Could not move %1 into place.").arg(quoted(temporaryPath)));
            QFile::remove(temporaryPath);
        }
        // The bytes were already added while they arrived; only the file count is left to raise.
        ++progress.completedFiles;
    }
};

namespace {

// Runs work(i) for i in [0, count) with at most `parallel` at a time. The
// first failure cancels the rest; cancelling `outer` cancels all. Returns only
// when every started piece of work has ended.
struct PoolState {
    int count = 0;
    // Index of the next piece to hand out. The workers share it without a lock, as they take turns
    // on one thread.
    int next = 0;
    std::function<QCoro::Task<>(int, CancelTokenPtr)> work;
    CancelTokenPtr inner;
    // Keeps the first failure only; later ones are usually a consequence of the cancellation it
    // caused.
    std::exception_ptr firstError;
};

QCoro::Task<> poolWorker(std::shared_ptr<PoolState> state) {
    while (!state->inner->isCancelled() && state->next < state->count) {
        // Taken and advanced before the first suspension, so no two workers get the same index.
        const int index = state->next++;
        try {
            auto work = state->work(index, state->inner);
            co_await std::move(work);
        } catch (const CancelledError &) {
        } catch (...) {
            // The error is stored instead of thrown, so that the other workers can finish before
            // runInParallel() passes it on.
            if (!state->firstError)
                state->firstError = std::current_exception();
            state->inner->cancel();
        }
    }
}

QCoro::Task<> runInParallel(int count, int parallel, std::function<QCoro::Task<>(int, CancelTokenPtr)> work,
                            CancelTokenPtr outer) {
    auto state = std::make_shared<PoolState>();
    state->count = count;
    state->work = std::move(work);
    // A token of its own lets a failure stop the sibling tasks without cancelling the caller's
    // token.
    state->inner = makeCancelToken();
    auto inner = state->inner;
    auto registration = CancelToken::onCancel(outer, [inner] { inner->cancel(); });
    std::vector<QCoro::Task<>> workers;
    // No more workers than pieces: 3 files with a limit of 8 start 3 workers. The inner max()
    // keeps the clamp range valid for a count of 0, where the loop below starts none.
    const int workerCount = std::clamp(parallel, 1, std::max(count, 1));
    for (int i = 0; i < workerCount && i < count; ++i)
        workers.push_back(poolWorker(state));
    // QCoro tasks start running when they are created, so the workers are already under way
    // together; this loop merely waits for each in turn.
    for (auto &worker : workers)
        co_await std::move(worker);
    // A cancellation by the caller takes precedence over an error that came up at the same time.
    checkCancelled(outer);
    if (state->firstError)
        std::rethrow_exception(state->firstError);
}

// Finds the commit for a revision without the network. A full hash stands for itself, whether or
// not anything of it is cached; another name is looked up in the ref written by the last
// successful snapshot().
std::optional<QString> resolveCachedCommit(const HubCache &cache, const RepoId &repo, const QString &revision) {
    if (isCommitHash(revision))
        return revision.toLower();
    QFile ref(cache.refsFolder(repo) + QLatin1Char('/') + revision);
    if (!ref.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A ref holds 40 digits, so a short read is enough; whatever else is found there fails the
    // next test.
    const QString commit = QString::fromLatin1(ref.read(128)).trimmed();
    if (!isCommitHash(commit))
        return std::nullopt;
    return commit.toLower();
}

// Returns the snapshot folder if each recorded file that matches the patterns is linked to an
// existing blob. The record names all files of the commit, so a snapshot fetched with "*.json" is
// complete for "*.json" but not for an empty pattern list. If no file matches, the folder alone is
// enough.
std::optional<QString> completeSnapshot(const HubCache &cache, const RepoId &repo, const QString &commit,
                                        const QStringList &patterns) {
    const auto files = readManifest(manifestPath(cache, repo, commit));
    if (!files)
        return std::nullopt;
    const QString snapshot = cache.snapshotFolder(repo, commit);
    if (!QFileInfo(snapshot).isDir())
        return std::nullopt;
    const QString blobs = QFileInfo(cache.blobsFolder(repo)).canonicalFilePath();
    for (const QString &file : *files) {
        // The names come from disk and are joined to the folder path below, so they pass the same
        // test as names sent by the hub.
        if (!HubClient::isSafeRelativePath(file))
            return std::nullopt;
        if (!HubClient::matchesPatterns(file, patterns))
            continue;
        if (!isLinkedBlob(snapshot + QLatin1Char('/') + file, blobs))
            return std::nullopt;
    }
    return snapshot;
}

} // namespace

// Decodes the hub's answer into a commit in lower case and a list of file names without
// duplicates, in the order sent. A missing list counts as an empty one, while a malformed answer
// or commit raises BadResponse.
RevisionInfo decodeRevisionAnswer(const QByteArray &body, const RepoId &repo) {
    const QString repoText = quoted(repo.id());
    RevisionInfo info;
    try {
        const json::Reader reader(json::parseObject(body));
        info.commit = reader.string(QStringLiteral("sha"));
        const QJsonArray siblings = reader.optionalArray(QStringLiteral("siblings")).value_or(QJsonArray());
        for (qsizetype i = 0; i < siblings.size(); ++i)
            info.files.append(
                json::objectAt(siblings, i, QStringLiteral("$.siblings")).string(QStringLiteral("rfilename")));
    } catch (const json::DecodeError &error) {
        throw badAnswer(repoText, error.description());
    }
    if (!isCommitHash(info.commit))
        throw badAnswer(repoText, QStringLiteral("the commit %1 is not a commit hash").arg(quoted(info.commit)));
    info.commit = info.commit.toLower();
    QSet<QString> seen;
    QStringList unique;
    for (const QString &file : std::as_const(info.files)) {
        // The names become paths in the cache. A single unusable one rejects the whole answer,
        // before anything is written for this commit.
        if (!HubClient::isSafeRelativePath(file))
            throw HubError(HubError::Kind::UnsafeName,
                           QStringLiteral("The model repository %1 lists a file with an unsafe name, %2; nothing was "
                                          "downloaded.")
                               .arg(repoText, quoted(file)));
        // Two entries with the same path would be counted twice in the progress and linked twice.
        if (!seen.contains(file)) {
            seen.insert(file);
            unique.append(file);
        }
    }
    info.files = unique;
    return info;
}

HubClient::HubClient(QNetworkAccessManager *session, QString userAgent, std::optional<HubCache> cache,
                     std::optional<QUrl> endpoint)
    : d(std::make_shared<Private>()) {
    d->session = session;
    d->userAgent = userAgent.isEmpty() ? QStringLiteral("vexlo/%1").arg(QCoreApplication::applicationVersion().isEmpty()
                                                                            ? QStringLiteral("0.1")
                                                                            : QCoreApplication::applicationVersion())
                                       : userAgent;
    d->cache = std::move(cache);
    d->endpoint = std::move(endpoint);
}

HubClient::~HubClient() = default;

std::shared_ptr<HubClient> HubClient::shared() {
    // Never released: it may still be in use while the process exits.
    static auto *client = new std::shared_ptr<HubClient>(std::make_shared<HubClient>());
    return *client;
}

QUrl HubClient::defaultEndpoint() {
    const QString override = qEnvironmentVariable("HF_ENDPOINT").trimmed();
    if (!override.isEmpty())
        return QUrl(override);
    return QUrl(QStringLiteral("https://huggingface.co"));
}

QUrl HubClient::endpoint() const {
    // Without a fixed endpoint the environment is consulted on each call, so a later change of the
    // variable affects the next run.
    return d->endpoint.value_or(defaultEndpoint());
}

const std::optional<HubCache> &HubClient::cache() const {
    return d->cache;
}

HubCache HubClient::effectiveCache() const {
    return d->cache.value_or(HubCache::defaultCache());
}

void HubClient::setTransferTimeout(std::chrono::milliseconds timeout) {
    // Read whenever a request is built, so it also affects later requests of a run in progress.
    d->transferTimeoutMs = int(timeout.count());
}

// An empty list selects every file; otherwise one matching pattern is enough, and their order does
// not matter.
bool HubClient::matchesPatterns(const QString &path, const QStringList &patterns) {
    if (patterns.isEmpty())
        return true;
    for (const QString &pattern : patterns) {
        if (globExpression(pattern).match(path).hasMatch())
            return true;
    }
    return false;
}

// Accepts a path only if it stays below the folder it is joined to: "a/b.txt" passes, while "/a",
// "../a", "a//b" and "a/" do not. Backslashes and control characters are refused as well, and the
// length limits follow those usual for paths and file names.
bool HubClient::isSafeRelativePath(const QString &path) {
    if (path.isEmpty() || path.size() > 4096 || path.startsWith(QLatin1Char('/')))
        return false;
    for (const QChar c : path) {
        if (c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    const auto segments = path.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..") || segment.size() > 255)
            return false;
    }
    return true;
}

std::optional<QString> HubClient::cachedSnapshot(const RepoId &repo, const QString &revision,
                                                 const QStringList &patterns) const {
    // An empty revision fails this test and gives nullopt; the default name "main" is filled in by
    // snapshot() alone.
    if (!isSafeRevision(revision))
        return std::nullopt;
    const HubCache cache = effectiveCache();
    const auto commit = resolveCachedCommit(cache, repo, revision);
    if (!commit)
        return std::nullopt;
    return completeSnapshot(cache, repo, *commit, patterns);
}

// Brings the requested files into the cache and returns the snapshot folder. The job and the lists
// below live in this coroutine's frame, and the parallel tasks refer to them directly; that works
// because runInParallel() returns only after all of its tasks have ended.
QCoro::Task<QString> HubClient::snapshot(SnapshotRequest request, CancelTokenPtr token) {
    checkCancelled(token);
    if (request.revision.isEmpty())
        request.revision = QStringLiteral("main");
    if (!RepoId::parse(request.repo.id()))
        throw InvalidRepositoryIdError(request.repo.id());
    if (!isSafeRevision(request.revision))
        throw HubError(HubError::Kind::UnsafeName,
                       QStringLiteral("%1 is not a usable revision name.").arg(quoted(request.revision)));

    SnapshotJob job;
    job.client = d;
    job.request = std::move(request);
    job.cache = effectiveCache();
    job.endpoint = endpoint();
    const RepoId repo = job.request.repo;

    const auto notCached = [&] {
        return HubError(HubError::Kind::NotCached,
                        QStringLiteral("The files of %1 (revision %2) are not in the local cache.")
                            .arg(job.repoText(), quoted(job.request.revision)));
    };

    if (job.request.localOnly) {
        if (auto folder = cachedSnapshot(repo, job.request.revision, job.request.patterns))
            co_return *folder;
        throw notCached();
    }

    if (!job.endpoint.isValid() || (job.endpoint.scheme() != QLatin1String("https") &&
                                    job.endpoint.scheme() != QLatin1String("http")))
        throw HubError(HubError::Kind::Network,
                       QStringLiteral("The model hub address %1 is not valid.").arg(quoted(job.endpoint.toString())));

    RevisionInfo info;
    try {
        auto fetched = job.fetchRevisionInfo(token);
        info = co_await std::move(fetched);
    } catch (const HubError &error) {
        // Without a connection, a complete snapshot in the cache still serves.
        if (error.kind() == HubError::Kind::Network) {
            // Only a failed connection leads to the cache. An answer such as "not found" is passed
            // on, even if an older snapshot exists.
            if (auto folder = cachedSnapshot(repo, job.request.revision, job.request.patterns)) {
                qCInfo(lcHub) << "Model hub unreachable; using the cached snapshot of" << repo.id();
                co_return *folder;
            }
        }
        throw;
    }
    checkCancelled(token);
    job.commit = info.commit;

    const QString manifest = manifestPath(job.cache, repo, job.commit);
    // The record lists all files of the commit, not just the selected ones, and is written before
    // any download. That does not make the snapshot look complete, since completeSnapshot() still
    // checks each link.
    if (!readManifest(manifest)) {
        json::Value files = json::Value::array();
        for (const QString &file : std::as_const(info.files))
            files.append(file);
        writeFileAtomically(manifest, json::write(json::Value::object({{"commit", job.commit}, {"files", files}})));
    }

    const QString snapshotFolder = job.cache.snapshotFolder(repo, job.commit);
    const QString canonicalBlobs = QFileInfo(job.cache.blobsFolder(repo)).canonicalFilePath();
    std::vector<FileEntry> entries;
    for (const QString &file : std::as_const(info.files)) {
        if (!matchesPatterns(file, job.request.patterns))
            continue;
        FileEntry entry;
        entry.path = file;
        const QString linkPath = snapshotFolder + QLatin1Char('/') + file;
        if (isLinkedBlob(linkPath, canonicalBlobs)) {
            entry.linked = true;
            // QFileInfo follows the link, so this is the size of the blob.
            entry.size = QFileInfo(linkPath).size();
        }
        entries.push_back(entry);
    }

    // Points into entries, which must not grow from here on, or the pointers would be left
    // dangling.
    std::vector<FileEntry *> missing;
    for (auto &entry : entries) {
        if (!entry.linked)
            missing.push_back(&entry);
    }
    const int parallel = std::clamp(job.request.maxParallelTransfers, 1, 8);
    auto metadata = runInParallel(
        int(missing.size()), parallel,
        [&job, &missing](int index, CancelTokenPtr inner) { return job.fetchMetadata(missing[index], inner); }, token);
    co_await std::move(metadata);

    // The totals come after the metadata step, because the sizes of missing files are known only
    // then.
    job.progress.totalFiles = int(entries.size());
    for (const auto &entry : entries) {
        job.progress.totalBytes += std::max<qint64>(entry.size, 0);
        if (entry.linked) {
            job.progress.completedBytes += entry.size;
            ++job.progress.completedFiles;
        }
    }
    job.report(true);

    // One transfer per distinct blob; files with the same content share it.
    std::vector<const FileEntry *> transfers;
    QSet<QString> planned;
    for (const FileEntry *entry : missing) {
        if (planned.contains(entry->etag)) {
            // Two files with the same 100-byte content add 200 to the total but cause one
            // transfer, so the second is credited here.
            job.progress.completedBytes += entry->size;
            ++job.progress.completedFiles;
            continue;
        }
        planned.insert(entry->etag);
        transfers.push_back(entry);
    }
    auto downloads = runInParallel(
        int(transfers.size()), parallel,
        [&job, &transfers](int index, CancelTokenPtr inner) { return job.downloadBlob(transfers[index], inner); },
        token);
    co_await std::move(downloads);

    // Runs after all transfers have succeeded, so every new link leads to a blob already in place.
    // After a failure the finished blobs remain, and the next run does not fetch them again.
    for (const FileEntry *entry : missing)
        linkToBlob(snapshotFolder, entry->path, entry->etag);
    // linkToBlob() creates folders only for files it links, so the folder would be absent if the
    // patterns matched nothing.
    QDir().mkpath(snapshotFolder);
    // Written last, so the revision name moves to the new commit when its links exist. A revision
    // that is the commit hash itself needs no ref, because resolveCachedCommit() takes it as it
    // is.
    if (job.request.revision != job.commit)
        writeFileAtomically(job.cache.refsFolder(repo) + QLatin1Char('/') + job.request.revision, job.commit.toLatin1());

    // Sets the counters to their totals, so the last report shows a full count together with
    // finished.
    job.progress.completedBytes = job.progress.totalBytes;
    job.progress.completedFiles = job.progress.totalFiles;
    job.progress.finished = true;
    job.report(true);
    co_return snapshotFolder;
}

} // namespace vexlo::hub
