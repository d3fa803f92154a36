#include "service_replies.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cmath>

namespace {

const QByteArray kKeyRejectedMarker = QByteArrayLiteral("[\"Invalid API key\"]");
const QByteArray kBuildErrorMarker = QByteArrayLiteral("Error");

// Beyond 2^53 a JSON number no longer names one whole number.
constexpr double kLargestExactId = 9007199254740992.0;

// A missing, non-numeric or fractional id counts as 0.
qint64 profileId(const QJsonValue& id)
{
    const double value = id.toDouble();
    if (!id.isDouble() || std::trunc(value) != value || std::fabs(value) > kLargestExactId) {
        return 0;
    }
    return static_cast<qint64>(value);
}

}  // namespace

QByteArray bodyText(const QByteArray& body)
{
    const int zero = body.indexOf('\0');
    return zero < 0 ? body : body.left(zero);
}

ProfileListReply parseProfileList(const QByteArray& body, const QString& family)
{
    ProfileListReply reply;
    if (bodyText(body).contains(kKeyRejectedMarker)) {
        reply.keyRejected = true;
        return reply;
    }
    const QJsonValue list = QJsonDocument::fromJson(body).object().value(family);
    for (const QJsonValue& entry : list.toArray()) {
        const QJsonObject profile = entry.toObject();
        reply.profiles << QString::number(profileId(profile.value(QLatin1String("id")))) + QLatin1Char(':')
                + profile.value(QLatin1String("name")).toString();
    }
    return reply;
}

bool buildSucceeded(const QByteArray& body)
{
    return !bodyText(body).contains(kBuildErrorMarker);
}
