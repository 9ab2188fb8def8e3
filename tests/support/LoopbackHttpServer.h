#pragma once

// The one HTTP/1.1 server of the tests, on 127.0.0.1 inside the test process.
// Each test scripts its answers (status, headers, body, raw bytes, or no answer
// at all) and reads back the exact requests it received. By default every
// answer closes its connection; with keep-alive a connection serves requests
// one after the other. Bodies may come from memory or from a file, are sent as
// the client reads them, and can be cut short (closing the connection) or
// stalled (leaving it open) at a given byte to act out a broken server. HEAD
// is answered with the headers a GET would get. With a certificate and key it
// speaks TLS instead. The chat-completions tests use it directly; the fake
// model hub (FakeHub.h) is a handler on top of it.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

#include <deque>
#include <functional>
#include <memory>

class QTcpSocket;

namespace vexlo::test {

using HeaderPairs = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequestRecord {
    QByteArray method;
    QByteArray target; // path and query as sent
    HeaderPairs headers;
    QByteArray body;

    // Value of the first header with this name (any letter case); empty when absent.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
};

struct HttpReply {
    int status = 200;
    HeaderPairs headers;
    QByteArray body;
    bool hold = false; // never answer; the connection stays open until the client leaves
    QByteArray raw;    // when set, written as it is instead of a formed answer

    // A body read from this file instead of `body`, from bodyOffset on.
    QString bodyFile;
    qint64 bodyOffset = 0;     // first byte of `body` or the file that is sent
    qint64 bodyLength = -1;    // bytes announced (Content-Length) and sent; -1: to the end
    qint64 stopAt = -1;        // bytes into the sent body where sending stops; -1: never
    bool closeAtStop = false;  // at stopAt: close the connection (else stall, keeping it open)
    bool corruptFirstByte = false; // the body's first byte is changed (same length)

    static HttpReply json(int status, const QByteArray &body, HeaderPairs headers = {});
    static HttpReply text(int status, const QByteArray &body, const QByteArray &contentType = "text/plain");
    static HttpReply redirect(int status, const QByteArray &location);
    static HttpReply held();
};

class LoopbackHttpServer : public QTcpServer {
    Q_OBJECT
public:
    using Handler = std::function<HttpReply(const HttpRequestRecord &)>;

    explicit LoopbackHttpServer(QObject *parent = nullptr);
    // TLS with the given identity.
    LoopbackHttpServer(const QSslCertificate &certificate, const QSslKey &key, QObject *parent = nullptr);
    ~LoopbackHttpServer() override;

    quint16 serverPort() const { return QTcpServer::serverPort(); }
    // "http://127.0.0.1:<port>" (https with TLS).
    QString baseURL() const;

    // Off (the default): every answer closes its connection. On: a connection
    // stays open for the client's next request.
    void setKeepAlive(bool keepAlive) { m_keepAlive = keepAlive; }

    // Answers are taken from the queue in order; when it is empty the handler
    // answers, and without a handler the answer is 404.
    void enqueue(HttpReply reply) { m_queue.push_back(std::move(reply)); }
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    const QList<HttpRequestRecord> &requests() const { return m_requests; }
    int acceptedConnections() const { return m_accepted; }
    int closedConnections() const { return m_closed; }
    // Bytes of bodies sent so far.
    qint64 bodyBytesSent() const { return m_bodyBytesSent; }
    // True while a stalled body holds a connection open.
    bool hasStalledBody() const { return m_stalled > 0; }

    // Runs the event loop until n requests have arrived (false after 10 s).
    bool waitForRequests(int n);
    // Runs the event loop until n connections have been closed (false after 10 s).
    bool waitForClosedConnections(int n);

Q_SIGNALS:
    void requestReceived();
    // A body stopped at its stopAt byte and the connection was left open.
    void bodyStalled();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Connection;

    void serve(QTcpSocket *socket);
    void onReadable(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const HttpRequestRecord &request);
    void pump(QTcpSocket *socket);
    void finishBody(QTcpSocket *socket, Connection &connection);

    bool m_tls = false;
    bool m_keepAlive = false;
    QSslCertificate m_certificate;
    QSslKey m_key;
    std::deque<HttpReply> m_queue;
    Handler m_handler;
    QList<HttpRequestRecord> m_requests;
    QHash<QTcpSocket *, std::shared_ptr<Connection>> m_connections;
    int m_accepted = 0;
    int m_closed = 0;
    int m_stalled = 0;
    qint64 m_bodyBytesSent = 0;
};

} // namespace vexlo::test
