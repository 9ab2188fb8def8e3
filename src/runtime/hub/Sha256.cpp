#include "runtime/hub/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace vexlo::hub {

// OpenSSL's SHA-256 runs an order of magnitude faster than Qt's own on large
// model files (it uses the processor's SHA extensions).
struct Sha256::Private {
    EVP_MD_CTX *ctx = nullptr;
};

Sha256::Sha256() : d(std::make_unique<Private>()) {
    d->ctx = EVP_MD_CTX_new();
    if (!d->ctx)
        throw std::bad_alloc();
    reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(d->ctx); }

void Sha256::reset() { EVP_DigestInit_ex(d->ctx, EVP_sha256(), nullptr); }

void Sha256::addData(const char *data, qsizetype size) {
    if (size > 0)
        EVP_DigestUpdate(d->ctx, data, size_t(size));
}

QByteArray Sha256::hexResult() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(d->ctx, digest, &length);
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

} // namespace vexlo::hub
