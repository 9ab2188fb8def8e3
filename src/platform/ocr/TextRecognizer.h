#pragma once

// Text recognition of a captured image, on the computer. recognizeText runs
// the engine on a worker thread and resumes the caller on the GUI thread; an
// image without text is no error (empty text, confidence 0, no lines).
// warmUp() is called when a capture begins: the recognizer starts what it
// needs in the background while the user drags, and may let it go again
// after a while without captures.

#include "base/Clock.h"
#include "base/Error.h"

#include <QImage>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace vexlo::platform {

struct OCRResult {
    QString text;                  // the lines joined by "\n", trimmed at both ends
    double averageConfidence = 0;  // mean line confidence, 0 to 1; 0 without lines
    qint64 lineCount = 0;

    friend bool operator==(const OCRResult &a, const OCRResult &b) {
        return a.text == b.text && a.averageConfidence == b.averageConfidence && a.lineCount == b.lineCount;
    }
};

class OCRServiceError : public Error {
public:
    static OCRServiceError requestFailed(QString message) { return OCRServiceError(std::move(message)); }
    const QString &message() const { return m_message; }
    QString description() const override { return QStringLiteral("Text recognition failed. ") + m_message; }

private:
    explicit OCRServiceError(QString message) : m_message(std::move(message)) {}
    QString m_message;
};

class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    // Throws OCRServiceError when recognition cannot run.
    virtual QCoro::Task<OCRResult> recognizeText(QImage image) = 0;
    // Returns at once; never fails (a failure to start shows at recognition).
    virtual void warmUp() {}
};

std::unique_ptr<TextRecognizer> makeNullTextRecognizer();
// Its engines start at warmUp() (or at a recognition without one) and are let
// go after kTesseractIdleRelease without captures, timed on the clock.
inline constexpr std::chrono::milliseconds kTesseractIdleRelease = std::chrono::minutes(3);
std::unique_ptr<TextRecognizer> makeTesseractTextRecognizer();
std::unique_ptr<TextRecognizer> makeTesseractTextRecognizerOn(Clock &clock);

} // namespace vexlo::platform
