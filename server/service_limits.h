// Limits of the service client.
#pragma once

#include <QtGlobal>
#include <chrono>

// A download shorter than this is an error page or a refusal, never a firmware image.
constexpr qint64 kMinimumFirmwareBytes = 100;

// The most of a download held in memory on its way to the file: past it Qt stops
// reading from the network until the file has taken what arrived.
constexpr qint64 kDownloadReadBuffer = 256 * 1024;

// How long each request may go without a byte from the service before it fails
// like a broken connection.
struct ServiceTimeouts {
    std::chrono::milliseconds profiles { std::chrono::seconds(30) };
    std::chrono::milliseconds build { std::chrono::minutes(10) };  // the service compiles meanwhile
    std::chrono::milliseconds download { std::chrono::seconds(60) };
};
