// What the service client makes of a reply body, apart from the network: the
// profile list (or the service's rejection of the key) and the verdict on a build.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

struct ProfileListReply {
    // The service refused the key; the list is then empty.
    bool keyRejected = false;
    // One "id:name" item per profile of the family, in reply order.
    QStringList profiles;
};

ProfileListReply parseProfileList(const QByteArray& body, const QString& family);

// True when the service reports no error in the body of a build reply.
bool buildSucceeded(const QByteArray& body);

// Text tests look at a body up to its first zero byte; the build reply is echoed so.
QByteArray bodyText(const QByteArray& body);
