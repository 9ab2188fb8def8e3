#include "platform/ocr/TesseractEngine.h"

#include <QFileInfo>
#include <QThread>

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <QMutex>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include <malloc.h>

namespace vexlo::platform {

namespace {

constexpr char kPackage[] = "tesseract-ocr-eng";
// A row whose pixels all lie within this many grey levels holds no text.
constexpr int kFlatRowRange = 24;
constexpr int kMaxBands = 3;
constexpr int kLanczosLobes = 3;

std::atomic<int> liveEngines{0};
// Engines start on several threads at once; the engine's own start-up keeps
// to its instance, but the few settings that are process-wide are set one
// thread at a time.
QMutex processWideSettings;

// OpenMP's limit on active parallel levels belongs to each thread, so every
// thread that runs the engine switches Tesseract's parallel loops off itself
// (see the constructor).
void runParallelLoopsOnThisThread() { omp_set_max_active_levels(0); }

// The most common grey level of an image.
int backgroundLevel(const QImage &grey) {
    int histogram[256] = {};
    for (int y = 0; y < grey.height(); ++y) {
        const uchar *row = grey.constScanLine(y);
        for (int x = 0; x < grey.width(); ++x)
            ++histogram[row[x]];
    }
    return int(std::max_element(std::begin(histogram), std::end(histogram)) - std::begin(histogram));
}

// Erases the borders of boxes (input fields, buttons, table cells) from a
// grey image of dark text on a light background: horizontal lines at least
// kMinBorderLength pixels long and at most kMaxBorderThickness thick, and the
// vertical lines that hang from them. Text never holds such long thin
// strokes; left in place, a box edge beside a value reads as "|" or "l", or
// makes the engine drop the value as a picture.
void eraseBoxBorders(QImage &grey) {
    constexpr int kMinBorderLength = 30, kMinEdgeLength = 8, kMaxBorderThickness = 2, kCornerReach = 5;
    // How much darker than the background a pixel of a line is, and the most
    // of its bounding box a shape of lines fills (in per cent).
    constexpr int kInk = 40, kMaxLineShapeFill = 35;
    const int width = grey.width(), height = grey.height();
    if (width < kMinBorderLength || height < 3)
        return;
    const int background = backgroundLevel(grey);
    // Lines belong to sparse shapes: an outline, a grid, an underline. The
    // pixels of dense shapes (a dark selection bar with light text in it,
    // a filled button) are no lines, however thin their gaps between
    // letters. Shapes are 8-connected runs of pixels darker than the
    // background.
    std::vector<uchar> dark(size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        const uchar *row = grey.constScanLine(y);
        uchar *out = dark.data() + size_t(y) * width;
        for (int x = 0; x < width; ++x)
            out[x] = row[x] + kInk < background ? 1 : 0;
    }
    // Most captures hold no line at all: nothing to do.
    const bool anyLine = [&] {
        for (int y = 0; y < height; ++y) {
            const uchar *row = dark.data() + size_t(y) * width;
            int run = 0;
            for (int x = 0; x < width; ++x) {
                run = row[x] ? run + 1 : 0;
                if (run >= kMinBorderLength)
                    return true;
            }
        }
        return false;
    }();
    if (!anyLine)
        return;
    std::vector<int> shape(size_t(width) * height, -1);
    std::vector<bool> sparse;
    {
        std::vector<std::pair<int, int>> stack;
        for (int y0 = 0; y0 < height; ++y0) {
            for (int x0 = 0; x0 < width; ++x0) {
                if (shape[size_t(y0) * width + x0] >= 0 || !dark[size_t(y0) * width + x0])
                    continue;
                const int id = int(sparse.size());
                qint64 count = 0;
                int left = x0, right = x0, top = y0, bottom = y0;
                shape[size_t(y0) * width + x0] = id;
                stack.push_back({x0, y0});
                while (!stack.empty()) {
                    const auto [x, y] = stack.back();
                    stack.pop_back();
                    ++count;
                    left = std::min(left, x), right = std::max(right, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                    for (int dy = -1; dy <= 1; ++dy) {
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int nx = x + dx, ny = y + dy;
                            if (nx < 0 || ny < 0 || nx >= width || ny >= height)
                                continue;
                            int &label = shape[size_t(ny) * width + nx];
                            if (label < 0 && dark[size_t(ny) * width + nx]) {
                                label = id;
                                stack.push_back({nx, ny});
                            }
                        }
                    }
                }
                const qint64 area = qint64(right - left + 1) * (bottom - top + 1);
                sparse.push_back(count * 100 < area * kMaxLineShapeFill);
            }
        }
    }
    // The pixels of sparse shapes.
    std::vector<uchar> inkMask(size_t(width) * height, 0);
    for (size_t i = 0; i < inkMask.size(); ++i)
        inkMask[i] = shape[i] >= 0 && sparse[size_t(shape[i])] ? 1 : 0;
    const auto ink = [&](int x, int y) { return inkMask[size_t(y) * width + x] != 0; };
    // Pixels on long horizontal ink runs.
    std::vector<uchar> horizontal(size_t(width) * height, 0);
    for (int y = 0; y < height; ++y) {
        int x = 0;
        while (x < width) {
            if (!ink(x, y)) {
                ++x;
                continue;
            }
            int end = x;
            while (end < width && ink(end, y))
                ++end;
            if (end - x >= kMinBorderLength)
                std::fill(horizontal.begin() + qsizetype(y) * width + x,
                          horizontal.begin() + qsizetype(y) * width + end, 1);
            x = end;
        }
    }
    // Of those, the thin ones (a filled bar is no border).
    std::vector<uchar> erase(size_t(width) * height, 0);
    for (int x = 0; x < width; ++x) {
        int y = 0;
        while (y < height) {
            if (!horizontal[size_t(y) * width + x]) {
                ++y;
                continue;
            }
            int end = y;
            while (end < height && horizontal[size_t(end) * width + x])
                ++end;
            if (end - y <= kMaxBorderThickness) {
                for (int i = y; i < end; ++i)
                    erase[size_t(i) * width + x] = 1;
            }
            y = end;
        }
    }
    // Thin vertical runs that join erased lines at both ends: the sides of a
    // box (with room for rounded corners), never the stem of a letter.
    const auto lineNear = [&](int x, int y, int dyFrom, int dyTo) {
        for (int dy = dyFrom; dy <= dyTo; ++dy) {
            if (y + dy < 0 || y + dy >= height)
                continue;
            for (int dx = -kCornerReach; dx <= kCornerReach; ++dx) {
                if (x + dx >= 0 && x + dx < width && erase[size_t(y + dy) * width + x + dx] == 1)
                    return true;
            }
        }
        return false;
    };
    std::vector<std::pair<int, std::pair<int, int>>> edges;
    for (int x = 0; x < width; ++x) {
        int y = 0;
        while (y < height) {
            if (!ink(x, y)) {
                ++y;
                continue;
            }
            int end = y;
            while (end < height && ink(x, end))
                ++end;
            const bool thin = [&] {
                for (int i = y; i < end; ++i) {
                    if (erase[size_t(i) * width + x])
                        continue;
                    int run = 1;
                    for (int l = x - 1; l >= 0 && ink(l, i) && !erase[size_t(i) * width + l]; --l)
                        ++run;
                    for (int r = x + 1; r < width && ink(r, i) && !erase[size_t(i) * width + r]; ++r)
                        ++run;
                    if (run > kMaxBorderThickness)
                        return false;
                }
                return true;
            }();
            if (end - y >= kMinEdgeLength && thin && lineNear(x, y, -kCornerReach, 1) &&
                lineNear(x, end - 1, -1, kCornerReach))
                edges.push_back({x, {y, end}});
            y = end;
        }
    }
    for (const auto &[x, range] : edges) {
        for (int y = range.first; y < range.second; ++y)
            erase[size_t(y) * width + x] = 2;
    }
    // A shape that is mostly lines goes whole: the rounded corners of a box
    // with its sides.
    std::vector<qint64> shapeSize(sparse.size(), 0), shapeErased(sparse.size(), 0);
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 0)
            continue;
        ++shapeSize[size_t(shape[i])];
        shapeErased[size_t(shape[i])] += erase[i] ? 1 : 0;
    }
    for (int y = 0; y < height; ++y) {
        uchar *row = grey.scanLine(y);
        for (int x = 0; x < width; ++x) {
            const size_t i = size_t(y) * width + x;
            const int label = shape[i];
            if (erase[i] || (label >= 0 && shapeErased[size_t(label)] * 10 >= shapeSize[size_t(label)] * 7))
                row[x] = uchar(background);
        }
    }
}

// Scales a grey image up by an integer factor with a Lanczos (windowed sinc)
// filter of `lobes` lobes: edges stay sharp, where bilinear smoothing spreads
// a 1-px line over three pixels. Separable; the inner loops run over whole
// rows so the compiler vectorises them.
QImage scaleUpLanczos(const QImage &grey, int factor, int lobes) {
    const int width = grey.width(), height = grey.height();
    const int taps = 2 * lobes;
    // The weights of each output phase, and the first source pixel (relative
    // to the output pixel's own) they apply to.
    std::vector<float> weights(size_t(factor) * taps);
    std::vector<int> firstTap(static_cast<size_t>(factor));
    for (int phase = 0; phase < factor; ++phase) {
        const double centre = (phase + 0.5) / factor - 0.5;
        const int first = int(std::floor(centre)) - lobes + 1;
        firstTap[size_t(phase)] = first;
        double w[16];
        double sum = 0;
        for (int t = 0; t < taps; ++t) {
            const double d = centre - (first + t);
            const double pd = M_PI * d;
            w[t] = std::abs(d) < 1e-9 ? 1.0
                                      : (std::abs(d) >= lobes ? 0.0 : lobes * std::sin(pd) * std::sin(pd / lobes) / (pd * pd));
            sum += w[t];
        }
        for (int t = 0; t < taps; ++t)
            weights[size_t(phase * taps + t)] = float(w[t] / sum);
    }
    const int outWidth = width * factor, outHeight = height * factor;
    // Horizontal pass: each source row, padded at both ends by repeating its
    // edge pixels, into `factor` interleaved phases.
    std::vector<float> wide(size_t(outWidth) * height);
    std::vector<float> padded(size_t(width) + 2 * taps);
    std::vector<float> phaseRow(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        const uchar *row = grey.constScanLine(y);
        for (int x = 0; x < width + 2 * taps; ++x)
            padded[size_t(x)] = float(row[std::clamp(x - taps, 0, width - 1)]);
        float *out = wide.data() + size_t(y) * outWidth;
        for (int phase = 0; phase < factor; ++phase) {
            const float *w = weights.data() + phase * taps;
            std::fill(phaseRow.begin(), phaseRow.end(), 0.0f);
            for (int t = 0; t < taps; ++t) {
                const float *source = padded.data() + taps + firstTap[size_t(phase)] + t;
                const float weight = w[t];
                for (int x = 0; x < width; ++x)
                    phaseRow[size_t(x)] += weight * source[x];
            }
            for (int x = 0; x < width; ++x)
                out[x * factor + phase] = phaseRow[size_t(x)];
        }
    }
    // Vertical pass.
    QImage result(outWidth, outHeight, QImage::Format_Grayscale8);
    std::vector<float> sum(static_cast<size_t>(outWidth));
    for (int y = 0; y < height; ++y) {
        for (int phase = 0; phase < factor; ++phase) {
            const float *w = weights.data() + phase * taps;
            std::fill(sum.begin(), sum.end(), 0.0f);
            for (int t = 0; t < taps; ++t) {
                const float *source =
                    wide.data() + size_t(std::clamp(y + firstTap[size_t(phase)] + t, 0, height - 1)) * outWidth;
                const float weight = w[t];
                for (int x = 0; x < outWidth; ++x)
                    sum[size_t(x)] += weight * source[x];
            }
            uchar *out = result.scanLine(y * factor + phase);
            for (int x = 0; x < outWidth; ++x)
                out[x] = uchar(std::clamp(sum[size_t(x)] + 0.5f, 0.0f, 255.0f));
        }
    }
    return result;
}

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
    {
        // The engine's diagnostics go nowhere.
        QMutexLocker lock(&processWideSettings);
        m_api->SetVariable("debug_file", "/dev/null");
    }
    ++liveEngines;
}

TesseractEngine::~TesseractEngine() {
    if (m_api) {
        m_api->End();
        --liveEngines;
    }
}

int TesseractEngine::liveCount() { return liveEngines.load(); }

void TesseractEngine::releaseSharedMemory() {
    if (liveEngines.load() == 0)
        tesseract::TessBaseAPI::ClearPersistentCache();
    // Without this the freed pages of every thread's arena stay resident.
    malloc_trim(0);
}

int TesseractEngine::upscaleFactor(const QImage &image) { return image.devicePixelRatio() >= 1.75 ? 1 : 2; }

QImage TesseractEngine::prepare(const QImage &image) {
    QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    grey.setDevicePixelRatio(1);
    const int factor = upscaleFactor(image);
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
    eraseBoxBorders(grey);
    if (factor > 1)
        grey = scaleUpLanczos(grey, factor, kLanczosLobes);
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
    int count = 0;
    for (const QChar c : text) {
        if (c.isSpace())
            continue;
        if (first.isNull())
            first = c;
        else if (c != first)
            return false;
        ++count;
    }
    // One or two characters are text: a brace closing a block, "OK", "ii".
    return count == 0 || count >= 3;
}

int TesseractEngine::recognitionBands() { return std::clamp(QThread::idealThreadCount(), 1, kMaxBands); }

std::vector<std::pair<int, int>> TesseractEngine::splitIntoBands(const QImage &prepared, int count) {
    const int height = prepared.height(), width = prepared.width();
    if (count <= 1 || height < 2 || width < 1)
        return {{0, height}};
    // The amount of text above each row (the sum of horizontal grey steps),
    // and the text lines: runs of rows that are not flat, with how far their
    // ink reaches to the left and right.
    struct Line {
        int top, bottom, left, right;
    };
    std::vector<double> textAbove(size_t(height) + 1, 0.0);
    std::vector<Line> lines;
    const int background = backgroundLevel(prepared);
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
        if (high - low < kFlatRowRange)
            continue;
        // Ink is darker than the background (the prepared text is dark on
        // light; the upscale's overshoot beside a stroke is lighter).
        int left = 0, right = width - 1;
        while (left < width && row[left] + kFlatRowRange > background)
            ++left;
        while (right >= left && row[right] + kFlatRowRange > background)
            --right;
        if (left > right) // no ink in this row: it widens no line
            left = width, right = -1;
        if (!lines.empty() && lines.back().bottom == y) {
            Line &line = lines.back();
            line.bottom = y + 1;
            line.left = std::min(line.left, left);
            line.right = std::max(line.right, right);
        } else {
            lines.push_back({y, y + 1, left, right});
        }
    }
    // Runs of ink closer than a quarter of a usual line's height belong to one
    // line (the dot of an "i" and its stem, a colon), so only gaps at least
    // that wide are cuts, and no glyph is ever split.
    if (lines.size() < 2)
        return {{0, height}};
    std::vector<int> heights;
    for (const Line &line : lines)
        heights.push_back(line.bottom - line.top);
    std::nth_element(heights.begin(), heights.begin() + qsizetype(heights.size() / 2), heights.end());
    const int usualHeight = heights[heights.size() / 2];
    const int minGap = std::max(4, usualHeight / 4);
    // The engine reads a line by the measure of the lines around it: a line
    // of one or two characters (a closing brace) at the edge of a band, or a
    // band of one or two lines, reads differently from the whole image. So a
    // cut needs full lines on both sides and at least kMinBandLines lines in
    // each band.
    constexpr int kMinBandLines = 3;
    int widest = 0;
    for (const Line &line : lines)
        widest = std::max(widest, line.right - line.left);
    const auto isFull = [widest, usualHeight](const Line &line) {
        return (line.right - line.left) * 5 >= widest * 2 && (line.bottom - line.top) * 2 >= usualHeight;
    };
    // Runs far lower than a line (specks, the dots of a row of "i"s) count
    // as no line of their own.
    std::vector<size_t> linesBefore(lines.size() + 1, 0);
    for (size_t i = 0; i < lines.size(); ++i)
        linesBefore[i + 1] = linesBefore[i] + ((lines[i].bottom - lines[i].top) * 2 >= usualHeight ? 1 : 0);
    const size_t lineCount = linesBefore[lines.size()];
    std::vector<std::pair<int, size_t>> cuts; // (row, lines above it)
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].top - lines[i - 1].bottom >= minGap && isFull(lines[i - 1]) && isFull(lines[i]))
            cuts.push_back({(lines[i - 1].bottom + lines[i].top) / 2, linesBefore[i]});
    }
    const double total = textAbove[size_t(height)];
    std::vector<std::pair<int, int>> bands;
    int top = 0;
    size_t linesAbove = 0;
    for (int band = 1; band < count && total > 0; ++band) {
        const double target = total * band / count;
        int best = -1;
        size_t bestLines = 0;
        for (const auto &[cut, above] : cuts) {
            if (above < linesAbove + kMinBandLines || lineCount - above < size_t(kMinBandLines))
                continue;
            if (best < 0 || std::abs(textAbove[size_t(cut)] - target) < std::abs(textAbove[size_t(best)] - target)) {
                best = cut;
                bestLines = above;
            }
        }
        if (best < 0)
            break;
        bands.emplace_back(top, best);
        top = best;
        linesAbove = bestLines;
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
