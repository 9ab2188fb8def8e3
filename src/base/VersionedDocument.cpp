/*
 * Builds the envelope, writes it under the key, and reads back the raw bytes that load() decodes;
 * when decoding fails, load() calls keepAside() before it returns the fallback.
 */
#include "base/VersionedDocument.h"

namespace vexlo {

json::Value VersionedDocument::envelope(json::Value payload) const {
    auto document = json::Value::object({{"schemaVersion", m_schemaVersion}});
    // Inserted after schemaVersion, which keeps the promised key order.
    document.insert(m_member, std::move(payload));
    return document;
}

void VersionedDocument::save(Preferences &preferences, json::Value payload) const {
    preferences.setJson(m_key, json::write(envelope(std::move(payload))));
}

std::optional<QByteArray> VersionedDocument::read(const Preferences &preferences) const {
    if (!preferences.contains(m_key))
        return std::nullopt;
    return preferences.bytes(m_key);
}

void VersionedDocument::keepAside(Preferences &preferences, const json::DecodeError &error) const {
    qCDebug(m_category).noquote() << QStringLiteral("Stored %1 blob failed to decode, falling back to %2: %3")
                                         .arg(m_what, m_fallbackName, error.description());
    const QString aside = asideKey();
    const QVariant value = preferences.value(m_key);
    // Loading the same unreadable document again ends here, without a second write or warning. A
    // different unreadable value replaces the earlier copy.
    if (preferences.contains(aside) && preferences.value(aside) == value)
        return;
    preferences.setValue(aside, value);
    qCWarning(m_category).noquote()
        << QStringLiteral("The stored value of %1 could not be read; it is kept unchanged under %2.").arg(m_key, aside);
}

} // namespace vexlo
