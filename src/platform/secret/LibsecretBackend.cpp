// glib's headers use the word `signals`: they come before any Qt header.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include "platform/secret/SecretBackend.h"

#include <QByteArray>
#include <QString>

#include <cstring>

namespace vexlo::secret {

namespace {

// An item is found by what it is, its `service` and `account`, not by who
// wrote it: lookups, deletes and searches do not match the schema name, so an
// item stored with the desktop's own tools (secret-tool) under the same service
// and account is the same key. Items we write still carry the schema name.
const SecretSchema *vexloSchema() {
    static const SecretSchema schema = {
        "com.ardelsun.vexlo.Password",
        SECRET_SCHEMA_DONT_MATCH_NAME,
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

// libsecret's lookup and clear pass over locked items without an error (a
// lookup after a dismissed unlock prompt reads as "no such item", a clear
// leaves them in place). These helpers tell such leftovers apart.
struct Attributes {
    QByteArray service;
    QByteArray account; // empty: every account of the service
    bool hasAccount = false;

    GHashTable *table() const {
        GHashTable *attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char *>("service"), const_cast<char *>(service.constData()));
        if (hasAccount)
            g_hash_table_insert(attributes, const_cast<char *>("account"), const_cast<char *>(account.constData()));
        return attributes;
    }
};

Status lockedStatus() {
    return Status::failure(SECRET_ERROR_IS_LOCKED, QStringLiteral("The keyring is locked."));
}

// How many items match, locked ones included; with `unlock`, the keyring is
// asked to unlock the locked ones first (it may ask the user).
int countMatches(const Attributes &attributes, bool unlock, Status *status) {
    GHashTable *table = attributes.table();
    ErrorGuard guard;
    const int flags = SECRET_SEARCH_ALL | (unlock ? SECRET_SEARCH_UNLOCK : 0);
    GList *items = secret_password_searchv_sync(vexloSchema(), table, SecretSearchFlags(flags), nullptr, &guard.error);
    g_hash_table_unref(table);
    const int count = int(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    if (guard.error)
        *status = statusFrom(guard.error);
    return count;
}

// Removes every matching item; locked ones are unlocked first, and any that
// stay locked make the removal fail instead of passing for done.
Status removeMatching(const Attributes &attributes) {
    Status status;
    if (countMatches(attributes, true, &status) == 0)
        return status;
    if (!status.isOk())
        return status;
    GHashTable *table = attributes.table();
    ErrorGuard guard;
    secret_password_clearv_sync(vexloSchema(), table, nullptr, &guard.error);
    g_hash_table_unref(table);
    if (guard.error)
        return statusFrom(guard.error);
    if (countMatches(attributes, false, &status) > 0)
        return lockedStatus();
    return status;
}

// After a store: removes the other items of the same service and account
// (stored by another program, so under another or no schema name), so the
// value just stored is the only one a lookup can find.
Status removeOtherWriters(const Attributes &attributes) {
    GHashTable *table = attributes.table();
    ErrorGuard guard;
    GList *items = secret_service_search_sync(nullptr, vexloSchema(), table,
                                              SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr,
                                              &guard.error);
    g_hash_table_unref(table);
    if (guard.error)
        return statusFrom(guard.error);
    Status status;
    for (GList *entry = items; entry; entry = entry->next) {
        auto *item = static_cast<SecretItem *>(entry->data);
        gchar *schemaName = secret_item_get_schema_name(item);
        const bool ours = schemaName && std::strcmp(schemaName, vexloSchema()->name) == 0;
        g_free(schemaName);
        if (ours)
            continue;
        ErrorGuard deleteGuard;
        if (!secret_item_delete_sync(item, nullptr, &deleteGuard.error) && status.isOk())
            status = deleteGuard.error ? statusFrom(deleteGuard.error) : lockedStatus();
    }
    g_list_free_full(items, g_object_unref);
    return status;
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
        return removeOtherWriters(Attributes{serviceUtf8, accountUtf8, true});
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
        if (!secret) {
            // Nothing readable: either no item, or one that stayed locked.
            Status status;
            if (countMatches(Attributes{serviceUtf8, accountUtf8, true}, false, &status) > 0)
                return {lockedStatus(), std::nullopt};
            return {status, std::nullopt};
        }
        gsize length = 0;
        const gchar *bytes = secret_value_get(secret, &length);
        LookupResult result{Status::success(), QByteArray(bytes ? bytes : "", qsizetype(bytes ? length : 0))};
        secret_value_unref(secret);
        return result;
    }

    Status remove(const QString &service, const QString &account) override {
        return removeMatching(Attributes{service.toUtf8(), account.toUtf8(), true});
    }

    Status removeAll(const QString &service) override { return removeMatching(Attributes{service.toUtf8(), {}, false}); }
};

} // namespace

std::shared_ptr<SecretBackend> makeLibsecretBackend() { return std::make_shared<LibsecretBackend>(); }

} // namespace vexlo::secret
