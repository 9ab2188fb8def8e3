#pragma once

// One initialised Tesseract engine (LSTM, "eng"), and the preparation of a
// screen capture for it. Starting the engine costs about 200 ms, so the
// recognizer keeps one; the engine is not thread-safe, so one thread uses it
// at a time. recognize() is the synchronous worker: image in, result out.
//
// Calibration (rendered screen text: DejaVu Sans, Liberation Sans/Serif, Noto
// Sans, Cantarell, DejaVu Sans Mono; 11-16 px; light and dark backgrounds;
// one to ten lines; see benchmarks/platform/OcrCalibration.cpp and
// benchmarks/platform/RESULTS.md):
// - Screen text is far smaller than the engine was trained on. A capture at
//   pixel ratio 1 is scaled up 2x (smooth) before recognition; a capture made
//   at ratio 2 or more is already large enough. 3x read no better than 2x.
// - Page segmentation "one uniform block" reads captured regions line by line;
//   automatic segmentation reads a form as a column of labels and then a
//   column of values, and misses short lines.
// - Light text on a dark background is inverted to dark on light first.
// - A line that is one character repeated ("-----", "|||") is a border or a
//   rule, not text, and is dropped.
// - Confidence: the engine's mean line confidence (0-100) of correct reads
//   lies mostly above 80, and badly read text often scores high too, so it is
//   mapped onto the 0-1 scale whose grades are "Ready" from 0.6 and "very
//   low" below 0.45: see mapConfidence(). With it, every clean sample grades
//   "Ready" (lowest mean 0.84) and every text-free region "very low" (highest
//   0.22); the character error rate over the samples is 0.11 %.

#include "platform/ocr/TextRecognizer.h"

#include <QImage>
#include <QString>

#include <memory>
#include <vector>

namespace tesseract {
class TessBaseAPI;
}

namespace vexlo::platform {

struct OcrLine {
    QString text;
    double rawConfidence = 0; // the engine's line confidence, 0 to 100
};

class TesseractEngine {
public:
    // Starts the engine; throws OCRServiceError naming the package to install
    // when the English data is missing.
    TesseractEngine();
    ~TesseractEngine();
    TesseractEngine(const TesseractEngine &) = delete;
    TesseractEngine &operator=(const TesseractEngine &) = delete;

    OCRResult recognize(const QImage &image);
    // The lines as the engine reads them after preparation (for calibration).
    std::vector<OcrLine> readLines(const QImage &image);

    // The scale factor for a capture: 2 at pixel ratio 1, 1 from ratio 2 on.
    static int upscaleFactor(const QImage &image);
    // Grey, scaled up, dark text on a light background.
    static QImage prepare(const QImage &image);
    // The engine's line confidence mapped to the 0-1 grading scale.
    static double mapConfidence(double rawConfidence);
    // A line that is one character repeated (ignoring spaces), or empty.
    static bool isRuleLine(const QString &text);
    // Where the English data is looked for, and the file itself.
    static QString dataFile();

private:
    std::unique_ptr<tesseract::TessBaseAPI> m_api;
};

} // namespace vexlo::platform
