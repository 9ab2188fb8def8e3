// Platform benchmarks (see CMakeLists.txt and RESULTS.md).
#include "OcrSamples.h"

#include "base/Clock.h"
#include "platform/hotkeys/HotKeyService.h"
#include "platform/ocr/TesseractEngine.h"
#include "platform/screenshot/ScreenshotService.h"
#include "platform/selector/RegionSelector.h"
#include "platform/selector/SelectorWindow.h"
#include "platform/window/WindowService.h"

#include <QGuiApplication>
#include <QPainter>
#include <QWindow>

#include <qcoro/qcorotask.h>

#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include <sys/resource.h>

using namespace vexlo;
using namespace vexlo::platform;

namespace {

// CPU milliseconds used so far by this process (who = RUSAGE_SELF) or its finished children.
double cpuMs(int who) {
    // Zeroed first, so a failing getrusage call yields 0 ms rather than stack garbage.
    rusage usage{};
    getrusage(who, &usage);
    // User and system time are added together. With 1 s and 250000 us in total, the result is 1000
    // + 250 = 1250 ms.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Takes its vector by value because it sorts: callers such as selector() still read times.front()
// as the first round afterwards. For an even count it returns the upper of the two middle values,
// so ten timings give v[5], the sixth smallest. An empty vector gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

QString runTesseractTool(const QString &png, const QStringList &extra, double *elapsedMs, double *cpu);

// The tesseract command-line tool at its best setting for screen text (the
// capture scaled up 2x, one uniform block), on many images, three at a time.
QStringList readWithTesseractTool(const std::vector<QImage> &images) {
    // The directory and its PNG files are removed when this function returns, which is after the
    // last finish() has waited for the processes reading them.
    QTemporaryDir dir;
    QStringList texts;
    // QProcess can be neither copied nor moved, so the vector holds pointers that it can shift
    // when it grows.
    std::vector<std::unique_ptr<QProcess>> running;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
    // Collects the batch in the order it was started, not the order in which the processes end, so
    // texts[i] belongs to images[i]. A process that fails still adds an entry, an empty one if it
    // wrote nothing, and the indexes stay aligned. The -1 means no time limit.
    const auto finish = [&] {
        for (auto &process : running) {
            process->waitForFinished(-1);
            texts << QString::fromUtf8(process->readAllStandardOutput()).trimmed();
        }
        running.clear();
    };
    // Seven images run as batches of three, three and one: the first two are collected inside the
    // loop, the last by the finish() after it.
    for (size_t i = 0; i < images.size(); ++i) {
        const QString png = dir.filePath(QStringLiteral("%1.png").arg(i));
        images[i].save(png);
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->start(QStringLiteral("tesseract"),
                       {png, QStringLiteral("stdout"), QStringLiteral("--psm"), QStringLiteral("6")});
        running.push_back(std::move(process));
        if (running.size() == 3)
            finish();
    }
    finish();
    return texts;
}

// A capture scaled up 2x with smoothing, as one gives it to the tool.
QImage scaledUp(const QImage &image) {
    // Both sides double, so the shape is kept whatever the aspect-ratio mode, and the tool gets
    // four times as many pixels.
    return image.scaled(image.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The kind of a sample: its name up to the font ("form", "code", ...), or
// "plain" for the one-to-ten-line texts.
QString kindOf(const QString &name) {
    // The first matching prefix wins, and the match is case-sensitive. A sample name that begins
    // with none of these words is counted as "plain", so a new kind of sample needs its prefix
    // here to get its own row.
    for (const char *kind : {"form", "code", "small dark", "quotes, URLs"}) {
        if (name.startsWith(QLatin1String(kind)))
            return QString::fromLatin1(kind);
    }
    return QStringLiteral("plain");
}

// The character error rate over the calibration samples, read in the bands
// the recognizer reads at once, read whole, and by the tesseract tool; the
// raw line confidences of correct and wrong reads, and of text-free regions.
int calibrate() {
    TesseractEngine engine;
    const int bands = TesseractEngine::recognitionBands();
    const bool verbose = qEnvironmentVariableIsSet("VERBOSE");
    std::printf("bands: %d\n", bands);
    const std::vector<test::OcrSample> samples = test::calibrationSamples();
    // The images are scaled before toolTimer starts, so the tool's time leaves scaling out. It
    // does include writing the PNG files and starting one process per image.
    std::vector<QImage> toolImages;
    for (const test::OcrSample &sample : samples)
        toolImages.push_back(scaledUp(sample.image));
    QElapsedTimer toolTimer;
    toolTimer.start();
    const QStringList toolTexts = readWithTesseractTool(toolImages);
    const double toolMs = double(toolTimer.elapsed());
    // Holds sums rather than rates. Rates are worked out only when a row is printed, so a long
    // sample weighs more than a short one. The three error fields are in characters, like the
    // first field.
    struct Tally {
        double characters = 0, banded = 0, whole = 0, tool = 0;
        int samples = 0, bandsDiffer = 0;
    };
    std::map<QString, Tally> kinds;
    Tally all;
    std::vector<double> correct, wrong;
    double ourMs = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const test::OcrSample &sample = samples[i];
        QElapsedTimer timer;
        timer.start();
        // Only this banded reading counts towards ourMs. The whole-image reading below is there
        // for comparison and stays outside the timer.
        const std::vector<OcrLine> lines = engine.readLines(sample.image, bands);
        ourMs += double(timer.nsecsElapsed()) / 1e6;
        const OCRResult result = TesseractEngine::resultFromLines(lines);
        const OCRResult whole = TesseractEngine::resultFromLines(engine.readLines(sample.image, 1));
        // Runs of spaces are collapsed on both sides of the line comparison, so spacing alone does
        // not make a line wrong there.
        QStringList expected = sample.expected.split(QLatin1Char('\n'));
        for (QString &line : expected)
            line = line.simplified();
        for (const OcrLine &line : lines) {
            // A line is correct when it equals any expected line, wherever that line stands, so a
            // missing or extra line does not turn the following ones wrong. One wrong character is
            // enough to file its confidence under wrong.
            const bool isExact = expected.contains(line.text.simplified());
            (isExact ? correct : wrong).push_back(line.rawConfidence);
        }
        // Multiplying a rate by the expected length gives a number of characters that can be
        // summed over samples: a rate of 0.04 on 50 characters counts as 2 errors.
        const double size = double(sample.expected.size());
        const double banded = test::characterErrorRate(result.text, sample.expected) * size;
        const double wholeErrors = test::characterErrorRate(whole.text, sample.expected) * size;
        // value() returns an empty string for an index outside the list instead of asserting.
        const double tool = test::characterErrorRate(toolTexts.value(qsizetype(i)), sample.expected) * size;
        // Each sample is added twice, to its own kind and to the total. The first sample of a kind
        // creates a zeroed Tally in the map, and the pointer to it stays valid because map entries
        // do not move.
        for (Tally *tally : {&kinds[kindOf(sample.name)], &all}) {
            tally->characters += size;
            tally->banded += banded;
            tally->whole += wholeErrors;
            tally->tool += tool;
            tally->samples += 1;
            tally->bandsDiffer += result.text != whole.text ? 1 : 0;
        }
        // Without VERBOSE a sample is printed only if the banded reading has errors or differs
        // from the whole one. Errors made by the tool alone do not print it. The two texts are
        // shown on one line each, with " / " for a line break, and only when there is something to
        // compare.
        if (verbose || banded > 0 || result.text != whole.text)
            std::printf("%-40s lines %2lld/%2lld errors %3.0f (whole %3.0f, tool %3.0f) mapped %.3f\n%s\n",
                        qPrintable(sample.name), result.lineCount, qlonglong(expected.size()), banded, wholeErrors,
                        tool, result.averageConfidence,
                        banded > 0 || result.text != whole.text
                            ? qPrintable(QStringLiteral("    ours:  ") +
                                         QString(result.text).replace(QLatin1Char('\n'), QStringLiteral(" / ")) +
                                         QStringLiteral("\n    whole: ") +
                                         QString(whole.text).replace(QLatin1Char('\n'), QStringLiteral(" / ")))
                            : "");
    }
    // The minimum needs the empty() test because min_element would return end() for an empty
    // vector, which must not be dereferenced. median() handles that case itself.
    std::printf("\ncorrect lines: %zu, raw min %.1f median %.1f\n", correct.size(),
                correct.empty() ? 0 : *std::min_element(correct.begin(), correct.end()), median(correct));
    std::printf("wrong lines: %zu, raw median %.1f\n\n", wrong.size(), median(wrong));
    std::printf(
        "character error rate     samples  ours (bands)  ours (whole)  tesseract tool (2x, --psm 6)  bands != whole\n");
    // Divides the summed errors by the summed characters: 3 errors in 600 characters print as 0.50
    // %. The last column counts samples, not characters.
    const auto row = [](const QString &name, const Tally &t) {
        std::printf("  %-22s %7d  %10.2f %%  %10.2f %%  %26.2f %%  %14d\n", qPrintable(name), t.samples,
                    100 * t.banded / t.characters, 100 * t.whole / t.characters, 100 * t.tool / t.characters,
                    t.bandsDiffer);
    };
    // The map yields the kinds in sorted order and holds only those that occurred. The total is
    // kept outside it so that it can come last.
    for (const auto &[name, tally] : kinds)
        row(name, tally);
    row(QStringLiteral("all"), all);
    std::printf("time: ours %.0f ms on this thread for all samples; the tool %.0f ms wall, three at a time\n\n", ourMs,
                toolMs);
    // These regions hold no text, so any line reported here is a false reading. VERBOSE also lists
    // the raw lines that went into resultFromLines, cut to 60 characters, to set beside the line
    // count of the result.
    for (const test::OcrSample &sample : test::garbageSamples()) {
        const std::vector<OcrLine> lines = engine.readLines(sample.image, bands);
        const OCRResult result = TesseractEngine::resultFromLines(lines);
        std::printf("%-24s lines %lld mapped %.3f\n", qPrintable(sample.name), result.lineCount,
                    result.averageConfidence);
        if (verbose) {
            for (const OcrLine &line : lines)
                std::printf("    raw %5.1f  %s\n", line.rawConfidence, qPrintable(line.text.left(60)));
        }
    }
    return 0;
}

std::pair<QImage, QString> uiTextRegion();

// Time per stage on a few samples.
int stages() {
    // The timer starts before the engine is constructed, so that the first figure covers
    // construction. restart() returns the elapsed time and begins again from zero, which makes
    // each later figure cover only the work since the previous one.
    QElapsedTimer timer;
    timer.start();
    TesseractEngine engine;
    std::printf("engine start: %lld ms\n", timer.restart());
    const auto samples = test::calibrationSamples();
    std::printf("render %zu samples: %lld ms\n", samples.size(), timer.restart());
    const QImage region = uiTextRegion().first;
    // The rounds are printed one by one instead of as a median, so a slower first reading stays
    // visible.
    for (int i = 0; i < 3; ++i) {
        engine.recognize(region);
        std::printf("recognize 1000x300 on this thread: %lld ms\n", timer.restart());
    }
    // Preparing the region (grey, borders erased, Lanczos 2x), beside a plain
    // grey bilinear 2x of it.
    std::vector<double> prepare, bilinear;
    // Both ways of enlarging run in the same round on the same region, so a change in machine load
    // touches both medians. The resulting images are dropped; only the times matter.
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer step;
        step.start();
        TesseractEngine::prepare(region);
        prepare.push_back(double(step.nsecsElapsed()) / 1e6);
        step.restart();
        const QImage grey = region.convertToFormat(QImage::Format_Grayscale8);
        grey.scaled(grey.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        bilinear.push_back(double(step.nsecsElapsed()) / 1e6);
    }
    std::printf("prepare 1000x300: median %.1f ms (grey and bilinear 2x alone: %.1f ms); bands: %zu\n", median(prepare),
                median(bilinear), TesseractEngine::splitIntoBands(TesseractEngine::prepare(region), 3).size());
    // Discards the time spent in the ten rounds and the line above, which would otherwise be added
    // to the first prepare figure.
    timer.restart();
    // Indexes the first four samples without a check, so calibrationSamples() must return at least
    // four.
    for (int i = 0; i < 4; ++i) {
        const QImage prepared = TesseractEngine::prepare(samples[i].image);
        std::printf("prepare: %lld ms\n", timer.restart());
        // Passes the sample itself, not the prepared image from above, so the two figures time
        // separate calls on the same input.
        engine.recognize(samples[i].image);
        std::printf("recognize %dx%d: %lld ms\n", samples[i].image.width(), samples[i].image.height(), timer.restart());
    }
    return 0;
}

// A captured region of UI text, 1000 x 300 at pixel ratio 1: two columns of
// form labels and values, then message text.
std::pair<QImage, QString> uiTextRegion() {
    QImage image(1000, 300, QImage::Format_RGB32);
    image.fill(QColor(0xfa, 0xfa, 0xfa));
    QPainter painter(&image);
    QFont font(QStringLiteral("DejaVu Sans"));
    // A size in pixels keeps the letters equally large on any screen resolution setting, which
    // keeps the results comparable between machines.
    font.setPixelSize(13);
    painter.setFont(font);
    painter.setPen(QColor(0x20, 0x20, 0x20));
    // These strings are both what is drawn and, joined by line breaks, the expected text for the
    // error rate. Editing a row therefore changes the picture and the reference together.
    const QStringList rows = {
        QStringLiteral("Name: Jonas Becker"), QStringLiteral("Email: jonas.becker@example.org"),
        QStringLiteral("Order: 1187-A"), QStringLiteral("Status: shipped via express delivery"),
        QStringLiteral("Hi Marta, thanks for sending the draft over. Could we move Thursday's review to 3:30 pm?"),
        QStringLiteral("The build failed on step 4 (unit tests). Please review the attached proposal and let me know."),
        QStringLiteral("Total due: $1,249.00 by 15 November. I'll be out of office until Monday, 2 December."),
        QStringLiteral("Ship the release once the last two bugs are fixed; we should discuss the budget before Friday."),
        QStringLiteral("Settings saved. Restart to apply the changes."), QStringLiteral("Error: connection timed out after 30 seconds"),
        QStringLiteral("Best regards, Priya"),
    };
    // y is the baseline of a row. The eleven rows fall on 28, 52 and so on up to 28 + 10 * 24 =
    // 268, inside the 300 pixel height; at most one more row would fit, at 292.
    int y = 28;
    for (const QString &row : rows) {
        painter.drawText(14, y, row);
        y += 24;
    }
    return {image, rows.join(QLatin1Char('\n'))};
}

QString runTesseractTool(const QString &png, const QStringList &extra, double *elapsedMs, double *cpu) {
    QProcess process;
    QElapsedTimer timer;
    // The system adds a child's CPU time to this counter only once the child has ended and been
    // waited for. The difference is this run's own cost as long as no other child ends in between,
    // so runs must not overlap.
    const double before = cpuMs(RUSAGE_CHILDREN);
    // One OpenMP thread, as the recognizer uses: the tool's default threads spin on a busy machine.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    // Started after the environment is set up, so the wall time covers the process from its start
    // to its end, including loading its language data and reading the PNG.
    timer.start();
    process.start(QStringLiteral("tesseract"), QStringList{png, QStringLiteral("stdout")} + extra);
    process.waitForFinished(-1);
    *elapsedMs = double(timer.elapsed());
    *cpu = cpuMs(RUSAGE_CHILDREN) - before;
    // Only standard output is read. If the tool could not run, the text is empty, which shows up
    // as a high error rate rather than as a failure.
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Recognition time through the recognizer (worker thread and back), against
// the tesseract command-line tool on the same image.
int ocr() {
    const auto [image, expected] = uiTextRegion();
    auto recognizer = makeTesseractTextRecognizer();
    QCoro::waitFor(recognizer->recognizeText(image)); // the engine is started and warm
    std::vector<double> times, cpu;
    OCRResult result;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer timer;
        // RUSAGE_SELF covers all threads of this process, the worker threads too. With bands read
        // in parallel, the CPU figure can therefore exceed the wall time.
        const double before = cpuMs(RUSAGE_SELF);
        timer.start();
        // waitFor runs an event loop until the coroutine ends, so the figure includes the way to
        // the worker and back, not just the recognition.
        result = QCoro::waitFor(recognizer->recognizeText(image));
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        cpu.push_back(cpuMs(RUSAGE_SELF) - before);
    }
    std::printf("recognizer, 1000x300 UI text: median %.0f ms wall, %.0f ms CPU; %lld lines, confidence %.2f, CER %.2f %%\n",
                median(times), median(cpu), result.lineCount,
                result.averageConfidence, 100 * test::characterErrorRate(result.text, expected));
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("region.png"));
    image.save(png);
    const QString upscaledPng = dir.filePath(QStringLiteral("region-2x.png"));
    // Prepared once, outside the timed runs: the times of the third variant leave out the work of
    // making this image.
    TesseractEngine::prepare(image).save(upscaledPng);
    struct Variant {
        const char *name;
        QString file;
        QStringList args;
    };
    // Each variant changes one thing from the one before: first the page segmentation mode, then
    // the image. A difference between neighbours can so be traced to a single cause.
    const Variant variants[] = {
        {"tesseract CLI, defaults", png, {}},
        {"tesseract CLI, --psm 6", png, {QStringLiteral("--psm"), QStringLiteral("6")}},
        {"tesseract CLI, our 2x image, --psm 6", upscaledPng, {QStringLiteral("--psm"), QStringLiteral("6")}},
    };
    for (const Variant &v : variants) {
        std::vector<double> cli, cliCpu;
        QString text;
        for (int i = 0; i < 3; ++i) {
            double ms = 0, used = 0;
            text = runTesseractTool(v.file, v.args, &ms, &used);
            cli.push_back(ms);
            cliCpu.push_back(used);
        }
        std::printf("%-38s median %.0f ms wall, %.0f ms CPU; CER %.2f %%\n", v.name, median(cli), median(cliCpu),
                    100 * test::characterErrorRate(text, expected));
    }
    return 0;
}

// Resident memory of a process in kB (VmRSS), -1 when unknown.
qint64 residentKb(const QString &pid = QStringLiteral("self")) {
    // The kernel writes this file afresh when it is read. It cannot be opened once the process is
    // gone, which gives -1.
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // For a line such as "VmRSS:   20480 kB", mid(6) drops the label, trimmed() the padding,
        // and the first field left is 20480.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Keeps handling events while it waits, so timers and results queued by other threads still
// arrive; a plain sleep would hold them up. A slow event handler can make the wait longer than
// asked.
void waitMs(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The recognizer's engines around captures: resident memory with and without
// them, and hot key -> text of the first capture after a long idle (the
// engines start when the selector opens; the user drags for half a second),
// beside a capture that finds the engines started (as when they were kept
// from launch). Then the whole application's resident memory when idle, if
// its binary is built (run this under dbus-run-session and xvfb-run).
int idle() {
    const auto [image, expected] = uiTextRegion();
    constexpr int kDragMs = 500;
    // The idle period is reached by moving this clock forward, so the benchmark need not sit
    // through it.
    ManualClock clock;
    auto recognizer = makeTesseractTextRecognizerOn(clock);
    const qint64 before = residentKb();
    // Advancing the clock only makes the release due; the engines go while events are handled, so
    // the live count is polled in waitMs. The wait is capped at ten seconds so that an engine that
    // stays cannot hang the benchmark.
    const auto letGo = [&] {
        clock.advance(kTesseractIdleRelease);
        QElapsedTimer timer;
        timer.start();
        while (TesseractEngine::liveCount() > 0 && timer.elapsed() < 10000)
            waitMs(5);
        waitMs(300); // the threads end, the memory goes back
    };
    std::vector<double> kept, cold, noDrag;
    qint64 withEngines = 0, released = 0;
    QCoro::waitFor(recognizer->recognizeText(image));
    for (int round = 0; round < 5; ++round) {
        // Engines kept: the selector opens, the user drags, the text comes.
        QElapsedTimer timer;
        timer.start();
        recognizer->warmUp();
        waitMs(kDragMs);
        OCRResult result = QCoro::waitFor(recognizer->recognizeText(image));
        kept.push_back(double(timer.nsecsElapsed()) / 1e6);
        // Read right after a recognition, while the engines are still alive, and kept as the
        // highest value over the rounds. released, in contrast, keeps the last round's value.
        withEngines = std::max(withEngines, residentKb());
        // After a long idle the engines are gone.
        letGo();
        released = residentKb();
        if (qEnvironmentVariableIsSet("VERBOSE")) {
            std::printf("  round %d: %d engines alive, %.1f MB resident after letting go\n", round,
                        TesseractEngine::liveCount(), released / 1024.0);
        }
        // Restarted after letGo(), whose waiting must not count. The figure does contain the 500
        // ms drag: a result of 620 ms means the user waits 120 ms after letting the mouse go.
        timer.restart();
        recognizer->warmUp();
        waitMs(kDragMs);
        result = QCoro::waitFor(recognizer->recognizeText(image));
        cold.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (test::characterErrorRate(result.text, expected) > 0)
            std::printf("  the first capture after an idle read differently: %s\n", qPrintable(result.text));
        // The worst case: the selection ends the moment the selector opens.
        letGo();
        // No drag time is included here, so the figure shows all of the engine start that
        // recognition has to wait for.
        timer.restart();
        recognizer->warmUp();
        QCoro::waitFor(recognizer->recognizeText(image));
        noDrag.push_back(double(timer.nsecsElapsed()) / 1e6);
        letGo();
    }
    std::printf("recognizer resident memory: %.1f MB before any capture, %.1f MB with its %d engines, %.1f MB after"
                " they are let go\n",
                before / 1024.0, withEngines / 1024.0, TesseractEngine::recognitionBands(), released / 1024.0);
    std::printf("hot key -> text of a 1000x300 capture after a %d ms drag: median %.0f ms wall after a long idle"
                " (engines started at the hot key), %.0f ms with the engines already started; a capture that"
                " ends at once: %.0f ms\n",
                kDragMs, median(cold), median(kept), median(noDrag));
    // The recognizer goes before the application is measured, so none of its threads run beside
    // it.
    recognizer.reset();

    // Relative to this program's own directory, so it finds the application only when both lie in
    // the same build tree.
    const QString app = QCoreApplication::applicationDirPath() + QStringLiteral("/../../src/app/vexlo");
    // A skipped measurement returns 0, unlike an application that fails to start or quits early,
    // which returns 1.
    if (!QFileInfo::exists(app) || qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::printf("application idle memory: skipped (needs %s and an X server)\n", qPrintable(app));
        return 0;
    }
    // All four variables point below a temporary directory, so the application starts without the
    // user's settings and does not touch them. The directory is declared before the process, hence
    // removed after it.
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        environment.insert(QString::fromLatin1(name), home.filePath(QString::fromLatin1(name)));
    QProcess process;
    process.setProcessEnvironment(environment);
    // The application's error messages go straight to the terminal, while its standard output
    // stays out of the results.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(app, {});
    if (!process.waitForStarted()) {
        std::printf("application idle memory: the application did not start\n");
        return 1;
    }
    const QString pid = QString::number(process.processId());
    std::vector<double> samples;
    // The first ten seconds are left to start-up. Samples are taken in rounds 10 to 19, that is
    // after 11 to 20 seconds, and the loop ends early if the application quits.
    for (int second = 0; second < 20 && process.state() == QProcess::Running; ++second) {
        waitMs(1000);
        if (second >= 10)
            samples.push_back(double(residentKb(pid)) / 1024.0);
    }
    // Must be read before terminate(); afterwards a stopped process would say nothing about
    // whether it had quit by itself.
    const bool ran = process.state() == QProcess::Running;
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    if (!ran || samples.empty()) {
        std::printf("application idle memory: the application quit\n");
        return 1;
    }
    std::printf("application idle resident memory (10-20 s after start, nothing captured): %.1f MB\n",
                *std::max_element(samples.begin(), samples.end()));
    return 0;
}

// Hot key press (synthesized through XTest) -> every selector window exposed.
int selector() {
    // main() chooses the offscreen platform when DISPLAY is empty, so such a run ends here.
    if (!QGuiApplication::platformName().contains(QLatin1String("xcb"))) {
        std::fprintf(stderr, "the selector benchmark needs an X server\n");
        return 1;
    }
    auto hotKeys = makeX11HotKeyService();
    auto windows = makeX11WindowService();
    auto screenshots = makeX11ScreenshotService();
    // Receives plain pointers to the two services. Being declared last of the three, it is
    // destroyed before them.
    auto regionSelector = makeX11RegionSelector(screenshots.get(), windows.get());
    if (hotKeys->registerHotKey(1, 40, 0x300) != HotKeyRegistration::registered) {
        std::fprintf(stderr, "could not register Super+Shift+K\n");
        return 1;
    }
    // Runs on this thread while the loops below process events, so nothing appears unless they
    // keep running.
    QObject::connect(hotKeys.get(), &HotKeyService::activated, [&] { regionSelector->present(); });
    // A connection of its own, so the key presses reach the application through the X server, as
    // those of a keyboard do, and not from inside Qt.
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(c);
    // Key codes depend on the keyboard layout and must be looked up. The returned list belongs to
    // the caller and may be null when no key has the symbol, in which case the code is 0.
    const auto keycode = [symbols](xcb_keysym_t sym) {
        xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, sym);
        const xcb_keycode_t code = codes ? codes[0] : 0;
        free(codes);
        return code;
    };
    const auto key = [c](xcb_keycode_t code, bool press) {
        xcb_test_fake_input(c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    };
    const xcb_keycode_t super = keycode(0xffeb), shift = keycode(0xffe1), k = keycode('k'), escape = keycode(0xff1b);
    // Counts only exposed selector windows among the top-level windows and expects one per screen:
    // with two screens, one exposed window is not enough.
    const auto allExposed = [] {
        int exposed = 0;
        for (QWindow *w : QGuiApplication::topLevelWindows())
            exposed += qobject_cast<SelectorWindow *>(w) && w->isExposed() ? 1 : 0;
        return exposed == QGuiApplication::screens().size();
    };
    QCoreApplication *app = QCoreApplication::instance();
    xcb_connection_t *qtConnection = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    std::vector<double> times, cpu;
    for (int i = 0; i < 15; ++i) {
        QElapsedTimer timer;
        const double before = cpuMs(RUSAGE_SELF);
        timer.start();
        // The modifiers go down before the letter and come up after it, so the server sees the
        // full combination and no key stays held for the next round. The requests are only
        // buffered until xcb_flush sends them.
        key(super, true);
        key(shift, true);
        key(k, true);
        key(k, false);
        key(shift, false);
        key(super, false);
        xcb_flush(c);
        // Sleep until events come (a 5 ms timer wakes the loop) instead of
        // spinning, so the CPU figure is the selector's own; once exposed, a
        // round trip on Qt's connection waits until the server has drawn the
        // windows' first frames.
        const int wake = app->startTimer(5);
        while (!allExposed() && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        app->killTimer(wake);
        // The server handles the requests of one connection in order, so this reply cannot come
        // before the drawing requests Qt sent earlier. Its content is not needed and is freed at
        // once.
        free(xcb_get_input_focus_reply(qtConnection, xcb_get_input_focus(qtConnection), nullptr));
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        cpu.push_back(cpuMs(RUSAGE_SELF) - before);
        // Escape is sent after both figures are stored, so closing the selector is not part of
        // them.
        key(escape, true);
        key(escape, false);
        xcb_flush(c);
        QElapsedTimer wait;
        wait.start();
        // Waits until the selector is hidden, but at least 200 ms and at most 5 s. Hidden after 50
        // ms, it goes on to 200; hidden after 300, it stops there. The next round then starts with
        // no window still exposed, which allExposed() would take for the new one.
        while ((regionSelector->isVisible() || wait.elapsed() < 200) && wait.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    xcb_key_symbols_free(symbols);
    xcb_disconnect(c);
    // The first press also creates the windows and their memory.
    std::printf("hot key press -> selector windows visible (%lld screen(s)): median %.1f ms wall, %.1f ms CPU"
                " (first press %.1f ms wall, %.1f ms CPU)\n",
                qlonglong(QGuiApplication::screens().size()), median(times), median(cpu), times.front(), cpu.front());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Must come before QApplication, whose constructor picks the platform plugin. It lets the
    // modes that need no screen run without an X server.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Line buffering shows each result as soon as it is printed, even when the output goes to a
    // pipe or file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QString mode = app.arguments().value(1, QStringLiteral("ocr"));
    if (mode == QLatin1String("ocr"))
        return ocr();
    if (mode == QLatin1String("selector"))
        return selector();
    if (mode == QLatin1String("idle"))
        return idle();
    if (mode == QLatin1String("stages"))
        return stages();
    if (mode == QLatin1String("calibrate"))
        return calibrate();
    std::fprintf(stderr, "usage: bench_platform [ocr|calibrate|idle|selector|stages]\n");
    // 2 marks a wrong mode name, apart from the 0 or 1 that the benchmarks return.
    return 2;
}
