#pragma once

// Rotary positions of a vision model's prompt in three axes (time, row,
// column). A text token's three positions are equal; the image block starts at
// s (the position after the text before it) and its token (t, r, c) of the
// merged grid sits at (s + t, s + r, s + c); text after it continues at
// s + max(grid sides), through the whole generation. The head's rotary
// frequencies are shared out between the axes by mrope_section, either in
// contiguous sections (the first section[0] frequencies turn with time, the
// next section[1] with the row, the rest with the column) or interleaved
// (frequency i goes to the row axis when i % 3 == 1 and i < 3 · section[1], to
// the column axis when i % 3 == 2 and i < 3 · section[2], else to time).

#include "runtime/engine/models/ModelConfig.h"
#include "runtime/engine/session/Caches.h"

#include <cstdint>
#include <vector>

namespace vexlo::engine {

struct MultimodalRope {
    std::vector<float> freq;   // headDim / 2 frequencies
    std::vector<uint8_t> axis; // the axis of each: 0 time, 1 row, 2 column

    // mrope_section of rope_scaling (or rope_parameters) and its
    // mrope_interleaved flag (interleavedByDefault when absent); without a
    // section, defaultSection. Throws UnsupportedModelError when the sections
    // do not add up to headDim / 2.
    static MultimodalRope fromConfig(const ModelConfig &config, int headDim, double theta,
                                     std::vector<int64_t> defaultSection, bool interleavedByDefault);

    // For the m tokens ids of a chunk at state.position …: an image token
    // (while the state's image has features left) takes its feature row in x
    // (rows of hidden) and imageRow[t] = that row, else imageRow[t] = -1;
    // every token's angles[t, headDim / 2] follow its three positions.
    // Advances state.imageTokensUsed and keeps imageRopeStart and ropeDelta.
    void place(InferenceState &state, int32_t imageToken, const int32_t *ids, int m, int hidden, float *x,
               float *angles, int *imageRow) const;
};

} // namespace vexlo::engine
