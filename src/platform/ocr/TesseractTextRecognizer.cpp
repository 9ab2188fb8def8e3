#include "platform/ocr/TextRecognizer.h"

namespace vexlo::platform {

// The Tesseract recognizer is not built yet.
std::unique_ptr<TextRecognizer> makeTesseractTextRecognizer() { return nullptr; }

} // namespace vexlo::platform
