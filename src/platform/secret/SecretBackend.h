#pragma once

// Storage of small secrets (the API key) in the desktop's keyring. Items are
// addressed by two text attributes, `service` and `account`; their value is
// the bytes as given. Every call blocks (a keyring may ask the user to unlock
// it), so callers run them off the GUI thread; implementations are safe to
// call from any thread.

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace vexlo::secret {

struct Status {
    enum class Kind {
        ok,
        failed,      // the keyring refused or failed the operation
        unavailable, // no keyring answered (no Secret Service on the session bus)
    };

    Kind kind = Kind::ok;
    qint32 code = 0;  // the backend's status code (0 when ok)
    QString message;  // the backend's text for it; may be empty

    bool isOk() const { return kind == Kind::ok; }
    static Status success() { return {}; }
    static Status failure(qint32 code, QString message) { return {Kind::failed, code, std::move(message)}; }
    static Status notAvailable(qint32 code, QString message) { return {Kind::unavailable, code, std::move(message)}; }
};

struct LookupResult {
    Status status;
    std::optional<QByteArray> value; // none: no such item
};

class SecretBackend {
public:
    virtual ~SecretBackend() = default;

    // Creates the item of (service, account) or replaces its value.
    virtual Status store(const QString &service, const QString &account, const QByteArray &value) = 0;
    virtual LookupResult lookup(const QString &service, const QString &account) = 0;
    // Removes the item of (service, account); a missing item is no error.
    virtual Status remove(const QString &service, const QString &account) = 0;
    // Removes every item of the service, whatever its account.
    virtual Status removeAll(const QString &service) = 0;
};

// The Secret Service through libsecret (schema "com.ardelsun.vexlo.Password",
// default collection). Items are matched by `service` and `account` alone,
// whoever wrote them (for example `secret-tool store service S account A`);
// a store replaces every item of that service and account.
std::shared_ptr<SecretBackend> makeLibsecretBackend();

// A backend for desktops without a keyring: every call reports the keyring as
// unavailable. Nothing is ever written anywhere else.
std::shared_ptr<SecretBackend> makeNullSecretBackend();

// The process-wide backend: libsecret, or the null backend when the
// environment variable VEXLO_SECRET_BACKEND is "null".
std::shared_ptr<SecretBackend> defaultSecretBackend();

} // namespace vexlo::secret
