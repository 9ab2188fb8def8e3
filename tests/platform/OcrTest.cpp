#include "OcrSamples.h"
#include "TestSupport.h"

#include "platform/ocr/TesseractEngine.h"
#include "platform/ocr/TextRecognizer.h"

#include <QtTest>

using namespace vexlo;
using namespace vexlo::platform;

// Real Tesseract on rendered screen text.
class OcrTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TextRecognizer> m_recognizer;

    OCRResult recognize(const QImage &image) { return test::run(m_recognizer->recognizeText(image)); }

private slots:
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
    }
    void renderedLinesComeBackInOrder() {
        QFETCH(QString, family);
        QFETCH(int, pixelSize);
        QFETCH(bool, dark);
        QFETCH(QStringList, lines);
        const OCRResult result = recognize(test::renderTextImage(lines, family, pixelSize, dark));
        QCOMPARE(result.text, lines.join(QLatin1Char('\n')));
        QCOMPARE(result.lineCount, qint64(lines.size()));
        QVERIFY2(result.averageConfidence >= 0.6, qPrintable(QString::number(result.averageConfidence)));
        QVERIFY(result.averageConfidence <= 1.0);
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
        if (!image.isNull() && image.width() == 1)
            image.fill(Qt::white);
        QCOMPARE(recognize(image), (OCRResult{QString(), 0.0, 0}));
    }

    // Regions that hold no text never grade as readable text.
    void textFreeRegionsGradeVeryLow() {
        for (const test::OcrSample &sample : test::garbageSamples()) {
            const OCRResult result = recognize(sample.image);
            QVERIFY2(result.averageConfidence < 0.45,
                     qPrintable(sample.name + QStringLiteral(": ") + QString::number(result.averageConfidence)));
        }
    }

    void missingLanguageDataNamesThePackage() {
        const QByteArray saved = qgetenv("TESSDATA_PREFIX");
        qputenv("TESSDATA_PREFIX", "/nonexistent/tessdata");
        auto recognizer = makeTesseractTextRecognizer();
        const auto result = test::awaitResult(recognizer->recognizeText(test::renderTextImage(
            {QStringLiteral("Hello")}, QStringLiteral("DejaVu Sans"), 14, false)));
        recognizer.reset();
        if (saved.isNull())
            qunsetenv("TESSDATA_PREFIX");
        else
            qputenv("TESSDATA_PREFIX", saved);
        QVERIFY(result.error);
        try {
            std::rethrow_exception(result.error);
        } catch (const OCRServiceError &e) {
            QVERIFY2(e.description().startsWith(QStringLiteral("Text recognition failed. ")), qPrintable(e.description()));
            QVERIFY2(e.description().contains(QStringLiteral("tesseract-ocr-eng")), qPrintable(e.description()));
        }
    }

    void ruleLinesAreNotText_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("rule");
        QTest::newRow("dashes") << "-----------" << true;
        QTest::newRow("bars with spaces") << "| | | |" << true;
        QTest::newRow("word") << "Status" << false;
        QTest::newRow("two characters") << "--=--" << false;
    }
    void ruleLinesAreNotText() {
        QFETCH(QString, line);
        QFETCH(bool, rule);
        QCOMPARE(TesseractEngine::isRuleLine(line), rule);
    }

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
        QVERIFY(qAbs(TesseractEngine::mapConfidence(raw) - mapped) < 1e-9);
    }

    void captureAtPixelRatioTwoIsNotScaledAgain() {
        QImage image(100, 40, QImage::Format_RGB32);
        QCOMPARE(TesseractEngine::upscaleFactor(image), 2);
        image.setDevicePixelRatio(2);
        QCOMPARE(TesseractEngine::upscaleFactor(image), 1);
    }
};

VEXLO_TEST_CLASS(OcrTest)
#include "OcrTest.moc"
