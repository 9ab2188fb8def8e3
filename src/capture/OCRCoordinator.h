#pragma once

// Carries a capture in text mode from the captured image to the preset
// picker: runs text recognition, drops the outcome of any run that a newer run
// or a reset has made void (runs are numbered), records the recognition time,
// keeps the recognized text (which the user may edit or replace by typing),
// detects the source context, grades the result by its mean confidence and
// opens the picker, or runs at once the preset whose own hot key started the
// capture. It also serves the picker's manual text entry. GUI thread only.

#include "generation/SourceContext.h"
#include "platform/ocr/TextRecognizer.h"

#include <QImage>
#include <QObject>

namespace vexlo {

class AppState;

// The state of text recognition.
class OCRState {
public:
    enum class Kind { completed, failed, idle, running };

    static OCRState idle() { return OCRState(Kind::idle); }
    static OCRState running() { return OCRState(Kind::running); }
    static OCRState completed(platform::OCRResult result) {
        OCRState state(Kind::completed);
        state.m_result = std::move(result);
        return state;
    }
    static OCRState failed(QString message) {
        OCRState state(Kind::failed);
        state.m_message = std::move(message);
        return state;
    }

    Kind kind() const { return m_kind; }
    const platform::OCRResult &result() const { return m_result; }
    const QString &message() const { return m_message; }

    friend bool operator==(const OCRState &a, const OCRState &b) {
        return a.m_kind == b.m_kind && a.m_result == b.m_result && a.m_message == b.m_message;
    }

private:
    explicit OCRState(Kind kind) : m_kind(kind) {}
    Kind m_kind;
    platform::OCRResult m_result;
    QString m_message;
};

// Whether a text reads like a message the user may want to answer: a greeting
// at the start, a question or exclamation mark, or a short text.
bool looksLikeIncomingMessage(const QString &text);

class OCRCoordinator : public QObject {
    Q_OBJECT
public:
    explicit OCRCoordinator(AppState &app, QObject *parent = nullptr);

    const OCRState &ocrState() const { return m_state; }
    const QString &ocrEditedText() const { return m_editedText; }
    const QString &latestOCRText() const { return m_latestText; }
    void setLatestOCRText(QString text);
    SourceContext currentSourceContext() const { return m_sourceContext; }
    qint64 ocrSequence() const { return m_sequence; }

    void runOCR(const QImage &image);
    void reset();
    void beginManualEntry();
    void submitManualText(const QString &text);
    void cancelManualEntry();

signals:
    void changed();

private:
    void applyOCRResult(qint64 run, qint64 startedAtMs, const platform::OCRResult &result);
    void failOCR(qint64 run, const QString &message);
    SourceContext detectContext(const QString &text) const;
    bool pickerIsLowConfidence() const;

    AppState &m_app;
    OCRState m_state = OCRState::idle();
    QString m_editedText;
    QString m_latestText;
    SourceContext m_sourceContext = SourceContext::unknown;
    qint64 m_sequence = 0;
};

} // namespace vexlo
