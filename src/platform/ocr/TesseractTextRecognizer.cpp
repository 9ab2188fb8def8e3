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

// The engines: one per band (TesseractEngine::recognitionBands()), each
// about 15 MB, so they live only around captures. They start on the
// recognizer's worker thread and its band threads at once, at warmUp() or at
// a recognition that finds them gone, and are let go on the worker thread
// after a while without captures. A recognition runs on the worker thread,
// which reads the first band itself and hands the others to the band
// threads, one engine per band, so no engine is ever used by two threads at
// a time; recognitions, starts and releases queue behind each other.
struct EngineSlot {
    QMutex mutex;
    std::vector<std::unique_ptr<TesseractEngine>> engines;
    std::optional<QString> startError;

    // With the mutex held, on the worker thread.
    const std::vector<std::unique_ptr<TesseractEngine>> &get(QThreadPool *bandPool) {
        if (engines.empty() && !startError) {
            const int wanted = TesseractEngine::recognitionBands();
            using Started = std::variant<std::unique_ptr<TesseractEngine>, QString>;
            const auto start = []() -> Started {
                try {
                    return std::make_unique<TesseractEngine>();
                } catch (const OCRServiceError &e) {
                    return e.message();
                }
            };
            std::vector<QFuture<Started>> others;
            for (int i = 1; i < wanted; ++i)
                others.push_back(QtConcurrent::run(bandPool, start));
            std::vector<Started> started;
            started.push_back(start());
            for (QFuture<Started> &future : others)
                started.push_back(future.takeResult());
            QString error;
            for (Started &engine : started) {
                if (auto *ready = std::get_if<std::unique_ptr<TesseractEngine>>(&engine))
                    engines.push_back(std::move(*ready));
                else
                    error = std::get<QString>(engine);
            }
            if (engines.empty()) {
                startError = error;
                qCWarning(lcOcr, "%s", qPrintable(error));
            } else if (!error.isEmpty()) {
                qCWarning(lcOcr, "only %d of %d recognition engines started: %s", int(engines.size()), wanted,
                          qPrintable(error));
            }
        }
        if (startError)
            throw OCRServiceError::requestFailed(*startError);
        return engines;
    }

    // With the mutex held, on the worker thread. A failed start is tried
    // again next time (the data may have been installed since). The memory
    // goes back to the system once the threads have ended.
    void release() {
        if (engines.empty() && !startError)
            return;
        engines.clear();
        startError.reset();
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
    explicit TesseractTextRecognizer(Clock &clock) : m_clock(clock), m_slot(std::make_shared<EngineSlot>()) {
        m_pool.setMaxThreadCount(1);
        m_pool.setExpiryTimeout(-1);
        m_bandPool.setMaxThreadCount(std::max(1, TesseractEngine::recognitionBands() - 1));
        m_bandPool.setExpiryTimeout(-1);
    }

    ~TesseractTextRecognizer() override {
        m_alive.reset();
        if (m_releaseTimer)
            m_clock.cancelScheduled(m_releaseTimer);
        m_pool.waitForDone();
        m_bandPool.waitForDone();
    }

    void warmUp() override {
        scheduleRelease();
        std::shared_ptr<EngineSlot> slot = m_slot;
        QThreadPool *bandPool = &m_bandPool;
        m_pool.start([slot, bandPool] {
            QMutexLocker lock(&slot->mutex);
            try {
                slot->get(bandPool);
            } catch (const OCRServiceError &) {
                // Reported by the recognition that needs the engines.
            }
        });
    }

    QCoro::Task<OCRResult> recognizeText(QImage image) override {
        ++m_running;
        const std::weak_ptr<int> alive = m_alive;
        std::shared_ptr<EngineSlot> slot = m_slot;
        QThreadPool *bandPool = &m_bandPool;
        QFuture<Outcome> future = QtConcurrent::run(&m_pool, [slot, bandPool, image]() -> Outcome {
            QMutexLocker lock(&slot->mutex);
            try {
                return recognizeInBands(slot->get(bandPool), bandPool, image);
            } catch (const OCRServiceError &e) {
                return e.message();
            } catch (const std::exception &e) {
                return QString::fromUtf8(e.what());
            }
        });
        const Outcome outcome = co_await future;
        if (alive.lock()) {
            --m_running;
            scheduleRelease();
        }
        if (const QString *error = std::get_if<QString>(&outcome))
            throw OCRServiceError::requestFailed(*error);
        co_return std::get<OCRResult>(outcome);
    }

private:
    // (Re)starts the wait after which the engines are let go.
    void scheduleRelease() {
        ++m_uses;
        if (m_releaseTimer)
            m_clock.cancelScheduled(m_releaseTimer);
        m_releaseTimer = m_clock.schedule(kTesseractIdleRelease, [this] {
            m_releaseTimer = 0;
            if (m_running > 0)
                return; // its end schedules the release again
            std::shared_ptr<EngineSlot> slot = m_slot;
            const quint64 uses = m_uses;
            QtConcurrent::run(&m_pool, [slot] {
                QMutexLocker lock(&slot->mutex);
                slot->release();
            }).then(&m_context, [this, uses] {
                // Tesseract also keeps working memory per thread until the
                // thread ends: unless a capture began meanwhile, the idle
                // threads end now (new ones start with the next capture).
                if (uses != m_uses || m_running > 0)
                    return;
                m_pool.waitForDone();
                m_bandPool.waitForDone();
                TesseractEngine::releaseSharedMemory();
            });
        });
    }

    Clock &m_clock;
    Clock::TimerId m_releaseTimer = 0;
    int m_running = 0;                                       // recognitions not yet back on the GUI thread
    quint64 m_uses = 0;                                      // warm-ups and recognitions so far
    QObject m_context;                                       // where the end of a release runs: the GUI thread
    std::shared_ptr<int> m_alive = std::make_shared<int>(0); // gone once the recognizer is
    std::shared_ptr<EngineSlot> m_slot;
    QThreadPool m_pool;
    QThreadPool m_bandPool;
};

} // namespace

std::unique_ptr<TextRecognizer> makeTesseractTextRecognizer() { return makeTesseractTextRecognizerOn(Clock::system()); }

std::unique_ptr<TextRecognizer> makeTesseractTextRecognizerOn(Clock &clock) {
    if (!QFileInfo::exists(TesseractEngine::dataFile()))
        qCWarning(lcOcr, "the English text recognition data is missing; recognition will report it");
    return std::make_unique<TesseractTextRecognizer>(clock);
}

} // namespace vexlo::platform
