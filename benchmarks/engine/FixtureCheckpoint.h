#pragma once

// Writes a random-weight checkpoint with exactly the tensors (names, dtypes,
// shapes) of a real model, from its fixture folder: config.json as published
// and tensors.txt ("<name> <DTYPE> <d0>,<d1>,..." per line). Quantized codes are
// uniform random, scales small, norms one, other floats small normals: the
// numbers mean nothing, the bytes read per token are the real model's.

#include <cstdint>
#include <string>

namespace vexlo::bench {

// Returns the bytes of weights written. Throws std::runtime_error.
uint64_t writeFixtureCheckpoint(const std::string &fixtureFolder, const std::string &outFolder, uint64_t seed = 1);

} // namespace vexlo::bench
