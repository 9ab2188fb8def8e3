#include "FakeHub.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

namespace vexlo::test {

namespace {
using HeaderPair = QPair<QByteArray, QByteArray>;
}

FakeHub::FakeHub(QObject *parent) : QObject(parent) {}

FakeHub::~FakeHub() = default;

FakeHub::File FakeHub::smallFile(const QString &path, const QByteArray &content) {
    File file;
    file.path = path;
    file.content = content;
    file.size = content.size();
    file.sha256 = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
    file.gitSha1 = QCryptographicHash::hash("blob " + QByteArray::number(content.size()) + '\0' + content,
                                            QCryptographicHash::Sha1)
                       .toHex();
    return file;
}

FakeHub::File FakeHub::lfsFile(const QString &path, const QByteArray &content, Fault fault) {
    File file = smallFile(path, content);
    file.lfs = true;
    file.fault = fault;
    return file;
}

FakeHub::File FakeHub::diskFile(const QString &path, const QString &diskPath, qint64 size, const QByteArray &sha256) {
    File file;
    file.path = path;
    file.diskPath = diskPath;
    file.size = size;
    file.lfs = true;
    file.sha256 = sha256;
    return file;
}

void FakeHub::addRepository(const QString &repoId, const QString &commit, const QList<File> &files,
                            const QStringList &revisionNames) {
    m_repos.insert(repoId, Repo{commit, revisionNames, files});
}

void FakeHub::addRenamedRepository(const QString &oldId, const QString &newId) {
    m_renamed.insert(oldId, newId);
}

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
    m_server = std::make_unique<LoopbackHttpServer>();
    m_server->setKeepAlive(true);
    m_server->setHandler([this](const HttpRequestRecord &request) { return handle(request); });
    connect(m_server.get(), &LoopbackHttpServer::bodyStalled, this, &FakeHub::bodyStalled);
    return m_server->isListening();
}

quint16 FakeHub::port() const { return m_server ? m_server->serverPort() : 0; }

QString FakeHub::endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

int FakeHub::count(const QByteArray &pathPart, const QByteArray &method) const {
    int n = 0;
    for (const auto &request : m_requests) {
        if (request.path.contains(pathPart) && (method.isEmpty() || request.method == method))
            ++n;
    }
    return n;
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

const FakeHub::File *FakeHub::findBlob(const Repo &repo, const QByteArray &sha) const {
    for (const auto &file : repo.files) {
        if (file.lfs && file.sha256 == sha)
            return &file;
    }
    return nullptr;
}

HttpReply FakeHub::handle(const HttpRequestRecord &request) {
    m_requests.append(Request{request.method, request.target, request.header("Host"), request.header("Range")});
    const QByteArray json = "application/json";
    auto notFound = [&](const QByteArray &code) {
        HttpReply reply = HttpReply::json(404, "{\"error\":\"" + code + "\"}");
        reply.headers.append(HeaderPair("X-Error-Code", code));
        return reply;
    };

    static const QRegularExpression api(QStringLiteral("^/api/models/([^/]+)/([^/]+)/revision/([^/?]+)$"));
    static const QRegularExpression resolve(QStringLiteral("^/([^/]+)/([^/]+)/resolve/([^/]+)/(.+)$"));
    static const QRegularExpression cdn(QStringLiteral("^/cdn/([^/]+/[^/]+)/([0-9a-f]{64})$"));
    const QString path = QString::fromLatin1(request.target);

    if (auto match = api.match(path); match.hasMatch()) {
        const QString repoId = match.captured(1) + QLatin1Char('/') + match.captured(2);
        const QString revision = QUrl::fromPercentEncoding(match.captured(3).toLatin1());
        if (m_renamed.contains(repoId))
            return HttpReply::redirect(307, "/api/models/" + m_renamed.value(repoId).toLatin1() + "/revision/" +
                                                match.captured(3).toLatin1());
        const Repo *repo = findRepo(repoId);
        if (!repo)
            return notFound("RepoNotFound");
        if (revision != repo->commit && !repo->revisionNames.contains(revision))
            return notFound("RevisionNotFound");
        QJsonArray siblings;
        for (const auto &file : repo->files)
            siblings.append(QJsonObject{{QStringLiteral("rfilename"), file.path}});
        const QJsonObject body{{QStringLiteral("id"), repoId},
                               {QStringLiteral("sha"), repo->commit},
                               {QStringLiteral("siblings"), siblings}};
        return HttpReply::json(200, QJsonDocument(body).toJson(QJsonDocument::Compact));
    }
    if (auto match = resolve.match(path); match.hasMatch()) {
        const QString repoId = match.captured(1) + QLatin1Char('/') + match.captured(2);
        if (m_renamed.contains(repoId))
            return HttpReply::redirect(307, "/" + m_renamed.value(repoId).toLatin1() + "/resolve/" +
                                                match.captured(3).toLatin1() + '/' + match.captured(4).toLatin1());
        const Repo *repo = findRepo(repoId);
        if (!repo)
            return notFound("RepoNotFound");
        const QString revision = QUrl::fromPercentEncoding(match.captured(3).toLatin1());
        if (revision != repo->commit && !repo->revisionNames.contains(revision))
            return notFound("RevisionNotFound");
        const File *file = findFile(*repo, QUrl::fromPercentEncoding(match.captured(4).toLatin1()));
        if (!file)
            return notFound("EntryNotFound");
        HeaderPairs common{{"X-Repo-Commit", repo->commit.toLatin1()}};
        if (file->lfs) {
            HttpReply reply;
            reply.status = 302;
            reply.headers = common;
            reply.headers.append(HeaderPair("X-Linked-Etag", '"' + file->sha256 + '"'));
            reply.headers.append(HeaderPair("X-Linked-Size", QByteArray::number(file->size)));
            reply.headers.append(HeaderPair("ETag", "\"redirect-" + file->sha256.left(8) + '"'));
            reply.headers.append(HeaderPair("Location", "http://" + m_contentHost.toLatin1() + ':' + QByteArray::number(port()) +
                                                  "/cdn/" + repoId.toLatin1() + '/' + file->sha256));
            return reply;
        }
        common.append(HeaderPair("ETag", '"' + file->gitSha1 + '"'));
        return fileReply(*file, request.header("Range"), common);
    }
    if (auto match = cdn.match(path); match.hasMatch()) {
        const Repo *repo = findRepo(match.captured(1));
        const File *file = repo ? findBlob(*repo, match.captured(2).toLatin1()) : nullptr;
        if (!file)
            return HttpReply::text(404, "no such blob");
        return fileReply(*file, request.header("Range"), {{"ETag", '"' + file->sha256 + '"'}});
    }
    return HttpReply::text(404, "unknown address");
}

HttpReply FakeHub::fileReply(const File &file, const QByteArray &range, HeaderPairs headers) const {
    HttpReply reply;
    reply.headers = std::move(headers);
    qint64 from = 0;
    static const QRegularExpression rangeExpression(QStringLiteral("^bytes=(\\d+)-$"));
    if (!range.isEmpty() && file.fault != Fault::IgnoreRange) {
        const auto match = rangeExpression.match(QString::fromLatin1(range));
        if (match.hasMatch()) {
            from = match.captured(1).toLongLong();
            if (from >= file.size) {
                HttpReply unsatisfiable;
                unsatisfiable.status = 416;
                unsatisfiable.headers.append(HeaderPair("Content-Range", "bytes */" + QByteArray::number(file.size)));
                return unsatisfiable;
            }
            reply.status = 206;
            reply.headers.append(HeaderPair("Content-Range", "bytes " + QByteArray::number(from) + '-' +
                                                       QByteArray::number(file.size - 1) + '/' +
                                                       QByteArray::number(file.size)));
        }
    }
    reply.headers.append(HeaderPair("Accept-Ranges", "bytes"));
    if (file.diskPath.isEmpty())
        reply.body = file.content;
    else
        reply.bodyFile = file.diskPath;
    reply.bodyOffset = from;
    reply.bodyLength = file.size - from;
    reply.corruptFirstByte = file.fault == Fault::WrongHash && from == 0;
    // Faults count from the start of the file, wherever the body begins.
    if (file.fault == Fault::Truncate) {
        reply.stopAt = std::max(from, file.size / 2) - from;
        reply.closeAtStop = true;
    } else if (file.fault == Fault::Slow) {
        reply.stopAt = std::min(file.size, std::max(from, m_slowPrefix)) - from;
    }
    return reply;
}

} // namespace vexlo::test
