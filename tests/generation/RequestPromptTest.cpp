/*
 * Pins down, character by character, the user prompt that a GenerationRequest produces in its text
 * form and its screenshot form. A data table feeds finished requests and their expected strings to
 * one comparison, and a separate test takes a single request through changes to its mode, source
 * text and instructions. Both forms share three header lines and an optional instructions block,
 * and differ in what closes the prompt. Since whole strings are compared, a changed line break or
 * space fails a test.
 */
#include "TestSupport.h"

#include "generation/RequestPrompt.h"

using namespace vexlo;

namespace {

// Leaving out the instructions gives a request with no value at all, which the table keeps apart
// from instructions that are present but blank.
GenerationRequest textRequest(const QString &source, std::optional<QString> instructions = std::nullopt) {
    GenerationRequest request;
    request.sourceMode = GenerationRequestSourceMode::ocrText;
    request.sourceText = source;
    request.preset = QStringLiteral("reply");
    request.tone = QStringLiteral("friendly");
    request.language = QStringLiteral("match source");
    request.instructions = std::move(instructions);
    return request;
}

// Repeats the expected wording in full, so a change to the guidance in the prompt code has to be
// made here as well.
const QString kGuidance = QStringLiteral(
    "Screenshot source guidance:\n"
    "Use the attached screenshot as the source of truth.\n"
    "Preserve visible speaker attribution, message order, quoted content, selected UI context, and the latest "
    "relevant visible message.\n"
    "Return only the final output requested by the preset. Do not describe the screenshot unless the preset or "
    "user instructions ask for it.");

} // namespace

// Lets a whole request be a column of the test table, which stores its cells as QVariant.
Q_DECLARE_METATYPE(GenerationRequest)

class RequestPromptTest : public QObject {
    Q_OBJECT
private slots:
    void textForm_data() {
        QTest::addColumn<GenerationRequest>("request");
        QTest::addColumn<QString>("expected");
        const QString opening = QStringLiteral("Preset: reply\nTone: friendly\nLanguage: match source\n");

        QTest::newRow("no instructions") << textRequest(QStringLiteral("Hi there"))
                                         << opening + QStringLiteral("\nSource text:\nHi there");
        // Instructions that are empty after trimming drop their whole block, so the result has the
        // same shape as with no instructions.
        QTest::newRow("blank instructions") << textRequest(QStringLiteral("Hi"), QStringLiteral(" \n\t "))
                                            << opening + QStringLiteral("\nSource text:\nHi");
        // Trimming touches only the two ends: the break between "Be brief." and "Sign as Ana."
        // survives, and one blank line separates the block from the source.
        QTest::newRow("instructions trimmed, inner break kept")
            << textRequest(QStringLiteral("Hi"), QStringLiteral("\n\n  Be brief.\nSign as Ana.  \n\n"))
            << opening + QStringLiteral("\nInstructions: Be brief.\nSign as Ana.\n\nSource text:\nHi");
        QTest::newRow("empty source ends after the label")
            << textRequest(QString()) << opening + QStringLiteral("\nSource text:\n");
        // Unlike the instructions, the source is not trimmed: its two leading spaces and its final
        // line break reach the prompt.
        QTest::newRow("source kept as it stands")
            << textRequest(QStringLiteral("  line one\nline two\n"))
            << opening + QStringLiteral("\nSource text:\n  line one\nline two\n");

        // Starts from a default request instead of the helper, so preset, tone and language are
        // empty. Their labels still appear, each followed by a single space.
        GenerationRequest empty;
        empty.sourceText = QStringLiteral("x");
        QTest::newRow("empty identifiers keep their lines")
            << empty << QStringLiteral("Preset: \nTone: \nLanguage: \n\nSource text:\nx");
    }

    void textForm() {
        QFETCH(GenerationRequest, request);
        QFETCH(QString, expected);
        QCOMPARE(request.userPrompt(), expected);
    }

    void screenshotFormIgnoresTheSourceText() {
        GenerationRequest request = textRequest(QStringLiteral("text that must not appear"),
                                                QStringLiteral("  Reply politely.  "));
        // The helper builds a text request, so the mode has to be switched before userPrompt()
        // takes the screenshot form.
        request.sourceMode = GenerationRequestSourceMode::visionImage;
        request.imagePayload = GenerationImagePayload{};
        const QString expected = QStringLiteral("Preset: reply\nTone: friendly\nLanguage: match source\n\n"
                                                "Instructions: Reply politely.\n\n") +
                                 kGuidance;
        QCOMPARE(request.userPrompt(), expected);
        // In image mode the general method and the direct one must agree.
        QCOMPARE(request.screenshotUserPrompt(), expected);
        // Clearing the source must leave the prompt unchanged, which shows that it has no
        // influence, not even through a label or a blank line.
        request.sourceText.clear();
        QCOMPARE(request.userPrompt(), expected);

        // Without instructions the guidance follows the header after one blank line, with no empty
        // label between them.
        request.instructions.reset();
        QCOMPARE(request.userPrompt(),
                 QStringLiteral("Preset: reply\nTone: friendly\nLanguage: match source\n\n") + kGuidance);
    }
};

VEXLO_TEST_CLASS(RequestPromptTest)
#include "RequestPromptTest.moc"
