#include "platform/memorypressure/PsiMemoryPressureSource.h"

#include "base/Logging.h"

#include <QSocketNotifier>

#include <cerrno>
#include <utility>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

VEXLO_LOGGING_CATEGORY(lcMemoryPressure, "MemoryPressure")

namespace vexlo::platform {

QList<QByteArray> psiWarningTriggers() {
    return {QByteArrayLiteral("some 150000 1000000"), QByteArrayLiteral("some 300000 2000000")};
}

QList<QByteArray> psiCriticalTriggers() {
    return {QByteArrayLiteral("full 100000 1000000"), QByteArrayLiteral("full 200000 2000000")};
}

namespace {

// An open descriptor holding one trigger; closing it removes the trigger.
class TriggerFd {
public:
    TriggerFd() = default;
    explicit TriggerFd(int fd) : m_fd(fd) {}
    TriggerFd(TriggerFd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    TriggerFd &operator=(TriggerFd &&other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~TriggerFd() { reset(); }
    void reset() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Opens the file and installs the first trigger it accepts.
TriggerFd openTrigger(const QString &path, const QList<QByteArray> &candidates) {
    const QByteArray nativePath = path.toLocal8Bit();
    for (const QByteArray &trigger : candidates) {
        TriggerFd fd(::open(nativePath.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd.isValid()) {
            qCDebug(lcMemoryPressure, "cannot open %s: %s", nativePath.constData(), std::strerror(errno));
            return {};
        }
        // The kernel wants the trigger with its terminating NUL.
        const ssize_t written = ::write(fd.get(), trigger.constData(), size_t(trigger.size()) + 1);
        if (written >= 0)
            return fd;
        qCDebug(lcMemoryPressure, "trigger \"%s\" refused: %s", trigger.constData(), std::strerror(errno));
    }
    return {};
}

class PsiMemoryPressureSource final : public MemoryPressureSource {
public:
    PsiMemoryPressureSource(TriggerFd warningFd, TriggerFd criticalFd)
        : m_warningFd(std::move(warningFd)), m_criticalFd(std::move(criticalFd)),
          m_warningNotifier(m_warningFd.get(), QSocketNotifier::Exception),
          m_criticalNotifier(m_criticalFd.get(), QSocketNotifier::Exception) {
        connect(&m_warningNotifier, &QSocketNotifier::activated, this, [this] { emit warning(); });
        connect(&m_criticalNotifier, &QSocketNotifier::activated, this, [this] { emit critical(); });
    }
    ~PsiMemoryPressureSource() override {
        // Notifiers first, then the descriptors they watch.
        m_warningNotifier.setEnabled(false);
        m_criticalNotifier.setEnabled(false);
    }

    bool isAvailable() const override { return true; }

private:
    TriggerFd m_warningFd;
    TriggerFd m_criticalFd;
    QSocketNotifier m_warningNotifier;
    QSocketNotifier m_criticalNotifier;
};

} // namespace

std::unique_ptr<MemoryPressureSource> makePsiMemoryPressureSource(const QString &pressureFile) {
    TriggerFd warning = openTrigger(pressureFile, psiWarningTriggers());
    if (!warning.isValid())
        return nullptr;
    TriggerFd critical = openTrigger(pressureFile, psiCriticalTriggers());
    if (!critical.isValid())
        return nullptr;
    return std::make_unique<PsiMemoryPressureSource>(std::move(warning), std::move(critical));
}

std::unique_ptr<MemoryPressureSource> makePsiMemoryPressureSource() {
    return makePsiMemoryPressureSource(QStringLiteral("/proc/pressure/memory"));
}

} // namespace vexlo::platform
