/*
 * Turns presets, with their tones and writing samples, into JSON values and back, and hashes them
 * field by field. Both directions run top down: a preset handles its own members and gives its
 * tone list to the list helpers, which call each tone, which does the same with its samples. Enum
 * values travel as text through static name tables that serve writing and reading alike. A member
 * that is written only under a condition is tested for, or read as optional, on the way back.
 */
#include "generation/PresetOption.h"

#include "generation/PresetIcons.h"

namespace vexlo {

namespace {

// One table drives toString, decoding and allKinds. The strings are the ones found in stored lists
// and export files, so renaming one means existing documents no longer match it. Row order is the
// order allKinds returns.
const std::pair<const char *, PresetOption::Kind> kKinds[] = {
    {"reply", PresetOption::Kind::reply},
    {"summarize", PresetOption::Kind::summarize},
    {"translate", PresetOption::Kind::translate},
    {"extractText", PresetOption::Kind::extractText},
    {"explain", PresetOption::Kind::explain},
};
const std::pair<const char *, PresetLanguageBehavior> kLanguageBehaviors[] = {
    {"preserveSource", PresetLanguageBehavior::preserveSource},
    {"translateToEnglish", PresetLanguageBehavior::translateToEnglish},
    {"userPreferred", PresetLanguageBehavior::userPreferred},
};
const std::pair<const char *, PresetOutputFormat> kOutputFormats[] = {
    {"draftMessage", PresetOutputFormat::draftMessage},
    {"paragraph", PresetOutputFormat::paragraph},
    {"bulletList", PresetOutputFormat::bulletList},
    {"structuredFields", PresetOutputFormat::structuredFields},
    {"translation", PresetOutputFormat::translation},
};
const std::pair<const char *, PresetResultBehavior> kResultBehaviors[] = {
    {"alwaysPaste", PresetResultBehavior::alwaysPaste},
    {"alwaysPin", PresetResultBehavior::alwaysPin},
};
// DefaultToneBehavior::toJson writes these two names as literals instead of looking them up here,
// so a change to a name has to be made in both places.
const std::pair<const char *, DefaultToneBehavior::Kind> kToneBehaviorKinds[] = {
    {"fixed", DefaultToneBehavior::Kind::fixed},
    {"rememberLastUsed", DefaultToneBehavior::Kind::rememberLastUsed},
};

// N is deduced from the array, so a new row needs no change here. A value without a row gives a
// null string, which toJson would then write as the member's value; every enumerator therefore
// needs its row.
template <typename E, size_t N>
QString caseName(const std::pair<const char *, E> (&cases)[N], E value) {
    for (const auto &[name, v] : cases) {
        if (v == value)
            return QString::fromLatin1(name);
    }
    return {};
}

// T needs a static fromJson that takes a Reader. PresetOption uses this for tones and PresetTone
// for samples, so one call on a preset's tones also decodes the samples nested in them. Order is
// kept.
template <typename T>
QList<T> decodeList(const json::Reader &reader, const QString &key) {
    const QJsonArray array = reader.array(key);
    const QString path = reader.memberPath(key);
    QList<T> items;
    items.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i)
        items.append(T::fromJson(json::objectAt(array, i, path)));
    return items;
}

// Starts from an array value, so an empty list becomes an empty array and not a missing member.
// PresetTone tests for emptiness itself because it wants the member left out.
template <typename T>
json::Value encodeList(const QList<T> &items) {
    json::Value array = json::Value::array();
    for (const auto &item : items)
        array.append(item.toJson());
    return array;
}

// Hashes whether there is a value as well as the value. A tone with the language "" and a tone
// with no language compare unequal, and this gives them different hash input too.
template <typename T>
size_t hashOptional(const std::optional<T> &value, size_t seed) {
    return value ? qHashMulti(seed, true, *value) : ::qHash(false, seed);
}

} // namespace

QString toString(PresetOption::Kind kind) { return caseName(kKinds, kind); }
QString toString(PresetLanguageBehavior behavior) { return caseName(kLanguageBehaviors, behavior); }
QString toString(PresetOutputFormat format) { return caseName(kOutputFormats, format); }
QString toString(PresetResultBehavior behavior) { return caseName(kResultBehaviors, behavior); }

QList<PresetOption::Kind> PresetOption::allKinds() {
    QList<Kind> kinds;
    for (const auto &entry : kKinds)
        kinds.append(entry.second);
    return kinds;
}

// Listed by hand, unlike allKinds: a new result behaviour needs an entry here as well as a row in
// kResultBehaviors.
QList<PresetResultBehavior> allResultBehaviors() {
    return {PresetResultBehavior::alwaysPaste, PresetResultBehavior::alwaysPin};
}

// --- WritingSample -----------------------------------------------------------

json::Value WritingSample::toJson() const {
    return json::Value::object({{"id", id}, {"source", source}, {"output", output}});
}

WritingSample WritingSample::fromJson(const json::Reader &reader) {
    return {reader.string(QStringLiteral("id")), reader.string(QStringLiteral("source")),
            reader.string(QStringLiteral("output"))};
}

// --- PresetTone --------------------------------------------------------------

json::Value PresetTone::toJson() const {
    auto object = json::Value::object({{"id", id}, {"label", label}, {"promptInstruction", promptInstruction}});
    object.insertIfPresent(QStringLiteral("language"), language);
    // Samples are written only when there are some. fromJson leaves the list empty when the member
    // is missing, so a tone without samples survives the round trip unchanged.
    if (!writingSamples.isEmpty())
        object.insert(QStringLiteral("writingSamples"), encodeList(writingSamples));
    return object;
}

PresetTone PresetTone::fromJson(const json::Reader &reader) {
    PresetTone tone;
    tone.id = reader.string(QStringLiteral("id"));
    tone.label = reader.string(QStringLiteral("label"));
    tone.promptInstruction = reader.string(QStringLiteral("promptInstruction"));
    tone.language = reader.optionalString(QStringLiteral("language"));
    if (reader.has(QStringLiteral("writingSamples")))
        tone.writingSamples = decodeList<WritingSample>(reader, QStringLiteral("writingSamples"));
    return tone;
}

// --- DefaultToneBehavior -----------------------------------------------------

json::Value DefaultToneBehavior::toJson() const {
    // The two kinds store their id under different keys, "toneID" and "lastUsedToneID", and
    // fromJson picks the key by kind. The fixed() factory always sets an id, so the empty string
    // is only a guard.
    if (m_kind == Kind::fixed)
        return json::Value::object({{"kind", "fixed"}, {"toneID", m_toneID.value_or(QString())}});
    auto object = json::Value::object({{"kind", "rememberLastUsed"}});
    object.insertIfPresent(QStringLiteral("lastUsedToneID"), m_toneID);
    return object;
}

DefaultToneBehavior DefaultToneBehavior::fromJson(const json::Reader &reader) {
    switch (reader.enumeration(QStringLiteral("kind"), kToneBehaviorKinds)) {
    case Kind::fixed:
        return fixed(reader.string(QStringLiteral("toneID")));
    case Kind::rememberLastUsed:
        return rememberLastUsed(reader.optionalString(QStringLiteral("lastUsedToneID")));
    }
    // Both kinds return inside the switch. A new Kind without a case there would arrive here,
    // which is undefined behaviour and not a decode error.
    Q_UNREACHABLE();
}

// --- PresetOption ------------------------------------------------------------

std::optional<PresetTone> PresetOption::toneWithID(const QString &toneID) const {
    for (const auto &tone : toneOptions) {
        if (tone.id == toneID)
            return tone;
    }
    return std::nullopt;
}

// A wanted id counts only while the preset still has that tone. With tones "a" and "b" and the
// remembered id "c", the lookup fails and the result is "a"; with "b" remembered it is "b".
QString PresetOption::resolvedDefaultToneID() const {
    const QString fallback = toneOptions.isEmpty() ? QString() : toneOptions.first().id;
    const auto &wanted = defaultToneBehavior.toneID();
    if (wanted && toneWithID(*wanted))
        return *wanted;
    return fallback;
}

json::Value PresetOption::toJson() const {
    auto object = json::Value::object({
        {"kind", toString(kind)},
        {"name", name},
        {"label", label},
        {"detail", detail},
        {"symbol", symbol},
        {"presetID", presetID},
        {"promptTemplate", promptTemplate},
        {"toneOptions", encodeList(toneOptions)},
        {"defaultToneBehavior", defaultToneBehavior.toJson()},
        {"languageBehavior", toString(languageBehavior)},
        {"outputFormat", toString(outputFormat)},
        {"resultBehavior", toString(resultBehavior)},
        {"isVisible", isVisible},
    });
    // Without a hotkey the member is left out, and fromJson then leaves the optional unset.
    if (hotkey)
        object.insert(QStringLiteral("hotkey"), hotkey->toJson());
    return object;
}

PresetOption PresetOption::fromJson(const json::Reader &reader) {
    PresetOption preset;
    preset.kind = reader.enumeration(QStringLiteral("kind"), kKinds);
    preset.name = reader.string(QStringLiteral("name"));
    preset.label = reader.string(QStringLiteral("label"));
    preset.detail = reader.string(QStringLiteral("detail"));
    preset.symbol = reader.string(QStringLiteral("symbol"));
    preset.presetID = reader.string(QStringLiteral("presetID"));
    preset.promptTemplate = reader.string(QStringLiteral("promptTemplate"));
    preset.toneOptions = decodeList<PresetTone>(reader, QStringLiteral("toneOptions"));
    preset.defaultToneBehavior = DefaultToneBehavior::fromJson(reader.object(QStringLiteral("defaultToneBehavior")));
    preset.languageBehavior = reader.enumeration(QStringLiteral("languageBehavior"), kLanguageBehaviors);
    preset.outputFormat = reader.enumeration(QStringLiteral("outputFormat"), kOutputFormats);
    // A document may lack this member, and the value is then derived from the output format, so
    // outputFormat has to be read first. A "draftMessage" preset gets alwaysPaste, while a
    // "paragraph" or "translation" preset gets alwaysPin. toJson always writes the member, so the
    // derived value becomes explicit at the next save.
    if (reader.has(QStringLiteral("resultBehavior"))) {
        preset.resultBehavior = reader.enumeration(QStringLiteral("resultBehavior"), kResultBehaviors);
    } else {
        preset.resultBehavior = preset.outputFormat == PresetOutputFormat::draftMessage
                                    ? PresetResultBehavior::alwaysPaste
                                    : PresetResultBehavior::alwaysPin;
    }
    // A preset that says nothing about visibility is shown; only an explicit false hides it.
    preset.isVisible = reader.optionalBoolean(QStringLiteral("isVisible")).value_or(true);
    if (const auto hotkey = reader.optionalObject(QStringLiteral("hotkey")))
        preset.hotkey = VexloShortcut::fromJson(*hotkey);
    return preset;
}

bool isValidSymbolName(const QString &name) { return PresetIcons::contains(name); }

// --- Hashing -----------------------------------------------------------------

size_t qHash(const WritingSample &sample, size_t seed) noexcept {
    return qHashMulti(seed, sample.id, sample.source, sample.output);
}

size_t qHash(const PresetTone &tone, size_t seed) noexcept {
    // The seed is threaded through each step, so every field affects the result. These functions
    // cover the same fields as the defaulted operator==, which keeps equal values at equal hashes;
    // a field left out would only cause more collisions.
    seed = qHashMulti(seed, tone.id, tone.label, tone.promptInstruction);
    seed = hashOptional(tone.language, seed);
    // Depends on order, as list equality does: the same samples in another order are a different
    // tone.
    return qHashRange(tone.writingSamples.begin(), tone.writingSamples.end(), seed);
}

size_t qHash(const DefaultToneBehavior &behavior, size_t seed) noexcept {
    return hashOptional(behavior.toneID(), ::qHash(int(behavior.kind()), seed));
}

size_t qHash(const PresetOption &preset, size_t seed) noexcept {
    seed = qHashMulti(seed, int(preset.kind), preset.name, preset.label, preset.detail, preset.symbol,
                      preset.presetID, preset.promptTemplate);
    seed = qHashRange(preset.toneOptions.begin(), preset.toneOptions.end(), seed);
    // Enums are hashed as their int values, and the tone behaviour goes through its own qHash
    // above.
    seed = qHashMulti(seed, preset.defaultToneBehavior, int(preset.languageBehavior), int(preset.outputFormat),
                      int(preset.resultBehavior), preset.isVisible);
    return hashOptional(preset.hotkey, seed);
}

} // namespace vexlo
