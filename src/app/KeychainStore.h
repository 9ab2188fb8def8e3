#pragma once

// The keyring store: saves, reads and deletes UTF-8 text items of one service
// by account name, and deletes every item of the service on reset. The items
// in the desktop keyring (Secret Service) are the only copy of a secret; the
// store keeps no cache and never writes, logs or shows a value.
//
// Keyring calls may block (an unlock prompt), so each operation runs on a
// worker thread and is awaited; results arrive back on the caller's thread.

#include "base/Error.h"
#include "generation/GenerationTypes.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vexlo {

namespace secret {
class SecretBackend;
}

class KeychainStoreError : public Error {
public:
    enum class Case {
        unhandled,   // the keyring failed the operation with a status code
        invalidData, // the item's data is missing or not UTF-8 text
        unavailable, // no keyring answered on the session bus
    };

    static KeychainStoreError unhandled(qint32 status, QString systemMessage = {});
    static KeychainStoreError invalidData();
    static KeychainStoreError unavailable(QString systemMessage = {});

    Case kind() const { return m_case; }
    qint32 status() const { return m_status; }
    // The keyring's own text for the status (may be empty).
    const QString &systemMessage() const { return m_systemMessage; }

    QString description() const override;

private:
    explicit KeychainStoreError(Case kind) : m_case(kind) {}
    Case m_case;
    qint32 m_status = 0;
    QString m_systemMessage;
};

// The user-facing sentence of a keyring failure.
QString keychainErrorDescription(const KeychainStoreError &error);

class KeychainStore : public APIKeyProviding {
public:
    static constexpr const char *applicationService = "com.ardelsun.vexlo.settings";
    static constexpr const char *applicationAPIKeyAccount = "openai_api_key";

    // backend: the keyring; the process-wide Secret Service one by default.
    KeychainStore(QString service, QString apiKeyAccount, std::shared_ptr<secret::SecretBackend> backend = {});

    const QString &service() const { return m_service; }
    const QString &apiKeyAccount() const { return m_apiKeyAccount; }

    // The item of (service, account) holds the UTF-8 bytes of value: created if
    // absent, replaced if present. A failed save leaves the old item as it was.
    QCoro::Task<> saveKeychainItem(QString value, QString account) const;
    // The text under (service, account), or none when there is no such item.
    // An item that is not UTF-8 text fails with invalidData.
    QCoro::Task<std::optional<QString>> read(QString account) const;
    // The item of (service, account) is gone; a missing item is no error.
    QCoro::Task<> deleteKeychainItem(QString account) const;
    // Every item of the service, whatever its account, is gone.
    QCoro::Task<> deleteAllKeychainItems() const;

    // read(apiKeyAccount).
    QCoro::Task<std::optional<QString>> readAPIKey() const override;

private:
    QString m_service;
    QString m_apiKeyAccount;
    std::shared_ptr<secret::SecretBackend> m_backend;
};

} // namespace vexlo
