#pragma once

#include "generation/PresetOption.h"

#include <QList>

namespace vexlo {

// The five presets the application ships (Reply, Summarize, Translate, Extract,
// Explain): the list on the first start, after a reset, and whenever the stored
// list is missing or unreadable. Built once; every call returns a copy.
QList<PresetOption> builtInPresets();

} // namespace vexlo
