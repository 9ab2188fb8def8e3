#pragma once

// "About You": the four profile fields, the profile line exactly as every
// prompt receives it, the supported placeholders and a note on writing
// samples. Each edit goes straight into the profile store, which saves it.
// Typed text is capped in user-perceived characters; stored longer values are
// shown whole until edited.

#include <QWidget>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace vexlo {

class UserProfileStore;

namespace settings {

class PersonalizationSettingsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int displayNameLimit = 64;
    static constexpr int roleLimit = 80;
    static constexpr int writingStyleLimit = 600;
    static constexpr int signoffLimit = 80;

    struct PlaceholderReferenceEntry {
        QString token;
        QString description;
    };
    static const QList<PlaceholderReferenceEntry> placeholderEntries;

    explicit PersonalizationSettingsView(UserProfileStore &store, QWidget *parent = nullptr);

    enum class Field { displayName, role, writingStyle, signoff };
    // What the field's control does with a user's edit.
    void editField(Field field, const QString &value);

private:
    void refresh();

    UserProfileStore &m_store;
    QLineEdit *m_displayName = nullptr;
    QLineEdit *m_role = nullptr;
    QPlainTextEdit *m_writingStyle = nullptr;
    QLineEdit *m_signoff = nullptr;
    QLabel *m_previewLine = nullptr;
    QLabel *m_previewEmpty = nullptr;
};

} // namespace settings
} // namespace vexlo
