#include "runtime/hub/Sha256.h"

#include <QCryptographicHash>

#include <dlfcn.h>

namespace vexlo::hub {

namespace {

// The few EVP entry points needed, looked up once from libcrypto.
struct Libcrypto {
    using NewFn = void *(*)();
    using FreeFn = void (*)(void *);
    using MdFn = const void *(*)();
    using InitFn = int (*)(void *, const void *, void *);
    using UpdateFn = int (*)(void *, const void *, size_t);
    using FinalFn = int (*)(void *, unsigned char *, unsigned int *);

    NewFn ctxNew = nullptr;
    FreeFn ctxFree = nullptr;
    MdFn sha256 = nullptr;
    InitFn init = nullptr;
    UpdateFn update = nullptr;
    FinalFn final = nullptr;

    bool ok() const { return ctxNew && ctxFree && sha256 && init && update && final; }

    static const Libcrypto &instance() {
        static const Libcrypto lib = load();
        return lib;
    }

private:
    static Libcrypto load() {
        Libcrypto lib;
        void *handle = nullptr;
        for (const char *name : {"libcrypto.so.3", "libcrypto.so"}) {
            handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (handle)
                break;
        }
        if (!handle)
            return lib;
        lib.ctxNew = reinterpret_cast<NewFn>(dlsym(handle, "EVP_MD_CTX_new"));
        lib.ctxFree = reinterpret_cast<FreeFn>(dlsym(handle, "EVP_MD_CTX_free"));
        lib.sha256 = reinterpret_cast<MdFn>(dlsym(handle, "EVP_sha256"));
        lib.init = reinterpret_cast<InitFn>(dlsym(handle, "EVP_DigestInit_ex"));
        lib.update = reinterpret_cast<UpdateFn>(dlsym(handle, "EVP_DigestUpdate"));
        lib.final = reinterpret_cast<FinalFn>(dlsym(handle, "EVP_DigestFinal_ex"));
        if (!lib.ok())
            lib = Libcrypto();
        return lib;
    }
};

} // namespace

struct Sha256::Private {
    void *ctx = nullptr;
    std::unique_ptr<QCryptographicHash> fallback;
};

Sha256::Sha256() : d(std::make_unique<Private>()) {
    const auto &lib = Libcrypto::instance();
    if (lib.ok())
        d->ctx = lib.ctxNew();
    if (!d->ctx)
        d->fallback = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
    reset();
}

Sha256::~Sha256() {
    if (d->ctx)
        Libcrypto::instance().ctxFree(d->ctx);
}

void Sha256::reset() {
    if (d->ctx)
        Libcrypto::instance().init(d->ctx, Libcrypto::instance().sha256(), nullptr);
    else
        d->fallback->reset();
}

void Sha256::addData(const char *data, qsizetype size) {
    if (size <= 0)
        return;
    if (d->ctx)
        Libcrypto::instance().update(d->ctx, data, size_t(size));
    else
        d->fallback->addData(QByteArrayView(data, size));
}

QByteArray Sha256::hexResult() {
    if (!d->ctx)
        return d->fallback->result().toHex();
    unsigned char digest[32];
    unsigned int length = 0;
    Libcrypto::instance().final(d->ctx, digest, &length);
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

bool Sha256::usesLibcrypto() {
    return Libcrypto::instance().ok();
}

} // namespace vexlo::hub
