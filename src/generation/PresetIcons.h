#pragma once

// The application's own table of symbols: every symbol name a preset or the
// cursor companion uses resolves through this table to an SVG icon shipped in
// the application's resources (resources/symbols). A preset's symbol name
// (from the preferences or an imported file) is only ever looked up as a key in
// this table; it never becomes a file or resource path.
//
// The icons are drawn in black with white knock-outs; symbolPixmap tints them
// (black becomes the colour, white becomes transparent), so one file serves the
// light and the dark appearance and every tint.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace vexlo::PresetIcons {

// The symbol shown for a preset whose symbol is not in the table.
inline constexpr const char *fallbackSymbol = "sparkles";

// True when the name, trimmed of white space and line breaks, is in the table.
bool contains(const QString &name);
// The trimmed name when it is in the table, else "sparkles".
QString displaySymbol(const QString &name);
// Every symbol name of the table, in the table's order.
QStringList symbolNames();
// The icon for a symbol, drawn in black (the fallback symbol's icon for
// unknown names).
QIcon icon(const QString &name);
// The symbol (the fallback symbol for unknown names) drawn in `color`, in a
// square of `logicalSize` points at the device pixel ratio `dpr`. Cached.
QPixmap symbolPixmap(const QString &name, const QColor &color, int logicalSize, qreal dpr = 1.0);

} // namespace vexlo::PresetIcons
