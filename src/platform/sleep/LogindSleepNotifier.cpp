#include "platform/sleep/LogindSleepNotifier.h"

#include "base/Logging.h"

#include <QDBusError>

VEXLO_LOGGING_CATEGORY(lcSleep, "Sleep")

namespace vexlo::platform {

LogindSleepNotifier::LogindSleepNotifier(QDBusConnection bus, QObject *parent)
    : SleepNotifier(parent), m_bus(std::move(bus)) {
    if (!m_bus.isConnected())
        return;
    m_listening = m_bus.connect(kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this,
                                SLOT(onPrepareForSleep(bool)));
    if (!m_listening)
        qCDebug(lcSleep, "cannot listen to PrepareForSleep: %s", qUtf8Printable(m_bus.lastError().message()));
}

LogindSleepNotifier::~LogindSleepNotifier() {
    if (m_listening)
        m_bus.disconnect(kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this,
                         SLOT(onPrepareForSleep(bool)));
}

void LogindSleepNotifier::onPrepareForSleep(bool start) {
    if (start)
        emit aboutToSleep();
}

std::unique_ptr<SleepNotifier> makeLogindSleepNotifier(QDBusConnection bus) {
    auto notifier = std::make_unique<LogindSleepNotifier>(std::move(bus));
    if (!notifier->isAvailable())
        return nullptr;
    return notifier;
}

std::unique_ptr<SleepNotifier> makeLogindSleepNotifier() { return makeLogindSleepNotifier(QDBusConnection::systemBus()); }

} // namespace vexlo::platform
