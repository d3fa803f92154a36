// Where the Orvanta firmware service lives; fixed when the program is built.
#pragma once

#include <QUrl>

// Scheme and host of every service address, without a trailing slash.
QUrl serviceBaseUrl();
