/*
 * A recognizer that ignores the image and fails every request.
 */
#include "platform/ocr/TextRecognizer.h"

namespace vexlo::platform {

namespace {

class NullTextRecognizer final : public TextRecognizer {
public:
    QCoro::Task<OCRResult> recognizeText(QImage) override {
        throw OCRServiceError::requestFailed(QStringLiteral("Text recognition is not available in this session."));
        // Never reached, but co_return makes this a coroutine: the exception is kept in the task
        // and rethrown when awaited.
        co_return OCRResult{};
    }
};

} // namespace

std::unique_ptr<TextRecognizer> makeNullTextRecognizer() { return std::make_unique<NullTextRecognizer>(); }

} // namespace vexlo::platform
