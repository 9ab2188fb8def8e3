#pragma once

// Memory pressure from the kernel's pressure-stall information: two triggers
// on /proc/pressure/memory, one per level, each on its own descriptor opened
// read-write and non-blocking. The kernel marks a descriptor with POLLPRI when
// its stall threshold is crossed within the window; a socket notifier of the
// exception type turns that into warning() or critical() on the GUI thread.
//
// warning:  some task stalled on memory for 150 ms within 1 s;
// critical: every task stalled on memory at once for 100 ms within 1 s.
// Kernels that refuse one-second windows to unprivileged processes get the
// same ratios over a two-second window. A kernel without pressure-stall
// information, or one that refuses the triggers, gives no source (nullptr).

#include "platform/memorypressure/MemoryPressureSource.h"

#include <QString>

#include <memory>

namespace vexlo::platform {


// The triggers tried, in order, for one level: the first the kernel accepts is used.
QList<QByteArray> psiWarningTriggers();
QList<QByteArray> psiCriticalTriggers();

// The source on the given pressure file (the default: /proc/pressure/memory);
// nullptr when the file is absent or refuses the triggers.
std::unique_ptr<MemoryPressureSource> makePsiMemoryPressureSource(const QString &pressureFile);

} // namespace vexlo::platform
