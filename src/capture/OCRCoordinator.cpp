/*
 * Turns an image or typed text into stored text, a source context and a next step in the flow.
 * runOCR starts a coroutine whose outcome returns through applyOCRResult or failOCR, and both
 * compare its number with m_sequence before they touch anything. Typed text skips recognition and
 * enters through submitManualText. The result handlers store their state and emit changed before
 * they drive the flow state machine, so the picker or preset starts with the new text in place.
 */
#include "capture/OCRCoordinator.h"

#include "app/AppServices.h"
#include "app/AppState.h"
#include "capture/CaptureCoordinator.h"
#include "capture/FlowStateMachine.h"
#include "generation/GenerationCoordinator.h"

#include <QPointer>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <cmath>

namespace vexlo {

namespace {

// Counts characters as a reader sees them, not UTF-16 units. Each successful step passes one
// grapheme, so an e followed by a combining accent counts as 1 although size() is 2. An empty text
// gives 0.
int graphemeCount(const QString &text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

} // namespace

bool looksLikeIncomingMessage(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return false;
    const QString lower = trimmed.toLower();
    for (const char *greeting :
         {"hi", "hey", "hello", "dear", "thanks", "thank you", "good morning", "good evening"})
        if (lower.startsWith(QLatin1String(greeting)))
            return true;
    if (trimmed.contains(QLatin1Char('?')) || trimmed.contains(QLatin1Char('!')))
        return true;
    // Line ends of several platforms and the Unicode separators all split. Empty parts are
    // skipped, so "a\n\nb" counts as 2 lines.
    static const QRegularExpression lineBreaks(QStringLiteral("\\r\\n|[\\n\\x{000B}\\x{000C}\\r\\x{0085}\\x{2028}\\x{2029}]"));
    const auto lines = trimmed.split(lineBreaks, Qt::SkipEmptyParts);
    // At most 6 non-empty lines and at most 500 graphemes count as short.
    return lines.size() < 7 && graphemeCount(trimmed) < 501;
}

OCRCoordinator::OCRCoordinator(AppState &app, QObject *parent) : QObject(parent), m_app(app) {}

// Replaces the latest text alone; the edited text, the state and the source context stay as they
// were.
void OCRCoordinator::setLatestOCRText(QString text) {
    m_latestText = std::move(text);
    emit changed();
}

// The application that had focus before decides first, by its lowercased id. The text is consulted
// when there is no such window, its id is empty or the id has no known context.
SourceContext OCRCoordinator::detectContext(const QString &text) const {
    if (const auto &window = m_app.captureCoordinator().previouslyFocusedApp();
        window && !window->applicationId.isEmpty())
        if (const auto context = sourceContext::contextForBundleID(window->applicationId.toLower()))
            return *context;
    return sourceContext::contextForText(text);
}

void OCRCoordinator::runOCR(const QImage &image) {
    // Raising the number first makes the outcome of an earlier run stale before any state is
    // cleared.
    const qint64 run = ++m_sequence;
    m_editedText.clear();
    m_latestText.clear();
    m_sourceContext = SourceContext::unknown;
    m_state = OCRState::running();
    emit changed();
    auto &flow = m_app.flowStateMachine();
    // What an earlier picker left behind is taken down before the flow shows recognition and the
    // companion is synced.
    flow.setCompanionPresetPickerState(std::nullopt);
    flow.setPresetPickerKeyboardSubmenuField(std::nullopt);
    flow.removePresetPickerKeyMonitor();
    flow.setActiveFlowState(ActiveFlowState::Kind::recognizingText);
    flow.syncCompanion();

    // The coroutine can outlive this object, so it holds a guarded pointer and tests it again
    // after the await.
    QPointer<OCRCoordinator> self(this);
    // Not kept: a newer run or a reset makes this one void by its number.
    spawn([self, image, run](CancelTokenPtr) -> QCoro::Task<> {
        if (!self)
            co_return;
        // Read inside the coroutine just before recognition, so the duration leaves out any wait
        // before the coroutine starts.
        const qint64 started = self->m_app.clock().monotonicMs();
        try {
            const platform::OCRResult result = co_await self->m_app.platform().textRecognizer->recognizeText(image);
            if (self)
                self->applyOCRResult(run, started, result);
        } catch (const Error &error) {
            if (self)
                self->failOCR(run, error.description());
        } catch (const std::exception &error) {
            if (self)
                self->failOCR(run, QString::fromUtf8(error.what()));
        }
    });
}

void OCRCoordinator::applyOCRResult(qint64 run, qint64 startedAtMs, const platform::OCRResult &result) {
    if (run != m_sequence)
        return;
    const qint64 ms = m_app.clock().monotonicMs() - startedAtMs;
    // Changes one field of a copy and stores it back, which keeps the other timings.
    PipelineTimings timings = m_app.pipelineTimingsStore();
    timings.ocrDurationMS = ms;
    m_app.setPipelineTimingsStore(timings);
    qCDebug(lcPipelineTimings, "ocr duration: %lld ms, lines: %lld, confidence: %lld%%", ms,
            qint64(result.lineCount), qint64(std::round(result.averageConfidence * 100)));
    m_state = OCRState::completed(result);
    m_editedText = result.text;
    m_latestText = result.text;
    m_sourceContext = detectContext(result.text);
    emit changed();
    auto &capture = m_app.captureCoordinator();
    auto &flow = m_app.flowStateMachine();
    capture.clearLatestCapturedImage();

    const double confidence = result.averageConfidence;
    // Empty text is handled before confidence counts. From 0.6 up a pending preset runs, or the
    // picker opens; below 0.45 the pending preset is dropped and the picker opens for review.
    // Between them, say at 0.5, a pending preset still runs, but the message warns. In
    // showPresetPicker the first argument marks low confidence, and the second is true where the
    // user is asked to type or review.
    if (result.text.isEmpty()) {
        capture.clearPendingDirectPreset();
        m_app.setLatestAction(QStringLiteral("No Text Found"),
                              QStringLiteral("OCR returned no text. Type the text or retry capture."));
        flow.showPresetPicker(false, true);
    } else if (confidence >= 0.6) {
        m_app.setLatestAction(QStringLiteral("Text Ready"),
                              QString::number(result.lineCount) + QStringLiteral(" line") +
                                  (result.lineCount == 1 ? QString() : QStringLiteral("s")) +
                                  QStringLiteral(" recognized. Choose an action."));
        if (const auto preset = capture.takePendingDirectPreset())
            m_app.generationCoordinator().runPreset(*preset, std::nullopt);
        else
            flow.showPresetPicker(false, false);
    } else if (confidence < 0.45) {
        capture.clearPendingDirectPreset();
        m_app.setLatestAction(QStringLiteral("Review Needed"),
                              QStringLiteral("OCR confidence is very low. Review or type text before generating."));
        flow.showPresetPicker(true, true);
    } else {
        // Taken before the message is built, because both the wording and the branch below depend
        // on whether there is a preset.
        const auto preset = capture.takePendingDirectPreset();
        m_app.setLatestAction(QStringLiteral("Low-Confidence Text"),
                              preset ? QStringLiteral("Running ") + preset->label +
                                           QStringLiteral(" on low-confidence text.")
                                     : QStringLiteral("OCR confidence is low. Edit the text before generation."));
        if (preset)
            m_app.generationCoordinator().runPreset(*preset, std::nullopt);
        else
            flow.showPresetPicker(true, false);
    }
}

// Drops the pending preset along with the failed run. The texts were already cleared by runOCR, so
// a failure does not bring back those of the previous capture.
void OCRCoordinator::failOCR(qint64 run, const QString &message) {
    if (run != m_sequence)
        return;
    auto &capture = m_app.captureCoordinator();
    capture.clearPendingDirectPreset();
    m_state = OCRState::failed(message);
    emit changed();
    capture.clearLatestCapturedImage();
    m_app.setLatestAction(QStringLiteral("OCR Failed"), message);
    m_app.flowStateMachine().fail(message, ActiveFlowRecoveryAction::retryCapture, QStringLiteral("Retry Capture"));
}

void OCRCoordinator::reset() {
    // A recognition still under way is not stopped; its outcome is discarded when it arrives with
    // the old number. Unlike runOCR, this leaves the latest text and the source context in place.
    ++m_sequence;
    m_state = OCRState::idle();
    m_editedText.clear();
    emit changed();
    m_app.captureCoordinator().clearLatestCapturedImage();
    auto &flow = m_app.flowStateMachine();
    flow.setCompanionPresetPickerState(std::nullopt);
    flow.setPresetPickerKeyboardSubmenuField(std::nullopt);
    flow.removePresetPickerKeyMonitor();
}

// False also when there is no picker state.
bool OCRCoordinator::pickerIsLowConfidence() const {
    const auto &picker = m_app.flowStateMachine().companionPresetPickerState();
    return picker && picker->isLowConfidence;
}

void OCRCoordinator::beginManualEntry() {
    m_app.setLatestAction(QStringLiteral("Type / Edit Text"),
                          QStringLiteral("Type or edit the text, then choose an action."));
    // Carries over the low-confidence mark of the present picker, so switching to typing does not
    // lose the warning.
    m_app.flowStateMachine().showPresetPicker(pickerIsLowConfidence(), true);
}

// Blank input changes nothing. Accepted text fills both text fields and opens the picker without
// the low-confidence mark, since that grade belonged to the recognized text. The recognition state
// itself is not changed.
void OCRCoordinator::submitManualText(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    m_editedText = trimmed;
    m_latestText = trimmed;
    m_sourceContext = detectContext(trimmed);
    emit changed();
    m_app.setLatestAction(QStringLiteral("Pick an Action"), QStringLiteral("Choose how Vexlo should use the typed text."));
    m_app.flowStateMachine().showPresetPicker(false, false);
}

void OCRCoordinator::cancelManualEntry() {
    // With text to work on, cancelling returns to the picker; with nothing but whitespace there is
    // nothing to choose an action for, so the flow ends.
    if (!m_editedText.trimmed().isEmpty())
        m_app.flowStateMachine().showPresetPicker(pickerIsLowConfidence(), false);
    else
        m_app.flowStateMachine().dismissWithoutGenerating();
}

} // namespace vexlo
