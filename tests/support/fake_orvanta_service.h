// A stand-in for the Orvanta firmware service: a real HTTP/1.1 server on
// 127.0.0.1 that serves canned answers per path, checks the API key on the
// /api/ paths like the service does, and records every request it gets.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <chrono>

class QTcpSocket;

class FakeOrvantaService : public QObject {
    Q_OBJECT

public:
    struct Answer {
        enum class Kind {
            Reply,  // status line, headers and body
            Silent,  // reads the request and never answers
            CloseAtOnce,  // closes the connection without a word
        };

        int status = 200;
        QByteArray body;
        Kind kind = Kind::Reply;
        bool chunked = false;  // Transfer-Encoding: chunked instead of Content-Length
        int cutAfter = -1;  // closes the connection after this many bytes of the body on the wire
        int pauseAfter = -1;  // stops after this many bytes of the body until resumePaused()
        bool held = false;  // nothing at all is sent until resumePaused()
        // A slow body: sent in pieces of this many bytes, one per interval.
        int sliceBytes = 0;
        std::chrono::milliseconds sliceInterval { 0 };

        static Answer ok(const QByteArray& body);
        static Answer withStatus(int status, const QByteArray& body = {});
        static Answer of(Kind kind);
    };

    struct Request {
        QByteArray method;
        QByteArray path;
        QList<QPair<QByteArray, QByteArray>> headers;  // as received, in order

        // Values of every header with this name (case-insensitive).
        QList<QByteArray> headerValues(const QByteArray& name) const;
    };

    static const QByteArray keyRejection;  // what the service answers a wrong API key

    explicit FakeOrvantaService(QObject* parent = nullptr);

    QUrl baseUrl() const;
    // Moves the service to this port of 127.0.0.1, for a client whose address is
    // fixed; false (see listenError()) when the port is taken.
    bool moveToPort(quint16 port);
    QString listenError() const { return server.errorString(); }
    // The key the service accepts on its /api/ paths.
    void setApiKey(const QByteArray& key) { apiKey = key; }
    // Unknown paths get 404.
    void setAnswer(const QByteArray& path, const Answer& answer) { answers.insert(path, answer); }
    // Sends every held answer and the rest of every paused body.
    void resumePaused();

    const QList<Request>& requests() const { return received; }
    QList<QByteArray> requestedPaths() const;
    // Connections whose answer is held or whose body is paused.
    int pausedCount() const;

signals:
    void requestReceived();

private:
    struct Paused {
        QPointer<QTcpSocket> socket;
        QByteArray rest;
    };
    struct Held {
        QPointer<QTcpSocket> socket;
        Answer answer;
    };

    void acceptConnections();
    void readRequest(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const Request& request);
    void send(QTcpSocket* socket, const Answer& answer);
    void sendSlowly(QTcpSocket* socket, const QByteArray& wire, const Answer& answer);

    QByteArray apiKey;
    QHash<QByteArray, Answer> answers;
    QHash<QTcpSocket*, QByteArray> pending;  // bytes of requests not yet complete
    QList<Request> received;
    QList<Paused> paused;
    QList<Held> held;
    // Last, so its connections close while the bookkeeping above still exists.
    QTcpServer server;
};
