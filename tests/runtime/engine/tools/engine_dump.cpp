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
// A vision model also takes an image and writes NumPy files:
//
//   engine_dump <model-folder> <tokens> <logits-out> [<greedy-count> <greedy-out>]
//               --image <file.ppm> --npy <dir> [--chunk <n>] [--scalar]
//
//   <file.ppm>      binary PPM (P6, 8-bit), cut as the folder's
//                   preprocessor_config.json says
//   <dir>           receives pixel_values.npy [patches, patch values],
//                   vision_features.npy [tokens, width], deepstack_<j>.npy,
//                   logits.npy [len(tokens), vocab] and greedy_tokens.npy
//                   (int32); the greedy tokens continue from the prompt's state
//   --chunk <n>     feed the prompt n tokens at a time (default: whole)
//
// Prints "vocab=<V> tokens=<T> model_type=<type>" on stdout. Exit status 0 on
// success, 1 with the error sentence on stderr. VEXLO_ENGINE_THREADS sets the
// thread count.

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/session/Generator.h"
#include "runtime/engine/session/ImageInput.h"
#include "runtime/engine/session/Model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace vexlo::engine;

namespace {

// A .npy file (format 1.0) of a little-endian float32 or int32 array.
template <typename T>
void writeNpy(const std::string &path, const T *data, const std::vector<size_t> &shape) {
    std::string dims;
    size_t count = 1;
    for (size_t d : shape) {
        dims += std::to_string(d) + ",";
        count *= d;
    }
    if (shape.size() > 1)
        dims.pop_back();
    std::string header = std::string("{'descr': '") + (std::is_same_v<T, float> ? "<f4" : "<i4") +
                         "', 'fortran_order': False, 'shape': (" + dims + "), }";
    while ((10 + header.size() + 1) % 64 != 0)
        header += ' ';
    header += '\n';
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write("\x93NUMPY\x01\x00", 8);
    const uint16_t length = uint16_t(header.size());
    out.write(reinterpret_cast<const char *>(&length), 2);
    out << header;
    out.write(reinterpret_cast<const char *>(data), std::streamsize(count * sizeof(T)));
    if (!out)
        throw EngineError("Cannot write " + path + ".");
}

Image readPpm(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maxValue = 0;
    in >> magic >> width >> height >> maxValue;
    in.get();
    if (!in || magic != "P6" || maxValue != 255 || width <= 0 || height <= 0 || width > 16384 || height > 16384)
        throw EngineError("The image " + path + " is not an 8-bit binary PPM.");
    Image image;
    image.width = width;
    image.height = height;
    image.rgb.resize(size_t(width) * size_t(height) * 3);
    in.read(reinterpret_cast<char *>(image.rgb.data()), std::streamsize(image.rgb.size()));
    if (!in)
        throw EngineError("The image " + path + " is truncated.");
    return image;
}

// The vision run: see the header comment.
void dumpVision(const Model &model, const std::vector<int32_t> &tokens, const std::string &imagePath,
                const std::string &dir, int chunk, int greedyCount, const std::string &logitsOut,
                const std::string &greedyOut) {
    const Architecture &arch = model.architecture();
    const size_t vocab = size_t(arch.vocabularySize());
    const PixelValues px = arch.visionInput(model.folder())->process(readPpm(imagePath));
    writeNpy(dir + "/pixel_values.npy", px.values.data(), {size_t(px.patches()), size_t(px.patchDim)});
    auto features = arch.encodeImage(model.threadPool(), px);
    writeNpy(dir + "/vision_features.npy", features->embeddings.data(), {size_t(features->tokens), size_t(features->dim)});
    for (size_t j = 0; j < features->deepstack.size(); ++j)
        writeNpy(dir + "/deepstack_" + std::to_string(j) + ".npy", features->deepstack[j].data(),
                 {size_t(features->tokens), size_t(features->dim)});
    auto state = arch.newState();
    state->image = features;
    std::vector<float> logits(tokens.size() * vocab);
    const int step = chunk > 0 ? chunk : int(tokens.size());
    for (size_t done = 0; done < tokens.size();) {
        const int n = int(std::min(size_t(step), tokens.size() - done));
        arch.forward(model.threadPool(), *state, tokens.data() + done, n, logits.data() + done * vocab, true);
        done += size_t(n);
    }
    writeNpy(dir + "/logits.npy", logits.data(), {tokens.size(), vocab});
    std::ofstream(logitsOut, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(logits.data()), std::streamsize(logits.size() * sizeof(float)));
    std::vector<float> l(logits.end() - std::ptrdiff_t(vocab), logits.end());
    std::vector<int32_t> produced;
    for (int i = 0; i < greedyCount; ++i) {
        const int32_t best = int32_t(std::max_element(l.begin(), l.end()) - l.begin());
        produced.push_back(best);
        arch.forward(model.threadPool(), *state, &best, 1, l.data(), false);
    }
    writeNpy(dir + "/greedy_tokens.npy", produced.data(), {produced.size()});
    if (!greedyOut.empty()) {
        std::ofstream g(greedyOut, std::ios::trunc);
        for (size_t i = 0; i < produced.size(); ++i)
            g << (i ? "," : "") << produced[i];
        g << "\n";
    }
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args;
    bool scalarOnly = false;
    std::string imagePath, npyDir;
    int chunk = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--scalar") == 0)
            scalarOnly = true;
        else if (std::strcmp(argv[i], "--image") == 0 && i + 1 < argc)
            imagePath = argv[++i];
        else if (std::strcmp(argv[i], "--npy") == 0 && i + 1 < argc)
            npyDir = argv[++i];
        else if (std::strcmp(argv[i], "--chunk") == 0 && i + 1 < argc)
            chunk = std::atoi(argv[++i]);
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
        if (!imagePath.empty()) {
            if (npyDir.empty())
                throw EngineError("--image needs --npy <dir>.");
            dumpVision(*model, tokens, imagePath, npyDir, chunk, args.size() == 5 ? std::stoi(args[3]) : 0, args[2],
                       args.size() == 5 ? args[4] : std::string());
            std::cout << "vocab=" << vocab << " tokens=" << tokens.size() << " model_type=" << model->modelType()
                      << "\n";
            return 0;
        }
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
