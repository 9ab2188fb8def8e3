#pragma once

// Notice that the computer is about to sleep, on the GUI thread. On Linux:
// logind's PrepareForSleep(true) on the system bus.

#include <QObject>

#include <memory>

namespace vexlo::platform {

class SleepNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool isAvailable() const = 0;

signals:
    void aboutToSleep();
};

std::unique_ptr<SleepNotifier> makeNullSleepNotifier();
std::unique_ptr<SleepNotifier> makeLogindSleepNotifier();

} // namespace vexlo::platform
