#pragma once

// The user's list of presets, kept as one JSON document under
// "settings.presetsV1", plus preset export and import files (the same document).

#include "base/Error.h"
#include "base/Logging.h"
#include "base/Preferences.h"
#include "base/VersionedDocument.h"
#include "generation/PresetOption.h"

#include <QByteArray>
#include <QList>
#include <QObject>

VEXLO_DECLARE_LOGGING_CATEGORY(lcPresetStore)

namespace vexlo {

class PresetStore : public QObject {
    Q_OBJECT
public:
    static inline const QString presetsKey = QStringLiteral("settings.presetsV1");
    // The file name proposed when presets are exported.
    static inline const QString exportFileName = QStringLiteral("vexlo-presets.json");

    // Where the loaded list came from: the stored document, the built-in
    // presets because nothing was stored, or the built-in presets because the
    // document could not be read (it is kept aside).
    using LoadSource = VersionedDocument::Source;
    struct LoadResult {
        QList<PresetOption> presets;
        LoadSource source = LoadSource::stored;
        bool seeded() const { return source != LoadSource::stored; }
    };

    // The failure of a preset import.
    class ImportExportError : public Error {
    public:
        enum class Case {
            unsupportedSchemaVersion,
            duplicatePresetID,
            presetMissingTones,
            duplicateToneID,
            invalidJSON,
            missingPresetID,
        };
        static ImportExportError unsupportedSchemaVersion(qint64 version);
        static ImportExportError duplicatePresetID(const QString &presetID);
        static ImportExportError presetMissingTones(const QString &presetID);
        static ImportExportError duplicateToneID(const QString &presetID, const QString &toneID);
        static ImportExportError invalidJSON();
        static ImportExportError missingPresetID();

        Case errorCase() const { return m_case; }
        qint64 version() const { return m_version; }
        const QString &presetID() const { return m_presetID; }
        const QString &toneID() const { return m_toneID; }
        QString description() const override;

    private:
        explicit ImportExportError(Case c) : m_case(c) {}
        Case m_case;
        qint64 m_version = 0;
        QString m_presetID;
        QString m_toneID;
    };

    struct ImportCounts {
        int inFile = 0;
        int added = 0;
        int skipped = 0;
        friend bool operator==(const ImportCounts &, const ImportCounts &) = default;
    };

    // Loads the list. When nothing was stored the built-in presets are written
    // at once; an unreadable document is left in place (and kept aside).
    explicit PresetStore(Preferences &preferences, QObject *parent = nullptr);

    const QList<PresetOption> &presets() const { return m_presets; }
    // Publishes the change; does not save.
    void setPresets(QList<PresetOption> presets);
    Preferences &defaults() const { return m_defaults; }

    // The five built-in presets.
    static QList<PresetOption> seedPresets();
    static LoadResult loadStoredPresets(Preferences &preferences);

    void savePresets();
    // Replaces the preset with the same presetID (none: nothing happens).
    void updatePreset(const PresetOption &preset);
    // Removes every preset with this presetID (none: nothing is written).
    void deletePreset(const QString &presetID);
    // Remembers the tone that ran for the preset with this id, when the preset
    // remembers its last used tone and has that tone.
    void recordLastUsedTone(const QString &presetID, const QString &toneID);

    // The export document, indented with sorted keys or compact.
    QByteArray exportPresets(bool prettyPrinted) const;
    // The validated presets of an import file (ids trimmed). Throws ImportExportError.
    static QList<PresetOption> decodePresetImport(const QByteArray &data);
    // Validates, then replaces the list or appends the presets whose id is new,
    // and saves. Throws ImportExportError, changing nothing.
    ImportCounts importPresets(const QByteArray &data, bool replace);

signals:
    void presetsChanged();

private:
    Preferences &m_defaults;
    QList<PresetOption> m_presets;
};

} // namespace vexlo
