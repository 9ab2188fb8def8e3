/*
 * Builds the user message of a generation request as lines joined with newlines. Both forms start
 * with the same opening lines; userPrompt then adds the source text, or hands over to
 * screenshotUserPrompt when the source is an image.
 */
#include "generation/RequestPrompt.h"

#include "base/Text.h"

#include <QStringList>

namespace vexlo {

namespace {

// Preset, tone and language, then the trimmed instructions when there are any.
QStringList openingLines(const GenerationRequest &request) {
    QStringList lines;
    lines << QStringLiteral("Preset: ") + request.preset;
    lines << QStringLiteral("Tone: ") + request.tone;
    lines << QStringLiteral("Language: ") + request.language;
    if (request.instructions) {
        const QString instructions = text::trimmed(*request.instructions);
        if (!instructions.isEmpty()) {
            // An empty entry becomes a blank line after the join. Instructions that are missing or
            // only white space add neither the blank line nor the label.
            lines << QString();
            lines << QStringLiteral("Instructions: ") + instructions;
        }
    }
    return lines;
}

} // namespace

QString GenerationRequest::userPrompt() const {
    if (sourceMode == GenerationRequestSourceMode::visionImage)
        return screenshotUserPrompt();
    QStringList lines = openingLines(*this);
    lines << QString();
    lines << QStringLiteral("Source text:");
    // Added untrimmed and last, so no later section can be mistaken for part of a source text of
    // several lines.
    lines << sourceText;
    return lines.join(QLatin1Char('\n'));
}

QString GenerationRequest::screenshotUserPrompt() const {
    // The request's sourceText is not used in this form.
    QStringList lines = openingLines(*this);
    lines << QString();
    lines << QStringLiteral("Screenshot source guidance:");
    lines << QStringLiteral("Use the attached screenshot as the source of truth.");
    lines << QStringLiteral("Preserve visible speaker attribution, message order, quoted content, selected UI "
                            "context, and the latest relevant visible message.");
    lines << QStringLiteral("Return only the final output requested by the preset. Do not describe the screenshot "
                            "unless the preset or user instructions ask for it.");
    return lines.join(QLatin1Char('\n'));
}

} // namespace vexlo
