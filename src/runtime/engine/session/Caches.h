#pragma once

// What a model remembers between tokens of one generation: per attention layer
// a key/value cache that grows as needed (full layers: doubling, up to the
// context; sliding-window layers: a fixed ring of window + prefill-chunk
// slots), and per recurrent layer free-form state buffers (convolution
// history, delta-net state) that the architecture sizes itself.

#include "runtime/engine/kernels/Ops.h"
#include "runtime/engine/session/CancelFlag.h"
#include "runtime/engine/session/ImageInput.h"
#include "runtime/engine/session/PageArray.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexlo::engine {

// Tokens an architecture's forward() takes at once; longer inputs are split.
constexpr int kMaxForwardChunk = 512;

class LayerKv {
public:
    LayerKv() = default;
    // window 0: every position is kept (grows with the sequence, up to maxPositions).
    LayerKv(int kvHeads, int headDim, int window, int maxPositions);

    // Makes room for positions up to (not including) end.
    void reserve(int64_t end);
    // Keeps position's key and value rows [kvHeads, headDim].
    void store(int64_t position, const float *key, const float *value);
    KvView view() const;
    int window() const { return m_window; }
    // Rows are float16 where the AVX-512 attention reads them (half the
    // bytes a decoding step streams), float32 elsewhere.
    bool half() const { return m_half; }
    uint64_t bytes() const { return uint64_t(m_keys.size() + m_values.size()); }
    // Bytes attention reads for one query at position (keys and values it sees).
    uint64_t bytesReadAt(int64_t position) const;

private:
    size_t slot(int64_t position) const { return size_t(m_ring ? position % m_capacity : position); }
    size_t elementBytes() const { return m_half ? 2 : 4; }
    size_t rowElements() const { return size_t(m_kvHeads) * size_t(m_headDim); }
    int m_kvHeads = 0;
    int m_headDim = 0;
    int m_window = 0;
    int m_maxPositions = 0;
    bool m_ring = false;
    int64_t m_capacity = 0;
    bool m_half = false;
    // The rows' bytes: floats, or float16 values when m_half.
    PageArray<uint8_t> m_keys;
    PageArray<uint8_t> m_values;
};

struct InferenceState {
    int64_t position = 0; // tokens already seen
    std::vector<LayerKv> kv;                      // indexed by layer (empty for non-attention layers)
    std::vector<std::vector<float>> recurrent;    // indexed by layer, owned by the architecture
    std::vector<PageArray<float>> scratch;        // working buffers of forward()
    // Set by the generator: forward() may stop between layers once it is
    // cancelled (the state is then abandoned), so a long prefill chunk does not
    // hold up a cancel.
    const CancelFlag *cancel = nullptr;
    // A vision model's image: its features replace the embeddings of the
    // prompt's image tokens, in order (imageTokensUsed of them so far). A
    // text position after the image sits at position + ropeDelta on the
    // rotary axes; imageRopeStart is where the image block starts on them.
    std::shared_ptr<const VisionFeatures> image;
    int imageTokensUsed = 0;
    int64_t imageRopeStart = 0;
    int64_t ropeDelta = 0;
    bool cancelled() const { return cancel && cancel->isCancelled(); }

    float *buffer(size_t index, size_t floats) {
        if (scratch.size() <= index)
            scratch.resize(index + 1);
        if (scratch[index].size() < floats)
            scratch[index].resize(floats);
        return scratch[index].data();
    }
    uint64_t cacheBytes() const;
};

} // namespace vexlo::engine
