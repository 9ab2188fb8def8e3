#pragma once

#include <QByteArray>

#include <memory>

namespace vexlo::hub {

// Incremental SHA-256. Uses the system's libcrypto when it can be loaded (it
// is several times faster on large model files), else Qt's implementation.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void reset();
    void addData(const char *data, qsizetype size);
    void addData(const QByteArray &data) { addData(data.constData(), data.size()); }
    // Lower-case hex digest; the hash must be reset before further use.
    QByteArray hexResult();

    static bool usesLibcrypto();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace vexlo::hub
