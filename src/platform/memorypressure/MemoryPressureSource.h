#pragma once

// Notices that the system is short of memory, on the GUI thread: `warning`
// when memory is getting tight, `critical` when it is nearly gone. On Linux:
// pressure-stall triggers on /proc/pressure/memory; kernels without them give
// no notices (isAvailable() is false).

#include <QObject>

#include <memory>

namespace vexlo::platform {

class MemoryPressureSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool isAvailable() const = 0;

signals:
    void warning();
    void critical();
};

std::unique_ptr<MemoryPressureSource> makeNullMemoryPressureSource();
std::unique_ptr<MemoryPressureSource> makePsiMemoryPressureSource();

} // namespace vexlo::platform
