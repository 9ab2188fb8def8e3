#pragma once

// A small model hub on 127.0.0.1 speaking HTTP/1.1 (keep-alive, HEAD, Range):
// revision info, file resolve (small files answered directly, large "LFS"
// files redirected to a second host name, "localhost", for their content),
// relative redirects for renamed repositories, and faults to inject.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QTcpServer;
class QTcpSocket;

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
    qint64 bodyBytesSent() const { return m_bodyBytesSent; }
    // True while a slow body is stalled on an open connection.
    bool hasStalledBody() const { return m_stalled > 0; }

signals:
    void bodyStalled();

private:
    struct Repo {
        QString commit;
        QStringList revisionNames;
        QList<File> files;
    };
    struct Connection;

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void handle(QTcpSocket *socket, const QByteArray &method, const QByteArray &target,
                const QHash<QByteArray, QByteArray> &headers);
    void respond(QTcpSocket *socket, int status, const QList<std::pair<QByteArray, QByteArray>> &headers,
                 const QByteArray &body, bool headOnly);
    void serveFile(QTcpSocket *socket, const File &file, const QByteArray &method, const QByteArray &range,
                   const QList<std::pair<QByteArray, QByteArray>> &extraHeaders);
    void pump(QTcpSocket *socket);
    const Repo *findRepo(const QString &repoId) const;
    const File *findFile(const Repo &repo, const QString &path) const;
    const File *findBlob(const Repo &repo, const QByteArray &sha) const;

    QTcpServer *m_server = nullptr;
    QHash<QString, Repo> m_repos;
    QHash<QString, QString> m_renamed;
    QHash<QTcpSocket *, std::shared_ptr<Connection>> m_connections;
    QList<Request> m_requests;
    qint64 m_slowPrefix = 64 * 1024;
    qint64 m_bodyBytesSent = 0;
    int m_stalled = 0;
    QString m_contentHost = QStringLiteral("localhost");
};

} // namespace vexlo::test
