/*
 * Keeps a map from source context to a preferred preset and tone, read from the preferences at
 * construction, and answers recommendations from it. Loading, saving and removing go through one
 * shared document object, so they agree on the key and the member name. Changes made with
 * setEntries() live in memory until save() is called.
 */
#include "generation/ContextDefaults.h"

#include "base/VersionedDocument.h"

VEXLO_LOGGING_CATEGORY(lcContextDefaultsStore, "ContextDefaultsStore")

namespace vexlo {

namespace {

// Built on first use, which spares it from depending on the order in which static objects of
// different files are initialised.
const VersionedDocument &entriesDocument() {
    static const VersionedDocument document(ContextDefaultsStore::entriesKey, QStringLiteral("entries"),
                                            QStringLiteral("context defaults"), QStringLiteral("empty"),
                                            lcContextDefaultsStore());
    return document;
}

} // namespace

json::Value ContextDefault::toJson() const {
    auto object = json::Value::object();
    object.insertIfPresent(QStringLiteral("presetID"), presetID);
    object.insertIfPresent(QStringLiteral("toneID"), toneID);
    return object;
}

ContextDefault ContextDefault::fromJson(const json::Reader &reader) {
    return {reader.optionalString(QStringLiteral("presetID")), reader.optionalString(QStringLiteral("toneID"))};
}

// The flag mixed in beside each ID keeps an absent ID apart from an empty one. The seed runs
// through both fields in turn, so preset "a" without a tone and tone "a" without a preset feed
// different input.
size_t qHash(const ContextDefault &entry, size_t seed) noexcept {
    seed = entry.presetID ? qHashMulti(seed, true, *entry.presetID) : ::qHash(false, seed);
    return entry.toneID ? qHashMulti(seed, true, *entry.toneID) : ::qHash(false, seed);
}

// The store keeps a reference to the preferences, which must therefore outlive it.
ContextDefaultsStore::ContextDefaultsStore(Preferences &preferences, QObject *parent)
    : QObject(parent), m_defaults(preferences), m_entries(load(preferences)) {}

void ContextDefaultsStore::setEntries(Entries entries) {
    m_entries = std::move(entries);
    emit entriesChanged();
}

ContextDefaultsStore::Entries ContextDefaultsStore::load(Preferences &preferences) {
    const auto &document = entriesDocument();
    const auto decodeEntries = [&](const json::Reader &reader) {
        const json::Reader members = reader.object(document.member());
        // Every member must decode; members whose key names no context are then dropped.
        Entries entries;
        for (auto it = members.object().begin(); it != members.object().end(); ++it) {
            const ContextDefault entry = ContextDefault::fromJson(members.object(it.key()));
            if (const auto context = sourceContextFromRawValue(it.key()))
                entries.insert(*context, entry);
        }
        return entries;
    };
    return document.load<Entries>(preferences, decodeEntries, [] { return Entries{}; }).value;
}

// An empty map is written as an empty object, whereas clear() takes the key away.
void ContextDefaultsStore::save() {
    auto members = json::Value::object();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        members.insert(toString(it.key()), it.value().toJson());
    entriesDocument().save(m_defaults, std::move(members));
}

// The signal goes out before the key is removed, so a save() made by a directly connected listener
// is removed as well.
void ContextDefaultsStore::clear() {
    setEntries({});
    entriesDocument().remove(m_defaults);
}

std::optional<ContextDefaultsStore::Recommendation>
ContextDefaultsStore::resolve(SourceContext context, const QList<PresetOption> &presets) const {
    const auto it = m_entries.constFind(context);
    if (it == m_entries.constEnd() || !it->presetID)
        return std::nullopt;
    // A hidden or missing preset gives no recommendation, but a stored tone the preset lacks does
    // not spoil one: with an entry of "reply" and "warm", and a "reply" preset without "warm", the
    // result is "reply" with its default tone.
    for (const auto &preset : presets) {
        if (preset.presetID != *it->presetID || !preset.isVisible)
            continue;
        if (it->toneID && preset.toneWithID(*it->toneID))
            return Recommendation{preset, *it->toneID};
        return Recommendation{preset, preset.resolvedDefaultToneID()};
    }
    return std::nullopt;
}

} // namespace vexlo
