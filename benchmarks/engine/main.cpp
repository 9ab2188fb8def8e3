// bench_engine: decode and prefill speed of the engine at the real shapes of
// the catalogue's text models (random 4-bit weights in the MLX layout, written
// from tests/runtime/engine/fixtures/<model>/{config.json,tensors.txt}), the
// end-to-end time of a typical request, the fraction of the memory-bandwidth
// roofline it reaches, and llama.cpp on a Llama-style 4-bit GGUF of the same
// shapes, on the same machine and threads.
//
//   build/benchmarks/engine/bench_engine [--models smollm3,gemma3_text,...]
//       [--decode 150] [--prefill 600] [--threads N] [--busy 2] [--busy-check 2]
//       [--llamacpp-budget 120] [--no-llamacpp] [--vision-only] [--no-vision]
//       [--work /tmp/vexlo-bench-engine] [--fixtures DIR]
//
// The defaults are a typical request: the system prompt, a preset's
// instructions and a captured message (about 600 tokens), then a 150-token
// draft. Per architecture one line:
//   engine <model_type> decode=<tokens/s> roofline=<fraction> prefill=<tokens/s>
//          e2e=<s> llamacpp_decode=<tokens/s> llamacpp_prefill=<tokens/s>
//          llamacpp_e2e=<s>
// where e2e is the prompt's reading plus the decoding of all new tokens, and
// "busy_decode=<tokens/s> (<percent>)": 32 more tokens decoded while
// --busy-check cores (2 unless 0) are kept busy by other processes, as a
// fraction of the quiet decode just before; plus
// "ready=<s>" (load from a warm file cache) and bytes per token on a second,
// indented line. The machine's load average is printed first: other work
// makes every figure noisy, so compare figures of one run. roofline = bytes of weights and cache read per decoded
// token × tokens/s ÷ the bandwidth of a streaming copy (bytes read + written)
// measured on the same thread pool just before that model decodes (printed
// on the second line; the first line's figure is the run's first probe). --busy K keeps K cores busy with other
// processes for the whole run (a desktop is never idle). --no-vision skips the
// vision rows. For profiling, VEXLO_BENCH_PREFILL_REPEAT=N first reads the
// prompt N more times, each into a fresh state as a new request does, and
// prints each time on stderr.
//
// llama.cpp comes from benchmarks/engine/install-llamacpp.sh (the prebuilt CPU
// build in the npm package @node-llama-cpp/linux-x64, driven by
// llamacpp-bench.mjs); the GGUF is written by write-gguf.py. Without them the
// llamacpp fields read n/a.

#include "FixtureCheckpoint.h"
#include "VisionBench.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/session/Model.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace vexlo::engine;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// llama.cpp's threads spin at every step: on a loaded machine its decoding
// can crawl, so it decodes for at most --llamacpp-budget seconds (its end-to-end
// time is then estimated from the rate) and is stopped after this many.
constexpr int kLlamacppTimeout = 900;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Options {
    std::vector<std::string> models;
    int decode = 150;
    int prefill = 600;
    int threads = 0;
    int busy = 0;
    int busyCheck = 2;
    bool visionOnly = false;
    bool vision = true;
    int llamacppBudget = 120;
    bool llamacpp = true;
    std::string work = "/tmp/vexlo-bench-engine";
    std::string fixtures = VEXLO_ENGINE_FIXTURES;
};

// Bytes per second of a streaming copy (read + written) on the pool's threads.
double measureBandwidth(ThreadPool &pool) {
    const size_t bytes = size_t(512) << 20;
    std::vector<char> src(bytes, 1), dst(bytes, 0);
    const int64_t chunk = 1 << 20;
    const int64_t chunks = int64_t(bytes) / chunk;
    double best = 0;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = Clock::now();
        pool.parallelFor(chunks, 1, [&](int64_t b, int64_t e) {
            std::memcpy(dst.data() + b * chunk, src.data() + b * chunk, size_t((e - b) * chunk));
        });
        const double s = seconds(t0, Clock::now());
        best = std::max(best, 2.0 * double(bytes) / s);
    }
    return best;
}

void readWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(size_t(8) << 20);
    while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) {
    }
}

std::string run(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string field(const std::string &text, const std::string &key) {
    const auto at = text.find(key + "=");
    if (at == std::string::npos)
        return "n/a";
    const auto end = text.find_first_of(" \n", at);
    return text.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

std::string shellQuote(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string llamacppDir() {
    if (const char *env = std::getenv("VEXLO_LLAMACPP_DIR"))
        return env;
    const char *cache = std::getenv("XDG_CACHE_HOME");
    const std::string base =
        cache ? cache : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + "/.cache";
    return base + "/vexlo-bench/llamacpp";
}

[[noreturn]] void spin() {
    volatile uint64_t x = 0;
    for (;;)
        x = x + 1;
}

// Other programs on the cores: processes of their own (this binary run again
// with --spin), not forks of this one. A fork would share every page of the
// model's state copy-on-write, so each page the engine next wrote would fault
// and be copied: a cost of the benchmark, not of busy cores.
struct BusyCores {
    std::vector<pid_t> children;
    explicit BusyCores(int n) {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                execl("/proc/self/exe", "bench_engine", "--spin", static_cast<char *>(nullptr));
                spin(); // exec failed: spin here rather than not at all
            }
            if (pid > 0)
                children.push_back(pid);
        }
    }
    ~BusyCores() {
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--spin") == 0)
        spin();
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--models") {
            std::stringstream ss(next());
            std::string m;
            while (std::getline(ss, m, ','))
                opt.models.push_back(m);
        } else if (a == "--decode") {
            opt.decode = std::max(1, std::stoi(next()));
        } else if (a == "--prefill") {
            opt.prefill = std::max(1, std::stoi(next()));
        } else if (a == "--threads") {
            opt.threads = std::stoi(next());
        } else if (a == "--busy") {
            opt.busy = std::stoi(next());
        } else if (a == "--busy-check") {
            opt.busyCheck = std::stoi(next());
        } else if (a == "--llamacpp-budget") {
            opt.llamacppBudget = std::stoi(next());
        } else if (a == "--vision-only") {
            opt.visionOnly = true;
        } else if (a == "--no-vision") {
            opt.vision = false;
        } else if (a == "--no-llamacpp") {
            opt.llamacpp = false;
        } else if (a == "--work") {
            opt.work = next();
        } else if (a == "--fixtures") {
            opt.fixtures = next();
        } else {
            std::cerr << "unknown argument " << a << "\n";
            return 2;
        }
    }
    const int threads = opt.threads > 0 ? opt.threads : ThreadPool::defaultThreadCount();
    BusyCores busy(opt.busy);
    ThreadPool probe(threads);
    const double bandwidth = measureBandwidth(probe);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("# threads=%d bandwidth=%.1f GB/s (streaming copy, read + written) busy_cores=%d load=%.1f,%.1f,%.1f\n",
                threads, bandwidth / 1e9, opt.busy, load[0], load[1], load[2]);
    std::fflush(stdout);

    std::vector<fs::path> folders;
    for (const auto &entry : fs::directory_iterator(opt.fixtures))
        if (fs::exists(entry.path() / "tensors.txt"))
            folders.push_back(entry.path());
    std::sort(folders.begin(), folders.end());

    const bool haveLlamacpp =
        opt.llamacpp &&
        fs::exists(llamacppDir() + "/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64/llama-addon.node");

    for (const auto &fixture : folders) {
        std::string modelType;
        {
            std::ifstream in(fixture / "config.json");
            std::stringstream ss;
            ss << in.rdbuf();
            const std::string text = ss.str();
            const auto at = text.find("\"model_type\"");
            if (at != std::string::npos) {
                const auto q1 = text.find('"', text.find(':', at) + 1);
                modelType = text.substr(q1 + 1, text.find('"', q1 + 1) - q1 - 1);
            }
        }
        if (opt.visionOnly ||
            (!opt.models.empty() && std::find(opt.models.begin(), opt.models.end(), modelType) == opt.models.end()))
            continue;
        const std::string folder = opt.work + "/" + fixture.filename().string();
        try {
            if (!fs::exists(folder + "/model.safetensors") ||
                fs::last_write_time(folder + "/model.safetensors") < fs::last_write_time(fixture / "tensors.txt"))
                vexlo::bench::writeFixtureCheckpoint(fixture.string(), folder);
            readWholeFile(folder + "/model.safetensors"); // warm file cache
            const auto t0 = Clock::now();
            auto model = Model::load(folder, {}, LoadOptions{threads});
            const double ready = seconds(t0, Clock::now());
            const Architecture &arch = model->architecture();
            ThreadPool &pool = model->threadPool();
            std::mt19937 rng(3);
            std::vector<int32_t> prompt(size_t(opt.prefill));
            for (auto &t : prompt)
                t = int32_t(rng() % uint32_t(std::min(arch.vocabularySize(), 30000)));
            std::vector<float> logits(static_cast<size_t>(arch.vocabularySize()));
            {
                // Touch every weight page once.
                auto warm = arch.newState();
                arch.forward(pool, *warm, prompt.data(), 4, logits.data(), false);
            }
            auto state = arch.newState();
            if (const char *r = getenv("VEXLO_BENCH_PREFILL_REPEAT"))
                for (int i = 0; i < atoi(r); ++i) {
                    auto s2 = arch.newState();
                    const auto q0 = Clock::now();
                    arch.forward(pool, *s2, prompt.data(), int(prompt.size()), logits.data(), false);
                    std::fprintf(stderr, "prefill %.3f s\n", seconds(q0, Clock::now()));
                }
            const auto p0 = Clock::now();
            arch.forward(pool, *state, prompt.data(), int(prompt.size()), logits.data(), false);
            const double prefillSeconds = seconds(p0, Clock::now());
            int32_t token = prompt.back();
            // The memory's bandwidth drifts on a shared machine (by half
            // between minutes here): measure it again just before decoding.
            const double modelBandwidth = measureBandwidth(pool);
            const auto d0 = Clock::now();
            for (int i = 0; i < opt.decode; ++i) {
                token = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
                arch.forward(pool, *state, &token, 1, logits.data(), false);
            }
            const double decodeSeconds = seconds(d0, Clock::now());
            const double decodeRate = opt.decode / decodeSeconds;
            std::string busyDecode = "n/a";
            if (opt.busyCheck > 0) {
                BusyCores others(opt.busyCheck);
                const int steps = 32;
                const auto b0 = Clock::now();
                for (int i = 0; i < steps; ++i) {
                    token = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
                    arch.forward(pool, *state, &token, 1, logits.data(), false);
                }
                const double rate = steps / seconds(b0, Clock::now());
                char text[64];
                std::snprintf(text, sizeof text, "%.2f(%.0f%%)", rate, 100.0 * rate / decodeRate);
                busyDecode = text;
            }
            const int64_t mid = opt.prefill + opt.decode / 2;
            uint64_t cacheBytes = 0;
            for (const auto &kv : state->kv)
                cacheBytes += kv.bytesReadAt(mid);
            for (const auto &r : state->recurrent)
                cacheBytes += r.size() * sizeof(float);
            const double bytesPerToken = double(arch.weightBytesPerToken() + cacheBytes);
            const double roofline = bytesPerToken * decodeRate / modelBandwidth;

            std::string llDecode = "n/a", llPrefill = "n/a", llTotal = "n/a";
            if (haveLlamacpp) {
                const std::string gguf = opt.work + "/" + fixture.filename().string() + ".gguf";
                if (!fs::exists(gguf) || fs::last_write_time(gguf) < fs::last_write_time(fixture / "config.json"))
                    run("python3 " + shellQuote(std::string(VEXLO_BENCH_SCRIPTS) + "/write-gguf.py") + " " +
                        shellQuote((fixture / "config.json").string()) + " " + shellQuote(gguf) + " 2>&1");
                readWholeFile(gguf);
                const std::string out =
                    run("cd " + shellQuote(llamacppDir()) + " && timeout " + std::to_string(kLlamacppTimeout) +
                        " node " + shellQuote(std::string(VEXLO_BENCH_SCRIPTS) + "/llamacpp-bench.mjs") + " " +
                        shellQuote(gguf) + " " + std::to_string(threads) + " " + std::to_string(opt.prefill) + " " +
                        std::to_string(opt.decode) + " " + std::to_string(opt.llamacppBudget) + " 2>&1");
                llDecode = field(out, "decode");
                llPrefill = field(out, "prefill");
                llTotal = field(out, "total");
                if (field(out, "partial") != "n/a")
                    llTotal += "(estimated)";
                if (llDecode == "n/a")
                    std::fprintf(stderr, "llama.cpp run failed for %s:\n%s\n", modelType.c_str(), out.c_str());
            }
            std::printf("engine %s decode=%.2f roofline=%.2f prefill=%.2f e2e=%.1f busy_decode=%s llamacpp_decode=%s "
                        "llamacpp_prefill=%s llamacpp_e2e=%s\n",
                        modelType.c_str(), decodeRate, roofline, opt.prefill / prefillSeconds,
                        prefillSeconds + decodeSeconds, busyDecode.c_str(), llDecode.c_str(), llPrefill.c_str(),
                        llTotal.c_str());
            std::printf("    ready=%.3fs weights=%.2fGB bytes_per_token=%.1fMB bandwidth=%.1fGB/s busy_cores=%d\n",
                        ready, double(model->weightBytes()) / 1e9, bytesPerToken / 1e6, modelBandwidth / 1e9,
                        opt.busy);
        } catch (const EngineError &e) {
            std::printf("engine %s failed: %s\n", modelType.c_str(), e.message().c_str());
        } catch (const std::exception &e) {
            std::printf("engine %s failed: %s\n", modelType.c_str(), e.what());
        }
        std::fflush(stdout);
    }
    if (opt.vision)
        vexlo::bench::benchVision(opt.fixtures, opt.work, threads, opt.decode, opt.models);
    return 0;
}
