/*
 * Builds the instruction text of a request by rendering the preset's and the tone's templates and
 * joining them with the format, language, profile and sample parts. Each template goes through
 * renderTemplate(), which asks resolveTemplateVariable() for every placeholder and leaves in place
 * those that yield no value. Unknown names travel back beside the text and are merged without
 * duplicates. The time and the region are passed down as arguments, so both templates are read at
 * the same moment and place.
 */
#include "generation/InstructionComposer.h"

#include "base/Text.h"

#include <QRegularExpression>

namespace vexlo {

namespace {

// Applies to the source and the output of a sample separately, not to their sum.
constexpr qsizetype kSampleCharacterLimit = 800;

// Allows spaces inside the braces and captures the bare name: "{{ my_name }}" yields "my_name".
// "{{2nd}}" and "{{my-name}}" do not match, so they stay as plain text and are not reported. The
// Unicode option widens \s to spaces such as the non-breaking one, while the name itself stays
// ASCII because its ranges are spelled out.
const QRegularExpression &placeholderPattern() {
    static const QRegularExpression re(QStringLiteral("\\{\\{\\s*([A-Za-z_][A-Za-z0-9_]*)\\s*\\}\\}"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

// Must list the names resolveTemplateVariable() handles. Without "my_role" here, a profile with an
// empty role would get that name reported as unknown.
bool isKnownName(const QString &name) {
    static const QStringList known = {QStringLiteral("my_name"), QStringLiteral("my_role"),
                                      QStringLiteral("my_signoff"), QStringLiteral("date"), QStringLiteral("time")};
    return known.contains(name);
}

// The member pointer lets one function serve all three profile fields. A missing profile and a
// field of nothing but whitespace both give none.
std::optional<QString> trimmedField(const std::optional<UserProfile> &profile, QString UserProfile::*field) {
    if (!profile)
        return std::nullopt;
    const QString value = text::trimmed((*profile).*field);
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

// The mark is added after the cut, so the result can pass the limit: 900 characters become 800
// plus the 12 of " (truncated)".
QString cutSampleText(const QString &value) {
    if (text::characterCount(value) <= kSampleCharacterLimit)
        return value;
    return text::prefixCharacters(value, kSampleCharacterLimit) + QStringLiteral(" (truncated)");
}

void appendUnique(QStringList &list, const QStringList &names) {
    for (const auto &name : names) {
        if (!list.contains(name))
            list.append(name);
    }
}

} // namespace

ComposerRegion ComposerRegion::system() { return {QTimeZone::systemTimeZone(), QLocale::system()}; }

QString outputFormatLine(PresetOutputFormat format) {
    switch (format) {
    case PresetOutputFormat::draftMessage:
        return QStringLiteral("Return only the draft message text, no preface or commentary.");
    case PresetOutputFormat::paragraph:
        return QStringLiteral("Respond in a short paragraph.");
    case PresetOutputFormat::bulletList:
        return QStringLiteral("Respond as a short bullet list, one item per line, leading each with \"- \".");
    case PresetOutputFormat::structuredFields:
        return QStringLiteral(
            "Respond as plain \"key: value\" lines, one per line. Skip fields not present in the source.");
    case PresetOutputFormat::translation:
        return QStringLiteral("Return only the translated text, with no preface or commentary.");
    }
    return {};
}

// With the tone's language set to "French", the first and last behaviours both give "Respond in
// French." They differ when it is unset: preserveSource falls back to the source's language,
// userPreferred adds no line. translateToEnglish ignores the tone.
std::optional<QString> languageLine(PresetLanguageBehavior behavior, const PresetTone &tone) {
    switch (behavior) {
    case PresetLanguageBehavior::preserveSource:
        if (tone.language)
            return QStringLiteral("Respond in ") + *tone.language + QLatin1Char('.');
        return QStringLiteral("Respond in the same language as the source text unless instructed otherwise.");
    case PresetLanguageBehavior::translateToEnglish:
        return QStringLiteral("Respond in English.");
    case PresetLanguageBehavior::userPreferred:
        if (tone.language)
            return QStringLiteral("Respond in ") + *tone.language + QLatin1Char('.');
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<QString> resolveTemplateVariable(const QString &name, const std::optional<UserProfile> &profile,
                                               const QDateTime &now, const ComposerRegion &region) {
    if (name == QLatin1String("my_name"))
        return trimmedField(profile, &UserProfile::displayName);
    if (name == QLatin1String("my_role"))
        return trimmedField(profile, &UserProfile::role);
    if (name == QLatin1String("my_signoff"))
        return trimmedField(profile, &UserProfile::signoff);
    // A zone Qt does not know (a TZ value it cannot resolve) still has a local
    // time in the C library: use that rather than render nothing.
    const QDateTime local = region.timeZone.isValid() ? now.toTimeZone(region.timeZone) : now.toLocalTime();
    // The C locale keeps the digits and order the same in every region. The day is the local one:
    // 23:30 UTC in a zone two hours ahead gives the next date.
    if (name == QLatin1String("date"))
        return QLocale::c().toString(local.date(), QStringLiteral("yyyy-MM-dd"));
    if (name == QLatin1String("time")) {
        // The C locale's short format (LC_TIME unset or C) carries seconds; the
        // short style is hours and minutes.
        const QString format = region.locale.timeFormat(QLocale::ShortFormat);
        // Compares the format string and not the locale's name, so a locale that shares the C
        // format also gets "09:05" without seconds.
        if (format == QLocale::c().timeFormat(QLocale::ShortFormat))
            return QLocale::c().toString(local.time(), QStringLiteral("HH:mm"));
        return region.locale.toString(local.time(), format);
    }
    // An unknown name ends here, with the same result as a known name that has no value;
    // renderTemplate() tells them apart with isKnownName().
    return std::nullopt;
}

ComposedInstructions renderTemplate(const QString &text, const std::optional<UserProfile> &profile,
                                    const QDateTime &now, const ComposerRegion &region) {
    ComposedInstructions result;
    // Index of the first input character not yet in the result. For "Hi {{my_name}}!" and the name
    // Ana, the match spans 3 to 14: "Hi " is copied, then "Ana", then the tail from 14. Matching
    // runs over the input alone, so a "{{date}}" inside a profile value is not expanded.
    qsizetype copied = 0;
    auto matches = placeholderPattern().globalMatch(text);
    while (matches.hasNext()) {
        const auto match = matches.next();
        result.text += QStringView(text).mid(copied, match.capturedStart() - copied);
        const QString name = match.captured(1);
        if (const auto value = resolveTemplateVariable(name, profile, now, region)) {
            result.text += *value;
        } else {
            // Keeps the placeholder as typed, inner spaces included. A known name without a value
            // stays visible too, but is not reported.
            result.text += match.capturedView();
            if (!isKnownName(name) && !result.unknownPlaceholders.contains(name))
                result.unknownPlaceholders.append(name);
        }
        copied = match.capturedEnd();
    }
    result.text += QStringView(text).mid(copied);
    return result;
}

std::optional<QString> writingSamplesBlock(const PresetTone &tone) {
    QStringList lines{QStringLiteral("Examples to match in style (do not copy verbatim):")};
    int n = 0;
    for (const auto &sample : tone.writingSamples) {
        if (text::isBlank(sample.source) || text::isBlank(sample.output))
            continue;
        // Counts just the usable samples, so a skipped one leaves no gap in the numbering.
        ++n;
        // The number is filled in before the sample is appended, so a "%1" in the user's text
        // stays as it is.
        lines << QStringLiteral("[%1] Source: ").arg(n) + cutSampleText(sample.source);
        lines << QStringLiteral("    Output: ") + cutSampleText(sample.output);
    }
    // Without a usable sample the heading would stand alone, so the whole block is dropped.
    if (n == 0)
        return std::nullopt;
    return lines.join(QLatin1Char('\n'));
}

ComposedInstructions composeInstructions(const PresetOption &preset, const PresetTone &tone,
                                         const std::optional<UserProfile> &profile, const QDateTime &now,
                                         const ComposerRegion &region) {
    const ComposedInstructions templateText = renderTemplate(preset.promptTemplate, profile, now, region);
    const ComposedInstructions toneText = renderTemplate(tone.promptInstruction, profile, now, region);

    QStringList parts{templateText.text, toneText.text, outputFormatLine(preset.outputFormat)};
    if (const auto line = languageLine(preset.languageBehavior, tone))
        parts << *line;
    if (profile) {
        if (const auto line = profile->profilePromptLine())
            parts << *line;
    }
    // The block spans several lines; a part added after it would run on in the line of the last
    // output.
    if (const auto block = writingSamplesBlock(tone))
        parts << *block;

    ComposedInstructions result;
    result.text = parts.join(QLatin1Char(' '));
    // Preset names come first, then those the tone adds; a name used in both appears once.
    appendUnique(result.unknownPlaceholders, templateText.unknownPlaceholders);
    appendUnique(result.unknownPlaceholders, toneText.unknownPlaceholders);
    return result;
}

} // namespace vexlo
