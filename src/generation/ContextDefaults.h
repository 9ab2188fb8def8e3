#pragma once

// Per source context, which preset (and optionally which tone) the preset
// picker recommends; kept under "settings.contextDefaultsV1".

#include "base/Json.h"
#include "base/Logging.h"
#include "base/Preferences.h"
#include "generation/PresetOption.h"
#include "generation/SourceContext.h"

#include <QMap>
#include <QObject>

#include <optional>

VEXLO_DECLARE_LOGGING_CATEGORY(lcContextDefaultsStore)

namespace vexlo {

struct ContextDefault {
    std::optional<QString> presetID;
    std::optional<QString> toneID;

    friend bool operator==(const ContextDefault &, const ContextDefault &) = default;

    json::Value toJson() const;
    static ContextDefault fromJson(const json::Reader &reader);
};

size_t qHash(const ContextDefault &entry, size_t seed = 0) noexcept;

class ContextDefaultsStore : public QObject {
    Q_OBJECT
public:
    static inline const QString entriesKey = QStringLiteral("settings.contextDefaultsV1");
    using Entries = QMap<SourceContext, ContextDefault>;

    struct Recommendation {
        PresetOption preset;
        QString toneID;
    };

    // Loads the entries; never writes.
    explicit ContextDefaultsStore(Preferences &preferences, QObject *parent = nullptr);

    const Entries &entries() const { return m_entries; }
    // Publishes the change; does not save.
    void setEntries(Entries entries);
    Preferences &defaults() const { return m_defaults; }

    static Entries load(Preferences &preferences);
    void save();
    // Empties the entries and removes the stored key (nothing is saved).
    void clear();

    // The visible preset (and tone) recommended for the context, if any.
    std::optional<Recommendation> resolve(SourceContext context, const QList<PresetOption> &presets) const;

signals:
    void entriesChanged();

private:
    Preferences &m_defaults;
    Entries m_entries;
};

} // namespace vexlo
