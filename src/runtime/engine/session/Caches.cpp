#include "runtime/engine/session/Caches.h"

#include <algorithm>

namespace vexlo::engine {

LayerKv::LayerKv(int kvHeads, int headDim, int window, int maxPositions)
    : m_kvHeads(kvHeads), m_headDim(headDim), m_window(window), m_maxPositions(maxPositions) {
    if (window > 0 && window + kMaxForwardChunk < maxPositions) {
        m_ring = true;
        m_capacity = window + kMaxForwardChunk;
    }
}

void LayerKv::reserve(int64_t end) {
    const size_t row = std::max<size_t>(1, size_t(m_kvHeads) * size_t(m_headDim));
    const int64_t current = int64_t(m_keys.size() / row);
    int64_t grown;
    if (m_ring) {
        if (current >= m_capacity)
            return;
        grown = m_capacity;
    } else {
        if (current >= end)
            return;
        grown = std::max<int64_t>(end, std::max<int64_t>(256, current * 2));
        if (m_maxPositions > 0)
            grown = std::min<int64_t>(grown, std::max<int64_t>(end, m_maxPositions));
    }
    m_keys.resize(size_t(grown) * row);
    m_values.resize(size_t(grown) * row);
}

float *LayerKv::key(int64_t position) { return m_keys.data() + slot(position) * size_t(m_kvHeads) * size_t(m_headDim); }

float *LayerKv::value(int64_t position) {
    return m_values.data() + slot(position) * size_t(m_kvHeads) * size_t(m_headDim);
}

KvView LayerKv::view() const {
    KvView v;
    v.keys = m_keys.data();
    v.values = m_values.data();
    v.capacity = int(m_capacity);
    v.ring = m_ring;
    return v;
}

uint64_t LayerKv::bytesReadAt(int64_t position) const {
    int64_t seen = position + 1;
    if (m_window > 0)
        seen = std::min<int64_t>(seen, m_window);
    return uint64_t(seen) * 2 * uint64_t(m_kvHeads) * uint64_t(m_headDim) * sizeof(float);
}

uint64_t InferenceState::cacheBytes() const {
    uint64_t total = 0;
    for (const auto &l : kv)
        total += l.bytes();
    for (const auto &r : recurrent)
        total += r.size() * sizeof(float);
    return total;
}

} // namespace vexlo::engine
