/*
 * Checks text recognition at two levels: whole images go through a TextRecognizer, while band
 * cutting, rule lines, confidence mapping and scaling are tested on TesseractEngine directly. Most
 * images come from the renderers and sample sets in OcrSamples, so the expected text is known
 * exactly. One recogniser, made before the first test and dropped after the last, serves the tests
 * that call recognize(). Tests that depend on the environment, the clock or the engine count make
 * their own recogniser and compare against a count taken at their start.
 */
#include "OcrSamples.h"
#include "TestSupport.h"

#include "base/Clock.h"
#include "platform/ocr/TesseractEngine.h"
#include "platform/ocr/TextRecognizer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPainter>
#include <QtTest>

#include <algorithm>
#include <thread>

#include <pthread.h>

using namespace vexlo;
using namespace vexlo::platform;

// Real Tesseract on rendered screen text.
class OcrTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TextRecognizer> m_recognizer;

    OCRResult recognize(const QImage &image) { return test::run(m_recognizer->recognizeText(image)); }

private slots:
    // Qt Test runs this once before the first test and cleanupTestCase once after the last, so
    // engines the shared recogniser has started may still be alive in later tests.
    void initTestCase() { m_recognizer = makeTesseractTextRecognizer(); }
    void cleanupTestCase() { m_recognizer.reset(); }

    void renderedLinesComeBackInOrder_data() {
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("one line, 16 px") << "Noto Sans" << 16 << false << QStringList{"Status: approved"};
        QTest::newRow("three lines, 13 px, dark")
            << "Liberation Sans" << 13 << true
            << QStringList{"Hi Marta, thanks for sending the draft over.", "Name: Jonas Becker",
                           "Total due: $1,249.00 by 15 November"};
        QTest::newRow("five lines, 12 px")
            << "DejaVu Sans" << 12 << false
            << QStringList{"Subject: Invoice #4821 for October", "Please review the attached proposal.",
                           "Best regards, Priya", "Phone: +49 30 1234 5678", "Status: approved"};
        // Read in bands on several engines at once; the lines still come back in order.
        QTest::newRow("ten lines, 13 px, dark")
            << "DejaVu Sans" << 13 << true
            << QStringList{"Name: Jonas Becker", "Email: jonas.becker@example.org", "Order 1187-A shipped via express delivery.",
                           "Hi Marta, thanks for sending the draft over.", "Could we move Thursday's review to 3:30 pm?",
                           "The build failed on step 4 (unit tests).", "Total due: $1,249.00 by 15 November",
                           "Settings saved. Restart to apply the changes.", "Error: connection timed out after 30 seconds",
                           "Best regards, Priya"};
    }
    void renderedLinesComeBackInOrder() {
        QFETCH(QString, family);
        QFETCH(int, pixelSize);
        QFETCH(bool, dark);
        QFETCH(QStringList, lines);
        const OCRResult result = recognize(test::renderTextImage(lines, family, pixelSize, dark));
        // The comparison is exact, character by character and line by line; no error rate is
        // tolerated for these images.
        QCOMPARE(result.text, lines.join(QLatin1Char('\n')));
        QCOMPARE(result.lineCount, qint64(lines.size()));
        // 0.6 is the value that a raw confidence of 75 maps to, as confidenceMapping checks.
        QVERIFY2(result.averageConfidence >= 0.6, qPrintable(QString::number(result.averageConfidence)));
        QVERIFY(result.averageConfidence <= 1.0);
    }

    // Tesseract's parallel loops start a spinning OpenMP thread per core
    // unless the thread that runs the engine switched them off, and that
    // setting belongs to each thread: a band read on a thread other than the
    // one that started the engine must start no threads. (OpenMP's threads
    // take the name of the thread that starts them.)
    void bandReadOnAnotherThreadStartsNoThreads() {
        // The engine is made on the test's thread and used on the reader's, which is the case
        // where a per-thread setting made at start-up would not apply.
        TesseractEngine engine;
        const QImage prepared = TesseractEngine::prepare(test::renderTextImage(
            {QStringLiteral("Hi Marta, thanks for sending the draft over."), QStringLiteral("Status: approved")},
            QStringLiteral("Noto Sans"), 14, false));
        int sameName = 0;
        QString text;
        // The reader only collects; the checks wait until after join(), because a failing QCOMPARE
        // merely returns from the function it stands in, which here would be the lambda.
        std::thread reader([&] {
            // The name must be set before readBand, as threads started by the read inherit it.
            // Linux allows 15 characters, and this one has 13.
            pthread_setname_np(pthread_self(), "ocr-band-test");
            for (const OcrLine &line : engine.readBand(prepared, 0, prepared.height(), 2))
                text += line.text + QLatin1Char('\n');
            // Linux lists one directory per thread here. The count is taken inside the reader, so
            // the reader is still running and finds itself.
            for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
                // The kernel ends the name with a newline, hence trimmed(). A thread that ends
                // between the listing and the open is just not counted.
                if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "ocr-band-test")
                    ++sameName;
            }
        });
        reader.join();
        QCOMPARE(text, QStringLiteral("Hi Marta, thanks for sending the draft over.\nStatus: approved\n"));
        // The one match is the reader itself; a higher number means that the read started further
        // threads.
        QCOMPARE(sameName, 1);
    }

    // Cuts fall only in the gaps between text lines, the bands cover the
    // image in order, and an image without gaps stays whole.
    void bandsAreCutBetweenLines_data() {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("expectedBands");
        const QStringList lines{QStringLiteral("Subject: Invoice #4821 for October"), QStringLiteral("Name: Jonas Becker"),
                                QStringLiteral("Please review the attached proposal."), QStringLiteral("Status: approved"),
                                QStringLiteral("Best regards, Priya"), QStringLiteral("Phone: +49 30 1234 5678")};
        const QImage six = TesseractEngine::prepare(test::renderTextImage(lines, QStringLiteral("DejaVu Sans"), 12, false));
        // A band of fewer than three lines reads differently from the whole.
        QTest::newRow("six lines in three: two bands") << six << 3 << 2;
        // Ten lines leave at least three for each of three bands, while six lines would leave only
        // two each, so the row above expects two bands.
        const QImage ten = TesseractEngine::prepare(
            test::renderTextImage(lines + lines.mid(0, 4), QStringLiteral("Noto Sans"), 13, false));
        QTest::newRow("ten lines in three") << ten << 3 << 3;
        QTest::newRow("six lines, one engine") << six << 1 << 1;
        QTest::newRow("one line") << TesseractEngine::prepare(test::renderTextImage({lines.first()}, QStringLiteral("Cantarell"), 14, true)) << 3 << 1;
        // Neighbouring pixels differ by 7 modulo 256, so any 256 in a row take every grey value.
        // Each row, 300 wide, thus spans 0 to 255 and offers no place to cut.
        QImage noise(300, 200, QImage::Format_Grayscale8);
        for (int y = 0; y < noise.height(); ++y)
            for (int x = 0; x < noise.width(); ++x)
                noise.scanLine(y)[x] = uchar((x * 7 + y * 13) % 256);
        QTest::newRow("no flat row") << noise << 3 << 1;
        // The opposite case: every row is flat, but there are no lines to cut between, so the
        // image stays whole as well.
        QImage blank(300, 200, QImage::Format_Grayscale8);
        blank.fill(250);
        QTest::newRow("blank") << blank << 3 << 1;
    }
    void bandsAreCutBetweenLines() {
        QFETCH(QImage, image);
        QFETCH(int, count);
        QFETCH(int, expectedBands);
        const auto bands = TesseractEngine::splitIntoBands(image, count);
        // This check comes before front() and back(), which need at least one band.
        QCOMPARE(int(bands.size()), expectedBands);
        QCOMPARE(bands.front().first, 0);
        QCOMPARE(bands.back().second, image.height());
        for (size_t i = 0; i < bands.size(); ++i) {
            QVERIFY(bands[i].first < bands[i].second);
            if (i == 0)
                continue;
            // A band runs from first up to but not including second, so each one starts on the row
            // where the one before it ends, without gap or overlap.
            QCOMPARE(bands[i].first, bands[i - 1].second);
            // The cut row is the first row of the later band; band 0 is skipped because the top of
            // the image is no cut. Reading width() bytes as pixels relies on the image having one
            // byte per pixel.
            const uchar *row = image.constScanLine(bands[i].first);
            const auto [low, high] = std::minmax_element(row, row + image.width());
            QVERIFY2(*high - *low < 24, qPrintable(QStringLiteral("cut at %1 crosses text").arg(bands[i].first)));
        }
    }

    // A selected row (light text on a dark bar) inside a light capture: the
    // whole image is not inverted, so the engine's own retry of a badly read
    // line inverted must stay on.
    void lightRowInsideLightCaptureIsRead() {
        // The bar covers rows 62 to 91, so only the text with its baseline at 82 is light on dark;
        // the other three lines are dark on light.
        QImage image(520, 130, QImage::Format_RGB32);
        image.fill(QColor(0xfa, 0xfa, 0xfa));
        QPainter painter(&image);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(13);
        painter.setFont(font);
        painter.setPen(QColor(0x20, 0x20, 0x20));
        painter.drawText(12, 24, QStringLiteral("Subject: Invoice #4821 for October"));
        painter.drawText(12, 48, QStringLiteral("Please review the attached proposal."));
        painter.fillRect(0, 62, 520, 30, QColor(0x2b, 0x57, 0x9a));
        painter.setPen(Qt::white);
        painter.drawText(12, 82, QStringLiteral("Selected: Meeting notes - Q3 planning"));
        painter.setPen(QColor(0x20, 0x20, 0x20));
        painter.drawText(12, 114, QStringLiteral("Best regards, Priya"));
        painter.end();
        QCOMPARE(recognize(image).text, QStringLiteral("Subject: Invoice #4821 for October\nPlease review the attached proposal.\n"
                                                       "Selected: Meeting notes - Q3 planning\nBest regards, Priya"));
    }

    void imageWithoutTextIsEmpty_data() {
        QTest::addColumn<QImage>("image");
        QImage white(400, 120, QImage::Format_RGB32);
        white.fill(Qt::white);
        QImage dark(400, 120, QImage::Format_RGB32);
        dark.fill(QColor(0x1e, 0x1f, 0x22));
        QTest::newRow("white") << white;
        QTest::newRow("dark") << dark;
        QTest::newRow("one pixel") << QImage(1, 1, QImage::Format_RGB32);
        QTest::newRow("null image") << QImage();
    }
    void imageWithoutTextIsEmpty() {
        QFETCH(QImage, image);
        // The one-pixel image arrives with undefined contents, so it is given a colour here.
        if (!image.isNull() && image.width() == 1)
            image.fill(Qt::white);
        // Confidence must be exactly 0 and the line count 0, also for the null image, which has to
        // give an empty result and not an error.
        QCOMPARE(recognize(image), (OCRResult{QString(), 0.0, 0}));
    }

    // Regions that hold no text never grade as readable text.
    void textFreeRegionsGradeVeryLow() {
        // Some text may come back from these images; only its confidence is limited. The bound of
        // 0.45 is where a raw value of 60 lands in confidenceMapping.
        for (const test::OcrSample &sample : test::garbageSamples()) {
            const OCRResult result = recognize(sample.image);
            QVERIFY2(result.averageConfidence < 0.45,
                     qPrintable(sample.name + QStringLiteral(": ") + QString::number(result.averageConfidence)));
        }
    }

    void missingLanguageDataNamesThePackage() {
        // qgetenv returns a null array for an unset variable and an empty one for a variable set
        // to nothing, so the restore below can tell them apart.
        const QByteArray saved = qgetenv("TESSDATA_PREFIX");
        qputenv("TESSDATA_PREFIX", "/nonexistent/tessdata");
        // A recogniser of its own is needed, since the shared one may already have loaded its
        // language data from the usual place.
        auto recognizer = makeTesseractTextRecognizer();
        const auto result = test::awaitResult(recognizer->recognizeText(test::renderTextImage(
            {QStringLiteral("Hello")}, QStringLiteral("DejaVu Sans"), 14, false)));
        recognizer.reset();
        // The environment is restored before the first check, because a failing check leaves the
        // function at once and later tests would then run with the wrong path.
        if (saved.isNull())
            qunsetenv("TESSDATA_PREFIX");
        else
            qputenv("TESSDATA_PREFIX", saved);
        // Rethrowing a null exception_ptr is undefined behaviour, so the error has to be checked
        // first.
        QVERIFY(result.error);
        try {
            std::rethrow_exception(result.error);
        } catch (const OCRServiceError &e) {
            QVERIFY2(e.description().startsWith(QStringLiteral("Text recognition failed. ")), qPrintable(e.description()));
            QVERIFY2(e.description().contains(QStringLiteral("tesseract-ocr-eng")), qPrintable(e.description()));
        }
    }

    // Values inside 1-px bordered input boxes: the border reads neither as
    // "|" nor takes the value with it.
    void borderedFormValuesAreRead_data() {
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("rounded");
        QTest::newRow("DejaVu Sans 11 px") << "DejaVu Sans" << 11 << false << false;
        QTest::newRow("Liberation Serif 11 px") << "Liberation Serif" << 11 << false << false;
        QTest::newRow("Noto Sans 13 px, rounded") << "Noto Sans" << 13 << false << true;
        QTest::newRow("Cantarell 14 px, dark") << "Cantarell" << 14 << true << false;
    }
    void borderedFormValuesAreRead() {
        QFETCH(QString, family);
        QFETCH(int, pixelSize);
        QFETCH(bool, dark);
        QFETCH(bool, rounded);
        const QImage image = test::renderFormImage({{QStringLiteral("Country"), QStringLiteral("Canada")},
                                                    {QStringLiteral("Postal code"), QStringLiteral("82755")}},
                                                   family, pixelSize, dark, rounded);
        const OCRResult result = recognize(image);
        const QStringList lines = result.text.split(QLatin1Char('\n'));
        // The size is checked before the lines are accessed by index.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), QStringLiteral("Country Canada"));
        // Only the end of the second row is fixed: the value must be whole and set apart by a
        // space, while the label may be misread.
        QVERIFY2(lines.at(1).endsWith(QStringLiteral(" 82755")), qPrintable(lines.at(1)));
        QVERIFY2(!result.text.contains(QLatin1Char('|')), qPrintable(result.text));
        QVERIFY2(result.averageConfidence >= 0.6, qPrintable(QString::number(result.averageConfidence)));
    }

    // Code with braces on lines of their own keeps every brace.
    void loneBraceLinesAreKept() {
        const QStringList code{QStringLiteral("if (count > 0)"),
                               QStringLiteral("{"),
                               QStringLiteral("    total += count;"),
                               QStringLiteral("}"),
                               QStringLiteral("else"),
                               QStringLiteral("{"),
                               QStringLiteral("    return -1;"),
                               QStringLiteral("}")};
        const OCRResult result = recognize(test::renderTextImage(code, QStringLiteral("Liberation Mono"), 13, false));
        // A brace that was dropped or merged into a neighbouring line would change the count from
        // 8.
        QCOMPARE(result.lineCount, qint64(code.size()));
        const QStringList lines = result.text.split(QLatin1Char('\n'));
        QCOMPARE(lines.count(QStringLiteral("{")), 2);
        QCOMPARE(lines.count(QStringLiteral("}")), 2);
        // count() and indexOf() match whole lines, so a brace counts only when it stands alone.
        // Index 3 is the end of the first block, which shows that the order is kept too.
        QCOMPARE(lines.indexOf(QStringLiteral("}")), 3);
        QCOMPARE(lines.last(), QStringLiteral("}"));
    }

    // The bands an image is cut into read exactly as the whole image does,
    // also where short lines (a lone brace, "else") sit between the cuts.
    void bandsReadAsTheWhole() {
        TesseractEngine engine;
        int split = 0;
        for (const test::OcrSample &sample : test::calibrationSamples()) {
            // Seven line breaks mean eight lines or more. Besides the 9 code samples this lets in
            // the four 14 px samples with 8, 9, 10 and 8 lines, which limits the time the test
            // takes.
            const bool tall = sample.expected.count(QLatin1Char('\n')) >= 7;
            if (!sample.name.startsWith(QLatin1String("code")) &&
                !(tall && sample.name.contains(QLatin1String("14px"))))
                continue;
            const QImage prepared = TesseractEngine::prepare(sample.image);
            // An image that stays in one piece would be compared with itself and prove nothing.
            if (TesseractEngine::splitIntoBands(prepared, 3).size() < 2)
                continue;
            ++split;
            const auto texts = [](const std::vector<OcrLine> &lines) {
                QStringList out;
                for (const OcrLine &line : lines)
                    out << line.text;
                return out.join(QLatin1Char('\n'));
            };
            // Both readings start from the unprepared sample and use the same engine object, so
            // they differ only in the number of bands asked for.
            QCOMPARE(texts(engine.readLines(sample.image, 3)), texts(engine.readLines(sample.image, 1)));
        }
        // Without this lower bound the test would pass even if no image were ever split.
        QVERIFY2(split >= 4, qPrintable(QString::number(split)));
    }

    // The engines start when a capture begins and go after a while without
    // captures; a recognition after that starts them again.
    void enginesLiveOnlyAroundCaptures() {
        ManualClock clock;
        // The shared recogniser may hold engines of its own, so every count below is relative to
        // this one.
        const int before = TesseractEngine::liveCount();
        auto recognizer = makeTesseractTextRecognizerOn(clock);
        // Making a recogniser starts no engines; warmUp() or a recognition does.
        QCOMPARE(TesseractEngine::liveCount(), before);
        // Polls for up to 20 seconds of real time and keeps the event loop running meanwhile, so
        // that queued work on this thread can proceed. The manual clock does not move while it
        // waits.
        const auto waitForEngines = [&](int count) {
            QElapsedTimer timer;
            timer.start();
            while (TesseractEngine::liveCount() != count && timer.elapsed() < 20000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return TesseractEngine::liveCount() == count;
        };
        const int bands = TesseractEngine::recognitionBands();
        recognizer->warmUp();
        QVERIFY(waitForEngines(before + bands));
        const QImage image =
            test::renderTextImage({QStringLiteral("Status: approved")}, QStringLiteral("Noto Sans"), 16, false);
        QCOMPARE(test::run(recognizer->recognizeText(image)).text, QStringLiteral("Status: approved"));
        // The recognition used the warmed-up engines and did not add new ones.
        QCOMPARE(TesseractEngine::liveCount(), before + bands);
        // Each capture restarts the wait.
        clock.advance(kTesseractIdleRelease - std::chrono::seconds(1));
        // This second warm-up comes one second before the release is due. Two seconds later the
        // first wait would be over by a second, but the new one has only just begun.
        recognizer->warmUp();
        clock.advance(std::chrono::seconds(2));
        // Gives a release that came too early the time to show up in the count.
        QTest::qWait(50);
        QCOMPARE(TesseractEngine::liveCount(), before + bands);
        clock.advance(kTesseractIdleRelease);
        QVERIFY(waitForEngines(before));
        QCOMPARE(test::run(recognizer->recognizeText(image)).text, QStringLiteral("Status: approved"));
        QCOMPARE(TesseractEngine::liveCount(), before + bands);
        recognizer.reset();
        // Checked without waiting: the engines must be gone by the time the recogniser's
        // destructor returns.
        QCOMPARE(TesseractEngine::liveCount(), before);
    }

    // Rows marked true repeat a single character at least three times, with or without spaces
    // between. Mixed characters and braces stay text, which loneBraceLinesAreKept depends on.
    void ruleLinesAreNotText_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("rule");
        QTest::newRow("dashes") << "-----------" << true;
        QTest::newRow("bars with spaces") << "| | | |" << true;
        QTest::newRow("word") << "Status" << false;
        QTest::newRow("two characters") << "--=--" << false;
        // Code: a brace closing or opening a block is text.
        QTest::newRow("lone closing brace") << "}" << false;
        QTest::newRow("lone opening brace") << "{" << false;
        QTest::newRow("two braces") << "} }" << false;
        QTest::newRow("three equal signs") << "===" << true;
    }
    void ruleLinesAreNotText() {
        QFETCH(QString, line);
        QFETCH(bool, rule);
        QCOMPARE(TesseractEngine::isRuleLine(line), rule);
    }

    // The rows lie on three straight pieces: 0.0075 per point up to 60, 0.01 from there to 75 and
    // 0.016 up to 100. So 30 gives 30 * 0.0075 = 0.225, and 140 is held at 1.0.
    void confidenceMapping_data() {
        QTest::addColumn<double>("raw");
        QTest::addColumn<double>("mapped");
        QTest::newRow("0") << 0.0 << 0.0;
        QTest::newRow("30") << 30.0 << 0.225;
        QTest::newRow("60: very low ends") << 60.0 << 0.45;
        QTest::newRow("75: ready begins") << 75.0 << 0.6;
        QTest::newRow("100") << 100.0 << 1.0;
        QTest::newRow("out of range") << 140.0 << 1.0;
    }
    void confidenceMapping() {
        QFETCH(double, raw);
        QFETCH(double, mapped);
        // A fixed tolerance also works for the row that expects 0, where a relative comparison of
        // doubles is of little use.
        QVERIFY(qAbs(TesseractEngine::mapConfidence(raw) - mapped) < 1e-9);
    }

    // A pixel ratio of 2 means that the capture already has twice the pixels per logical unit, so
    // the factor drops from 2 to 1 although the pixel size stays at 100 by 40.
    void captureAtPixelRatioTwoIsNotScaledAgain() {
        QImage image(100, 40, QImage::Format_RGB32);
        QCOMPARE(TesseractEngine::upscaleFactor(image), 2);
        image.setDevicePixelRatio(2);
        QCOMPARE(TesseractEngine::upscaleFactor(image), 1);
    }
};

VEXLO_TEST_CLASS(OcrTest)
#include "OcrTest.moc"
