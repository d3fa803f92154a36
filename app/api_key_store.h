// The user's API key in the system's secret store: Secret Service on Linux,
// Credential Manager on Windows, Keychain on macOS. It is never written in the clear.
#pragma once

#include <QString>
#include <optional>

class ApiKeyStore {
public:
    // The stored key, or nothing when the store holds none or cannot be reached.
    std::optional<QString> read();

    // Makes the store hold this key; an empty key removes the entry. True once the
    // store holds it. A store that never answered a read is not cleared: the key in
    // it was never seen, so an empty key says nothing about it.
    bool write(const QString& key);

private:
    // What the store is known to hold ("" for no entry); unset until it answered.
    std::optional<QString> held;
};
