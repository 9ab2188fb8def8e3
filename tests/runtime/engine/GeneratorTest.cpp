// Generation on tiny random models: the stop rules (end of sequence, the 4096
// new-token cap, the context length, a cancel seen within one token), seeded
// sampling, chunked prefill agreeing with token-by-token decoding, and the
// model outliving its owner while a generation holds it.

#include "TestSupport.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/models/RandomCheckpoint.h"
#include "runtime/engine/session/Generator.h"
#include "runtime/engine/session/Sampler.h"

#include <QTemporaryDir>

#include <cmath>
#include <thread>

using namespace vexlo;
using namespace vexlo::engine;

namespace {

// Writes small checkpoints with random weights, loads them and drives a generator, a sampler or
// the architecture's forward pass directly. What random weights produce cannot be written down
// beforehand, so several tests run once freely and derive the expected stop from that result,
// which works because greedy decoding repeats. Most of them clear the end-of-sequence list so that
// a chance token cannot end a run early. The caller's temporary directory has to outlive the model
// loaded from it. The active kernel set is shared by the whole process, so tests that change it do
// so through a scope that puts it back.
ModelPtr tinyModel(QTemporaryDir &dir, CheckpointShape shape = {}) {
    writeRandomCheckpoint(dir.path().toStdString(), shape);
    return Model::load(dir.path().toStdString(), {}, LoadOptions{2});
}

// Picks the largest logit at each step. The other fields keep their defaults, including the limit
// of 4096 new tokens.
GenerationParameters greedy() {
    GenerationParameters p;
    p.temperature = 0.0f;
    return p;
}

// Returns one row of vocabulary-size logits per token, computed either in one pass or in one pass
// per token. Both start from a fresh state, so the rows can be compared position by position.
std::vector<float> allLogits(const Model &model, const std::vector<int32_t> &tokens, bool oneByOne) {
    const Architecture &arch = model.architecture();
    auto state = arch.newState();
    const size_t vocab = size_t(arch.vocabularySize());
    std::vector<float> logits(tokens.size() * vocab);
    if (oneByOne) {
        // The state carries the earlier tokens from call to call. With the last argument false a
        // call writes a single row, placed at i * vocab.
        for (size_t i = 0; i < tokens.size(); ++i)
            arch.forward(model.threadPool(), *state, &tokens[i], 1, logits.data() + i * vocab, false);
    } else {
        // With the last argument true the pass writes a row for each token, filling the same
        // layout as the loop above.
        arch.forward(model.threadPool(), *state, tokens.data(), int(tokens.size()), logits.data(), true);
    }
    return logits;
}

// The kernel set for a scope, then the one before it again.
struct IsaScope {
    // The previous set is read in the initializer, before the body switches. The other order would
    // save the new set and restore nothing.
    explicit IsaScope(Isa isa) : previous(activeIsa()) { setActiveIsa(isa); }
    ~IsaScope() { setActiveIsa(previous); }
    // A copy would restore the kernel set a second time when it is destroyed, perhaps in the
    // middle of another scope.
    IsaScope(const IsaScope &) = delete;
    IsaScope &operator=(const IsaScope &) = delete;
    Isa previous;
};

} // namespace

// Each test writes its own checkpoint. Tests that need two generations create them from the same
// model or from shapes that differ only in their stop ids.
class GeneratorTest : public QObject {
    Q_OBJECT

private slots:
    // The stop id is taken from a free run of the same prompt, so the second run is known to reach
    // it.
    void stopsAtEndOfSequence() {
        QTemporaryDir dir;
        CheckpointShape shape;
        shape.eosTokenIds = "[]";
        auto model = tinyModel(dir, shape);
        Generator generator(model);
        const std::vector<int32_t> prompt = {5, 17, 42, 9};
        GenerationParameters p = greedy();
        p.maxNewTokens = 12;
        const auto free = generator.generate(prompt, p);
        QCOMPARE(free.stopReason, StopReason::MaxNewTokens);
        QCOMPARE(free.tokens.size(), size_t(12));
        // Make the fourth produced token an end-of-sequence id: generation stops
        // before it, and it is not part of the result.
        const int32_t eos = free.tokens[3];
        // The fourth token may have occurred earlier, since greedy decoding often loops. If the
        // free run were 7, 9, 7, 9, the stop id would be 9 and generation would end after one
        // token, not three.
        const size_t first = size_t(std::find(free.tokens.begin(), free.tokens.end(), eos) - free.tokens.begin());
        const auto stopped = generator.generate(prompt, p, {eos});
        QCOMPARE(stopped.stopReason, StopReason::EndOfSequence);
        QCOMPARE(stopped.tokens, std::vector<int32_t>(free.tokens.begin(), free.tokens.begin() + std::ptrdiff_t(first)));
    }

    // Here the stop id comes from the checkpoint's own configuration, with none passed to
    // generate.
    void configEndOfSequenceIdsCount() {
        QTemporaryDir dir;
        CheckpointShape shape;
        shape.eosTokenIds = "[]";
        auto model = tinyModel(dir, shape);
        GenerationParameters p = greedy();
        p.maxNewTokens = 6;
        const auto free = Generator(model).generate({1, 2, 3}, p);
        QTemporaryDir dir2;
        // Makes the first token of the free run a stop id, behind another one, so the second entry
        // of the list has to count too. The rest of the shape is unchanged, and the test relies on
        // the same shape giving the same weights.
        shape.eosTokenIds = "[250, " + std::to_string(free.tokens[0]) + "]";
        auto withEos = tinyModel(dir2, shape);
        QCOMPARE(withEos->eosTokenIds().size(), size_t(2));
        const auto stopped = Generator(withEos).generate({1, 2, 3}, p);
        QCOMPARE(stopped.stopReason, StopReason::EndOfSequence);
        QVERIFY(stopped.tokens.empty());
    }

    void capsNewTokensAt4096ByDefault() {
        // A model that never emits an end-of-sequence id stops after 4096 new
        // tokens, long before its 262,144-token context is full.
        QTemporaryDir dir;
        CheckpointShape shape;
        // This test runs thousands of forward passes, so the model is kept very small.
        shape.hidden = 32;
        shape.heads = 2;
        shape.kvHeads = 1;
        shape.intermediate = 64;
        shape.layers = 1;
        shape.vocab = 64;
        shape.context = 262144;
        shape.eosTokenIds = "[]";
        auto model = tinyModel(dir, shape);
        GenerationParameters p;
        p.seed = 3;
        // Pins the default itself; the run below would otherwise not show where its limit came
        // from.
        QCOMPARE(p.maxNewTokens, 4096);
        int callbacks = 0;
        // Passes no stop ids and no cancel flag, which leaves the token limit as what ends the
        // run. The callback count shows one call per token kept.
        const auto r = Generator(model).generate({1, 2}, p, {}, nullptr, [&](int32_t) { ++callbacks; });
        QCOMPARE(r.stopReason, StopReason::MaxNewTokens);
        QCOMPARE(r.tokens.size(), size_t(4096));
        QCOMPARE(callbacks, 4096);
    }

    // Prompt and answer share the context, so the room for new tokens is the limit minus the
    // prompt length.
    void stopsAtContextLength() {
        QTemporaryDir dir;
        CheckpointShape shape;
        shape.context = 24;
        shape.eosTokenIds = "[]";
        auto model = tinyModel(dir, shape);
        QCOMPARE(model->contextLength(), 24);
        const std::vector<int32_t> prompt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        const auto r = Generator(model).generate(prompt, greedy());
        QCOMPARE(r.stopReason, StopReason::ContextLength);
        // 24 positions less 10 prompt tokens leave 14.
        QCOMPARE(r.tokens.size(), size_t(14));
        // A smaller session limit applies too.
        GenerationParameters p = greedy();
        // The lower of the two limits wins: 12 - 10 = 2 new tokens, although the model has room
        // for 14.
        p.maxContextTokens = 12;
        QCOMPARE(Generator(model).generate(prompt, p).tokens.size(), size_t(2));
        // A prompt that fills the context produces nothing.
        std::vector<int32_t> full(24, 7);
        // No room is a normal result with its own stop reason, not an exception.
        const auto none = Generator(model).generate(full, greedy());
        QCOMPARE(none.stopReason, StopReason::ContextLength);
        QVERIFY(none.tokens.empty());
    }

    // Raises the flag from the token callback, which fixes the exact step at which it becomes
    // visible.
    void cancelIsSeenWithinOneToken() {
        QTemporaryDir dir;
        CheckpointShape shape;
        shape.eosTokenIds = "[]";
        auto model = tinyModel(dir, shape);
        for (int after : {1, 5}) {
            CancelFlag flag;
            int seen = 0;
            const auto r = Generator(model).generate({3, 4}, greedy(), {}, &flag, [&](int32_t) {
                if (++seen == after)
                    flag.cancel();
            });
            QCOMPARE(r.stopReason, StopReason::Cancelled);
            // The token whose callback raised the flag is already in the result, and no further
            // one follows it.
            QCOMPARE(r.tokens.size(), size_t(after));
        }
        // Cancelled before it starts: nothing is computed.
        CancelFlag flag;
        flag.cancel();
        const auto r = Generator(model).generate({3, 4}, greedy(), {}, &flag);
        QCOMPARE(r.stopReason, StopReason::Cancelled);
        QVERIFY(r.tokens.empty());
    }

    // Calls the architecture directly, because this check is about what a cancelled pass leaves in
    // the state and the logits.
    void cancelDuringALongPrefill() {
        // A cancel set while a prefill chunk runs is seen between layers.
        QTemporaryDir dir;
        CheckpointShape shape;
        shape.layers = 4;
        auto model = tinyModel(dir, shape);
        const Architecture &arch = model->architecture();
        CancelFlag flag;
        auto state = arch.newState();
        // The state keeps a pointer to the flag, so the flag is declared first and destroyed after
        // it.
        state->cancel = &flag;
        flag.cancel();
        std::vector<int32_t> tokens(600, 7);
        // The value -1 marks the logits as untouched, so the check below can tell whether the pass
        // wrote any.
        std::vector<float> logits(256, -1.0f);
        arch.forward(model->threadPool(), *state, tokens.data(), int(tokens.size()), logits.data(), false);
        // A cancelled pass does not advance the position, so the state does not claim tokens that
        // were never finished.
        QCOMPARE(state->position, int64_t(0));
        QCOMPARE(logits[0], -1.0f);
    }

    void cancelFromAnotherThread() {
        QTemporaryDir dir;
        CheckpointShape shape;
        shape.eosTokenIds = "[]";
        auto model = tinyModel(dir, shape);
        CancelFlag flag;
        // Atomic because both threads use it while the worker runs. The result needs no such care:
        // it is read after the join.
        std::atomic<int> produced{0};
        GenerationResult result;
        std::thread worker([&] {
            result = Generator(model).generate({1}, greedy(), {}, &flag, [&](int32_t) { produced.fetch_add(1); });
        });
        // Waits until tokens are really being produced, so the cancel arrives in the middle of a
        // generation and not before it.
        while (produced.load() < 3)
            std::this_thread::yield();
        flag.cancel();
        // Read after the flag is raised, so it includes tokens finished up to that moment. At most
        // the one then in progress may still be added.
        const int atCancel = produced.load();
        worker.join();
        QCOMPARE(result.stopReason, StopReason::Cancelled);
        QVERIFY(int(result.tokens.size()) <= atCancel + 1);
    }

    // One generator takes all the bad calls in turn. The valid ids are 0 to 255, so 256 and -1
    // test both edges; an empty prompt and a limit of zero new tokens are errors as well, not
    // empty results.
    void rejectsBadInput() {
        QTemporaryDir dir;
        auto model = tinyModel(dir);
        Generator g(model);
        QVERIFY_THROWS_EXCEPTION(EngineError, g.generate({}, greedy()));
        QVERIFY_THROWS_EXCEPTION(EngineError, g.generate({1, 256}, greedy())); // vocab is 256
        QVERIFY_THROWS_EXCEPTION(EngineError, g.generate({1, -1}, greedy()));
        GenerationParameters p = greedy();
        p.maxNewTokens = 0;
        QVERIFY_THROWS_EXCEPTION(EngineError, g.generate({1}, p));
    }

    // Turns on the filters together, so each of them has to be repeatable. Both generations start
    // again from the seed, even though they share a model.
    void seededSamplingRepeats() {
        QTemporaryDir dir;
        CheckpointShape shape;
        shape.eosTokenIds = "[]";
        auto model = tinyModel(dir, shape);
        GenerationParameters p;
        p.temperature = 1.0f;
        p.topP = 0.95f;
        p.topK = 50;
        p.minP = 0.01f;
        p.seed = 42;
        p.maxNewTokens = 20;
        const auto a = Generator(model).generate({1, 2, 3}, p);
        const auto b = Generator(model).generate({1, 2, 3}, p);
        QCOMPARE(a.tokens, b.tokens);
    }

    // Feeds the sampler hand-made logits, so the outcome follows from arithmetic and no model is
    // needed.
    void samplerFilters() {
        std::vector<int32_t> history;
        // top-k 1 and min-p 1 are greedy at any temperature.
        for (int mode = 0; mode < 2; ++mode) {
            GenerationParameters p;
            p.temperature = 5.0f;
            p.seed = 1;
            if (mode == 0)
                p.topK = 1;
            else
                p.minP = 1.0f;
            Sampler s(p);
            for (int i = 0; i < 20; ++i) {
                // At temperature 5 the gap between 2.0 and 1.9 shrinks to 0.02, so without a
                // filter tokens 1 and 2 would be almost equally likely and twenty draws would
                // hardly agree. The logits are rebuilt for each draw so that no change to them
                // carries over.
                std::vector<float> logits = {0.1f, 2.0f, 1.9f, -1.0f};
                QCOMPARE(s.sample(logits.data(), 4, history), 1);
            }
        }
        // top-p keeps the smallest set reaching p: here only the first two.
        GenerationParameters p;
        p.temperature = 1.0f;
        p.topP = 0.7f;
        p.seed = 7;
        Sampler s(p);
        for (int i = 0; i < 200; ++i) {
            // Logarithms of probabilities that add up to 1, so softmax gives them back. 0.5 alone
            // is below 0.7 and 0.5 + 0.3 = 0.8 reaches it, which leaves tokens 0 and 1.
            std::vector<float> logits = {std::log(0.5f), std::log(0.3f), std::log(0.15f), std::log(0.05f)};
            QVERIFY(s.sample(logits.data(), 4, history) <= 1);
        }
        // A repetition penalty turns greedy away from a recent token.
        GenerationParameters r = greedy();
        r.repetitionPenalty = 4.0f;
        Sampler rs(r);
        // Token 1 leads with 2.0, but it is in the history, so its logit is divided by 4 to 0.5.
        // Token 2 with 1.5 is then the largest.
        std::vector<float> logits = {1.0f, 2.0f, 1.5f};
        QCOMPARE(rs.sample(logits.data(), 3, {1}), 2);
    }

    // Covers quantized and 16-bit weights; 0 bits stands for weights left unquantized.
    void chunkedPrefillMatchesTokenByToken_data() {
        QTest::addColumn<QString>("modelType");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("count");
        QTest::newRow("smollm3 4-bit") << "smollm3" << 4 << 40;
        QTest::newRow("smollm3 bf16") << "smollm3" << 0 << 40;
        QTest::newRow("gemma3_text 4-bit") << "gemma3_text" << 4 << 40;
        // Past the sliding layers' ring of window + 512 slots, across three chunks.
        QTest::newRow("gemma3_text ring") << "gemma3_text" << 4 << 1100;
    }

    void chunkedPrefillMatchesTokenByToken() {
        QFETCH(QString, modelType);
        QFETCH(int, bits);
        QFETCH(int, count);
        QTemporaryDir dir;
        CheckpointShape shape;
        shape.modelType = modelType.toStdString();
        shape.bits = bits;
        shape.layers = 7; // gemma: six sliding layers and a global one
        // Small enough that the 40-token rows already pass out of the window. The long row sends
        // 1100 tokens through a ring of 5 + 512 = 517 slots, which goes round more than twice.
        shape.slidingWindow = 5;
        auto model = tinyModel(dir, shape);
        std::vector<int32_t> tokens;
        // 37 is odd and so shares no factor with 256, which means the ids do not repeat within the
        // first 256 tokens.
        for (int i = 0; i < count; ++i)
            tokens.push_back((i * 37 + 11) % 256);
        // The portable kernels compute a prompt and its tokens one by one
        // alike (the wide ones read prompts with int8 inputs, judged by the
        // reference comparison), so any difference is the model's.
        const IsaScope portable(Isa::Scalar);
        const auto a = allLogits(*model, tokens, false);
        const auto b = allLogits(*model, tokens, true);
        for (size_t i = 0; i < a.size(); ++i)
            QVERIFY2(std::fabs(a[i] - b[i]) <= 1e-3f * (1.0f + std::fabs(a[i])),
                     qPrintable(QStringLiteral("%1: %2 vs %3").arg(i).arg(a[i]).arg(b[i])));
    }

    void scalarAndAvx2ModelsAgree() {
        if (!cpuSupportsAvx2())
            QSKIP("This processor has no AVX2.");
        QTemporaryDir dir;
        auto model = tinyModel(dir);
        // Token by token: decoding keeps the exact int8 pairs (a prompt read
        // whole takes single int8 inputs, judged by the reference comparison).
        const std::vector<int32_t> tokens = {4, 8, 15, 16, 23, 42};
        std::vector<float> a, b;
        {
            // The scope ends before the AVX2 one begins, so each run has one kernel set from start
            // to finish.
            const IsaScope portable(Isa::Scalar);
            a = allLogits(*model, tokens, true);
        }
        {
            const IsaScope wide(Isa::Avx2);
            b = allLogits(*model, tokens, true);
        }
        // The tolerance is relative for large logits and absolute near zero, where a purely
        // relative one would demand exact equality.
        for (size_t i = 0; i < a.size(); ++i)
            QVERIFY(std::fabs(a[i] - b[i]) <= 1e-3f * (1.0f + std::fabs(a[i])));
    }

    // A weak pointer watches the model without keeping it alive, so it shows exactly when the last
    // owner lets go.
    void modelOutlivesItsOwnerDuringGeneration() {
        QTemporaryDir dir;
        CheckpointShape shape;
        shape.eosTokenIds = "[]";
        std::weak_ptr<Model> weak;
        GenerationResult result;
        {
            auto model = tinyModel(dir, shape);
            weak = model;
            Generator generator(model);
            model.reset(); // the manager drops its reference
            // The generator's own reference is now what keeps the model alive.
            QVERIFY(!weak.expired());
            GenerationParameters p = greedy();
            p.maxNewTokens = 8;
            result = generator.generate({1, 2}, p);
        }
        QCOMPARE(result.tokens.size(), size_t(8));
        // The result still exists here, so this also shows that a result holds no reference to the
        // model.
        QVERIFY(weak.expired());
    }

    // Each thread has its own generator, so whatever keeps them apart must belong to the model
    // they share.
    void oneGenerationAtATime() {
        QTemporaryDir dir;
        CheckpointShape shape;
        shape.eosTokenIds = "[]";
        auto model = tinyModel(dir, shape);
        std::atomic<int> running{0}, maxRunning{0};
        auto body = [&] {
            GenerationParameters p = greedy();
            p.maxNewTokens = 30;
            Generator(model).generate({1, 2}, p, {}, nullptr, [&](int32_t) {
                // Counts the threads that are inside a callback at this moment. If two generations
                // could interleave, both might be counted here together.
                const int now = running.fetch_add(1) + 1;
                int seen = maxRunning.load();
                // Raises the maximum without a lock. A failed exchange reloads seen, and the loop
                // ends once the stored value is at least as large as now.
                while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
                }
                // Gives the other thread a chance to run while this one is still counted, which
                // makes an overlap more likely to show.
                std::this_thread::yield();
                running.fetch_sub(1);
            });
        };
        std::thread a(body), b(body);
        a.join();
        b.join();
        QCOMPARE(maxRunning.load(), 1);
    }
};

VEXLO_TEST_CLASS(GeneratorTest)
#include "GeneratorTest.moc"
