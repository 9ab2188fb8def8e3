/*
 * Reads a preference as raw bytes and sets an unreadable one aside, working on the caller's
 * Preferences and keeping no state between calls.
 */
#include "generation/StoredDocument.h"

namespace vexlo::storedDocument {

std::optional<QByteArray> read(const Preferences &preferences, const QString &key) {
    if (!preferences.contains(key))
        return std::nullopt;
    return preferences.bytes(key);
}

void keepAside(Preferences &preferences, const QString &key, const QLoggingCategory &category) {
    const QString asideKey = key + QLatin1String(unreadableSuffix);
    const QVariant value = preferences.value(key);
    // The same value met again stops here without a second write or warning; a different one
    // replaces the older copy.
    if (preferences.contains(asideKey) && preferences.value(asideKey) == value)
        return;
    preferences.setValue(asideKey, value);
    qCWarning(category).noquote() << QStringLiteral("The stored value of %1 could not be read; it is kept unchanged under %2.")
                                         .arg(key, asideKey);
}

} // namespace vexlo::storedDocument
