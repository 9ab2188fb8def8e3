#include "generation/UserProfile.h"

#include "base/Text.h"
#include "generation/StoredDocument.h"

#include <QStringList>

VEXLO_LOGGING_CATEGORY(lcUserProfileStore, "UserProfileStore")

namespace vexlo {

std::optional<QString> UserProfile::profilePromptLine() const {
    const std::pair<const char *, const QString *> pairs[] = {
        {"name", &displayName}, {"role", &role}, {"style", &writingStyle}, {"signoff", &signoff}};
    QStringList entries;
    for (const auto &[key, value] : pairs) {
        QString cleaned = text::trimmed(*value);
        if (cleaned.isEmpty())
            continue;
        cleaned.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
        cleaned.replace(QLatin1Char('\n'), QLatin1Char(' '));
        cleaned.replace(QLatin1Char('\r'), QLatin1Char(' '));
        entries << QString::fromLatin1(key) + QLatin1Char('=') + cleaned;
    }
    if (entries.isEmpty())
        return std::nullopt;
    return QStringLiteral("User profile: ") + entries.join(QStringLiteral("; "));
}

json::Value UserProfile::toJson() const {
    return json::Value::object(
        {{"displayName", displayName}, {"role", role}, {"writingStyle", writingStyle}, {"signoff", signoff}});
}

UserProfile UserProfile::fromJson(const json::Reader &reader) {
    return {reader.string(QStringLiteral("displayName")), reader.string(QStringLiteral("role")),
            reader.string(QStringLiteral("writingStyle")), reader.string(QStringLiteral("signoff"))};
}

size_t qHash(const UserProfile &profile, size_t seed) noexcept {
    return qHashMulti(seed, profile.displayName, profile.role, profile.writingStyle, profile.signoff);
}

UserProfileStore::UserProfileStore(Preferences &preferences, QObject *parent)
    : QObject(parent), m_defaults(preferences), m_profile(loadStoredProfile(preferences)) {}

void UserProfileStore::setProfile(const UserProfile &profile) {
    const UserProfile old = m_profile;
    m_profile = profile;
    emit profileChanged();
    updateProfile(old);
}

void UserProfileStore::updateProfile(const UserProfile &oldValue) {
    if (oldValue.displayName != m_profile.displayName || oldValue.role != m_profile.role ||
        oldValue.writingStyle != m_profile.writingStyle || oldValue.signoff != m_profile.signoff)
        saveProfile();
}

void UserProfileStore::resetProfile() {
    setProfile(UserProfile{});
    m_defaults.remove(profileKey);
}

UserProfile UserProfileStore::loadStoredProfile(Preferences &preferences) {
    const auto bytes = storedDocument::read(preferences, profileKey);
    if (!bytes)
        return {};
    try {
        const json::Reader reader(json::parseObject(*bytes));
        reader.integer(QStringLiteral("schemaVersion"));
        return UserProfile::fromJson(reader.object(QStringLiteral("profile")));
    } catch (const json::DecodeError &error) {
        qCDebug(lcUserProfileStore).noquote()
            << QStringLiteral("Stored user profile blob failed to decode, falling back to empty: %1")
                   .arg(error.description());
        storedDocument::keepAside(preferences, profileKey, lcUserProfileStore());
        return {};
    }
}

void UserProfileStore::saveProfile() {
    const auto document = json::Value::object({{"schemaVersion", 1}, {"profile", m_profile.toJson()}});
    m_defaults.setJson(profileKey, json::write(document));
}

} // namespace vexlo
