#pragma once

// Four short free texts about the user that personalize every composed
// instruction, and the store that keeps them under "settings.userProfileV1".

#include "base/Json.h"
#include "base/Logging.h"
#include "base/Preferences.h"

#include <QObject>
#include <QString>

#include <optional>

VEXLO_DECLARE_LOGGING_CATEGORY(lcUserProfileStore)

namespace vexlo {

struct UserProfile {
    QString displayName;
    QString role;
    QString writingStyle;
    QString signoff;

    friend bool operator==(const UserProfile &, const UserProfile &) = default;

    bool isEmpty() const { return *this == UserProfile{}; }

    // "User profile: name=…; role=…; style=…; signoff=…" from the fields that
    // are not blank; none when all four are blank.
    std::optional<QString> profilePromptLine() const;

    json::Value toJson() const;
    static UserProfile fromJson(const json::Reader &reader);
};

size_t qHash(const UserProfile &profile, size_t seed = 0) noexcept;

class UserProfileStore : public QObject {
    Q_OBJECT
public:
    static inline const QString profileKey = QStringLiteral("settings.userProfileV1");

    // Loads the profile; never writes.
    explicit UserProfileStore(Preferences &preferences, QObject *parent = nullptr);

    const UserProfile &profile() const { return m_profile; }
    // Publishes every assignment; saves when the profile differs from the old one.
    void setProfile(const UserProfile &profile);
    Preferences &defaults() const { return m_defaults; }

    // Empties the profile and removes the stored key.
    void resetProfile();

    static UserProfile loadStoredProfile(Preferences &preferences);
    void saveProfile();

signals:
    void profileChanged();

private:
    void updateProfile(const UserProfile &oldValue);

    Preferences &m_defaults;
    UserProfile m_profile;
};

} // namespace vexlo
