// Times llama.cpp (the prebuilt CPU build of @node-llama-cpp/linux-x64, through
// node-llama-cpp) on a GGUF: prefill of <prefill> tokens in one batch, then
// <decode> single-token evaluations, for at most [budget] seconds of decoding.
// Run from the folder install-llamacpp.sh filled:
//   node llamacpp-bench.mjs <model.gguf> <threads> <prefill> <decode> [budget]
// Prints "prefill=<tokens/s> decode=<tokens/s> total=<s>" (total: both phases;
// estimated from the rate, with "partial=<tokens decoded>", when the budget ran out).
import {join} from "node:path";
import {pathToFileURL} from "node:url";

// node-llama-cpp is installed in the current folder, not beside this script.
const {getLlama, LlamaLogLevel} =
    await import(pathToFileURL(join(process.cwd(), "node_modules/node-llama-cpp/dist/index.js")).href);

const [gguf, threadsArg, prefillArg, decodeArg, budgetArg] = process.argv.slice(2);
const threads = Number(threadsArg), prefill = Number(prefillArg), decode = Number(decodeArg);
const budget = Number(budgetArg ?? Infinity);
const llama = await getLlama({gpu: false, build: "never", logLevel: LlamaLogLevel.error, maxThreads: threads});
const model = await llama.loadModel({modelPath: gguf, gpuLayers: 0});
const context = await model.createContext({contextSize: prefill + decode + 64, batchSize: prefill, threads,
                                           sequences: 1});
const sequence = context.getSequence();
const tokens = Array.from({length: prefill}, (_, i) => 259 + (i * 7919) % 20000);

// Warm-up: touch every weight once.
await sequence.evaluateWithoutGeneratingNewTokens(tokens.slice(0, 4));
await sequence.clearHistory();

let start = performance.now();
await sequence.evaluateWithoutGeneratingNewTokens(tokens);
const prefillSeconds = (performance.now() - start) / 1000;
start = performance.now();
let decoded = 0;
while (decoded < decode && (performance.now() - start) / 1000 < budget)
    await sequence.evaluateWithoutGeneratingNewTokens([tokens[decoded++ % tokens.length]]);
const decodeRate = decoded / ((performance.now() - start) / 1000);
console.log(`prefill=${(prefill / prefillSeconds).toFixed(2)} decode=${decodeRate.toFixed(2)} ` +
            `total=${(prefillSeconds + decode / decodeRate).toFixed(1)}` + (decoded < decode ? ` partial=${decoded}` : ""));
await context.dispose();
await model.dispose();
