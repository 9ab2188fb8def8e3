#pragma once

// A small model hub on 127.0.0.1: the tests' loopback HTTP server
// (LoopbackHttpServer.h, with keep-alive) answering as the hub does: revision
// info, file resolve (small files answered directly, large "LFS" files
// redirected to a second host name, "localhost", for their content), Range
// requests, relative redirects for renamed repositories, and faults to inject.

#include "LoopbackHttpServer.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace vexlo::test {

class FakeHub : public QObject {
    Q_OBJECT
public:
    enum class Fault {
        None,
        Truncate,    // announces the whole length, sends half, closes
        WrongHash,   // same length, one byte changed
        Slow,        // sends the first bytes, then nothing more
        IgnoreRange, // answers a Range request with the whole file
    };

    struct File {
        QString path;
        QByteArray content;  // served from memory, or
        QString diskPath;    // from this file on disk
        qint64 size = 0;
        bool lfs = false;
        QByteArray sha256;   // hex
        QByteArray gitSha1;  // hex
        Fault fault = Fault::None;
    };

    struct Request {
        QByteArray method;
        QByteArray path;
        QByteArray host;
        QByteArray range;
    };

    explicit FakeHub(QObject *parent = nullptr);
    ~FakeHub() override;

    static File smallFile(const QString &path, const QByteArray &content);
    static File lfsFile(const QString &path, const QByteArray &content, Fault fault = Fault::None);
    // Deterministic file content of the given size.
    static QByteArray patternBytes(int size, char seed) {
        QByteArray out(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            out[i] = char((i * 31 + seed) & 0xff);
        return out;
    }
    // The files of a tiny model as a repository holds them: its weights
    // (safetensors) in LFS, the rest as small files.
    template <typename ModelFiles>
    static QList<File> modelFiles(const ModelFiles &files) {
        QList<File> out;
        for (const auto &file : files)
            out.append(file.path.endsWith(QStringLiteral(".safetensors")) ? lfsFile(file.path, file.content)
                                                                          : smallFile(file.path, file.content));
        return out;
    }
    // A large file served from disk; its hashes must be given.
    static File diskFile(const QString &path, const QString &diskPath, qint64 size, const QByteArray &sha256);

    // Revisions map a name ("main") to the commit; the commit itself always works.
    void addRepository(const QString &repoId, const QString &commit, const QList<File> &files,
                       const QStringList &revisionNames = {QStringLiteral("main")});
    // Requests for oldId are redirected (relative Location) to newId.
    void addRenamedRepository(const QString &oldId, const QString &newId);
    void setFault(const QString &repoId, const QString &path, Fault fault);
    // Where the first bytes of a slow file stop.
    void setSlowPrefix(qint64 bytes) { m_slowPrefix = bytes; }
    void setContentHost(const QString &host) { m_contentHost = host; }

    Q_INVOKABLE bool listen();
    quint16 port() const;
    QString endpoint() const;

    QList<Request> requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }
    // Requests whose path contains the text (any method when empty).
    int count(const QByteArray &pathPart, const QByteArray &method = {}) const;
    // Bytes of file bodies sent so far.
    qint64 bodyBytesSent() const { return m_server ? m_server->bodyBytesSent() : 0; }
    // True while a slow body is stalled on an open connection.
    bool hasStalledBody() const { return m_server && m_server->hasStalledBody(); }

signals:
    void bodyStalled();

private:
    struct Repo {
        QString commit;
        QStringList revisionNames;
        QList<File> files;
    };

    HttpReply handle(const HttpRequestRecord &request);
    HttpReply fileReply(const File &file, const QByteArray &range, HeaderPairs headers) const;
    const Repo *findRepo(const QString &repoId) const;
    const File *findFile(const Repo &repo, const QString &path) const;
    const File *findBlob(const Repo &repo, const QByteArray &sha) const;

    std::unique_ptr<LoopbackHttpServer> m_server;
    QHash<QString, Repo> m_repos;
    QHash<QString, QString> m_renamed;
    QList<Request> m_requests;
    qint64 m_slowPrefix = 64 * 1024;
    QString m_contentHost = QStringLiteral("localhost");
};

} // namespace vexlo::test
