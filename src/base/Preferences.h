#pragma once

// The application's preferences: one INI file in the user's configuration
// folder (organization "ardelsun", application "vexlo"), keys exactly as the
// stores and settings name them. Tests open their own file.

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

namespace vexlo {

class Preferences {
public:
    // Preferences kept in the given INI file.
    explicit Preferences(const QString &iniPath);
    // The user's own preferences.
    static std::unique_ptr<Preferences> openStandard();

    QString filePath() const;

    bool contains(const QString &key) const;
    QVariant value(const QString &key) const;
    // The value as text; nullopt when absent or not text.
    std::optional<QString> string(const QString &key) const;
    // The value as bytes (text is taken as UTF-8); nullopt when absent.
    std::optional<QByteArray> bytes(const QString &key) const;
    // Text read back trimmed; the fallback when absent or blank.
    QString trimmedString(const QString &key, const QString &fallback = {}) const;
    std::optional<bool> boolValue(const QString &key) const;
    std::optional<double> doubleValue(const QString &key) const;
    std::optional<qint64> intValue(const QString &key) const;

    void setValue(const QString &key, const QVariant &value);
    // Stores a JSON document as UTF-8 text under key.
    void setJson(const QString &key, const QByteArray &json);
    void remove(const QString &key);
    // Removes every key of the domain (the whole file).
    void removeAll();
    // Writes pending changes to disk.
    void sync();

private:
    std::unique_ptr<QSettings> m_settings;
};

} // namespace vexlo
