#pragma once

// The application's own table of symbols: every symbol name a preset or the
// cursor companion uses resolves through this table to an SVG icon shipped in
// the application's resources (resources/symbols). A preset's symbol name
// (from the preferences or an imported file) is only ever looked up as a key in
// this table; it never becomes a file or resource path.
//
// The icons are drawn in black with white knock-outs; symbolPixmap tints them
// (black becomes the colour, white becomes transparent), so one file serves the
// light and the dark appearance and every tint. symbolIcon makes an icon that
// takes its colour from a widget's palette each time it is drawn (the disabled
// colour group for a disabled control, the highlighted text on a selection),
// so it follows a change of scheme without being rebuilt.

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace vexlo::PresetIcons {

// The symbol shown for a preset whose symbol is not in the table.
inline constexpr const char *fallbackSymbol = "sparkles";

// True when the name, trimmed of white space and line breaks, is in the table.
bool contains(const QString &name);
// The trimmed name when it is in the table, else "sparkles".
QString displaySymbol(const QString &name);
// Every symbol name of the table, in the table's order.
QStringList symbolNames();
// The icon for a symbol in the application palette's button text colour (the
// fallback symbol's icon for unknown names).
QIcon icon(const QString &name);
// The symbol (the fallback symbol for unknown names) drawn in `color`, in a
// square of `logicalSize` points at the device pixel ratio `dpr`. Cached.
QPixmap symbolPixmap(const QString &name, const QColor &color, int logicalSize, qreal dpr = 1.0);

// An icon of the symbol coloured from `paletteSource`'s palette (the
// application's when it is gone or none) in `role`: the normal and active
// modes use the active colour group, the disabled mode the disabled group, the
// selected mode the highlighted text. With a `tint`, the normal and active
// modes use the tint instead and the disabled mode the disabled colour of
// `role`.
QIcon symbolIcon(const QString &name, const QWidget *paletteSource = nullptr,
                 QPalette::ColorRole role = QPalette::ButtonText, std::optional<QColor> tint = std::nullopt);
// The colour symbolIcon draws in for a palette, mode and state.
QColor symbolColor(const QPalette &palette, QIcon::Mode mode, QPalette::ColorRole role,
                   std::optional<QColor> tint = std::nullopt);

} // namespace vexlo::PresetIcons
