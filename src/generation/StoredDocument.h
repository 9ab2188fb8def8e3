#pragma once

// Reading the JSON documents the stores keep under one preference key each,
// with the care an unreadable document needs: it is never lost. Before the
// store falls back to its defaults, the document's value is copied once to
// "<key>.unreadable" (so no later save can destroy it) and the event is logged.

#include "base/Preferences.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <optional>

namespace vexlo::storedDocument {

// The suffix of the key an unreadable document is kept under.
inline constexpr const char *unreadableSuffix = ".unreadable";

// The document's bytes; none when nothing is stored under the key.
std::optional<QByteArray> read(const Preferences &preferences, const QString &key);

// Copies the value under `key` to "<key>.unreadable" unless that key already
// holds the same value, and logs a warning to `category` naming both keys.
void keepAside(Preferences &preferences, const QString &key, const QLoggingCategory &category);

} // namespace vexlo::storedDocument
