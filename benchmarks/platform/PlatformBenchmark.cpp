// Platform benchmarks (see CMakeLists.txt and RESULTS.md).
#include "OcrSamples.h"

#include "platform/ocr/TesseractEngine.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace vexlo;
using namespace vexlo::platform;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Raw line confidences of correct and wrong reads, and of text-free regions.
int calibrate() {
    TesseractEngine engine;
    std::vector<double> correct, wrong;
    double errors = 0, characters = 0;
    for (const test::OcrSample &sample : test::calibrationSamples()) {
        const std::vector<OcrLine> lines = engine.readLines(sample.image);
        const QStringList expected = sample.expected.split(QLatin1Char('\n'));
        QStringList got;
        for (const OcrLine &line : lines) {
            got << line.text;
            const bool isExact = expected.contains(line.text.simplified());
            (isExact ? correct : wrong).push_back(line.rawConfidence);
            if (!isExact)
                std::printf("  wrong %5.1f  %s\n", line.rawConfidence, qPrintable(line.text));
        }
        const OCRResult result = engine.recognize(sample.image);
        const double cer = test::characterErrorRate(result.text, sample.expected);
        errors += cer * sample.expected.size();
        characters += sample.expected.size();
        std::printf("%-40s lines %2lld/%2lld cer %5.3f mapped %.3f\n", qPrintable(sample.name),
                    result.lineCount, qlonglong(expected.size()), cer, result.averageConfidence);
    }
    std::printf("\ncorrect lines: %zu, raw min %.1f median %.1f\n", correct.size(),
                correct.empty() ? 0 : *std::min_element(correct.begin(), correct.end()), median(correct));
    std::printf("wrong lines: %zu, raw median %.1f\n", wrong.size(), median(wrong));
    std::printf("character error rate over all samples: %.3f %%\n\n", 100 * errors / characters);
    for (const test::OcrSample &sample : test::garbageSamples()) {
        const std::vector<OcrLine> lines = engine.readLines(sample.image);
        const OCRResult result = engine.recognize(sample.image);
        std::printf("%-24s lines %lld mapped %.3f\n", qPrintable(sample.name), result.lineCount,
                    result.averageConfidence);
        for (const OcrLine &line : lines)
            std::printf("    raw %5.1f  %s\n", line.rawConfidence, qPrintable(line.text.left(60)));
    }
    return 0;
}

// Time per stage on a few samples.
int stages() {
    QElapsedTimer timer;
    timer.start();
    TesseractEngine engine;
    std::printf("engine start: %lld ms\n", timer.restart());
    const auto samples = test::calibrationSamples();
    std::printf("render %zu samples: %lld ms\n", samples.size(), timer.restart());
    for (int i = 0; i < 4; ++i) {
        const QImage prepared = TesseractEngine::prepare(samples[i].image);
        std::printf("prepare: %lld ms\n", timer.restart());
        engine.recognize(samples[i].image);
        std::printf("recognize %dx%d: %lld ms\n", samples[i].image.width(), samples[i].image.height(), timer.restart());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QString mode = app.arguments().value(1, QStringLiteral("ocr"));
    if (mode == QLatin1String("stages"))
        return stages();
    if (mode == QLatin1String("calibrate"))
        return calibrate();
    std::fprintf(stderr, "usage: bench_platform [ocr|calibrate|selector]\n");
    return 2;
}
