#pragma once

// A preset: one action the user can run on a capture, with its tones and their
// writing samples. Plain values; their JSON form is the form of the stored
// preset list and of preset export files.

#include "base/Json.h"
#include "capture/VexloShortcut.h"

#include <QList>
#include <QString>

#include <optional>

namespace vexlo {

struct WritingSample {
    QString id;
    QString source;
    QString output;

    friend bool operator==(const WritingSample &, const WritingSample &) = default;

    json::Value toJson() const;
    static WritingSample fromJson(const json::Reader &reader);
};

struct PresetTone {
    QString id;
    QString label;
    QString promptInstruction;
    std::optional<QString> language;
    QList<WritingSample> writingSamples;

    friend bool operator==(const PresetTone &, const PresetTone &) = default;

    json::Value toJson() const;
    static PresetTone fromJson(const json::Reader &reader);
};

// How the tone is chosen when the user chooses none: a fixed tone, or the tone
// that ran last for the preset.
class DefaultToneBehavior {
public:
    enum class Kind { fixed, rememberLastUsed };

    static DefaultToneBehavior fixed(QString toneID) { return {Kind::fixed, std::move(toneID)}; }
    static DefaultToneBehavior rememberLastUsed(std::optional<QString> lastUsedToneID = std::nullopt) {
        return {Kind::rememberLastUsed, std::move(lastUsedToneID)};
    }

    Kind kind() const { return m_kind; }
    bool isFixed() const { return m_kind == Kind::fixed; }
    bool remembersLastUsed() const { return m_kind == Kind::rememberLastUsed; }
    // fixed: the tone id (always present); rememberLastUsed: the last used tone id, if any.
    const std::optional<QString> &toneID() const { return m_toneID; }

    friend bool operator==(const DefaultToneBehavior &, const DefaultToneBehavior &) = default;

    json::Value toJson() const;
    static DefaultToneBehavior fromJson(const json::Reader &reader);

private:
    DefaultToneBehavior(Kind kind, std::optional<QString> toneID) : m_kind(kind), m_toneID(std::move(toneID)) {}
    Kind m_kind;
    std::optional<QString> m_toneID;
};

enum class PresetLanguageBehavior { preserveSource, translateToEnglish, userPreferred };
enum class PresetOutputFormat { draftMessage, paragraph, bulletList, structuredFields, translation };
enum class PresetResultBehavior { alwaysPaste, alwaysPin };

struct PresetOption {
    enum class Kind { reply, summarize, translate, extractText, explain };

    Kind kind = Kind::reply;
    QString name;
    QString label;
    QString detail;
    QString symbol;
    QString presetID;
    QString promptTemplate;
    QList<PresetTone> toneOptions;
    DefaultToneBehavior defaultToneBehavior = DefaultToneBehavior::rememberLastUsed();
    PresetLanguageBehavior languageBehavior = PresetLanguageBehavior::preserveSource;
    PresetOutputFormat outputFormat = PresetOutputFormat::draftMessage;
    PresetResultBehavior resultBehavior = PresetResultBehavior::alwaysPaste;
    bool isVisible = true;
    std::optional<VexloShortcut> hotkey;

    friend bool operator==(const PresetOption &, const PresetOption &) = default;

    // Identity in lists of presets.
    Kind id() const { return kind; }

    // The first tone with exactly this id.
    std::optional<PresetTone> toneWithID(const QString &toneID) const;
    // The id of the tone used when the user chooses none; empty without tones.
    QString resolvedDefaultToneID() const;

    json::Value toJson() const;
    static PresetOption fromJson(const json::Reader &reader);

    static QList<Kind> allKinds();
};

// Case names, as stored.
QString toString(PresetOption::Kind kind);
QString toString(PresetLanguageBehavior behavior);
QString toString(PresetOutputFormat format);
QString toString(PresetResultBehavior behavior);
QList<PresetResultBehavior> allResultBehaviors();

// True when the name, trimmed, names an icon of the application's own symbol
// table (PresetIcons). The name is only ever a key into that table.
bool isValidSymbolName(const QString &name);

size_t qHash(const WritingSample &sample, size_t seed = 0) noexcept;
size_t qHash(const PresetTone &tone, size_t seed = 0) noexcept;
size_t qHash(const DefaultToneBehavior &behavior, size_t seed = 0) noexcept;
size_t qHash(const PresetOption &preset, size_t seed = 0) noexcept;

} // namespace vexlo
