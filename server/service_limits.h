// Limits of the service client.
#pragma once

#include <QtGlobal>

// A download shorter than this is an error page or a refusal, never a firmware image.
constexpr qint64 kMinimumFirmwareBytes = 100;
