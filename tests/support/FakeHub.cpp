/*
 * Serves model repositories from memory or disk over loopback HTTP, keeping connections open
 * between requests. Received bytes collect in a per-socket Connection until a header block is
 * complete; onReadyRead parses it, and handle records it and picks an answer. Short answers go out
 * whole through respond. File bodies go through serveFile, which sends the headers and sets up the
 * Connection, and then pump, which writes the body piece by piece as the socket drains. While a
 * body is under way the busy flag holds further requests back in the buffer.
 */
#include "FakeHub.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace vexlo::test {

namespace {
// Size of one step in pump. The window is tested before a chunk is added, so pending bytes can
// pass kWriteWindow: just under 4 MiB waiting still admits 1 MiB more, for just under 5 MiB.
constexpr qint64 kPumpChunk = 1024 * 1024;
// Stopping at this much unsent data keeps a large disk file from being loaded into memory at once;
// bytesWritten calls pump again as the socket drains.
constexpr qint64 kWriteWindow = 4 * 1024 * 1024;

QByteArray reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    default: return "Status";
    }
}
} // namespace

// State of one client socket, stored in m_connections under the socket pointer. It is shared so
// that a method still working with it keeps it alive when a disconnect removes the map entry.
struct FakeHub::Connection {
    // Bytes received but not yet parsed: part of a header block, or requests waiting behind a
    // running body.
    QByteArray buffer;
    // Body being sent.
    QByteArray memory;
    // When set, pump reads from here and ignores memory.
    std::unique_ptr<QFile> disk;
    // Offset in the whole file, not in the reply: a range that starts at byte 400 begins with
    // position 400.
    qint64 position = 0;
    qint64 end = 0;      // one past the last byte to send
    // -1 means no stop. A stop equal to end changes nothing, since pump then finishes the body
    // normally.
    qint64 stopAt = -1;  // truncate or stall at this offset
    // Decides what happens at stopAt: true closes the connection, false leaves it open and silent.
    bool closeAtStop = false;
    bool wrongHash = false;
    bool busy = false;
    // Stays set until the socket disconnects, which is also when m_stalled is lowered.
    bool stalled = false;
};

FakeHub::FakeHub(QObject *parent) : QObject(parent) {}

FakeHub::~FakeHub() = default;

FakeHub::File FakeHub::smallFile(const QString &path, const QByteArray &content) {
    File file;
    file.path = path;
    file.content = content;
    file.size = content.size();
    file.sha256 = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
    // Git names a blob by the SHA-1 of a header plus the content, so the content "hello" is hashed
    // as "blob 5", a zero byte, then "hello".
    file.gitSha1 = QCryptographicHash::hash("blob " + QByteArray::number(content.size()) + '\0' + content,
                                            QCryptographicHash::Sha1)
                       .toHex();
    return file;
}

// Reuses smallFile for size and hashes; the lfs flag then makes handle answer with a redirect and
// lets findBlob find the file by its sha256.
FakeHub::File FakeHub::lfsFile(const QString &path, const QByteArray &content, Fault fault) {
    File file = smallFile(path, content);
    file.lfs = true;
    file.fault = fault;
    return file;
}

// The caller's sha256 must be 64 lowercase hex digits, because the cdn pattern in handle accepts
// no other form. size must match the file on disk, as it sets the announced length. gitSha1 stays
// empty since the LFS path doesn't use it.
FakeHub::File FakeHub::diskFile(const QString &path, const QString &diskPath, qint64 size, const QByteArray &sha256) {
    File file;
    file.path = path;
    file.diskPath = diskPath;
    file.size = size;
    file.lfs = true;
    file.sha256 = sha256;
    return file;
}

// Adding the same repoId again replaces the earlier repository.
void FakeHub::addRepository(const QString &repoId, const QString &commit, const QList<File> &files,
                            const QStringList &revisionNames) {
    m_repos.insert(repoId, Repo{commit, revisionNames, files});
}

void FakeHub::addRenamedRepository(const QString &oldId, const QString &newId) {
    m_renamed.insert(oldId, newId);
}

// Takes effect from the next reply: serveFile copies the fault's settings into the Connection, so
// a body already being sent keeps its old behaviour. An unknown repository or path is ignored.
void FakeHub::setFault(const QString &repoId, const QString &path, Fault fault) {
    auto it = m_repos.find(repoId);
    if (it == m_repos.end())
        return;
    for (auto &file : it->files) {
        if (file.path == path)
            file.fault = fault;
    }
}

bool FakeHub::listen() {
    m_server = new QTcpServer(this);
    connect(m_server, &QTcpServer::newConnection, this, &FakeHub::onNewConnection);
    // Port 0 lets the system choose a free port, which port() then reports.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 FakeHub::port() const {
    return m_server ? m_server->serverPort() : 0;
}

QString FakeHub::endpoint() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

// Matches against the raw request target, so percent-encoded characters must be given in encoded
// form. An empty pathPart matches any target.
int FakeHub::count(const QByteArray &pathPart, const QByteArray &method) const {
    int n = 0;
    for (const auto &request : m_requests) {
        if (request.path.contains(pathPart) && (method.isEmpty() || request.method == method))
            ++n;
    }
    return n;
}

void FakeHub::onNewConnection() {
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_connections.insert(socket, std::make_shared<Connection>());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { pump(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Taking the entry out first makes later pump or onReadyRead calls for this socket
            // return early. A client that leaves during a stall must also lower the count here, as
            // pump does nothing more for a stalled connection.
            auto connection = m_connections.take(socket);
            if (connection && connection->stalled)
                --m_stalled;
            socket->deleteLater();
        });
    }
}

// Runs when data arrives and again from pump after a body ends, so pipelined requests are answered
// in order. Request bodies aren't read: whatever follows the blank line is taken as the next
// request.
void FakeHub::onReadyRead(QTcpSocket *socket) {
    auto connection = m_connections.value(socket);
    if (!connection)
        return;
    connection->buffer += socket->readAll();
    while (!connection->busy) {
        const qsizetype headerEnd = connection->buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        const QByteArray head = connection->buffer.left(headerEnd);
        connection->buffer.remove(0, headerEnd + 4);
        // Splitting at the line feed leaves a carriage return on the lines, which trimmed()
        // removes.
        const auto lines = head.split('\n');
        const auto requestLine = lines.value(0).trimmed().split(' ');
        QHash<QByteArray, QByteArray> headers;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Names are stored in lower case to match the lookups in handle. If a header is
            // repeated, the last value wins.
            if (colon > 0)
                headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
        if (requestLine.size() < 2) {
            socket->disconnectFromHost();
            return;
        }
        handle(socket, requestLine[0], requestLine[1], headers);
    }
}

// With headOnly the body is left out but its size is still announced, as HEAD requires. serveFile
// uses the same switch to send its headers ahead of a body that pump writes, passing its own
// Content-Length so that none is derived from the empty body.
void FakeHub::respond(QTcpSocket *socket, int status, const QList<std::pair<QByteArray, QByteArray>> &headers,
                      const QByteArray &body, bool headOnly) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    bool hasLength = false;
    for (const auto &[name, value] : headers) {
        out += name + ": " + value + "\r\n";
        hasLength = hasLength || name.toLower() == "content-length";
    }
    if (!hasLength)
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += "\r\n";
    if (!headOnly)
        out += body;
    socket->write(out);
}

const FakeHub::Repo *FakeHub::findRepo(const QString &repoId) const {
    auto it = m_repos.constFind(repoId);
    return it == m_repos.constEnd() ? nullptr : &it.value();
}

const FakeHub::File *FakeHub::findFile(const Repo &repo, const QString &path) const {
    for (const auto &file : repo.files) {
        if (file.path == path)
            return &file;
    }
    return nullptr;
}

// Files with identical content share a hash; the first in the list is served, along with its
// fault.
const FakeHub::File *FakeHub::findBlob(const Repo &repo, const QByteArray &sha) const {
    for (const auto &file : repo.files) {
        if (file.lfs && file.sha256 == sha)
            return &file;
    }
    return nullptr;
}

void FakeHub::handle(QTcpSocket *socket, const QByteArray &method, const QByteArray &target,
                     const QHash<QByteArray, QByteArray> &headers) {
    // Recorded before routing, so redirects and 404 answers count too.
    m_requests.append(Request{method, target, headers.value("host"), headers.value("range")});
    const bool head = method == "HEAD";
    const QByteArray json = "application/json";
    auto notFound = [&](const QByteArray &code) {
        respond(socket, 404, {{"X-Error-Code", code}, {"Content-Type", json}},
                "{\"error\":\"" + code + "\"}", head);
    };

    static const QRegularExpression api(QStringLiteral("^/api/models/([^/]+)/([^/]+)/revision/([^/?]+)$"));
    // The last group takes slashes, so files in subfolders match. A revision can't contain a raw
    // slash: "refs%2Fpr%2F1" matches and is decoded to "refs/pr/1" afterwards.
    static const QRegularExpression resolve(QStringLiteral("^/([^/]+)/([^/]+)/resolve/([^/]+)/(.+)$"));
    static const QRegularExpression cdn(QStringLiteral("^/cdn/([^/]+/[^/]+)/([0-9a-f]{64})$"));
    const QString path = QString::fromLatin1(target);

    if (auto match = api.match(path); match.hasMatch()) {
        const QString repoId = match.captured(1) + QLatin1Char('/') + match.captured(2);
        const QString revision = QUrl::fromPercentEncoding(match.captured(3).toLatin1());
        // Renames are checked before m_repos, so an id present in both is redirected. The revision
        // goes into Location still encoded, as decoding it could add slashes that break the
        // pattern on the next request.
        if (m_renamed.contains(repoId)) {
            respond(socket, 307, {{"Location", "/api/models/" + m_renamed.value(repoId).toLatin1() + "/revision/" +
                                                   match.captured(3).toLatin1()}},
                    {}, head);
            return;
        }
        const Repo *repo = findRepo(repoId);
        if (!repo)
            return notFound("RepoNotFound");
        if (revision != repo->commit && !repo->revisionNames.contains(revision))
            return notFound("RevisionNotFound");
        QJsonArray siblings;
        for (const auto &file : repo->files)
            siblings.append(QJsonObject{{QStringLiteral("rfilename"), file.path}});
        // "sha" is the commit even when the request used a revision name, which lets a client turn
        // "main" into a fixed commit.
        const QJsonObject body{{QStringLiteral("id"), repoId},
                               {QStringLiteral("sha"), repo->commit},
                               {QStringLiteral("siblings"), siblings}};
        respond(socket, 200, {{"Content-Type", json}}, QJsonDocument(body).toJson(QJsonDocument::Compact), head);
        return;
    }
    if (auto match = resolve.match(path); match.hasMatch()) {
        const QString repoId = match.captured(1) + QLatin1Char('/') + match.captured(2);
        if (m_renamed.contains(repoId)) {
            respond(socket, 307, {{"Location", "/" + m_renamed.value(repoId).toLatin1() + "/resolve/" +
                                                   match.captured(3).toLatin1() + '/' + match.captured(4).toLatin1()}},
                    {}, head);
            return;
        }
        const Repo *repo = findRepo(repoId);
        if (!repo)
            return notFound("RepoNotFound");
        const QString revision = QUrl::fromPercentEncoding(match.captured(3).toLatin1());
        if (revision != repo->commit && !repo->revisionNames.contains(revision))
            return notFound("RevisionNotFound");
        const File *file = findFile(*repo, QUrl::fromPercentEncoding(match.captured(4).toLatin1()));
        if (!file)
            return notFound("EntryNotFound");
        QList<std::pair<QByteArray, QByteArray>> common{{"X-Repo-Commit", repo->commit.toLatin1()}};
        // The file's hash and size travel on the redirect itself. Its plain ETag is "redirect-"
        // plus eight hex digits, so a client that reads it instead of X-Linked-Etag gets a value
        // that doesn't match the content.
        if (file->lfs) {
            common.append(std::pair<QByteArray, QByteArray>{"X-Linked-Etag", '"' + file->sha256 + '"'});
            common.append(std::pair<QByteArray, QByteArray>{"X-Linked-Size", QByteArray::number(file->size)});
            common.append(std::pair<QByteArray, QByteArray>{"ETag", "\"redirect-" + file->sha256.left(8) + '"'});
            common.append(std::pair<QByteArray, QByteArray>{"Location", "http://" + m_contentHost.toLatin1() + ':' + QByteArray::number(port()) +
                                           "/cdn/" + repoId.toLatin1() + '/' + file->sha256});
            respond(socket, 302, common, {}, head);
            return;
        }
        common.append(std::pair<QByteArray, QByteArray>{"ETag", '"' + file->gitSha1 + '"'});
        serveFile(socket, *file, method, headers.value("range"), common);
        return;
    }
    if (auto match = cdn.match(path); match.hasMatch()) {
        const Repo *repo = findRepo(match.captured(1));
        const File *file = repo ? findBlob(*repo, match.captured(2).toLatin1()) : nullptr;
        if (!file) {
            respond(socket, 404, {}, "no such blob", head);
            return;
        }
        // Faults set on an LFS file act here, on the content request; the redirect before it is
        // unaffected.
        serveFile(socket, *file, method, headers.value("range"), {{"ETag", '"' + file->sha256 + '"'}});
        return;
    }
    respond(socket, 404, {}, "unknown address", head);
}

void FakeHub::serveFile(QTcpSocket *socket, const File &file, const QByteArray &method, const QByteArray &range,
                        const QList<std::pair<QByteArray, QByteArray>> &extraHeaders) {
    auto connection = m_connections.value(socket);
    const bool head = method == "HEAD";
    qint64 from = 0;
    int status = 200;
    auto headers = extraHeaders;
    // Matches open-ended ranges alone. Another form, such as "bytes=0-99", gets the whole file
    // with status 200.
    static const QRegularExpression rangeExpression(QStringLiteral("^bytes=(\\d+)-$"));
    if (!range.isEmpty() && file.fault != Fault::IgnoreRange) {
        const auto match = rangeExpression.match(QString::fromLatin1(range));
        if (match.hasMatch()) {
            from = match.captured(1).toLongLong();
            // An offset equal to the size is already out of range, so a client resuming a complete
            // file gets 416.
            if (from >= file.size) {
                respond(socket, 416, {{"Content-Range", "bytes */" + QByteArray::number(file.size)}}, {}, head);
                return;
            }
            status = 206;
            // For a file of 1000 bytes and "bytes=400-" this gives "bytes 400-999/1000", with a
            // Content-Length of 600 below.
            headers.append(std::pair<QByteArray, QByteArray>{"Content-Range", "bytes " + QByteArray::number(from) + '-' +
                                                 QByteArray::number(file.size - 1) + '/' + QByteArray::number(file.size)});
        }
    }
    headers.append(std::pair<QByteArray, QByteArray>{"Accept-Ranges", "bytes"});
    // Truncate and Slow still announce the full remaining length, which is how a client can tell
    // that the body fell short.
    headers.append(std::pair<QByteArray, QByteArray>{"Content-Length", QByteArray::number(file.size - from)});
    respond(socket, status, headers, {}, true);
    if (head)
        return;
    connection->memory = file.content;
    connection->disk.reset();
    if (!file.diskPath.isEmpty()) {
        connection->disk = std::make_unique<QFile>(file.diskPath);
        connection->disk->open(QIODevice::ReadOnly);
        connection->disk->seek(from);
    }
    connection->position = from;
    connection->end = file.size;
    connection->stopAt = -1;
    connection->closeAtStop = false;
    connection->wrongHash = file.fault == Fault::WrongHash;
    if (file.fault == Fault::Truncate) {
        // A resume past the middle stops where it starts: with 1000 bytes and from 700, the stop
        // is 700 and no body bytes are sent.
        connection->stopAt = std::max(from, file.size / 2);
        connection->closeAtStop = true;
    } else if (file.fault == Fault::Slow) {
        // A file no longer than the slow prefix gets a stop equal to its size and so is sent
        // whole.
        connection->stopAt = std::min(file.size, std::max(from, m_slowPrefix));
    }
    // Must come before pump, which returns at once when no body is under way.
    connection->busy = true;
    pump(socket);
}

// Called by serveFile to start a body and by bytesWritten to continue it. It fills the socket up
// to the window, then returns and relies on the next bytesWritten.
void FakeHub::pump(QTcpSocket *socket) {
    auto connection = m_connections.value(socket);
    if (!connection || !connection->busy || connection->stalled)
        return;
    while (socket->bytesToWrite() < kWriteWindow) {
        const qint64 limit = connection->stopAt >= 0 ? connection->stopAt : connection->end;
        if (connection->position >= limit) {
            if (connection->stopAt >= 0 && connection->stopAt < connection->end) {
                if (connection->closeAtStop) {
                    // Cleared before closing, so bytesWritten signals from the last flush find
                    // nothing to do. disconnectFromHost still delivers the bytes already queued.
                    connection->busy = false;
                    socket->disconnectFromHost();
                } else {
                    // Flag and count are updated before the signal so that a directly connected
                    // slot sees the new state. The prefix has been handed to the socket by now but
                    // may not have reached the client.
                    connection->stalled = true;
                    ++m_stalled;
                    emit bodyStalled();
                }
                return;
            }
            connection->busy = false;
            connection->disk.reset();
            connection->memory.clear();
            // Next request on the same connection, if one is waiting.
            if (!connection->buffer.isEmpty())
                QMetaObject::invokeMethod(this, [this, socket] { onReadyRead(socket); }, Qt::QueuedConnection);
            return;
        }
        const qint64 n = std::min(kPumpChunk, limit - connection->position);
        QByteArray chunk;
        if (connection->disk)
            chunk = connection->disk->read(n);
        else
            chunk = connection->memory.mid(connection->position, n);
        // Reached when the source holds fewer bytes than the declared size. Without this exit,
        // position would stop advancing and the loop would not end.
        if (chunk.isEmpty()) {
            socket->disconnectFromHost();
            return;
        }
        // XOR with a nonzero value is certain to change the byte while keeping the length. A range
        // that starts past byte 0 is sent unaltered.
        if (connection->wrongHash && connection->position == 0)
            chunk[0] = char(chunk[0] ^ 0x5a);
        connection->position += chunk.size();
        m_bodyBytesSent += chunk.size();
        socket->write(chunk);
    }
}

} // namespace vexlo::test
