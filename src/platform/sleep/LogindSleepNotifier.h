#pragma once

// Sleep notices from logind: the Manager's PrepareForSleep signal on the
// system bus, sent by org.freedesktop.login1 only (signals of any other sender
// are not listened to). PrepareForSleep(true) means the computer is about to
// sleep and becomes aboutToSleep(); PrepareForSleep(false), the wake-up, is
// ignored. No inhibitor is taken: what listens only frees memory.

#include "platform/sleep/SleepNotifier.h"

#include <QDBusConnection>

#include <memory>

namespace vexlo::platform {

class LogindSleepNotifier final : public SleepNotifier {
    Q_OBJECT
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.login1");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/login1");
    static inline const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");

    // Listens on the given bus; isAvailable() is false when the bus is not
    // connected or refuses the match.
    explicit LogindSleepNotifier(QDBusConnection bus, QObject *parent = nullptr);
    ~LogindSleepNotifier() override;

    bool isAvailable() const override { return m_listening; }

private slots:
    void onPrepareForSleep(bool start);

private:
    QDBusConnection m_bus;
    bool m_listening = false;
};

// The notifier on the given bus, or nullptr when it cannot listen there.
std::unique_ptr<SleepNotifier> makeLogindSleepNotifier(QDBusConnection bus);

} // namespace vexlo::platform
