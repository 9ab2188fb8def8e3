#pragma once

// The application's own table of preset symbols. A preset's symbol name (from
// the preferences or an imported file) is only ever looked up as a key in this
// table; it never becomes a file or resource path.

#include <QIcon>
#include <QString>
#include <QStringList>

namespace vexlo::PresetIcons {

// The symbol shown for a preset whose symbol is not in the table.
inline constexpr const char *fallbackSymbol = "sparkles";

// True when the name, trimmed of white space and line breaks, is in the table.
bool contains(const QString &name);
// The trimmed name when it is in the table, else "sparkles".
QString displaySymbol(const QString &name);
// Every symbol name of the table, in the table's order (for the icon chooser).
QStringList symbolNames();
// The icon for a symbol (the fallback symbol's icon for unknown names). The
// icon comes from the desktop's icon theme by the table's own theme name.
QIcon icon(const QString &name);

} // namespace vexlo::PresetIcons
