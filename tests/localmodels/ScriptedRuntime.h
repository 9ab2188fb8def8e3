/*
 * Stands in for the runtime, its containers and its chat sessions, and for the two system event
 * sources. A load is recorded first and then suspends on its latch until succeed or fail sets the
 * outcome and fires it. The container it yields hands out sessions, which note each prompt and
 * take the next answer from the container's shared queue. Containers stay in the runtime's map, so
 * a test can script one before it is loaded and read its records after an unload.
 */
#pragma once

// A language-model runtime whose loads and answers the test decides: every
// load waits until the test finishes it (or completes at once when told so),
// every container counts tokens with a function of the test's and answers from
// a script, whole or piece by piece. Everything is recorded: load requests,
// prepared messages, sessions with their instructions, parameters, prompts and
// images.

#include "localmodels/LanguageModelRuntime.h"
#include "platform/memorypressure/MemoryPressureSource.h"
#include "platform/sleep/SleepNotifier.h"

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace vexlo::test {

// Answers and records belong to the container, not to a session, so several sessions use up one
// queue.
class ScriptedContainer final : public RuntimeModelContainer {
public:
    // The parts take effect in a fixed order: pieces, then the wait, then the error. With
    // waitForCancel set, the cancellation is raised before error is looked at.
    struct Answer {
        QString text;
        std::exception_ptr error = {};
        bool waitForCancel = false; // hangs until the caller's token is cancelled
        // Streamed one piece a turn of the event loop, before the wait or the
        // error (none: the text as one piece).
        QStringList pieces = {};
    };
    // Shared by the container's list and the session, so it can still be read after the session is
    // gone. Entry i of prompts belongs to entry i of images, which is empty for a prompt without
    // an image.
    struct SessionRecord {
        QString instructions;
        ChatGenerationParameters parameters;
        UserInputProcessing processing;
        QStringList prompts;
        std::vector<std::optional<QImage>> images;
    };

    explicit ScriptedContainer(QString id, int context = 8192) : m_id(std::move(id)), m_context(context) {}

    QString modelID() const override { return m_id; }
    int contextLength() const override { return m_context; }

    // A call cancelled before the check leaves no record, while one that fails with prepareError
    // does. Without countTokens the count is the summed content length: "ab" and "c" give 3
    // tokens.
    QCoro::Task<std::vector<int>> prepare(std::vector<RuntimeChatMessage> messages, CancelTokenPtr token) override {
        co_await yieldToEventLoop();
        checkCancelled(token);
        prepared.push_back(messages);
        if (prepareError)
            std::rethrow_exception(prepareError);
        qint64 count = 0;
        if (countTokens) {
            count = countTokens(messages);
        } else {
            for (const auto &m : messages)
                count += m.content.size();
        }
        // The ids are filler, and just their number carries meaning. A count from countTokens must
        // not be negative, as the cast would turn it into a huge size.
        co_return std::vector<int>(size_t(count), 7);
    }

    // Defined below ScriptedSession, because creating one needs the complete type.
    std::unique_ptr<RuntimeChatSession> makeChatSession(QString instructions, ChatGenerationParameters parameters,
                                                        UserInputProcessing processing) override;

    // One a call, in order; the last one repeats.
    std::deque<Answer> answers{Answer{QStringLiteral("A draft.")}};
    std::function<qint64(const std::vector<RuntimeChatMessage> &)> countTokens;
    // Stays in force once set: later prepare calls fail too until it is reset to null.
    std::exception_ptr prepareError;
    std::vector<std::vector<RuntimeChatMessage>> prepared;
    std::vector<std::shared_ptr<SessionRecord>> sessions;

    // With answers A and B, successive calls give A, B, B. The queue must hold at least one
    // answer, since front() on an empty deque is undefined.
    Answer nextAnswer() {
        Answer answer = answers.front();
        if (answers.size() > 1)
            answers.pop_front();
        return answer;
    }

private:
    QString m_id;
    int m_context;
};

// Holds a plain pointer to its container, which must therefore outlive it; the runtime's map keeps
// containers alive for this.
class ScriptedSession final : public RuntimeChatSession {
public:
    ScriptedSession(ScriptedContainer *container, std::shared_ptr<ScriptedContainer::SessionRecord> record)
        : m_container(container), m_record(std::move(record)) {}

    QCoro::Task<QString> respond(QString prompt, std::optional<QImage> image, CancelTokenPtr token) override {
        // Recorded before the first suspension, so a call that is cancelled or fails still shows
        // its prompt and has used up an answer.
        const auto answer = take(std::move(prompt), std::move(image));
        QCoro::Task<> ending = finish(answer, token);
        co_await std::move(ending);
        co_return answer.text;
    }

    QCoro::Task<> streamResponse(QString prompt, std::optional<QImage> image,
                                 std::function<void(const QString &)> onPiece, CancelTokenPtr token) override {
        const auto answer = take(std::move(prompt), std::move(image));
        // Scripted pieces replace the text here, while respond returns the text and ignores the
        // pieces. With neither, onPiece is not called.
        const QStringList pieces = answer.pieces.isEmpty() && !answer.text.isEmpty() ? QStringList{answer.text}
                                                                                      : answer.pieces;
        for (const QString &piece : pieces) {
            // Giving the event loop a turn before a piece lets a test cancel between two of them;
            // the check then stops the rest.
            co_await yieldToEventLoop();
            checkCancelled(token);
            if (onPiece)
                onPiece(piece);
        }
        // Runs after the last piece, so a scripted error reaches the caller when it already holds
        // partial output.
        QCoro::Task<> ending = finish(answer, token);
        co_await std::move(ending);
    }

private:
    ScriptedContainer::Answer take(QString prompt, std::optional<QImage> image) {
        m_record->prompts.append(std::move(prompt));
        m_record->images.push_back(std::move(image));
        return m_container->nextAnswer();
    }

    // The answer is taken by value, so the coroutine keeps its own copy while suspended.
    static QCoro::Task<> finish(ScriptedContainer::Answer answer, CancelTokenPtr token) {
        if (answer.waitForCancel) {
            Latch latch;
            // The callback fires a copy of the latch, which works because copies share one state.
            // The registration has to stay in scope until the wait is over.
            auto registration = CancelToken::onCancel(token, [latch] { latch.fire(); });
            co_await latch;
        } else {
            co_await yieldToEventLoop();
        }
        checkCancelled(token);
        if (answer.error)
            std::rethrow_exception(answer.error);
    }

    ScriptedContainer *m_container;
    std::shared_ptr<ScriptedContainer::SessionRecord> m_record;
};

inline std::unique_ptr<RuntimeChatSession> ScriptedContainer::makeChatSession(QString instructions,
                                                                             ChatGenerationParameters parameters,
                                                                             UserInputProcessing processing) {
    auto record = std::make_shared<SessionRecord>(SessionRecord{instructions, parameters, processing, {}});
    sessions.push_back(record);
    return std::make_unique<ScriptedSession>(this, record);
}

class ScriptedRuntime final : public LanguageModelRuntime {
public:
    // Result or error must be set before finished fires, because the waiting load reads them as
    // soon as it resumes.
    struct Load {
        ModelConfiguration configuration;
        HubBridge downloader;
        bool useLatest = true;
        ModelLoadProgressHandler progress;
        CancelTokenPtr token;
        Latch finished;
        std::shared_ptr<RuntimeModelContainer> result;
        std::exception_ptr error;
        // Copied from the runtime's ignoreCancel when the load starts, so changing that flag later
        // leaves a pending load as it was.
        bool ignoresCancel = false; // completes even after its token is cancelled
    };

    QCoro::Task<std::shared_ptr<RuntimeModelContainer>>
    loadContainer(HubBridge downloader, std::shared_ptr<const RuntimeTokenizerLoader>, ModelConfiguration configuration,
                  bool useLatest, ModelLoadProgressHandler progress, CancelTokenPtr token) override {
        // Recorded before anything can suspend or throw, so loads also counts requests that
        // complete at once or are cancelled.
        auto load = std::make_shared<Load>();
        load->configuration = configuration;
        load->downloader = downloader;
        load->useLatest = useLatest;
        load->progress = progress;
        load->token = token;
        load->ignoresCancel = ignoreCancel;
        loads.push_back(load);
        // This path does not look at ignoresCancel: a token cancelled during the yield still ends
        // the load.
        if (completeAtOnce) {
            co_await yieldToEventLoop();
            checkCancelled(token);
            co_return containerFor(configuration.id);
        }
        // Declared outside the if so that it lives through the wait below.
        CancelToken::Registration registration;
        if (!load->ignoresCancel) {
            Latch latch = load->finished;
            registration = CancelToken::onCancel(token, [latch] { latch.fire(); });
        }
        co_await load->finished;
        // Cancellation wins over an outcome already set: a load that succeeded but whose token was
        // cancelled before it resumed still throws.
        if (!load->ignoresCancel)
            checkCancelled(token);
        if (load->error)
            std::rethrow_exception(load->error);
        co_return load->result;
    }

    // The container a load of id gets (made on first use).
    std::shared_ptr<ScriptedContainer> containerFor(const QString &id) {
        // The lookup inserts a null entry for a new id, which is filled at once. Later loads of
        // that id get the same container, with its remaining answers and its records.
        auto &slot = containers[id];
        if (!slot)
            slot = std::make_shared<ScriptedContainer>(id);
        return slot;
    }

    // The index follows the order in which loads were requested, from 0. Wait until the request is
    // recorded, since at() throws for an index not yet there.
    void succeed(int index) {
        auto &load = loads.at(size_t(index));
        load->result = containerFor(load->configuration.id);
        load->finished.fire();
    }
    void fail(int index, std::exception_ptr error) {
        auto &load = loads.at(size_t(index));
        load->error = std::move(error);
        load->finished.fire();
    }

    // Read when a load is requested; setting it does not release loads already waiting.
    bool completeAtOnce = false;
    bool ignoreCancel = false;
    std::vector<std::shared_ptr<Load>> loads;
    std::map<QString, std::shared_ptr<ScriptedContainer>> containers;
};

class FakeMemoryPressure final : public platform::MemoryPressureSource {
public:
    bool isAvailable() const override { return true; }
    void sendWarning() { emit warning(); }
    // Emitted directly from the call, so a test can check a directly connected receiver's state
    // right after it.
    void sendCritical() { emit critical(); }
};

class FakeSleep final : public platform::SleepNotifier {
public:
    bool isAvailable() const override { return true; }
    void sendAboutToSleep() { emit aboutToSleep(); }
};

} // namespace vexlo::test
