// orvanta-fake-service: the tests' stand-in for the Orvanta service as a program of
// its own, for a window in another process (the Windows build under Wine), whose
// service address was fixed when it was built.
//   orvanta-fake-service --port N --api-key KEY [--answer PATH=FILE]...
// Prints "ready" once it listens, then a line per request: method, path and the
// X-Auth-Token header ("-" without one). Runs until it is terminated.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <cstdio>

#include "fake_orvanta_service.h"

namespace {

void printLine(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int fail(const QString& message)
{
    std::fprintf(stderr, "orvanta-fake-service: %s\n", qUtf8Printable(message));
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1."), QStringLiteral("N"));
    const QCommandLineOption key(
        QStringLiteral("api-key"), QStringLiteral("Key the /api/ paths accept."), QStringLiteral("KEY"));
    const QCommandLineOption answer(
        QStringLiteral("answer"), QStringLiteral("Answers PATH with the file's bytes."), QStringLiteral("PATH=FILE"));
    parser.addOptions({ port, key, answer });
    parser.addHelpOption();
    parser.process(application);

    FakeOrvantaService service;
    service.setApiKey(parser.value(key).toUtf8());
    for (const QString& pair : parser.values(answer)) {
        const int equals = pair.indexOf(QLatin1Char('='));
        QFile body(pair.mid(equals + 1));
        if (equals <= 0 || !body.open(QIODevice::ReadOnly)) {
            return fail(QStringLiteral("bad answer %1: %2").arg(pair, body.errorString()));
        }
        service.setAnswer(pair.left(equals).toUtf8(), FakeOrvantaService::Answer::ok(body.readAll()));
    }
    bool portIsNumber = false;
    const uint portNumber = parser.value(port).toUInt(&portIsNumber);
    if (!portIsNumber || portNumber == 0 || portNumber > 65535) {
        return fail(QStringLiteral("--port needs a port number"));
    }
    if (!service.moveToPort(static_cast<quint16>(portNumber))) {
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(portNumber).arg(service.listenError()));
    }
    QObject::connect(&service, &FakeOrvantaService::requestReceived, [&service] {
        const FakeOrvantaService::Request& request = service.requests().constLast();
        const QList<QByteArray> tokens = request.headerValues("X-Auth-Token");
        printLine(request.method + ' ' + request.path + ' ' + (tokens.isEmpty() ? QByteArray("-") : tokens.join(',')));
    });
    printLine("ready");
    return application.exec();
}
