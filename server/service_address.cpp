#include "service_address.h"

QUrl serviceBaseUrl()
{
    return QUrl(QStringLiteral(ORVANTA_SERVICE_URL));
}
