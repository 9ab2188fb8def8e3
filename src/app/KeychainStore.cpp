/*
 * Runs keyring operations off the caller's thread and turns their outcomes into values or
 * KeychainStoreError exceptions. Each store method copies the backend, the service name and its
 * arguments into a coroutine, which starts the backend call with QtConcurrent, awaits the future
 * and passes the returned status to throwIfFailed. Errors therefore surface where the caller
 * awaits the task, not where it calls the method. The coroutines touch no member of the store, and
 * the shared backend pointer keeps the keyring object alive until the call ends.
 */
#include "app/KeychainStore.h"

#include "platform/secret/SecretBackend.h"

#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace vexlo {

KeychainStoreError KeychainStoreError::unhandled(qint32 status, QString systemMessage) {
    KeychainStoreError error(Case::unhandled);
    error.m_status = status;
    error.m_systemMessage = std::move(systemMessage);
    return error;
}

KeychainStoreError KeychainStoreError::invalidData() { return KeychainStoreError(Case::invalidData); }

KeychainStoreError KeychainStoreError::unavailable(QString systemMessage) {
    KeychainStoreError error(Case::unavailable);
    error.m_systemMessage = std::move(systemMessage);
    return error;
}

QString KeychainStoreError::description() const { return keychainErrorDescription(*this); }

QString keychainErrorDescription(const KeychainStoreError &error) {
    switch (error.kind()) {
    case KeychainStoreError::Case::invalidData:
        return QStringLiteral("Keyring item data could not be decoded.");
    case KeychainStoreError::Case::unavailable:
        return QStringLiteral("No keyring is available. Start a Secret Service keyring, such as GNOME Keyring, "
                              "and try again.");
    // The system message is trimmed first, so one made only of blanks counts as absent: status 5
    // with " " gives "Keyring operation failed with status 5."
    case KeychainStoreError::Case::unhandled: {
        const QString message = error.systemMessage().trimmed();
        // The status is filled in before the message, so a "%1" inside the keyring's own text is
        // not taken for a placeholder.
        if (!message.isEmpty())
            return QStringLiteral("Keyring operation failed with status %1: %2").arg(error.status()).arg(message);
        return QStringLiteral("Keyring operation failed with status %1.").arg(error.status());
    }
    }
    return {};
}

namespace {

// Returns only for ok. The unavailable case keeps the message but drops the code, since that error
// carries no status.
void throwIfFailed(const secret::Status &status) {
    switch (status.kind) {
    case secret::Status::Kind::ok:
        return;
    case secret::Status::Kind::unavailable:
        throw KeychainStoreError::unavailable(status.message);
    case secret::Status::Kind::failed:
        throw KeychainStoreError::unhandled(status.code, status.message);
    }
}

using Backend = std::shared_ptr<secret::SecretBackend>;

// Parameters are taken by value because they must live in the coroutine frame across the await;
// references could dangle once the caller returns. The lambda copies them again for the worker.
QCoro::Task<> runSave(Backend backend, QString service, QString account, QByteArray bytes) {
    QFuture<secret::Status> work =
        QtConcurrent::run([backend, service, account, bytes] { return backend->store(service, account, bytes); });
    const secret::Status status = co_await work;
    throwIfFailed(status);
}

QCoro::Task<std::optional<QString>> runRead(Backend backend, QString service, QString account) {
    QFuture<secret::LookupResult> work =
        QtConcurrent::run([backend, service, account] { return backend->lookup(service, account); });
    const secret::LookupResult result = co_await work;
    throwIfFailed(result.status);
    // The status was checked first, so an empty value here means that no such item exists and not
    // that the lookup failed.
    if (!result.value)
        co_return std::nullopt;
    // Stateless makes a sequence cut off at the end an error instead of input held back for a
    // later chunk: the bytes 41 C3 fail, as C3 needs a second byte.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() is lazy: the conversion to QString does the work, so hasError() means something
    // only after this line. Storing the result with auto would break the check.
    QString text = decoder.decode(*result.value);
    if (decoder.hasError())
        throw KeychainStoreError::invalidData();
    co_return text;
}

QCoro::Task<> runDelete(Backend backend, QString service, QString account) {
    QFuture<secret::Status> work =
        QtConcurrent::run([backend, service, account] { return backend->remove(service, account); });
    const secret::Status status = co_await work;
    throwIfFailed(status);
}

QCoro::Task<> runDeleteAll(Backend backend, QString service) {
    QFuture<secret::Status> work = QtConcurrent::run([backend, service] { return backend->removeAll(service); });
    const secret::Status status = co_await work;
    throwIfFailed(status);
}

} // namespace

KeychainStore::KeychainStore(QString service, QString apiKeyAccount, std::shared_ptr<secret::SecretBackend> backend)
    : m_service(std::move(service)), m_apiKeyAccount(std::move(apiKeyAccount)),
      m_backend(backend ? std::move(backend) : secret::defaultSecretBackend()) {}

// (Futures are named before they are awaited: GCC 12 can destroy temporaries
// of a co_await expression twice.)
// Each operation hands copies to its coroutine, so a store may be dropped
// while its call is in flight.
QCoro::Task<> KeychainStore::saveKeychainItem(QString value, QString account) const {
    return runSave(m_backend, m_service, std::move(account), value.toUtf8());
}

QCoro::Task<std::optional<QString>> KeychainStore::read(QString account) const {
    return runRead(m_backend, m_service, std::move(account));
}

QCoro::Task<> KeychainStore::deleteKeychainItem(QString account) const {
    return runDelete(m_backend, m_service, std::move(account));
}

QCoro::Task<> KeychainStore::deleteAllKeychainItems() const { return runDeleteAll(m_backend, m_service); }

QCoro::Task<std::optional<QString>> KeychainStore::readAPIKey() const { return read(m_apiKeyAccount); }

} // namespace vexlo
