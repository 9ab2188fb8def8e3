/*
 * Holds the key and value rows of attention layers as raw bytes and counts the bytes kept and
 * read. A position must be covered by reserve before store writes it, since store checks no
 * bounds. A view carries bare pointers, so it has to be taken after the reserve that may move the
 * rows.
 */
#include "runtime/engine/session/Caches.h"

#include "runtime/engine/kernels/Matmul.h"

#include <algorithm>
#include <cstring>

namespace vexlo::engine {

LayerKv::LayerKv(int kvHeads, int headDim, int window, int maxPositions)
    : m_kvHeads(kvHeads), m_headDim(headDim), m_window(window), m_maxPositions(maxPositions),
      m_half(activeIsa() == Isa::Avx512 && avx512::attentionApplies(headDim)) {
    // The extra chunk of slots lets a whole chunk be stored before its first query runs without
    // overwriting that query's window. A window of 4096 gives 4608 slots; if that is no smaller
    // than maxPositions, a ring saves nothing and the plain layout is used.
    if (window > 0 && window + kMaxForwardChunk < maxPositions) {
        m_ring = true;
        m_capacity = window + kMaxForwardChunk;
    }
}

void LayerKv::reserve(int64_t end) {
    const size_t row = std::max<size_t>(1, rowElements() * elementBytes());
    const int64_t current = int64_t(m_keys.size() / row);
    int64_t grown;
    if (m_ring) {
        if (current >= m_capacity)
            return;
        grown = m_capacity;
    } else {
        if (current >= end)
            return;
        // Doubling keeps copies rare, and the cap below never goes under end. From 256 rows, end
        // 257 asks for 512, or 400 when maxPositions is 400.
        grown = std::max<int64_t>(end, std::max<int64_t>(256, current * 2));
        if (m_maxPositions > 0)
            grown = std::min<int64_t>(grown, std::max<int64_t>(end, m_maxPositions));
    }
    m_keys.resize(size_t(grown) * row);
    m_values.resize(size_t(grown) * row);
}

void LayerKv::store(int64_t position, const float *key, const float *value) {
    const size_t n = rowElements();
    const size_t at = slot(position) * n * elementBytes();
    if (m_half) {
        avx512::toHalf(key, reinterpret_cast<uint16_t *>(m_keys.data() + at), int(n));
        avx512::toHalf(value, reinterpret_cast<uint16_t *>(m_values.data() + at), int(n));
    } else {
        std::memcpy(m_keys.data() + at, key, n * sizeof(float));
        std::memcpy(m_values.data() + at, value, n * sizeof(float));
    }
}

KvView LayerKv::view() const {
    KvView v;
    if (m_half) {
        v.halfKeys = reinterpret_cast<const uint16_t *>(m_keys.data());
        v.halfValues = reinterpret_cast<const uint16_t *>(m_values.data());
    } else {
        v.keys = reinterpret_cast<const float *>(m_keys.data());
        v.values = reinterpret_cast<const float *>(m_values.data());
    }
    v.capacity = int(m_capacity);
    v.ring = m_ring;
    return v;
}

uint64_t LayerKv::bytesReadAt(int64_t position) const {
    int64_t seen = position + 1;
    if (m_window > 0)
        seen = std::min<int64_t>(seen, m_window);
    return uint64_t(seen) * 2 * rowElements() * elementBytes();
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
