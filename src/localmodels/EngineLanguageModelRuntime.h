#pragma once

// The language-model runtime over the local engine (runtime/engine): the
// model's folder comes from the downloader, the tokenizer from the tokenizer
// loader, the weights are mapped and checked on a worker thread, and chat
// sessions generate on worker threads while the GUI thread awaits them.
//
// A chat session's "no limit on output tokens" is the engine's own cap of
// 4,096 new tokens; the caller's cancel token is passed to the engine, which
// sees it before every token. Engine failures arrive as engine::EngineError
// (a sentence a user can read); a model without a chat template as
// RuntimeMissingChatTemplateError.
//
// A vision checkpoint (one whose architecture reads images) answers a prompt
// with an image: the picture is resized to the session's UserInputProcessing
// size when one is set, flattened onto white when it has transparency,
// converted to 8-bit RGB whatever its format, and cut as the model's
// preprocessor_config.json says. A text model refuses an image with
// UnsupportedModelError "This model cannot read images.".

#include "localmodels/LanguageModelRuntime.h"
#include "runtime/engine/session/Generator.h"
#include "runtime/engine/session/ImageInput.h"

#include <QImage>
#include <QSize>

#include <memory>

namespace vexlo {

// New tokens an answer may have when the caller sets no limit: a model that
// never ends its answer stops here.
inline constexpr int kEngineMaxNewTokens = 4096;

std::shared_ptr<LanguageModelRuntime> makeEngineLanguageModelRuntime();

// The engine's RGB picture of image, resized to resize when given. Throws
// engine::EngineError for a null image.
engine::Image engineImage(const QImage &image, std::optional<QSize> resize = std::nullopt);

// The engine's sampling for a chat session's parameters. The key-value cache
// is never quantized here; a cache size limit caps the context.
engine::GenerationParameters engineGenerationParameters(const ChatGenerationParameters &parameters);

} // namespace vexlo
