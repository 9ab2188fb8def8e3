// engine_dump: runs a token sequence through a model folder and writes what the
// reference comparison needs.
//
//   engine_dump <model-folder> <tokens> <logits-out> [<greedy-count> <greedy-out>] [--scalar]
//
//   <tokens>        comma-separated prompt ids, e.g. 1,15,27,9
//   <logits-out>    binary little-endian f32, [len(tokens), vocab] row-major:
//                   the logits after every prompt position, from one batched
//                   forward pass (the prefill path)
//   <greedy-count>  N ≥ 0 tokens to generate greedily (temperature 0, no stop ids)
//   <greedy-out>    text file: the N generated ids, comma-separated, one line
//   --scalar        use the portable kernels instead of AVX2
//
// Prints "vocab=<V> tokens=<T> model_type=<type>" on stdout. Exit status 0 on
// success, 1 with the error sentence on stderr. VEXLO_ENGINE_THREADS sets the
// thread count.

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/session/Generator.h"
#include "runtime/engine/session/Model.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace vexlo::engine;

int main(int argc, char **argv) {
    std::vector<std::string> args;
    bool scalarOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--scalar") == 0)
            scalarOnly = true;
        else
            args.emplace_back(argv[i]);
    }
    if (args.size() != 3 && args.size() != 5) {
        std::cerr << "usage: engine_dump <model-folder> <tokens> <logits-out> [<greedy-count> <greedy-out>] [--scalar]\n";
        return 2;
    }
    try {
        if (scalarOnly)
            setActiveIsa(Isa::Scalar);
        std::vector<int32_t> tokens;
        std::stringstream list(args[1]);
        std::string item;
        while (std::getline(list, item, ','))
            if (!item.empty())
                tokens.push_back(int32_t(std::stol(item)));
        if (tokens.empty())
            throw EngineError("No tokens given.");
        auto model = Model::load(args[0]);
        const Architecture &arch = model->architecture();
        const int vocab = arch.vocabularySize();
        for (int32_t t : tokens)
            if (t < 0 || t >= vocab)
                throw EngineError("Token " + std::to_string(t) + " is outside the vocabulary.");
        std::vector<float> logits(tokens.size() * size_t(vocab));
        auto state = arch.newState();
        arch.forward(model->threadPool(), *state, tokens.data(), int(tokens.size()), logits.data(), true);
        std::ofstream out(args[2], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(logits.data()), std::streamsize(logits.size() * sizeof(float)));
        if (!out)
            throw EngineError("Cannot write " + args[2] + ".");
        if (args.size() == 5) {
            GenerationParameters p;
            p.temperature = 0.0f;
            p.maxNewTokens = std::max(1, std::stoi(args[3]));
            std::vector<int32_t> produced;
            if (std::stoi(args[3]) > 0) {
                // No stop ids: the model's own end-of-sequence ids are ignored here.
                auto s = arch.newState();
                std::vector<float> l(static_cast<size_t>(vocab));
                arch.forward(model->threadPool(), *s, tokens.data(), int(tokens.size()), l.data(), false);
                for (int i = 0; i < std::stoi(args[3]); ++i) {
                    int32_t best = 0;
                    for (int v = 1; v < vocab; ++v)
                        if (l[size_t(v)] > l[size_t(best)])
                            best = v;
                    produced.push_back(best);
                    if (int64_t(tokens.size() + produced.size()) >= arch.contextLength())
                        break;
                    arch.forward(model->threadPool(), *s, &best, 1, l.data(), false);
                }
            }
            std::ofstream g(args[4], std::ios::trunc);
            for (size_t i = 0; i < produced.size(); ++i)
                g << (i ? "," : "") << produced[i];
            g << "\n";
        }
        std::cout << "vocab=" << vocab << " tokens=" << tokens.size() << " model_type=" << model->modelType() << "\n";
        return 0;
    } catch (const EngineError &e) {
        std::cerr << e.message() << "\n";
    } catch (const std::exception &e) {
        std::cerr << e.what() << "\n";
    }
    return 1;
}
