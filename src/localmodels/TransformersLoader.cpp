/*
 * Loads a tokenizer without blocking the calling thread: load() hands the library's work to a pool
 * thread, suspends until the result arrives, and wraps the tokenizer in a TokenizerBridge.
 * LoadResult brings back either the tokenizer or the exception that stopped it.
 */
#include "localmodels/TransformersLoader.h"

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <exception>

namespace vexlo {

namespace {

struct LoadResult {
    std::shared_ptr<tokenizer::Tokenizer> tokenizer;
    std::exception_ptr error;
};

} // namespace

QCoro::Task<std::shared_ptr<RuntimeTokenizer>> TransformersLoader::load(QString modelFolder) const {
    // Exceptions do not cross QtConcurrent as themselves: carry them out and
    // rethrow them here, unchanged.
    QFuture<LoadResult> future = QtConcurrent::run([folder = modelFolder]() {
        LoadResult result;
        try {
            tokenizer::LoadOptions options;
            options.strict = true;
            result.tokenizer = tokenizer::Tokenizer::fromFolder(folder, tokenizer::HubSettings::shared(), options);
        } catch (...) {
            result.error = std::current_exception();
        }
        return result;
    });
    LoadResult result = co_await future;
    // Checked before the tokenizer is used, because that pointer is still null when fromFolder()
    // threw.
    if (result.error)
        std::rethrow_exception(result.error);
    co_return std::make_shared<TokenizerBridge>(std::move(result.tokenizer));
}

} // namespace vexlo
