#include "platform/ocr/TextRecognizer.h"

#include "base/Logging.h"
#include "platform/ocr/TesseractEngine.h"

#include <QFileInfo>
#include <QMutex>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <optional>
#include <variant>

VEXLO_LOGGING_CATEGORY(lcOcr, "ocr")

namespace vexlo::platform {

namespace {

// The engine, started once on the recognizer's own worker thread and kept.
// Every recognition runs on that one thread, so the engine is never used by
// two threads at a time; recognitions queue behind each other.
struct EngineSlot {
    QMutex mutex;
    std::unique_ptr<TesseractEngine> engine;
    std::optional<QString> startError;

    TesseractEngine &get() {
        if (!engine && !startError) {
            try {
                engine = std::make_unique<TesseractEngine>();
            } catch (const OCRServiceError &e) {
                startError = e.message();
                qCWarning(lcOcr, "%s", qPrintable(*startError));
            }
        }
        if (startError)
            throw OCRServiceError::requestFailed(*startError);
        return *engine;
    }
};

using Outcome = std::variant<OCRResult, QString>;

class TesseractTextRecognizer final : public TextRecognizer {
public:
    TesseractTextRecognizer() : m_slot(std::make_shared<EngineSlot>()) {
        m_pool.setMaxThreadCount(1);
        m_pool.setExpiryTimeout(-1);
        // Start the engine now, so the first capture does not wait for it.
        std::shared_ptr<EngineSlot> slot = m_slot;
        m_pool.start([slot] {
            QMutexLocker lock(&slot->mutex);
            try {
                slot->get();
            } catch (const OCRServiceError &) {
            }
        });
    }

    ~TesseractTextRecognizer() override { m_pool.waitForDone(); }

    QCoro::Task<OCRResult> recognizeText(QImage image) override {
        std::shared_ptr<EngineSlot> slot = m_slot;
        QFuture<Outcome> future = QtConcurrent::run(&m_pool, [slot, image]() -> Outcome {
            QMutexLocker lock(&slot->mutex);
            try {
                return slot->get().recognize(image);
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
};

} // namespace

std::unique_ptr<TextRecognizer> makeTesseractTextRecognizer() {
    if (!QFileInfo::exists(TesseractEngine::dataFile()))
        qCWarning(lcOcr, "the English text recognition data is missing; recognition will report it");
    return std::make_unique<TesseractTextRecognizer>();
}

} // namespace vexlo::platform
