#pragma once

// A small HTTP/1.1 server on 127.0.0.1 inside the test process. Each test
// scripts its answers (status, headers, body, raw bytes, or no answer at all)
// and reads back the exact requests it received. Every answer closes its
// connection. With a certificate and key it speaks TLS instead.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

#include <deque>
#include <functional>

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

    quint16 serverPort() const { return QTcpServer::serverPort(); }
    // "http://127.0.0.1:<port>" (https with TLS).
    QString baseURL() const;

    // Answers are taken from the queue in order; when it is empty the handler
    // answers, and without a handler the answer is 404.
    void enqueue(HttpReply reply) { m_queue.push_back(std::move(reply)); }
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    const QList<HttpRequestRecord> &requests() const { return m_requests; }
    int acceptedConnections() const { return m_accepted; }
    int closedConnections() const { return m_closed; }

    // Runs the event loop until n requests have arrived (false after 10 s).
    bool waitForRequests(int n);
    // Runs the event loop until n connections have been closed (false after 10 s).
    bool waitForClosedConnections(int n);

Q_SIGNALS:
    void requestReceived();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void serve(QTcpSocket *socket);
    void onReadable(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const HttpRequestRecord &request);

    bool m_tls = false;
    QSslCertificate m_certificate;
    QSslKey m_key;
    std::deque<HttpReply> m_queue;
    Handler m_handler;
    QList<HttpRequestRecord> m_requests;
    int m_accepted = 0;
    int m_closed = 0;
};

} // namespace vexlo::test
