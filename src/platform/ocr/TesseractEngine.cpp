#include "platform/ocr/TesseractEngine.h"

#include <QFileInfo>
#include <QThread>

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vexlo::platform {

namespace {

constexpr char kPackage[] = "tesseract-ocr-eng";
// A row whose pixels all lie within this many grey levels holds no text.
constexpr int kFlatRowRange = 24;
constexpr int kMaxBands = 3;

// OpenMP's limit on active parallel levels belongs to each thread, so every
// thread that runs the engine switches Tesseract's parallel loops off itself
// (see the constructor).
void runParallelLoopsOnThisThread() { omp_set_max_active_levels(0); }

struct TextDeleter {
    void operator()(char *p) const { delete[] p; }
};

} // namespace

QString TesseractEngine::dataFile() {
    QString dir = qEnvironmentVariable("TESSDATA_PREFIX");
    if (dir.isEmpty())
        dir = QStringLiteral("/usr/share/tesseract-ocr/5/tessdata");
    return dir + QStringLiteral("/eng.traineddata");
}

TesseractEngine::TesseractEngine() {
    // One thread per image: for captures of this size that is faster than
    // Tesseract's parallel loops, whose waiting threads spin and, on a busy
    // machine, slow a 60 ms recognition down to seconds. OMP_THREAD_LIMIT is
    // read only when the OpenMP runtime loads (before main), so the limit is
    // set here instead: no nested parallel region is ever active, so every
    // parallel loop runs on the calling thread. Nothing else in the
    // application uses OpenMP. The limit holds for the calling thread only.
    runParallelLoopsOnThisThread();
    const QString data = dataFile();
    if (!QFileInfo::exists(data))
        throw OCRServiceError::requestFailed(
            QStringLiteral("The English text recognition data (%1) is missing. Install the package %2.")
                .arg(data, QLatin1String(kPackage)));
    m_api = std::make_unique<tesseract::TessBaseAPI>();
    const QByteArray dir = QFileInfo(data).absolutePath().toLocal8Bit();
    if (m_api->Init(dir.constData(), "eng", tesseract::OEM_LSTM_ONLY) != 0) {
        m_api.reset();
        throw OCRServiceError::requestFailed(
            QStringLiteral("The English text recognition data (%1) cannot be read. Reinstall the package %2.")
                .arg(data, QLatin1String(kPackage)));
    }
    m_api->SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
    // The engine's diagnostics go nowhere.
    m_api->SetVariable("debug_file", "/dev/null");
}

TesseractEngine::~TesseractEngine() {
    if (m_api)
        m_api->End();
}

int TesseractEngine::upscaleFactor(const QImage &image) { return image.devicePixelRatio() >= 1.75 ? 1 : 2; }

QImage TesseractEngine::prepare(const QImage &image) {
    QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    grey.setDevicePixelRatio(1);
    const int factor = upscaleFactor(image);
    if (factor > 1)
        grey = grey.scaled(grey.size() * factor, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Light text on a dark background: invert, so the text is dark on light.
    qint64 sum = 0;
    for (int y = 0; y < grey.height(); ++y) {
        const uchar *row = grey.constScanLine(y);
        for (int x = 0; x < grey.width(); ++x)
            sum += row[x];
    }
    const qint64 pixels = qint64(grey.width()) * grey.height();
    if (pixels > 0 && sum / pixels < 128)
        grey.invertPixels();
    return grey;
}

double TesseractEngine::mapConfidence(double raw) {
    // Piecewise linear through (0, 0), (60, 0.45), (75, 0.6), (100, 1). On the
    // calibration samples every correctly read line scored 77 or more (median
    // 96), so clean text maps above 0.6 ("Ready"); text-free regions (noise,
    // icons, photos, grids, unreadably small text) scored 30 or less per line
    // and map below 0.25 ("very low"); partial reads in between grade "low".
    struct Point {
        double raw, mapped;
    };
    static constexpr Point points[] = {{0, 0}, {60, 0.45}, {75, 0.6}, {100, 1.0}};
    raw = std::clamp(raw, 0.0, 100.0);
    for (size_t i = 1; i < std::size(points); ++i) {
        if (raw <= points[i].raw) {
            const Point &a = points[i - 1], &b = points[i];
            return a.mapped + (raw - a.raw) * (b.mapped - a.mapped) / (b.raw - a.raw);
        }
    }
    return 1.0;
}

bool TesseractEngine::isRuleLine(const QString &text) {
    QChar first;
    for (const QChar c : text) {
        if (c.isSpace())
            continue;
        if (first.isNull())
            first = c;
        else if (c != first)
            return false;
    }
    return true;
}

int TesseractEngine::recognitionBands() { return std::clamp(QThread::idealThreadCount(), 1, kMaxBands); }

std::vector<std::pair<int, int>> TesseractEngine::splitIntoBands(const QImage &prepared, int count) {
    const int height = prepared.height(), width = prepared.width();
    if (count <= 1 || height < 2 || width < 1)
        return {{0, height}};
    // The amount of text above each row (the sum of horizontal grey steps),
    // and the candidate cuts: the middle of each run of flat rows that has
    // non-flat rows above and below it.
    std::vector<double> textAbove(size_t(height) + 1, 0.0);
    std::vector<int> cuts;
    int flatSince = -1;
    bool seenText = false;
    for (int y = 0; y < height; ++y) {
        const uchar *row = prepared.constScanLine(y);
        int low = row[0], high = row[0];
        qint64 steps = 0;
        for (int x = 1; x < width; ++x) {
            low = std::min(low, int(row[x]));
            high = std::max(high, int(row[x]));
            steps += std::abs(int(row[x]) - int(row[x - 1]));
        }
        textAbove[size_t(y) + 1] = textAbove[size_t(y)] + double(steps);
        if (high - low < kFlatRowRange) {
            if (flatSince < 0)
                flatSince = y;
        } else {
            if (flatSince >= 0 && seenText)
                cuts.push_back((flatSince + y) / 2);
            flatSince = -1;
            seenText = true;
        }
    }
    const double total = textAbove[size_t(height)];
    std::vector<std::pair<int, int>> bands;
    int top = 0;
    for (int band = 1; band < count && total > 0; ++band) {
        const double target = total * band / count;
        int best = -1;
        for (const int cut : cuts) {
            if (cut > top && (best < 0 || std::abs(textAbove[size_t(cut)] - target) < std::abs(textAbove[size_t(best)] - target)))
                best = cut;
        }
        if (best < 0)
            break;
        bands.emplace_back(top, best);
        top = best;
    }
    bands.emplace_back(top, height);
    return bands;
}

std::vector<OcrLine> TesseractEngine::readBand(const QImage &prepared, int top, int bottom, int factor) {
    std::vector<OcrLine> lines;
    top = std::clamp(top, 0, prepared.height());
    bottom = std::clamp(bottom, top, prepared.height());
    if (prepared.isNull() || prepared.width() < 1 || bottom - top < 1)
        return lines;
    runParallelLoopsOnThisThread();
    m_api->SetImage(prepared.constScanLine(top), prepared.width(), bottom - top, 1, int(prepared.bytesPerLine()));
    // Screen text at 96 dpi, scaled up.
    m_api->SetSourceResolution(96 * factor);
    if (m_api->Recognize(nullptr) != 0) {
        m_api->Clear();
        throw OCRServiceError::requestFailed(QStringLiteral("The recognition engine could not read the image."));
    }
    std::unique_ptr<tesseract::ResultIterator> it(m_api->GetIterator());
    if (it) {
        do {
            std::unique_ptr<char, TextDeleter> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!raw)
                continue;
            const QString text = QString::fromUtf8(raw.get()).trimmed();
            if (text.isEmpty())
                continue;
            lines.push_back({text, double(it->Confidence(tesseract::RIL_TEXTLINE))});
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    m_api->Clear();
    return lines;
}

std::vector<OcrLine> TesseractEngine::readLines(const QImage &image, int bands) {
    std::vector<OcrLine> lines;
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return lines;
    const QImage prepared = prepare(image);
    const int factor = upscaleFactor(image);
    for (const auto &[top, bottom] : splitIntoBands(prepared, bands)) {
        for (OcrLine &line : readBand(prepared, top, bottom, factor))
            lines.push_back(std::move(line));
    }
    return lines;
}

OCRResult TesseractEngine::resultFromLines(const std::vector<OcrLine> &lines) {
    OCRResult result;
    QStringList texts;
    double sum = 0;
    for (const OcrLine &line : lines) {
        if (isRuleLine(line.text))
            continue;
        texts << line.text;
        sum += mapConfidence(line.rawConfidence);
    }
    result.lineCount = texts.size();
    result.text = texts.join(QLatin1Char('\n')).trimmed();
    result.averageConfidence = texts.isEmpty() ? 0.0 : sum / double(texts.size());
    return result;
}

OCRResult TesseractEngine::recognize(const QImage &image) { return resultFromLines(readLines(image)); }

} // namespace vexlo::platform
