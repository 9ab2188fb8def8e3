// glib's headers use the word `signals`: they come before any Qt header.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include "platform/secret/SecretBackend.h"

#include <QByteArray>
#include <QString>

namespace vexlo::secret {

namespace {

const SecretSchema *vexloSchema() {
    static const SecretSchema schema = {
        "com.ardelsun.vexlo.Password",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

struct ErrorGuard {
    GError *error = nullptr;
    ~ErrorGuard() {
        if (error)
            g_error_free(error);
    }
};

// No keyring to talk to: the session bus cannot be reached, or nothing on it
// owns (or can be started for) the Secret Service name.
bool meansUnavailable(const GError *error) {
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_FILE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return true;
        default:
            return false;
        }
    }
    // Failures to connect to the bus itself come in the I/O domain.
    if (error->domain == G_IO_ERROR)
        return error->code != G_IO_ERROR_DBUS_ERROR && error->code != G_IO_ERROR_CANCELLED;
    return false;
}

Status statusFrom(const GError *error) {
    const QString message = QString::fromUtf8(error->message ? error->message : "");
    if (meansUnavailable(error))
        return Status::notAvailable(error->code, message);
    return Status::failure(error->code, message);
}

class LibsecretBackend final : public SecretBackend {
public:
    Status store(const QString &service, const QString &account, const QByteArray &value) override {
        const QByteArray serviceUtf8 = service.toUtf8();
        const QByteArray accountUtf8 = account.toUtf8();
        const QByteArray label = (QStringLiteral("Vexlo: ") + account + QStringLiteral(" (") + service +
                                  QStringLiteral(")"))
                                     .toUtf8();
        SecretValue *secret = secret_value_new(value.constData(), value.size(), "text/plain");
        ErrorGuard guard;
        const gboolean stored = secret_password_store_binary_sync(
            vexloSchema(), SECRET_COLLECTION_DEFAULT, label.constData(), secret, nullptr, &guard.error, "service",
            serviceUtf8.constData(), "account", accountUtf8.constData(), nullptr);
        secret_value_unref(secret);
        if (guard.error)
            return statusFrom(guard.error);
        if (!stored)
            return Status::failure(-1, QString());
        return Status::success();
    }

    LookupResult lookup(const QString &service, const QString &account) override {
        const QByteArray serviceUtf8 = service.toUtf8();
        const QByteArray accountUtf8 = account.toUtf8();
        ErrorGuard guard;
        SecretValue *secret = secret_password_lookup_binary_sync(vexloSchema(), nullptr, &guard.error, "service",
                                                                 serviceUtf8.constData(), "account",
                                                                 accountUtf8.constData(), nullptr);
        if (guard.error) {
            if (secret)
                secret_value_unref(secret);
            return {statusFrom(guard.error), std::nullopt};
        }
        if (!secret)
            return {Status::success(), std::nullopt};
        gsize length = 0;
        const gchar *bytes = secret_value_get(secret, &length);
        LookupResult result{Status::success(), QByteArray(bytes ? bytes : "", qsizetype(bytes ? length : 0))};
        secret_value_unref(secret);
        return result;
    }

    Status remove(const QString &service, const QString &account) override {
        const QByteArray serviceUtf8 = service.toUtf8();
        const QByteArray accountUtf8 = account.toUtf8();
        ErrorGuard guard;
        secret_password_clear_sync(vexloSchema(), nullptr, &guard.error, "service", serviceUtf8.constData(),
                                   "account", accountUtf8.constData(), nullptr);
        return guard.error ? statusFrom(guard.error) : Status::success();
    }

    Status removeAll(const QString &service) override {
        const QByteArray serviceUtf8 = service.toUtf8();
        ErrorGuard guard;
        secret_password_clear_sync(vexloSchema(), nullptr, &guard.error, "service", serviceUtf8.constData(),
                                   nullptr);
        return guard.error ? statusFrom(guard.error) : Status::success();
    }
};

} // namespace

std::shared_ptr<SecretBackend> makeLibsecretBackend() { return std::make_shared<LibsecretBackend>(); }

} // namespace vexlo::secret
