#pragma once

// One JSON document kept under one preference key, in the envelope the stores
// share: {"schemaVersion": <integer>, "<member>": <payload>}. This is where
// reading, decoding, falling back and saving happen once for every store:
//
// - load(): nothing under the key gives the fallback (nothingStored); a
//   document that cannot be decoded is logged, copied once to
//   "<key>.unreadable" (so no later save can destroy it) and replaced by the
//   fallback (unreadable); it stays in place until the store saves.
// - decode(): the envelope's schema version (any integer) and the payload as
//   the store's own reader makes it; throws json::DecodeError.
// - save() writes the payload in the envelope with this build's version, in
//   the ordered writer's compact form; envelope() gives that document for
//   other uses (an export file).

#include "base/Json.h"
#include "base/Preferences.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace vexlo {

class VersionedDocument {
public:
    enum class Source {
        stored,        // the stored document
        nothingStored, // nothing under the key: the fallback
        unreadable,    // a document that could not be decoded: the fallback, document kept aside
    };

    template <typename T>
    struct Loaded {
        T value;
        Source source = Source::stored;
    };

    template <typename T>
    struct Decoded {
        qint64 schemaVersion = 0;
        T value;
    };

    // The suffix of the key an unreadable document is kept under.
    static inline const QString unreadableSuffix = QStringLiteral(".unreadable");

    // `what` names the document in the log ("preset", "user profile"), and
    // `fallbackName` what replaces an unreadable one ("seeds", "empty").
    VersionedDocument(QString key, QString member, QString what, QString fallbackName,
                      const QLoggingCategory &category, qint64 schemaVersion = 1)
        : m_key(std::move(key)), m_member(std::move(member)), m_what(std::move(what)),
          m_fallbackName(std::move(fallbackName)), m_category(category), m_schemaVersion(schemaVersion) {}

    const QString &key() const { return m_key; }
    const QString &member() const { return m_member; }
    QString asideKey() const { return m_key + unreadableSuffix; }

    // Decodes a document in the envelope. `decodePayload` receives the
    // envelope's reader and reads member() from it. Throws json::DecodeError.
    template <typename T>
    Decoded<T> decode(const QByteArray &bytes, const std::function<T(const json::Reader &)> &decodePayload) const {
        const json::Reader reader(json::parseObject(bytes));
        Decoded<T> decoded{reader.integer(QStringLiteral("schemaVersion")), decodePayload(reader)};
        return decoded;
    }

    template <typename T>
    Loaded<T> load(Preferences &preferences, const std::function<T(const json::Reader &)> &decodePayload,
                   const std::function<T()> &fallback) const {
        const std::optional<QByteArray> bytes = read(preferences);
        if (!bytes)
            return {fallback(), Source::nothingStored};
        try {
            return {decode<T>(*bytes, decodePayload).value, Source::stored};
        } catch (const json::DecodeError &error) {
            keepAside(preferences, error);
            return {fallback(), Source::unreadable};
        }
    }

    // {"schemaVersion": <this build's>, "<member>": payload}, keys in that order.
    json::Value envelope(json::Value payload) const;
    void save(Preferences &preferences, json::Value payload) const;
    void remove(Preferences &preferences) const { preferences.remove(m_key); }

private:
    std::optional<QByteArray> read(const Preferences &preferences) const;
    // Logs the failure and copies the value to asideKey() unless that key
    // already holds the same value.
    void keepAside(Preferences &preferences, const json::DecodeError &error) const;

    QString m_key;
    QString m_member;
    QString m_what;
    QString m_fallbackName;
    const QLoggingCategory &m_category;
    qint64 m_schemaVersion;
};

} // namespace vexlo
