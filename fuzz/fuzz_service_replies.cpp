// The service's reply bodies as the client reads them: the profile list of every
// family, and the verdict on a build.
#include <QLatin1String>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "service_replies.h"

namespace {

const char* const kFamilies[] = { "esp8266", "esp8266rtos", "esp32", "nrf24le1" };

// The build request takes the profile id back from the text before the first colon.
bool idReadsBack(const QString& item)
{
    bool isNumber = false;
    item.section(QLatin1Char(':'), 0, 0).toLongLong(&isNumber);
    return isNumber;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    for (const char* family : kFamilies) {
        const ProfileListReply reply = parseProfileList(body, QLatin1String(family));
        if (reply.keyRejected && !reply.profiles.isEmpty()) {
            std::abort();
        }
        for (const QString& item : reply.profiles) {
            if (!idReadsBack(item)) {
                std::abort();
            }
        }
    }
    buildSucceeded(body);
    return 0;
}
