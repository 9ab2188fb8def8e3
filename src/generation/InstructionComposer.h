#pragma once

// Turns a preset, one of its tones, the user profile and the current time into
// the instruction text of a generation request, and reports the placeholder
// names it does not know (for the Settings window's preview).

#include "base/Clock.h"
#include "generation/PresetOption.h"
#include "generation/UserProfile.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>
#include <QTimeZone>

#include <optional>

namespace vexlo {

struct ComposedInstructions {
    QString text;
    QStringList unknownPlaceholders;
};

// Where the date and time placeholders are read: the user's time zone and
// locale. Tests fix both.
struct ComposerRegion {
    QTimeZone timeZone;
    QLocale locale;
    static ComposerRegion system();
};

ComposedInstructions composeInstructions(const PresetOption &preset, const PresetTone &tone,
                                         const std::optional<UserProfile> &profile, const QDateTime &now,
                                         const ComposerRegion &region = ComposerRegion::system());

// The text with its known placeholders filled in, and the unknown names in
// order of first occurrence.
ComposedInstructions renderTemplate(const QString &text, const std::optional<UserProfile> &profile,
                                    const QDateTime &now, const ComposerRegion &region = ComposerRegion::system());

// The value of one placeholder, or none.
std::optional<QString> resolveTemplateVariable(const QString &name, const std::optional<UserProfile> &profile,
                                               const QDateTime &now,
                                               const ComposerRegion &region = ComposerRegion::system());

// "Examples to match in style …" with the tone's usable samples, or none.
std::optional<QString> writingSamplesBlock(const PresetTone &tone);

// The fixed line each output format adds.
QString outputFormatLine(PresetOutputFormat format);
// The language line of a behaviour for a tone, or none.
std::optional<QString> languageLine(PresetLanguageBehavior behavior, const PresetTone &tone);

// The composer as the application uses it: the time comes from a clock.
// Without a fixed region the system's time zone and locale are read at every
// composition, so a change of either shows in the next prompt.
class InstructionComposer {
public:
    explicit InstructionComposer(const Clock &clock = Clock::system(),
                                 std::optional<ComposerRegion> region = std::nullopt)
        : m_clock(clock), m_region(std::move(region)) {}

    ComposedInstructions compose(const PresetOption &preset, const PresetTone &tone,
                                 const std::optional<UserProfile> &profile) const {
        return composeInstructions(preset, tone, profile, m_clock.now(),
                                   m_region ? *m_region : ComposerRegion::system());
    }

private:
    const Clock &m_clock;
    std::optional<ComposerRegion> m_region;
};

} // namespace vexlo
