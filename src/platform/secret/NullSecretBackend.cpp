/*
 * Answers every keyring call with one unavailable status, and picks the backend that the whole
 * process shares.
 */
#include "platform/secret/SecretBackend.h"

#include "base/BackendChoice.h"

#include <QByteArray>

namespace vexlo::secret {

namespace {

class NullSecretBackend final : public SecretBackend {
public:
    Status store(const QString &, const QString &, const QByteArray &) override { return unavailable(); }
    // The status sets this empty value apart from a missing item, which also has no value but an
    // ok status.
    LookupResult lookup(const QString &, const QString &) override { return {unavailable(), std::nullopt}; }
    Status remove(const QString &, const QString &) override { return unavailable(); }
    Status removeAll(const QString &) override { return unavailable(); }

private:
    static Status unavailable() {
        return Status::notAvailable(0, QStringLiteral("The keyring is turned off for this process."));
    }
};

} // namespace

std::shared_ptr<SecretBackend> makeNullSecretBackend() { return std::make_shared<NullSecretBackend>(); }

// The static is initialized once, on the first call, even with several threads; a later change of
// the environment does not switch the backend.
std::shared_ptr<SecretBackend> defaultSecretBackend() {
    static const std::shared_ptr<SecretBackend> backend =
        chooseBackend(QStringLiteral("SECRET"), QStringLiteral("libsecret")).isNull() ? makeNullSecretBackend()
                                                                                        : makeLibsecretBackend();
    return backend;
}

} // namespace vexlo::secret
