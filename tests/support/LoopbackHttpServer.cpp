#include "LoopbackHttpServer.h"

#include <QFile>
#include <QHostAddress>
#include <QMetaObject>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QtTest/QtTest>

#include <algorithm>

namespace vexlo::test {

namespace {

constexpr qint64 kPumpChunk = 1024 * 1024;
constexpr qint64 kWriteWindow = 4 * 1024 * 1024;

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

bool sameName(const QByteArray &a, const QByteArray &b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

} // namespace

// What a connection is doing: reading requests, or sending a body.
struct LoopbackHttpServer::Connection {
    QByteArray buffer;
    bool busy = false; // a body is being sent; later requests wait in the buffer
    bool closeAfterBody = false;
    QByteArray memory;
    std::unique_ptr<QFile> file;
    qint64 position = 0; // offset in memory or file of the next byte to send
    qint64 end = 0;      // one past the last byte to send
    qint64 stopAt = -1;  // offset where sending stops, -1: never
    bool closeAtStop = false;
    bool corruptFirst = false;
    qint64 first = 0;    // offset of the body's first byte
    bool stalled = false;
};

QByteArray HttpRequestRecord::header(const QByteArray &name) const {
    for (const auto &pair : headers) {
        if (sameName(pair.first, name))
            return pair.second;
    }
    return {};
}

bool HttpRequestRecord::hasHeader(const QByteArray &name) const {
    for (const auto &pair : headers) {
        if (sameName(pair.first, name))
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

HttpReply HttpReply::held() {
    HttpReply reply;
    reply.hold = true;
    return reply;
}

LoopbackHttpServer::LoopbackHttpServer(QObject *parent) : QTcpServer(parent) {
    if (!listen(QHostAddress::LocalHost, 0))
        qFatal("The loopback test server could not listen: %s", qPrintable(errorString()));
}

LoopbackHttpServer::LoopbackHttpServer(const QSslCertificate &certificate, const QSslKey &key, QObject *parent)
    : LoopbackHttpServer(parent) {
    m_tls = true;
    m_certificate = certificate;
    m_key = key;
}

LoopbackHttpServer::~LoopbackHttpServer() = default;

QString LoopbackHttpServer::baseURL() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_tls ? "https" : "http").arg(serverPort());
}

bool LoopbackHttpServer::waitForRequests(int n) {
    return QTest::qWaitFor([&] { return m_requests.size() >= n; }, 10000);
}

bool LoopbackHttpServer::waitForClosedConnections(int n) {
    return QTest::qWaitFor([&] { return m_closed >= n; }, 10000);
}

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
    m_connections.insert(socket, std::make_shared<Connection>());
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { pump(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        ++m_closed;
        if (auto connection = m_connections.take(socket); connection && connection->stalled)
            --m_stalled;
        socket->deleteLater();
    });
}

void LoopbackHttpServer::onReadable(QTcpSocket *socket) {
    auto connection = m_connections.value(socket);
    if (!connection)
        return;
    connection->buffer += socket->readAll();
    while (!connection->busy) {
        const qsizetype headerEnd = connection->buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        const QList<QByteArray> lines = connection->buffer.left(headerEnd).split('\n');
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
            if (sameName(name, "Content-Length"))
                contentLength = value.toLongLong();
        }
        if (connection->buffer.size() < headerEnd + 4 + contentLength)
            return;
        request.body = connection->buffer.mid(headerEnd + 4, contentLength);
        connection->buffer.remove(0, headerEnd + 4 + contentLength);
        if (requestLine.size() < 2) {
            socket->disconnectFromHost();
            return;
        }
        m_requests.append(request);
        answer(socket, request);
        Q_EMIT requestReceived();
        if (!m_keepAlive)
            return; // one request per connection
    }
}

void LoopbackHttpServer::answer(QTcpSocket *socket, const HttpRequestRecord &request) {
    auto connection = m_connections.value(socket);
    HttpReply reply;
    if (!m_queue.empty()) {
        reply = std::move(m_queue.front());
        m_queue.pop_front();
    } else if (m_handler) {
        reply = m_handler(request);
    } else {
        reply = HttpReply::text(404, "no answer scripted");
    }
    if (reply.hold) {
        connection->busy = true; // nothing more is read from this connection
        return;
    }
    if (!reply.raw.isEmpty()) {
        socket->write(reply.raw);
        socket->flush();
        socket->disconnectFromHost();
        return;
    }

    // The body: bytes [first, end) of the memory or the file.
    connection->memory.clear();
    connection->file.reset();
    qint64 total = reply.body.size();
    if (!reply.bodyFile.isEmpty()) {
        connection->file = std::make_unique<QFile>(reply.bodyFile);
        if (!connection->file->open(QIODevice::ReadOnly))
            qFatal("The loopback test server cannot read %s", qPrintable(reply.bodyFile));
        total = connection->file->size();
    } else {
        connection->memory = reply.body;
    }
    const qint64 first = std::clamp<qint64>(reply.bodyOffset, 0, total);
    const qint64 length = reply.bodyLength < 0 ? total - first : std::min(reply.bodyLength, total - first);
    const bool head = request.method == "HEAD";

    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    bool hasLength = false;
    for (const auto &header : reply.headers) {
        out += header.first + ": " + header.second + "\r\n";
        hasLength = hasLength || sameName(header.first, "Content-Length");
    }
    if (!hasLength)
        out += "Content-Length: " + QByteArray::number(length) + "\r\n";
    if (!m_keepAlive)
        out += "Connection: close\r\n";
    out += "\r\n";
    socket->write(out);

    connection->closeAfterBody = !m_keepAlive;
    if (head || length == 0) {
        connection->file.reset();
        connection->memory.clear();
        finishBody(socket, *connection);
        return;
    }
    if (connection->file)
        connection->file->seek(first);
    connection->first = first;
    connection->position = first;
    connection->end = first + length;
    connection->stopAt = reply.stopAt < 0 ? -1 : std::min(first + reply.stopAt, connection->end);
    connection->closeAtStop = reply.closeAtStop;
    connection->corruptFirst = reply.corruptFirstByte;
    connection->busy = true;
    pump(socket);
}

void LoopbackHttpServer::pump(QTcpSocket *socket) {
    auto connection = m_connections.value(socket);
    if (!connection || !connection->busy || connection->stalled || connection->end == 0)
        return;
    while (socket->bytesToWrite() < kWriteWindow) {
        const qint64 limit = connection->stopAt >= 0 ? connection->stopAt : connection->end;
        if (connection->position >= limit) {
            if (connection->stopAt >= 0 && connection->stopAt < connection->end) {
                if (connection->closeAtStop) {
                    connection->busy = false;
                    socket->disconnectFromHost();
                } else {
                    connection->stalled = true;
                    ++m_stalled;
                    Q_EMIT bodyStalled();
                }
                return;
            }
            connection->end = 0;
            connection->file.reset();
            connection->memory.clear();
            connection->busy = false;
            finishBody(socket, *connection);
            return;
        }
        const qint64 n = std::min(kPumpChunk, limit - connection->position);
        QByteArray chunk = connection->file ? connection->file->read(n) : connection->memory.mid(connection->position, n);
        if (chunk.isEmpty()) {
            socket->disconnectFromHost();
            return;
        }
        if (connection->corruptFirst && connection->position == connection->first)
            chunk[0] = char(chunk[0] ^ 0x5a);
        connection->position += chunk.size();
        m_bodyBytesSent += chunk.size();
        socket->write(chunk);
    }
}

void LoopbackHttpServer::finishBody(QTcpSocket *socket, Connection &connection) {
    connection.busy = false;
    if (connection.closeAfterBody) {
        socket->flush();
        socket->disconnectFromHost();
        return;
    }
    // The client's next request on this connection, if it is already here.
    if (!connection.buffer.isEmpty())
        QMetaObject::invokeMethod(this, [this, socket] { onReadable(socket); }, Qt::QueuedConnection);
}

} // namespace vexlo::test
