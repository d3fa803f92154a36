#include "fake_orvanta_service.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <memory>
#include <utility>

namespace {

constexpr int kChunkBytes = 16 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

QByteArray chunkedEncoding(const QByteArray& body)
{
    QByteArray wire;
    for (int at = 0; at < body.size(); at += kChunkBytes) {
        const QByteArray chunk = body.mid(at, kChunkBytes);
        wire += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    return wire + "0\r\n\r\n";
}

}  // namespace

const QByteArray FakeOrvantaService::keyRejection = QByteArrayLiteral("[\"Invalid API key\"]");

FakeOrvantaService::Answer FakeOrvantaService::Answer::ok(const QByteArray& body)
{
    return withStatus(200, body);
}

FakeOrvantaService::Answer FakeOrvantaService::Answer::withStatus(int status, const QByteArray& body)
{
    Answer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

FakeOrvantaService::Answer FakeOrvantaService::Answer::of(Kind kind)
{
    Answer answer;
    answer.kind = kind;
    return answer;
}

QList<QByteArray> FakeOrvantaService::Request::headerValues(const QByteArray& name) const
{
    QList<QByteArray> values;
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            values.append(header.second);
        }
    }
    return values;
}

FakeOrvantaService::FakeOrvantaService(QObject* parent)
    : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, &FakeOrvantaService::acceptConnections);
    server.listen(QHostAddress::LocalHost);
}

QUrl FakeOrvantaService::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()));
}

bool FakeOrvantaService::moveToPort(quint16 port)
{
    server.close();
    return server.listen(QHostAddress::LocalHost, port);
}

QList<QByteArray> FakeOrvantaService::requestedPaths() const
{
    QList<QByteArray> paths;
    for (const Request& request : received) {
        paths.append(request.path);
    }
    return paths;
}

int FakeOrvantaService::pausedCount() const
{
    int count = 0;
    for (const Paused& entry : paused) {
        count += entry.socket ? 1 : 0;
    }
    for (const Held& entry : held) {
        count += entry.socket ? 1 : 0;
    }
    return count;
}

void FakeOrvantaService::resumePaused()
{
    for (const Held& entry : std::exchange(held, {})) {
        if (entry.socket) {
            send(entry.socket, entry.answer);
        }
    }
    for (const Paused& entry : paused) {
        if (entry.socket) {
            entry.socket->write(entry.rest);
            entry.socket->disconnectFromHost();
        }
    }
    paused.clear();
}

void FakeOrvantaService::acceptConnections()
{
    while (QTcpSocket* socket = server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            pending.remove(socket);
            socket->deleteLater();
        });
    }
}

void FakeOrvantaService::readRequest(QTcpSocket* socket)
{
    QByteArray& bytes = pending[socket];
    bytes += socket->readAll();
    const int end = bytes.indexOf("\r\n\r\n");
    if (end < 0) {
        return;
    }
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    pending.remove(socket);

    Request request;
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0) {
            request.headers.append({ lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed() });
        }
    }
    received.append(request);
    emit requestReceived();
    answer(socket, request);
}

void FakeOrvantaService::answer(QTcpSocket* socket, const Request& request)
{
    const bool needsKey = request.path.startsWith("/api/");
    if (needsKey && request.headerValues("X-Auth-Token") != QList<QByteArray> { apiKey }) {
        send(socket, Answer::ok(keyRejection));
        return;
    }
    send(socket, answers.value(request.path, Answer::withStatus(404, "Not Found")));
}

void FakeOrvantaService::send(QTcpSocket* socket, const Answer& answer)
{
    if (answer.held) {
        Answer later = answer;
        later.held = false;
        held.append({ socket, later });
        return;
    }
    if (answer.kind == Answer::Kind::Silent) {
        return;
    }
    if (answer.kind == Answer::Kind::CloseAtOnce) {
        socket->disconnectFromHost();
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
    head += "Content-Type: application/octet-stream\r\nConnection: close\r\n";
    head += answer.chunked ? QByteArray("Transfer-Encoding: chunked\r\n")
                           : "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    socket->write(head + "\r\n");

    const QByteArray wire = answer.chunked ? chunkedEncoding(answer.body) : answer.body;
    if (answer.cutAfter >= 0) {
        socket->write(wire.left(answer.cutAfter));
        socket->disconnectFromHost();
    } else if (answer.sliceBytes > 0) {
        sendSlowly(socket, wire, answer);
    } else if (answer.pauseAfter >= 0) {
        socket->write(wire.left(answer.pauseAfter));
        paused.append({ socket, wire.mid(answer.pauseAfter) });
    } else {
        socket->write(wire);
        socket->disconnectFromHost();
    }
}

void FakeOrvantaService::sendSlowly(QTcpSocket* socket, const QByteArray& wire, const Answer& answer)
{
    auto rest = std::make_shared<QByteArray>(wire);
    auto* timer = new QTimer(socket);
    const int slice = answer.sliceBytes;
    connect(timer, &QTimer::timeout, socket, [socket, timer, rest, slice] {
        socket->write(rest->left(slice));
        rest->remove(0, slice);
        if (rest->isEmpty()) {
            timer->stop();
            socket->disconnectFromHost();
        }
    });
    timer->start(answer.sliceInterval);
}
