#pragma once

// One initialised Tesseract engine (LSTM, "eng"), and the preparation of a
// screen capture for it. Starting the engine costs about 200 ms and each
// engine holds about 15 MB, so the recognizer starts its engines when a
// capture begins and lets them go after a while without captures; an engine
// is not thread-safe, so one thread uses it at a time. recognize() is the
// synchronous worker: image in, result out, on this one engine.
//
// Speed: nearly all the time goes into the LSTM network, whose work grows
// with the width of each text line once the engine has scaled the line to its
// fixed input height; the engine's parameters (dictionaries, the source
// resolution, its retry of a badly read line inverted) change it by well under
// 1 %. That retry stays on: it is what reads a light-on-dark row (a selected
// list entry) inside a light capture. A smaller upscale shortens the lines
// (1x halves the work) but doubles to quadruples the errors on 11-13 px text.
// What does help is reading the lines on several engines at once: the
// prepared image is cut into bands between text lines, balanced by the amount
// of text, and each band is read by its own engine on its own thread (see
// splitIntoBands() and recognitionBands()). The engine reads a line by the
// measure of the lines around it, so a band holds at least three lines and is
// cut only at gaps of a quarter of a line's height or more between two full
// lines (never beside a lone brace or a short word): the bands then read as
// the whole image does, line for line, on every calibration sample.
//
// Calibration (rendered screen text: DejaVu Sans, Liberation Sans/Serif, Noto
// Sans, Cantarell and the monospaced families; 11-16 px; light and dark
// backgrounds; one to ten lines; form values in bordered input boxes, code
// with braces on lines of their own, 11 px light on dark, curly quotes, URLs;
// see tests/platform/OcrSamples.cpp, `bench_platform calibrate` and
// benchmarks/platform/RESULTS.md):
// - Screen text is far smaller than the engine was trained on. A capture at
//   pixel ratio 1 is scaled up 2x before recognition; a capture made at ratio
//   2 or more is already large enough. 3x read no better than 2x. The upscale
//   is Lanczos-3 (windowed sinc): it keeps strokes sharp, and reads the
//   samples with a sixth fewer errors than bilinear smoothing.
// - Page segmentation "one uniform block" reads captured regions line by line;
//   automatic segmentation reads a form as a column of labels and then a
//   column of values, and misses short lines.
// - Light text on a dark background is inverted to dark on light first.
// - The borders of input boxes, buttons and table cells are erased before
//   the upscale (see eraseBoxBorders() in the source): beside a value, a 1-px
//   box edge reads as "|" or makes the engine drop the whole line (a form
//   with "Canada" and "82755" in boxes lost both). Erasing them took the
//   form samples from 33 % to 1.4 % character errors.
// - A line of three or more of one character ("-----", "|||") is a border
//   or a rule, not text, and is dropped; one or two characters ("}", "OK")
//   are text.
// - Confidence: the engine's mean line confidence (0-100) of correct reads
//   lies mostly above 80, and badly read text often scores high too, so it is
//   mapped onto the 0-1 scale whose grades are "Ready" from 0.6 and "very
//   low" below 0.45: see mapConfidence(). With it, every clean one-to-ten-line
//   sample grades "Ready" and every text-free region "very low" (highest
//   0.28); the character error rate over the 123 samples is 0.29 %, read
//   whole or in bands (the tesseract tool, given the capture scaled up 2x and
//   "--psm 6": 1.71 %).

#include "platform/ocr/TextRecognizer.h"

#include <QImage>
#include <QString>

#include <memory>
#include <utility>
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

    // Reads the whole image as one band.
    OCRResult recognize(const QImage &image);
    // The lines as the engine reads them after preparation, the prepared
    // image cut into at most `bands` bands read one after the other (for
    // calibration: the recognizer reads the same bands at once).
    std::vector<OcrLine> readLines(const QImage &image, int bands = 1);
    // The lines of rows [top, bottom) of an image made by prepare() from a
    // capture scaled up by `factor`. Throws OCRServiceError when the engine
    // fails. Usable from any thread (one at a time).
    std::vector<OcrLine> readBand(const QImage &prepared, int top, int bottom, int factor);

    // The scale factor for a capture: 2 at pixel ratio 1, 1 from ratio 2 on.
    static int upscaleFactor(const QImage &image);
    // Grey, dark text on a light background, box borders erased, scaled up.
    static QImage prepare(const QImage &image);
    // Row ranges [top, bottom) covering the prepared image, at most `count`:
    // cut only in the middle of wide runs of rows whose pixels all lie within
    // a few grey levels of each other (no text crosses such a row) between
    // two full lines, at least three lines to a band, chosen so the bands
    // hold about equal amounts of text. One band when there is no such gap.
    static std::vector<std::pair<int, int>> splitIntoBands(const QImage &prepared, int count);
    // How many engines the recognizer reads bands with: one per core, at
    // most three (each engine holds about 15 MB).
    static int recognitionBands();
    // The lines turned into the result: rule lines dropped, confidences
    // mapped and averaged.
    static OCRResult resultFromLines(const std::vector<OcrLine> &lines);
    // The engine's line confidence mapped to the 0-1 grading scale.
    static double mapConfidence(double rawConfidence);
    // A line that is one character repeated three times or more (ignoring
    // spaces), or empty.
    static bool isRuleLine(const QString &text);
    // Where the English data is looked for, and the file itself.
    static QString dataFile();
    // How many engines exist in this process.
    static int liveCount();
    // Gives the memory of engines that were let go back to the system: the
    // dictionaries the engines shared, and the allocator's free pages.
    static void releaseSharedMemory();

private:
    std::unique_ptr<tesseract::TessBaseAPI> m_api;
};

} // namespace vexlo::platform
