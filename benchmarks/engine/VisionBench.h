#pragma once

// The vision rows of bench_engine: for each vision fixture (a config.json with
// a vision_config), at the real shapes with random weights and a 512 × 512
// image, one line
//
//   vision <model_type> threads=… tower_ms=… torch_tower_ms=… prompt_tokens=… prefill=… ttft_ms=… decode=…
//
// tower_ms: the vision tower's forward; torch_tower_ms: PyTorch's CPU forward
// of the same tower shapes in float32 on the same thread count
// (vision-torch-<model_type>.py, "n/a" without PyTorch or past its time
// budget); prompt_tokens: the application's request (the local vision
// provider's system prompt, a preset's instructions, the image's tokens);
// prefill: those tokens read per second; ttft_ms: tower plus prompt reading
// plus the first token, what a user waits; decode: tokens per second after it.

#include <string>
#include <vector>

namespace vexlo::bench {

void benchVision(const std::string &fixtures, const std::string &work, int threads, int decode,
                 const std::vector<std::string> &models);

} // namespace vexlo::bench
