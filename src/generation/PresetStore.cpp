/*
 * Keeps the preset list in memory and mirrors it to one versioned document in the preferences.
 * Loading, saving, export and import share the same document description and the same encode and
 * decode helpers, so an exported file has the shape of the stored one. A change is made in memory
 * first, then announced with presetsChanged, then saved, so a directly connected slot sees the new
 * list before it has been written. Import validates the whole file before it touches the list.
 */
#include "generation/PresetStore.h"

#include "base/Json.h"
#include "base/Text.h"
#include "base/VersionedDocument.h"
#include "generation/BuiltInPresets.h"

#include <QSet>

VEXLO_LOGGING_CATEGORY(lcPresetStore, "PresetStore")

namespace vexlo {

namespace {

// Built on the first call and then shared, so load, save, export and import cannot disagree about
// the key or the member names.
const VersionedDocument &presetsDocument() {
    static const VersionedDocument document(PresetStore::presetsKey, QStringLiteral("presets"), QStringLiteral("preset"),
                                            QStringLiteral("seeds"), lcPresetStore());
    return document;
}

json::Value encodePresets(const QList<PresetOption> &presets) {
    json::Value list = json::Value::array();
    for (const auto &preset : presets)
        list.append(preset.toJson());
    return list;
}

// Throws json::DecodeError.
QList<PresetOption> decodePresets(const json::Reader &reader) {
    // Checks neither ids nor tones; only decodePresetImport does. Code that works on the loaded
    // list must not assume that ids are unique or trimmed.
    const QString member = presetsDocument().member();
    const QJsonArray array = reader.array(member);
    const QString path = reader.memberPath(member);
    QList<PresetOption> presets;
    for (qsizetype i = 0; i < array.size(); ++i)
        presets.append(PresetOption::fromJson(json::objectAt(array, i, path)));
    return presets;
}

} // namespace

// --- ImportExportError -------------------------------------------------------

PresetStore::ImportExportError PresetStore::ImportExportError::unsupportedSchemaVersion(qint64 version) {
    // Each factory fills only the fields its case needs. The others keep their defaults, version 0
    // and empty ids, so read errorCase() before using them.
    ImportExportError e(Case::unsupportedSchemaVersion);
    e.m_version = version;
    return e;
}
PresetStore::ImportExportError PresetStore::ImportExportError::duplicatePresetID(const QString &presetID) {
    ImportExportError e(Case::duplicatePresetID);
    e.m_presetID = presetID;
    return e;
}
PresetStore::ImportExportError PresetStore::ImportExportError::presetMissingTones(const QString &presetID) {
    ImportExportError e(Case::presetMissingTones);
    e.m_presetID = presetID;
    return e;
}
PresetStore::ImportExportError PresetStore::ImportExportError::duplicateToneID(const QString &presetID,
                                                                              const QString &toneID) {
    ImportExportError e(Case::duplicateToneID);
    e.m_presetID = presetID;
    e.m_toneID = toneID;
    return e;
}
PresetStore::ImportExportError PresetStore::ImportExportError::invalidJSON() { return ImportExportError(Case::invalidJSON); }
PresetStore::ImportExportError PresetStore::ImportExportError::missingPresetID() {
    return ImportExportError(Case::missingPresetID);
}

QString PresetStore::ImportExportError::description() const {
    switch (m_case) {
    case Case::unsupportedSchemaVersion:
        return QStringLiteral("This preset file uses schema version %1, which this build doesn't support.")
            .arg(QString::number(m_version));
    case Case::duplicatePresetID:
        return QStringLiteral("The file contains duplicate preset IDs (%1).").arg(m_presetID);
    case Case::presetMissingTones:
        return QStringLiteral("Preset %1 has no tones.").arg(m_presetID);
    case Case::duplicateToneID:
        // The two-argument arg() fills both places in one pass. With chained calls, a preset id
        // such as "a%2" would have its own "%2" replaced by the tone id.
        return QStringLiteral("Preset %1 contains duplicate tone ID %2.").arg(m_presetID, m_toneID);
    case Case::invalidJSON:
        return QStringLiteral("This file is not a valid preset export.");
    case Case::missingPresetID:
        return QStringLiteral("A preset in the file is missing an ID.");
    }
    return {};
}

// --- Store -------------------------------------------------------------------

PresetStore::PresetStore(Preferences &preferences, QObject *parent) : QObject(parent), m_defaults(preferences) {
    // Assigned directly and not through setPresets, so construction sends no presetsChanged. The
    // list has to be in place before savePresets, which writes m_presets.
    LoadResult loaded = loadStoredPresets(preferences);
    m_presets = std::move(loaded.presets);
    // Only a first start writes the built-in presets; an unreadable document
    // stays where it is until the user changes the presets.
    if (loaded.source == LoadSource::nothingStored)
        savePresets();
}

// Callers that want the change to last must call savePresets afterwards, as importPresets does.
void PresetStore::setPresets(QList<PresetOption> presets) {
    m_presets = std::move(presets);
    emit presetsChanged();
}

QList<PresetOption> PresetStore::seedPresets() { return builtInPresets(); }

// Static and without effect on any store's list. The loader gets decodePresets to read a stored
// document and seedPresets as the source of built-in values; the returned source tells the
// constructor which case occurred.
PresetStore::LoadResult PresetStore::loadStoredPresets(Preferences &preferences) {
    auto loaded = presetsDocument().load<QList<PresetOption>>(preferences, decodePresets, seedPresets);
    return {std::move(loaded.value), loaded.source};
}

void PresetStore::savePresets() {
    // The ordered writer cannot fail on these values, so there is no encoding
    // error to report here.
    presetsDocument().save(m_defaults, encodePresets(m_presets));
}

// Ids are compared exactly, and only the first match is replaced. A preset whose presetID was
// edited no longer finds its old entry, so nothing changes and no signal is sent.
void PresetStore::updatePreset(const PresetOption &preset) {
    for (qsizetype i = 0; i < m_presets.size(); ++i) {
        if (m_presets[i].presetID == preset.presetID) {
            m_presets[i] = preset;
            emit presetsChanged();
            savePresets();
            return;
        }
    }
}

void PresetStore::deletePreset(const QString &presetID) {
    const auto removed = m_presets.removeIf([&](const PresetOption &p) { return p.presetID == presetID; });
    if (removed == 0)
        return;
    emit presetsChanged();
    savePresets();
}

void PresetStore::recordLastUsedTone(const QString &presetID, const QString &toneID) {
    for (auto &preset : m_presets) {
        if (preset.presetID != presetID)
            continue;
        // The first preset with the id decides, so this returns instead of searching on. A fixed
        // default tone is never overwritten, and an id that the preset lacks is not remembered.
        if (!preset.defaultToneBehavior.remembersLastUsed() || !preset.toneWithID(toneID))
            return;
        preset.defaultToneBehavior = DefaultToneBehavior::rememberLastUsed(toneID);
        emit presetsChanged();
        savePresets();
        // Returning at once also matters because a slot may have changed m_presets during the
        // signal, which would make it unsafe to continue the loop or use the reference.
        return;
    }
}

QByteArray PresetStore::exportPresets(bool prettyPrinted) const {
    return json::write(presetsDocument().envelope(encodePresets(m_presets)),
                       prettyPrinted ? json::Format::PrettySorted : json::Format::Compact);
}

QList<PresetOption> PresetStore::decodePresetImport(const QByteArray &data) {
    VersionedDocument::Decoded<QList<PresetOption>> blob;
    // Decoding failures are turned into the import's own error type. The version is checked only
    // afterwards, so content that fails to decode is reported as invalid JSON whatever version it
    // states.
    try {
        blob = presetsDocument().decode<QList<PresetOption>>(data, decodePresets);
    } catch (const json::DecodeError &) {
        throw ImportExportError::invalidJSON();
    }
    if (blob.schemaVersion != 1)
        throw ImportExportError::unsupportedSchemaVersion(blob.schemaVersion);

    QSet<QString> seenIDs;
    // Iterates by reference so that the trimmed ids end up in the returned list. The first problem
    // in file order is the one reported.
    for (auto &preset : blob.value) {
        // Ids are kept trimmed from here on, so " reply_assist_v1" can never sit
        // beside "reply_assist_v1".
        preset.presetID = text::trimmed(preset.presetID);
        if (preset.presetID.isEmpty())
            throw ImportExportError::missingPresetID();
        if (seenIDs.contains(preset.presetID))
            throw ImportExportError::duplicatePresetID(preset.presetID);
        seenIDs.insert(preset.presetID);
        if (preset.toneOptions.isEmpty())
            throw ImportExportError::presetMissingTones(preset.presetID);
        // A fresh set for each preset: two presets may share a tone id, but one preset may not use
        // it twice. Tone ids are compared untrimmed, so "a" and " a" count as different.
        QSet<QString> toneIDs;
        for (const auto &tone : preset.toneOptions) {
            if (toneIDs.contains(tone.id))
                throw ImportExportError::duplicateToneID(preset.presetID, tone.id);
            toneIDs.insert(tone.id);
        }
    }
    return blob.value;
}

PresetStore::ImportCounts PresetStore::importPresets(const QByteArray &data, bool replace) {
    // Runs before any change, so an exception leaves both the list and the stored document as they
    // were.
    const QList<PresetOption> imported = decodePresetImport(data);
    const int inFile = int(imported.size());
    if (replace) {
        setPresets(imported);
        savePresets();
        return {inFile, inFile, 0};
    }
    // Imported ids are already trimmed but those in the list may not be, so they are trimmed for
    // the comparison: an existing " a" keeps an imported "a" out. The set need not grow in the
    // loop, since ids within the file are unique.
    QSet<QString> existing;
    for (const auto &preset : m_presets)
        existing.insert(text::trimmed(preset.presetID));
    QList<PresetOption> merged = m_presets;
    int added = 0;
    for (const auto &preset : imported) {
        if (existing.contains(preset.presetID))
            continue;
        merged.append(preset);
        ++added;
    }
    setPresets(std::move(merged));
    savePresets();
    // With five presets in the file and two ids already present, the counts are 5 in the file, 3
    // added and 2 skipped. Existing presets keep their content and position, and new ones follow
    // in file order.
    return {inFile, added, inFile - added};
}

} // namespace vexlo
