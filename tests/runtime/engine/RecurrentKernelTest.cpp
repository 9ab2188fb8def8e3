// The gated delta rule (kernels/Recurrent.h): the scalar reference against a
// double-precision restatement written here, the AVX2 version and the threaded
// entry point against the scalar one, a sequence run at once against the same
// tokens one by one (the state carries), and the one-token closed form.

#include "TestSupport.h"

#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/Recurrent.h"
#include "runtime/engine/kernels/ThreadPool.h"

#include <QtTest>

#include <cmath>
#include <random>
#include <vector>

using namespace vexlo::engine;

namespace {

// Everything is flat and row-major. q and k hold keyHeads × keyDim floats a token, v holds
// valueHeads × valueDim, and g and beta one float per token and value head. state has no token
// dimension: one valueDim × keyDim matrix per value head, as it stands before the first token.
struct Inputs {
    DeltaRuleShape shape;
    int n = 0;
    std::vector<float> q, k, v, g, beta, state;
};

// All six arrays draw from one generator in turn, so reordering the fills, or adding one, changes
// the numbers of every array filled after it. The same seed and shape repeat the same inputs.
Inputs randomInputs(const DeltaRuleShape &s, int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // Decay and β stay between 0.05 and 1. A decay of at most 1 cannot grow the state, and with
    // unit keys the correction scales what is stored along the key by 1 - β, which is never
    // negative.
    std::uniform_real_distribution<float> unit(0.05f, 1.0f);
    Inputs in;
    in.shape = s;
    in.n = n;
    auto fill = [&](std::vector<float> &v, size_t count, bool positive) {
        v.resize(count);
        for (float &x : v)
            x = positive ? unit(rng) : normal(rng);
    };
    const size_t qk = size_t(n) * size_t(s.keyHeads) * size_t(s.keyDim);
    fill(in.q, qk, false);
    fill(in.k, qk, false);
    // Keys of unit length, as the model's L2 norm leaves them, keep the state bounded.
    for (size_t r = 0; r < qk / size_t(s.keyDim); ++r) {
        double ss = 0;
        for (int i = 0; i < s.keyDim; ++i)
            ss += double(in.k[r * size_t(s.keyDim) + size_t(i)]) * in.k[r * size_t(s.keyDim) + size_t(i)];
        for (int i = 0; i < s.keyDim; ++i)
            in.k[r * size_t(s.keyDim) + size_t(i)] /= float(std::sqrt(ss));
    }
    fill(in.v, size_t(n) * size_t(s.valueHeads) * size_t(s.valueDim), false);
    fill(in.g, size_t(n) * size_t(s.valueHeads), true);
    fill(in.beta, size_t(n) * size_t(s.valueHeads), true);
    // A random starting state rather than zeros makes the decay and the read-back of the old state
    // count from the first token on.
    fill(in.state, size_t(s.valueHeads) * size_t(s.valueDim) * size_t(s.keyDim), false);
    return in;
}

// The rule as written in the header, in double precision, one matrix per head.
std::vector<double> restated(const Inputs &in, std::vector<double> &state) {
    const auto &s = in.shape;
    // Widens the starting floats to double. The caller's vector then serves as the working state
    // and holds the final one on return.
    state.assign(in.state.begin(), in.state.end());
    std::vector<double> out(size_t(in.n) * size_t(s.valueHeads) * size_t(s.valueDim));
    for (int t = 0; t < in.n; ++t)
        for (int h = 0; h < s.valueHeads; ++h) {
            // Consecutive value heads share a key head. With 2 key heads and 4 value heads the
            // group size is 2, so heads 0 and 1 read key head 0, and heads 2 and 3 read key head
            // 1. valueHeads has to be a multiple of keyHeads.
            const int kh = h / (s.valueHeads / s.keyHeads);
            const float *q = &in.q[(size_t(t) * size_t(s.keyHeads) + size_t(kh)) * size_t(s.keyDim)];
            const float *k = &in.k[(size_t(t) * size_t(s.keyHeads) + size_t(kh)) * size_t(s.keyDim)];
            const float *v = &in.v[(size_t(t) * size_t(s.valueHeads) + size_t(h)) * size_t(s.valueDim)];
            const double g = in.g[size_t(t) * size_t(s.valueHeads) + size_t(h)];
            const double b = in.beta[size_t(t) * size_t(s.valueHeads) + size_t(h)];
            // Row j belongs to value component j, column i to key component i. The matrix lives on
            // from token to token, and no head touches another's, so only the order of the tokens
            // matters.
            double *S = &state[size_t(h) * size_t(s.valueDim) * size_t(s.keyDim)];
            for (size_t e = 0; e < size_t(s.valueDim) * size_t(s.keyDim); ++e)
                S[e] *= g;
            std::vector<double> d(size_t(s.valueDim));
            for (int j = 0; j < s.valueDim; ++j) {
                double sk = 0;
                for (int i = 0; i < s.keyDim; ++i)
                    sk += S[size_t(j) * size_t(s.keyDim) + size_t(i)] * k[i];
                // The error is taken against the state already decayed. With β = 1 and a unit key,
                // the update below makes S·k equal v exactly; a smaller β moves only part of the
                // way.
                d[size_t(j)] = b * (v[j] - sk);
            }
            for (int j = 0; j < s.valueDim; ++j) {
                double o = 0;
                for (int i = 0; i < s.keyDim; ++i) {
                    double &e = S[size_t(j) * size_t(s.keyDim) + size_t(i)];
                    e += d[size_t(j)] * k[i];
                    // e is a reference to the entry just updated, so a token's output already
                    // includes what that token wrote. Reading before the write would give the
                    // previous token's memory instead.
                    o += e * q[i];
                }
                out[(size_t(t) * size_t(s.valueHeads) + size_t(h)) * size_t(s.valueDim) + size_t(j)] = o;
            }
        }
    return out;
}

using Kernel = void (*)(const DeltaRuleShape &, const float *, const float *, const float *, const float *,
                        const float *, int, float *, float *, int, int);

// Works on a copy of the starting state, so one Inputs can feed several kernels. The final state
// comes back through the argument, and the range 0 to valueHeads covers all heads in a single
// call.
std::vector<float> run(Kernel kernel, const Inputs &in, std::vector<float> &state) {
    state = in.state;
    std::vector<float> out(size_t(in.n) * size_t(in.shape.valueHeads) * size_t(in.shape.valueDim));
    kernel(in.shape, in.q.data(), in.k.data(), in.v.data(), in.g.data(), in.beta.data(), in.n, state.data(),
           out.data(), 0, in.shape.valueHeads);
    return out;
}

// Errors are measured against the largest magnitude in want, not element by element, so entries
// near zero do not dominate. For want {10, 0.001} and got {10, 0.002} the result is 0.0001. got
// needs at least as many elements as want.
template <typename A, typename B> double maxRelative(const A &got, const B &want) {
    // The tiny floor keeps the division defined when want is all zeros.
    double worst = 0, scale = 1e-30;
    for (size_t i = 0; i < want.size(); ++i)
        scale = std::max(scale, std::fabs(double(want[i])));
    for (size_t i = 0; i < want.size(); ++i)
        worst = std::max(worst, std::fabs(double(got[i]) - double(want[i])) / scale);
    return worst;
}

} // namespace

class RecurrentKernelTest : public QObject {
    Q_OBJECT

private slots:
    void matchesRestatement_data() {
        QTest::addColumn<int>("keyHeads");
        QTest::addColumn<int>("valueHeads");
        QTest::addColumn<int>("keyDim");
        QTest::addColumn<int>("valueDim");
        QTest::addColumn<int>("tokens");
        QTest::newRow("one head, one token") << 1 << 1 << 8 << 4 << 1;
        QTest::newRow("value heads share key heads") << 2 << 4 << 16 << 8 << 7;
        // An AVX2 register holds 8 floats, so a width of 13 leaves 5 after one full vector and
        // exercises the remainder.
        QTest::newRow("key width not a multiple of 8") << 2 << 2 << 13 << 5 << 3;
        QTest::newRow("real head sizes") << 1 << 2 << 128 << 128 << 5;
        // Rounding errors feed back through the state, so 200 tokens show whether they build up.
        QTest::newRow("long sequence") << 1 << 1 << 32 << 16 << 200;
    }

    void matchesRestatement() {
        QFETCH(int, keyHeads);
        QFETCH(int, valueHeads);
        QFETCH(int, keyDim);
        QFETCH(int, valueDim);
        QFETCH(int, tokens);
        // The key width differs in each row, so each gets its own repeatable seed, for example 15
        // for width 8.
        const Inputs in = randomInputs({keyHeads, valueHeads, keyDim, valueDim}, tokens, 7u + unsigned(keyDim));
        std::vector<double> wantState;
        const std::vector<double> want = restated(in, wantState);

        std::vector<float> state;
        const std::vector<float> got = run(&scalar::gatedDeltaHeads, in, state);
        QVERIFY2(maxRelative(got, want) < 1e-4, qPrintable(QString::number(maxRelative(got, want))));
        QVERIFY(maxRelative(state, wantState) < 1e-4);

        // Calling the AVX2 kernel on a processor without it would be an illegal instruction, so
        // only this part is skipped there. It is held to the scalar result more tightly, since
        // both work in floats.
        if (cpuSupportsAvx2()) {
            std::vector<float> fastState;
            const std::vector<float> fast = run(&avx2::gatedDeltaHeads, in, fastState);
            QVERIFY2(maxRelative(fast, got) < 1e-5, qPrintable(QString::number(maxRelative(fast, got))));
            QVERIFY(maxRelative(fastState, state) < 1e-5);
        }

        // The threaded entry point, heads spread over three threads.
        ThreadPool pool(3);
        // The entry point updates the state in place, so it starts from a fresh copy, not from the
        // state the scalar run has already advanced.
        std::vector<float> pooledState = in.state;
        std::vector<float> pooled(got.size());
        gatedDeltaRule(pool, in.shape, in.q.data(), in.k.data(), in.v.data(), in.g.data(), in.beta.data(), in.n,
                       pooledState.data(), pooled.data());
        QVERIFY(maxRelative(pooled, got) < 1e-5);
        QVERIFY(maxRelative(pooledState, state) < 1e-5);
    }

    void carriesStateAcrossCalls() {
        const DeltaRuleShape s{2, 4, 16, 8};
        const Inputs in = randomInputs(s, 9, 3u);
        std::vector<float> wholeState;
        const std::vector<float> whole = run(&scalar::gatedDeltaHeads, in, wholeState);

        ThreadPool pool(2);
        std::vector<float> state = in.state;
        std::vector<float> out(whole.size());
        const size_t qk = size_t(s.keyHeads) * size_t(s.keyDim);
        const size_t vw = size_t(s.valueHeads) * size_t(s.valueDim);
        // One token, then five, then three: decode after a prefill.
        int done = 0;
        // The parts add up to the 9 tokens and start at tokens 0, 1 and 6. The same state buffer
        // goes through all three calls, which must run in token order; the pointers advance by
        // whole tokens.
        for (int part : {1, 5, 3}) {
            gatedDeltaRule(pool, s, in.q.data() + size_t(done) * qk, in.k.data() + size_t(done) * qk,
                           in.v.data() + size_t(done) * vw, in.g.data() + size_t(done) * size_t(s.valueHeads),
                           in.beta.data() + size_t(done) * size_t(s.valueHeads), part, state.data(),
                           out.data() + size_t(done) * vw);
            done += part;
        }
        QVERIFY(maxRelative(out, whole) < 1e-5);
        QVERIFY(maxRelative(state, wholeState) < 1e-5);
    }

    void firstTokenWritesValueTimesKey() {
        // From a zero state with β = 1: S = v kᵀ and o = v (k·q), whatever the decay.
        const DeltaRuleShape s{1, 1, 4, 3};
        Inputs in;
        in.shape = s;
        in.n = 1;
        in.q = {1.0f, 2.0f, 0.0f, -1.0f};
        // Four halves have length 1, and k·q comes to 1, so the outputs are 2, -4 and 1. These are
        // exact in float, which the exact vector comparison below relies on.
        in.k = {0.5f, 0.5f, 0.5f, 0.5f};
        in.v = {2.0f, -4.0f, 1.0f};
        in.g = {0.3f};
        in.beta = {1.0f};
        in.state.assign(12, 0.0f);
        std::vector<float> state;
        const std::vector<float> out = run(&scalar::gatedDeltaHeads, in, state);
        const float kq = 0.5f * (1.0f + 2.0f + 0.0f - 1.0f);
        QCOMPARE(out, (std::vector<float>{2.0f * kq, -4.0f * kq, 1.0f * kq}));
        QCOMPARE(state[0], 1.0f);   // v0 · k0
        // Index 5 is row 1, column 1 of the 3 × 4 matrix (1 · 4 + 1), so -4 · 0.5. Index 11 is row
        // 2, column 3.
        QCOMPARE(state[5], -2.0f);  // v1 · k1
        QCOMPARE(state[11], 0.5f);  // v2 · k3
    }
};

VEXLO_TEST_CLASS(RecurrentKernelTest)
#include "RecurrentKernelTest.moc"
