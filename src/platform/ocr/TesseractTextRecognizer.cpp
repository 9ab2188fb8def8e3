#include "platform/ocr/TextRecognizer.h"

#include "base/Logging.h"
#include "platform/ocr/TesseractEngine.h"

#include <QFileInfo>
#include <QMutex>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

VEXLO_LOGGING_CATEGORY(lcOcr, "ocr")

namespace vexlo::platform {

namespace {

// The engines, started once on the recognizer's own worker thread and kept:
// one per band (TesseractEngine::recognitionBands()). A recognition runs on
// the worker thread, which reads the first band itself and hands the others
// to the band threads, one engine per band, so no engine is ever used by two
// threads at a time; recognitions queue behind each other.
struct EngineSlot {
    QMutex mutex;
    std::vector<std::unique_ptr<TesseractEngine>> engines;
    std::optional<QString> startError;

    // Started one after the other: Tesseract's start-up sets process-wide
    // parameters.
    const std::vector<std::unique_ptr<TesseractEngine>> &get() {
        if (engines.empty() && !startError) {
            const int wanted = TesseractEngine::recognitionBands();
            try {
                while (int(engines.size()) < wanted)
                    engines.push_back(std::make_unique<TesseractEngine>());
            } catch (const OCRServiceError &e) {
                if (engines.empty()) {
                    startError = e.message();
                    qCWarning(lcOcr, "%s", qPrintable(*startError));
                } else {
                    qCWarning(lcOcr, "only %d of %d recognition engines started: %s", int(engines.size()), wanted,
                              qPrintable(e.message()));
                }
            }
        }
        if (startError)
            throw OCRServiceError::requestFailed(*startError);
        return engines;
    }
};

using Lines = std::variant<std::vector<OcrLine>, QString>;

Lines readBand(TesseractEngine &engine, const QImage &prepared, std::pair<int, int> band, int factor) {
    try {
        return engine.readBand(prepared, band.first, band.second, factor);
    } catch (const OCRServiceError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

using Outcome = std::variant<OCRResult, QString>;

// On the worker thread, with the engines held: the bands at once, the lines
// in order.
Outcome recognizeInBands(const std::vector<std::unique_ptr<TesseractEngine>> &engines, QThreadPool *bandPool,
                         const QImage &image) {
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return OCRResult{};
    const QImage prepared = TesseractEngine::prepare(image);
    const int factor = TesseractEngine::upscaleFactor(image);
    const std::vector<std::pair<int, int>> bands = TesseractEngine::splitIntoBands(prepared, int(engines.size()));
    std::vector<QFuture<Lines>> others;
    for (size_t i = 1; i < bands.size(); ++i) {
        TesseractEngine *engine = engines[i].get();
        others.push_back(QtConcurrent::run(bandPool, [engine, prepared, band = bands[i], factor] {
            return readBand(*engine, prepared, band, factor);
        }));
    }
    std::vector<Lines> read;
    read.push_back(readBand(*engines[0], prepared, bands[0], factor));
    for (QFuture<Lines> &future : others)
        read.push_back(future.result()); // every band is waited for before the engines are let go
    std::vector<OcrLine> lines;
    for (Lines &band : read) {
        if (const QString *error = std::get_if<QString>(&band))
            return *error;
        for (OcrLine &line : std::get<std::vector<OcrLine>>(band))
            lines.push_back(std::move(line));
    }
    return TesseractEngine::resultFromLines(lines);
}

class TesseractTextRecognizer final : public TextRecognizer {
public:
    TesseractTextRecognizer() : m_slot(std::make_shared<EngineSlot>()) {
        m_pool.setMaxThreadCount(1);
        m_pool.setExpiryTimeout(-1);
        m_bandPool.setMaxThreadCount(std::max(1, TesseractEngine::recognitionBands() - 1));
        m_bandPool.setExpiryTimeout(-1);
        // Start the engines now, so the first capture does not wait for them.
        std::shared_ptr<EngineSlot> slot = m_slot;
        m_pool.start([slot] {
            QMutexLocker lock(&slot->mutex);
            try {
                slot->get();
            } catch (const OCRServiceError &) {
            }
        });
    }

    ~TesseractTextRecognizer() override {
        m_pool.waitForDone();
        m_bandPool.waitForDone();
    }

    QCoro::Task<OCRResult> recognizeText(QImage image) override {
        std::shared_ptr<EngineSlot> slot = m_slot;
        QThreadPool *bandPool = &m_bandPool;
        QFuture<Outcome> future = QtConcurrent::run(&m_pool, [slot, bandPool, image]() -> Outcome {
            QMutexLocker lock(&slot->mutex);
            try {
                return recognizeInBands(slot->get(), bandPool, image);
            } catch (const OCRServiceError &e) {
                return e.message();
            } catch (const std::exception &e) {
                return QString::fromUtf8(e.what());
            }
        });
        const Outcome outcome = co_await future;
        if (const QString *error = std::get_if<QString>(&outcome))
            throw OCRServiceError::requestFailed(*error);
        co_return std::get<OCRResult>(outcome);
    }

private:
    std::shared_ptr<EngineSlot> m_slot;
    QThreadPool m_pool;
    QThreadPool m_bandPool;
};

} // namespace

std::unique_ptr<TextRecognizer> makeTesseractTextRecognizer() {
    if (!QFileInfo::exists(TesseractEngine::dataFile()))
        qCWarning(lcOcr, "the English text recognition data is missing; recognition will report it");
    return std::make_unique<TesseractTextRecognizer>();
}

} // namespace vexlo::platform
