/*
 * Holds the fixed table of presets the application ships with: reply, summarize, translate,
 * extract and explain. Two small helpers turn string literals into tones and presets, one function
 * lists the table, and the public accessor builds it once and hands out copies. Each entry joins a
 * prompt template and its tones with the language, output format and result handling that go with
 * it.
 */
#include "generation/BuiltInPresets.h"

namespace vexlo {

namespace {

// Only a tone that fixes its own language passes one; here that is the translate tone, with
// English. Without it the tone's language stays unset.
PresetTone tone(const char *id, const char *label, const char *instruction,
                std::optional<QString> language = std::nullopt) {
    return {QString::fromUtf8(id), QString::fromUtf8(label), QString::fromUtf8(instruction), std::move(language), {}};
}

// The tones list must not be empty, because its first entry becomes the default. The label starts
// out equal to the name.
PresetOption preset(PresetOption::Kind kind, const char *name, const char *detail, const char *symbol,
                    const char *presetID, const char *promptTemplate, QList<PresetTone> tones,
                    PresetLanguageBehavior language, PresetOutputFormat format, PresetResultBehavior result) {
    PresetOption p;
    p.kind = kind;
    p.name = QString::fromUtf8(name);
    p.label = p.name;
    p.detail = QString::fromUtf8(detail);
    p.symbol = QString::fromUtf8(symbol);
    p.presetID = QString::fromUtf8(presetID);
    p.promptTemplate = QString::fromUtf8(promptTemplate);
    // Must run before the tones are moved into the preset, since the list can no longer be relied
    // on afterwards. For the reply preset this picks "professional", the first of its four tones.
    p.defaultToneBehavior = DefaultToneBehavior::fixed(tones.first().id);
    p.toneOptions = std::move(tones);
    p.languageBehavior = language;
    p.outputFormat = format;
    p.resultBehavior = result;
    p.isVisible = true;
    return p;
}

// The order of tones matters: putting another one first changes that preset's default. Tone ids
// are unique only within a preset, as summarize, translate and extract each have a "neutral" one,
// so a tone must be looked up together with its preset. Reply is the one entry whose result is
// pasted; the others are pinned.
QList<PresetOption> makeBuiltInPresets() {
    using K = PresetOption::Kind;
    using L = PresetLanguageBehavior;
    using F = PresetOutputFormat;
    using R = PresetResultBehavior;
    return {
        preset(K::reply, "Reply", "Draft a response to this message", "arrowshape.turn.up.left", "reply_assist_v1",
               "Draft a reply to the source text below. Match the requested tone exactly. Keep it natural, useful, "
               "and ready to send.",
               {tone("professional", "Professional",
                     "Use a polished, professional tone. Be polite, direct, and clear."),
                tone("casual", "Casual", "Use a friendly, casual tone. Conversational, light, and warm."),
                tone("short", "Short", "Be brief. Keep the reply to one or two short sentences."),
                tone("polite_refusal", "Polite Refusal",
                     "Politely decline or say no while staying warm and respectful.")},
               L::preserveSource, F::draftMessage, R::alwaysPaste),
        preset(K::summarize, "Summarize", "Condense the key points", "text.alignleft", "summarize_v1",
               "Summarize the source text below into the key points only.",
               {tone("neutral", "Neutral", "Write a tight 2-3 sentence summary. Stay factual and neutral.")},
               L::preserveSource, F::paragraph, R::alwaysPin),
        preset(K::translate, "Translate", "Translate to English", "character.bubble", "translate_v1",
               "Translate the source text below into the target language while preserving meaning and tone.",
               {tone("neutral", "Neutral", "Translate accurately and naturally. Do not add commentary.",
                     QStringLiteral("English"))},
               L::translateToEnglish, F::translation, R::alwaysPin),
        preset(K::extractText, "Extract", "Pull out structured details", "list.bullet.rectangle", "extract_v1",
               "Extract the structured details from the source text below.",
               {tone("neutral", "Neutral",
                     "Identify names, dates, times, locations, and action items if present. Skip fields that are "
                     "absent.")},
               L::preserveSource, F::structuredFields, R::alwaysPin),
        preset(K::explain, "Explain", "Explain it in plain language", "lightbulb", "explain_v1",
               "Explain the source text below in plain language for someone unfamiliar with the context.",
               {tone("plain", "Plain", "Use simple, friendly language. Avoid jargon. Two to four sentences.")},
               L::preserveSource, F::paragraph, R::alwaysPin),
    };
}

} // namespace

// The list is built on the first call, and C++ makes that initialization happen once even with
// several threads. The returned QList shares its data with the static one until a caller modifies
// it, which then detaches that caller's copy and leaves the built-in table as it was.
QList<PresetOption> builtInPresets() {
    static const QList<PresetOption> presets = makeBuiltInPresets();
    return presets;
}

} // namespace vexlo
