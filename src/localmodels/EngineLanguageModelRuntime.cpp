/*
 * Runs model loading, prompt rendering and text generation on worker threads while coroutines on
 * the GUI thread await them. Loading fetches the folder, then the tokenizer, then the weights, and
 * yields a container whose model and tokenizer are shared with the sessions it makes. For
 * generation, the caller's token is linked to an engine flag that the worker is given, and the
 * token is checked again once the work is done. Streamed text crosses threads through a locked
 * queue, which posted events and one last flush empty on the GUI thread.
 */
#include "localmodels/EngineLanguageModelRuntime.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/session/CancelFlag.h"
#include "runtime/engine/session/ChatSession.h"
#include "runtime/engine/session/Model.h"
#include "runtime/tokenizer/TokenizerError.h"

#include <QFuture>
#include <QPainter>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace vexlo {

namespace {

// Exceptions do not cross QtConcurrent as themselves: every worker hands back
// its value or its exception, which is rethrown on the GUI thread unchanged.
template <typename T>
struct Outcome {
    // Optional, so T needs no default constructor; it stays empty when fn throws, and error stays
    // null when fn returns.
    std::optional<T> value;
    std::exception_ptr error;
};

// Takes fn by value and moves it into the job, so what fn captured by value does not depend on the
// awaiting coroutine's frame.
template <typename T>
QCoro::Task<T> onWorker(std::function<T()> fn) {
    QFuture<Outcome<T>> future = QtConcurrent::run([fn = std::move(fn)]() mutable {
        Outcome<T> outcome;
        try {
            outcome.value.emplace(fn());
        } catch (const tokenizer::MissingChatTemplateError &) {
            // The tokenizer's exception is swapped here for the one the runtime interface
            // promises; other exceptions keep their type.
            outcome.error = std::make_exception_ptr(RuntimeMissingChatTemplateError());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    Outcome<T> outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    // Without an error the value is set, so the optional can be dereferenced here.
    co_return std::move(*outcome.value);
}

std::string roleName(RuntimeChatMessage::Role role) {
    switch (role) {
    case RuntimeChatMessage::Role::system: return "system";
    case RuntimeChatMessage::Role::user: return "user";
    case RuntimeChatMessage::Role::assistant: return "assistant";
    }
    // Reached only by a value outside the three enumerators.
    return "user";
}

// A cancel flag the engine reads, set when the caller's token is cancelled.
struct LinkedCancel {
    engine::CancelFlagPtr flag = engine::makeCancelFlag();
    CancelToken::Registration registration;

    explicit LinkedCancel(const CancelTokenPtr &token) {
        // The callback captures its own share of the flag instead of this, so it does not rely on
        // where this object lives or for how long.
        auto f = flag;
        registration = CancelToken::onCancel(token, [f] { f->cancel(); });
    }
};

void refuseImage(const engine::ChatSession &session, const std::optional<QImage> &image) {
    if (image && !session.readsImages())
        throw engine::UnsupportedModelError("This model cannot read images.");
}

// Pieces produced on the generating thread, handed to the GUI thread in order.
struct PieceQueue {
    // Guards pieces alone. The generating thread only calls push, so ended and onPiece are left to
    // the GUI thread and need no lock.
    std::mutex mutex;
    std::deque<std::string> pieces;
    bool ended = false; // GUI thread only
    std::function<void(const QString &)> onPiece;

    void push(std::string piece) {
        std::lock_guard lock(mutex);
        pieces.push_back(std::move(piece));
    }
    // GUI thread.
    void flush() {
        // One flush takes everything queued, so later ones may find nothing and return. If three
        // pieces are pushed before the first posted event runs, that event delivers all three and
        // the other two do nothing.
        while (!ended) {
            std::string piece;
            {
                // The lock covers taking one piece and is released before onPiece runs. Held any
                // longer, a slow callback would stall the generating thread.
                std::lock_guard lock(mutex);
                if (pieces.empty())
                    return;
                piece = std::move(pieces.front());
                pieces.pop_front();
            }
            if (onPiece)
                onPiece(QString::fromStdString(piece));
        }
    }
};

class EngineChatSession final : public RuntimeChatSession {
public:
    EngineChatSession(std::shared_ptr<engine::ChatSession> session, UserInputProcessing processing)
        : m_session(std::move(session)), m_processing(processing) {}

    QCoro::Task<QString> respond(QString prompt, std::optional<QImage> image, CancelTokenPtr token) override {
        checkCancelled(token);
        refuseImage(*m_session, image);
        // The worker captures this share rather than this, so the engine session lives on if the
        // object is destroyed during generation.
        auto session = m_session;
        // Kept in the coroutine frame across the await, so the registration lasts while the worker
        // runs.
        LinkedCancel cancel(token);
        auto flag = cancel.flag;
        std::function<std::string()> generate = [session, flag, text = prompt.toStdString(), image,
                                                 resize = m_processing.resize] {
            // The picture is resized and converted inside the job, which keeps that work off the
            // GUI thread.
            if (image)
                return session->respond(text, engineImage(*image, resize), flag.get());
            return session->respond(text, flag.get());
        };
        QCoro::Task<std::string> generation = onWorker<std::string>(std::move(generate));
        const std::string answer = co_await std::move(generation);
        // A cancel during generation ends in CancelledError here, even if the engine returned some
        // text.
        checkCancelled(token);
        co_return QString::fromStdString(answer);
    }

    QCoro::Task<> streamResponse(QString prompt, std::optional<QImage> image,
                                 std::function<void(const QString &)> onPiece, CancelTokenPtr token) override {
        checkCancelled(token);
        refuseImage(*m_session, image);
        auto session = m_session;
        LinkedCancel cancel(token);
        auto flag = cancel.flag;
        auto queue = std::make_shared<PieceQueue>();
        queue->onPiece = std::move(onPiece);
        // The coroutine is the queue's lasting owner; the worker and the posted events lock it
        // only for a moment. Once the coroutine is gone, further pieces are dropped and onPiece is
        // no longer called.
        std::weak_ptr<PieceQueue> weakQueue = queue;
        std::function<engine::StopReason()> generate = [session, flag, weakQueue, text = prompt.toStdString(), image,
                                                        resize = m_processing.resize] {
            const auto onText = [weakQueue](const std::string &piece) {
                if (auto q = weakQueue.lock()) {
                    q->push(piece);
                    // Each push posts its own flush. The order of the pieces comes from the queue,
                    // not from which event happens to run first.
                    postToEventLoop([weakQueue] {
                        if (auto q = weakQueue.lock())
                            q->flush();
                    });
                }
            };
            const auto result = image ? session->streamResponse(text, engineImage(*image, resize), onText, flag.get())
                                      : session->streamResponse(text, onText, flag.get());
            // Only the stop reason travels back through the future; the text has already gone
            // through the queue.
            return result.generation.stopReason;
        };
        QCoro::Task<engine::StopReason> generation = onWorker<engine::StopReason>(std::move(generate));
        engine::StopReason reason = engine::StopReason::EndOfSequence;
        try {
            reason = co_await std::move(generation);
        } catch (...) {
            // No piece reaches the caller once the stream has failed.
            queue->ended = true;
            throw;
        }
        // Whatever the posted flushes have not delivered yet, in order.
        queue->flush();
        queue->ended = true;
        // Checked after the last flush, so a cancelled stream still delivers the pieces it
        // produced before it throws. The token is tested too, because a cancel may come after the
        // engine has already stopped for another reason.
        if (reason == engine::StopReason::Cancelled || (token && token->isCancelled()))
            throw CancelledError();
    }

private:
    std::shared_ptr<engine::ChatSession> m_session;
    UserInputProcessing m_processing;
};

class EngineModelContainer final : public RuntimeModelContainer {
public:
    EngineModelContainer(QString modelID, engine::ModelPtr model, std::shared_ptr<const tokenizer::Tokenizer> tokenizer)
        : m_modelID(std::move(modelID)), m_model(std::move(model)), m_tokenizer(std::move(tokenizer)) {}

    QString modelID() const override { return m_modelID; }
    int contextLength() const override { return m_model->contextLength(); }

    QCoro::Task<std::vector<int>> prepare(std::vector<RuntimeChatMessage> messages, CancelTokenPtr token) override {
        checkCancelled(token);
        // Rendered as a session renders them (a vision model's turns as lists
        // of parts), so the count is that of the prompt the model would read.
        std::vector<engine::ChatMessage> turns;
        for (const auto &message : messages)
            turns.push_back({roleName(message.role), message.content.toStdString()});
        auto tokenizer = m_tokenizer;
        // An architecture that names no image token is passed on as -1.
        const int32_t imageToken = m_model->architecture().imageTokenId().value_or(-1);
        std::function<std::vector<int>()> render = [tokenizer, turns = std::move(turns), imageToken] {
            const std::vector<int32_t> ids = engine::ChatSession::prepare(*tokenizer, turns, std::nullopt, imageToken);
            // Copied element by element, because int32_t need not be the same type as int on every
            // platform.
            return std::vector<int>(ids.begin(), ids.end());
        };
        QCoro::Task<std::vector<int>> rendering = onWorker<std::vector<int>>(std::move(render));
        std::vector<int> ids = co_await std::move(rendering);
        checkCancelled(token);
        co_return ids;
    }

    std::unique_ptr<RuntimeChatSession> makeChatSession(QString instructions, ChatGenerationParameters parameters,
                                                        UserInputProcessing processing) override {
        // Each call builds a new engine session over the same model and tokenizer, so the weights
        // are not loaded again.
        return std::make_unique<EngineChatSession>(
            std::make_shared<engine::ChatSession>(m_model, m_tokenizer, instructions.toStdString(),
                                                  engineGenerationParameters(parameters)),
            processing);
    }

private:
    QString m_modelID;
    engine::ModelPtr m_model;
    std::shared_ptr<const tokenizer::Tokenizer> m_tokenizer;
};

class EngineLanguageModelRuntime final : public LanguageModelRuntime {
public:
    QCoro::Task<std::shared_ptr<RuntimeModelContainer>>
    loadContainer(HubBridge downloader, std::shared_ptr<const RuntimeTokenizerLoader> tokenizerLoader,
                  ModelConfiguration configuration, bool useLatest, ModelLoadProgressHandler progress,
                  CancelTokenPtr token) override {
        checkCancelled(token);
        // Accepts an empty handler and keeps fractions within 0 to 1. The callbacks below each
        // hold a copy, so they do not refer to this coroutine's frame.
        const auto report = [progress](double fraction) {
            if (progress)
                progress(std::clamp(fraction, 0.0, 1.0));
        };
        // The folder: a fifth of the way; the weights: the rest. Arguments of
        // awaited calls are named first: temporaries inside a co_await
        // expression are not safe with every compiler.
        hub::ProgressHandler onDownload = [report](const hub::Progress &p) { report(0.2 * p.fractionCompleted()); };
        std::optional<QString> revision = configuration.revision;
        QCoro::Task<QString> download =
            downloader.download(configuration.id, revision, QStringList(), useLatest, onDownload, token);
        const QString folder = co_await std::move(download);
        checkCancelled(token);
        // Marks the download step as finished even if the downloader reported no progress.
        report(0.2);

        QCoro::Task<std::shared_ptr<RuntimeTokenizer>> tokenizerLoad = tokenizerLoader->load(folder);
        const std::shared_ptr<RuntimeTokenizer> runtimeTokenizer = co_await std::move(tokenizerLoad);
        checkCancelled(token);
        // The engine needs the tokenizer behind the interface. A loader that returns another kind,
        // or a bridge with nothing in it, is refused before the weights are loaded.
        const auto bridge = std::dynamic_pointer_cast<TokenizerBridge>(runtimeTokenizer);
        if (!bridge || !bridge->upstream)
            throw engine::UnsupportedModelError("The model's tokenizer cannot be used by the local engine.");

        std::function<engine::ModelPtr()> loadModel = [path = folder.toStdString(), report] {
            // Maps the load onto the remaining four fifths: half-loaded weights report 0.2 + 0.8 *
            // 0.5 = 0.6.
            return engine::Model::load(path, [report](double f) { report(0.2 + 0.8 * f); });
        };
        QCoro::Task<engine::ModelPtr> modelLoad = onWorker<engine::ModelPtr>(std::move(loadModel));
        engine::ModelPtr model = co_await std::move(modelLoad);
        // The load cannot stop half way; a cancel during it drops the result.
        checkCancelled(token);
        co_return std::make_shared<EngineModelContainer>(configuration.id, std::move(model), bridge->upstream);
    }
};

} // namespace

// Integer limits that could be out of range are clamped, while the sampling fractions and the
// penalty context sizes pass through unchecked.
engine::GenerationParameters engineGenerationParameters(const ChatGenerationParameters &parameters) {
    engine::GenerationParameters p;
    p.temperature = float(parameters.temperature);
    p.topP = float(parameters.topP);
    // A negative value becomes 0, which turns the filter off.
    p.topK = std::max(parameters.topK, 0);
    p.minP = float(parameters.minP);
    // No limit gives 4096, while a limit of 0 or below gives 1, so at least one new token is
    // allowed.
    p.maxNewTokens = std::max(parameters.maxTokens.value_or(kEngineMaxNewTokens), 1);
    // A missing size and a negative one both become 0.
    p.maxContextTokens = std::max(parameters.maxKVSize.value_or(0), 0);
    // A penalty the caller left unset keeps the engine's default, here and for the two below.
    if (parameters.repetitionPenalty)
        p.repetitionPenalty = float(*parameters.repetitionPenalty);
    p.repetitionContextSize = parameters.repetitionContextSize;
    if (parameters.presencePenalty)
        p.presencePenalty = float(*parameters.presencePenalty);
    p.presenceContextSize = parameters.presenceContextSize;
    if (parameters.frequencyPenalty)
        p.frequencyPenalty = float(*parameters.frequencyPenalty);
    p.frequencyContextSize = parameters.frequencyContextSize;
    // A step of 0 or less would make no headway through the prompt, so 1 is the smallest.
    p.prefillStepSize = std::max(parameters.prefillStepSize, 1);
    return p;
}

engine::Image engineImage(const QImage &image, std::optional<QSize> resize) {
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        throw engine::EngineError("The image is empty.");
    QImage source = image;
    // An invalid or empty target size is ignored and the picture keeps its own. The aspect ratio
    // is not kept: 1000 x 500 resized to 512 x 512 comes out squashed in width.
    if (resize && resize->isValid() && !resize->isEmpty() && source.size() != *resize)
        source = source.scaled(*resize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage rgb(source.size(), QImage::Format_RGB888);
    if (source.hasAlphaChannel()) {
        // Transparent parts read as the white of a page, not as whatever colour
        // the transparent pixels happen to hold.
        rgb.fill(Qt::white);
        // The painter ends with this block, before the pixels are read below.
        QPainter painter(&rgb);
        painter.drawImage(0, 0, source);
    } else {
        rgb = source.convertToFormat(QImage::Format_RGB888);
    }
    engine::Image out;
    out.width = rgb.width();
    out.height = rgb.height();
    // Widened to size_t before multiplying, so a large picture does not overflow int.
    out.rgb.resize(size_t(out.width) * size_t(out.height) * 3);
    // Copied row by row because QImage pads each line to a multiple of four bytes, while the
    // engine's buffer is packed. At a width of 5, a line holds 15 bytes of colour in 16 bytes of
    // memory; one single copy would shift every later row.
    for (int y = 0; y < out.height; ++y)
        std::memcpy(out.rgb.data() + size_t(y) * size_t(out.width) * 3, rgb.constScanLine(y), size_t(out.width) * 3);
    return out;
}

std::shared_ptr<LanguageModelRuntime> makeEngineLanguageModelRuntime() {
    return std::make_shared<EngineLanguageModelRuntime>();
}

} // namespace vexlo
