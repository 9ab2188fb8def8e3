/*
 * Turns the four profile texts into one prompt line and into JSON and back, and keeps the store's
 * copy in step with the preferences. Loading, saving and removing go through one shared document
 * description, so they agree on the key. A change replaces the value in memory first, then
 * signals, then saves if the value differs, so a directly connected slot sees the new profile
 * before it has been written.
 */
#include "generation/UserProfile.h"

#include "base/Text.h"
#include "base/VersionedDocument.h"

#include <QStringList>

VEXLO_LOGGING_CATEGORY(lcUserProfileStore, "UserProfileStore")

namespace vexlo {

namespace {

const VersionedDocument &profileDocument() {
    static const VersionedDocument document(UserProfileStore::profileKey, QStringLiteral("profile"),
                                            QStringLiteral("user profile"), QStringLiteral("empty"),
                                            lcUserProfileStore());
    return document;
}

} // namespace

std::optional<QString> UserProfile::profilePromptLine() const {
    const std::pair<const char *, const QString *> pairs[] = {
        {"name", &displayName}, {"role", &role}, {"style", &writingStyle}, {"signoff", &signoff}};
    QStringList entries;
    for (const auto &[key, value] : pairs) {
        QString cleaned = text::trimmed(*value);
        // Blank fields leave no trace: with only role set to "Editor" the result is "User profile:
        // role=Editor".
        if (cleaned.isEmpty())
            continue;
        // The pair goes first so that it becomes one space: "a\r\nb" gives "a b", where replacing
        // the single characters first would leave two.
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
    // Copied before the assignment, because updateProfile needs the old value to decide whether to
    // save.
    const UserProfile old = m_profile;
    m_profile = profile;
    emit profileChanged();
    updateProfile(old);
}

void UserProfileStore::updateProfile(const UserProfile &oldValue) {
    // The whole profile is compared, so a field added later is saved too.
    if (oldValue != m_profile)
        saveProfile();
}

void UserProfileStore::resetProfile() {
    setProfile(UserProfile{});
    // Must follow setProfile, which saves an empty profile when the old one had text; in the
    // reverse order that save would bring the key back.
    profileDocument().remove(m_defaults);
}

UserProfile UserProfileStore::loadStoredProfile(Preferences &preferences) {
    const auto &document = profileDocument();
    return document
        .load<UserProfile>(
            preferences,
            [&](const json::Reader &reader) { return UserProfile::fromJson(reader.object(document.member())); },
            [] { return UserProfile{}; })
        .value;
}

void UserProfileStore::saveProfile() { profileDocument().save(m_defaults, m_profile.toJson()); }

} // namespace vexlo
