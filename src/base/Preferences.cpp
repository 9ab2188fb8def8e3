/*
 * Typed access to settings kept in an INI file through one QSettings object. Such a file holds
 * text, while a value set in this process may still have its original type, so the getters handle
 * both. For the getters that return an optional, an invalid variant means the key is missing and
 * gives nullopt. Writes go to QSettings, and sync() brings memory and file together.
 */
#include "base/Preferences.h"

#include "base/Text.h"

#include <QFile>

namespace vexlo {

Preferences::Preferences(const QString &iniPath)
    : m_settings(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

std::unique_ptr<Preferences> Preferences::openStandard() {
    // Opened just to learn where Qt puts the user's INI file; the settings themselves are read
    // through a second object on that path.
    QSettings probe(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("ardelsun"), QStringLiteral("vexlo"));
    return std::make_unique<Preferences>(probe.fileName());
}

QString Preferences::filePath() const { return m_settings->fileName(); }

bool Preferences::contains(const QString &key) const { return m_settings->contains(key); }

QVariant Preferences::value(const QString &key) const { return m_settings->value(key); }

std::optional<QString> Preferences::string(const QString &key) const {
    const QVariant v = m_settings->value(key);
    if (!v.isValid())
        return std::nullopt;
    if (v.typeId() == QMetaType::QString)
        return v.toString();
    if (v.typeId() == QMetaType::QByteArray)
        return QString::fromUtf8(v.toByteArray());
    // A stored number or list is not turned into text; it looks like a missing key.
    return std::nullopt;
}

std::optional<QByteArray> Preferences::bytes(const QString &key) const {
    const QVariant v = m_settings->value(key);
    if (!v.isValid())
        return std::nullopt;
    if (v.typeId() == QMetaType::QByteArray)
        return v.toByteArray();
    // Undoes setJson(), which stores its bytes as text.
    if (v.canConvert<QString>())
        return v.toString().toUtf8();
    // The key exists but has no text form, so the result is empty bytes and not nullopt.
    return QByteArray();
}

QString Preferences::trimmedString(const QString &key, const QString &fallback) const {
    const auto s = string(key);
    if (!s)
        return fallback;
    const QString t = text::trimmed(*s);
    // A value of nothing but white space counts as not set.
    return t.isEmpty() ? fallback : t;
}

std::optional<bool> Preferences::boolValue(const QString &key) const {
    const QVariant v = m_settings->value(key);
    if (!v.isValid())
        return std::nullopt;
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    // INI files hold text: accept the usual spellings, nothing else.
    const QString s = text::trimmed(v.toString()).toLower();
    if (s == QLatin1String("true") || s == QLatin1String("1"))
        return true;
    if (s == QLatin1String("false") || s == QLatin1String("0"))
        return false;
    // "TRUE" and " 1 " are accepted above, but "yes" ends here: unreadable text is nullopt, not
    // false.
    return std::nullopt;
}

std::optional<double> Preferences::doubleValue(const QString &key) const {
    const QVariant v = m_settings->value(key);
    if (!v.isValid())
        return std::nullopt;
    bool ok = false;
    // The text form is tried first, with spaces around it removed; the variant's own conversion is
    // the second attempt.
    const double d = v.toString().trimmed().toDouble(&ok);
    if (ok)
        return d;
    const double d2 = v.toDouble(&ok);
    return ok ? std::optional<double>(d2) : std::nullopt;
}

std::optional<qint64> Preferences::intValue(const QString &key) const {
    const QVariant v = m_settings->value(key);
    if (!v.isValid())
        return std::nullopt;
    bool ok = false;
    const qint64 i = v.toString().trimmed().toLongLong(&ok);
    if (ok)
        return i;
    // For values whose text is not a whole number but whose type still converts. Text such as
    // "abc" fails both ways and gives nullopt.
    const qint64 i2 = v.toLongLong(&ok);
    return ok ? std::optional<qint64>(i2) : std::nullopt;
}

void Preferences::setValue(const QString &key, const QVariant &value) { m_settings->setValue(key, value); }

// Stored as a string because QSettings would write a QByteArray in its own @ByteArray(...)
// notation.
void Preferences::setJson(const QString &key, const QByteArray &json) {
    m_settings->setValue(key, QString::fromUtf8(json));
}

void Preferences::remove(const QString &key) { m_settings->remove(key); }

// The cleared state is written out before the file is deleted, so no pending change is left that
// would bring the file back. The object stays usable, and a later setValue() can create the file
// again.
void Preferences::removeAll() {
    m_settings->clear();
    m_settings->sync();
    QFile::remove(m_settings->fileName());
}

void Preferences::sync() { m_settings->sync(); }

} // namespace vexlo
