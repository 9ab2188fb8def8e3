/*
 * Answers HTTP requests on a loopback port with scripted replies, one request per connection, over
 * plain TCP or TLS. incomingConnection wraps the descriptor in a socket and serve connects its
 * signals; onReadable gathers bytes until headers and body are complete, stores the request and
 * calls answer. A reply comes from m_queue first, then from m_handler, else it is a 404. The wait
 * functions run the event loop, so a test and the server can share a thread.
 */
#include "LoopbackHttpServer.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QtTest/QtTest>

namespace vexlo::test {

// The first match wins, ignoring case. A missing header and an empty one both give an empty
// result; hasHeader tells them apart.
QByteArray HttpRequestRecord::header(const QByteArray &name) const {
    for (const auto &pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    return {};
}

bool HttpRequestRecord::hasHeader(const QByteArray &name) const {
    for (const auto &pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

HttpReply HttpReply::json(int status, const QByteArray &body, HeaderPairs headers) {
    HttpReply reply;
    reply.status = status;
    reply.headers = std::move(headers);
    reply.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    reply.body = body;
    return reply;
}

HttpReply HttpReply::text(int status, const QByteArray &body, const QByteArray &contentType) {
    HttpReply reply;
    reply.status = status;
    reply.headers.append(qMakePair(QByteArray("Content-Type"), contentType));
    reply.body = body;
    return reply;
}

HttpReply HttpReply::redirect(int status, const QByteArray &location) {
    HttpReply reply;
    reply.status = status;
    reply.headers.append(qMakePair(QByteArray("Location"), location));
    return reply;
}

// The request is recorded but nothing is written and the socket stays open, which lets a test
// exercise client timeouts or aborts.
HttpReply HttpReply::held() {
    HttpReply reply;
    reply.hold = true;
    return reply;
}

// Listens at once on a port chosen by the system, so baseURL is valid as soon as the object
// exists. Failure ends the test program.
LoopbackHttpServer::LoopbackHttpServer(QObject *parent) : QTcpServer(parent) {
    if (!listen(QHostAddress::LocalHost, 0))
        qFatal("The loopback test server could not listen: %s", qPrintable(errorString()));
}

// The delegated constructor is already listening when these fields are set. That works because
// connections are accepted from the event loop, which hasn't run in between.
LoopbackHttpServer::LoopbackHttpServer(const QSslCertificate &certificate, const QSslKey &key, QObject *parent)
    : LoopbackHttpServer(parent) {
    m_tls = true;
    m_certificate = certificate;
    m_key = key;
}

QString LoopbackHttpServer::baseURL() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_tls ? "https" : "http").arg(serverPort());
}

// n is compared with the total stored, not with arrivals since the call. Returns false after 10
// seconds.
bool LoopbackHttpServer::waitForRequests(int n) {
    return QTest::qWaitFor([&] { return m_requests.size() >= n; }, 10000);
}

bool LoopbackHttpServer::waitForClosedConnections(int n) {
    return QTest::qWaitFor([&] { return m_closed >= n; }, 10000);
}

// Takes over the descriptor itself and adds nothing to QTcpServer's pending queue, so
// nextPendingConnection has nothing to return. m_accepted also counts descriptors that then fail
// to open.
void LoopbackHttpServer::incomingConnection(qintptr descriptor) {
    ++m_accepted;
    if (m_tls) {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(m_certificate);
        socket->setPrivateKey(m_key);
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        // Signals are connected before the handshake starts, so no readyRead or disconnected is
        // missed. readyRead then delivers decrypted data.
        serve(socket);
        socket->startServerEncryption();
        return;
    }
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    serve(socket);
}

void LoopbackHttpServer::serve(QTcpSocket *socket) {
    // Per-connection state lives in dynamic properties on the socket and goes away with it.
    // "answered" isn't set here, since an unset property reads as false.
    socket->setProperty("buffer", QByteArray());
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        ++m_closed;
        socket->deleteLater();
    });
}

void LoopbackHttpServer::onReadable(QTcpSocket *socket) {
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    // The property hands out a copy, so the joined bytes must be stored back for the next call.
    socket->setProperty("buffer", buffer);
    if (socket->property("answered").toBool())
        return;
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    HttpRequestRecord request;
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append(qMakePair(name, value));
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
    }
    // Waits for the whole body: with the blank line at offset 50 and a Content-Length of 10, 64
    // bytes are needed. Without Content-Length the body is taken as empty.
    if (buffer.size() < headerEnd + 4 + contentLength)
        return;
    request.body = buffer.mid(headerEnd + 4, contentLength);
    // Set before answer so that a handler which runs the event loop can't cause a second reply on
    // this socket.
    socket->setProperty("answered", true);
    m_requests.append(request);
    answer(socket, request);
    Q_EMIT requestReceived();
}

void LoopbackHttpServer::answer(QTcpSocket *socket, const HttpRequestRecord &request) {
    HttpReply reply;
    // A queued reply is used once and takes precedence over the handler, so a test can script a
    // few special answers ahead of its general one.
    if (!m_queue.empty()) {
        reply = std::move(m_queue.front());
        m_queue.pop_front();
    } else if (m_handler) {
        reply = m_handler(request);
    } else {
        reply = HttpReply::text(404, "no answer scripted");
    }
    if (reply.hold)
        return;
    QByteArray out;
    // Raw bytes go out exactly as given, with no status line or length added, which allows
    // malformed or cut-off replies.
    if (!reply.raw.isEmpty()) {
        out = reply.raw;
    } else {
        out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Status\r\n";
        for (const auto &header : reply.headers)
            out += header.first + ": " + header.second + "\r\n";
        // Added to whatever headers the reply has, so scripted replies should leave out
        // Content-Length and Connection.
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        out += reply.body;
    }
    socket->write(out);
    socket->flush();
    // Closes after the remaining bytes are written, keeping the promise of "Connection: close".
    socket->disconnectFromHost();
}

} // namespace vexlo::test
