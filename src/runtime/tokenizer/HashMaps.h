/*
 * Finds ids by text and merge results by id pair with linear probing: a search starts at the hash
 * masked to the table size and steps on until it meets its key or a free slot. Both tables keep a
 * power-of-two capacity, which the mask needs, and grow before more than half the slots are taken,
 * so a probe has a free slot to end on. A negative id or rank marks a free slot, so stored ones
 * must be zero or more. Calling reserve drops the slots, so it comes before the first insert.
 */
#pragma once

// Open-addressing hash tables for the vocabulary (text → id) and the merge
// ranks ((left id, right id) → rank and merged id). They are built once at
// load and then only read, so lookups need no locking.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::tokenizer {

// The length goes into the start value, since the zero-padded last word alone could not tell "a"
// from "a" followed by a zero byte.
inline uint64_t hashBytes(std::string_view s) {
    // 64-bit FNV-1a over 8-byte words, finished with a mixer.
    uint64_t h = 0xcbf29ce484222325ull ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    // The last zero to seven bytes land in a zeroed word, so the bytes they leave free have a
    // fixed value.
    uint64_t tail = 0;
    std::memcpy(&tail, s.data() + i, s.size() - i);
    h = (h ^ tail) * 0x100000001b3ull;
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    h ^= h >> 32;
    return h;
}

class StringIdMap {
public:
    void reserve(size_t count) {
        size_t cap = 16;
        // At least twice the count: 100 entries ask for 200 slots and get 256.
        while (cap < count * 2)
            cap <<= 1;
        m_slots.assign(cap, Slot{});
        m_mask = cap - 1;
    }

    // Keys must outlive the map (they point into the owner's storage).
    // Returns false when the key was already present (its id is replaced).
    bool insert(std::string_view key, int32_t id) {
        // With 16 slots the ninth insert grows the table, as 9 * 2 is more than 16. An empty table
        // grows here too.
        if ((m_size + 1) * 2 > m_slots.size())
            grow();
        const uint64_t h = hashBytes(key);
        size_t i = h & m_mask;
        for (;;) {
            Slot &s = m_slots[i];
            if (s.id < 0) {
                s = Slot{h, key.data(), uint32_t(key.size()), id};
                ++m_size;
                return true;
            }
            // Hash and length are compared first, so the bytes are read just for a likely match.
            if (s.hash == h && s.length == key.size() && std::memcmp(s.data, key.data(), key.size()) == 0) {
                s.id = id;
                return false;
            }
            i = (i + 1) & m_mask;
        }
    }

    int32_t find(std::string_view key) const {
        if (m_slots.empty())
            return -1;
        const uint64_t h = hashBytes(key);
        size_t i = h & m_mask;
        for (;;) {
            const Slot &s = m_slots[i];
            if (s.id < 0)
                return -1;
            if (s.hash == h && s.length == key.size() && std::memcmp(s.data, key.data(), key.size()) == 0)
                return s.id;
            i = (i + 1) & m_mask;
        }
    }

    size_t size() const { return m_size; }

private:
    struct Slot {
        uint64_t hash = 0;
        const char *data = nullptr;
        uint32_t length = 0;
        int32_t id = -1;
    };

    void grow() {
        std::vector<Slot> old = std::move(m_slots);
        reserve(old.empty() ? 8 : old.size());
        // The inserts below count the entries again, and reserve leaves the size alone.
        m_size = 0;
        for (const Slot &s : old)
            if (s.id >= 0)
                insert(std::string_view(s.data, s.length), s.id);
    }

    std::vector<Slot> m_slots;
    size_t m_mask = 0;
    size_t m_size = 0;
};

struct Merge {
    int32_t rank = -1;
    int32_t merged = -1;
};

class PairMap {
public:
    void reserve(size_t count) {
        size_t cap = 16;
        while (cap < count * 2)
            cap <<= 1;
        m_slots.assign(cap, Slot{});
        m_mask = cap - 1;
    }

    // Going through uint32_t keeps a negative b from spreading its sign over the upper half:
    // key(1, 2) is 0x0000000100000002.
    static uint64_t key(int32_t a, int32_t b) { return (uint64_t(uint32_t(a)) << 32) | uint32_t(b); }

    // Keeps the first (lowest-ranked) entry of a pair.
    void insert(int32_t a, int32_t b, Merge merge) {
        if ((m_size + 1) * 2 > m_slots.size())
            grow();
        const uint64_t k = key(a, b);
        size_t i = mix(k) & m_mask;
        for (;;) {
            Slot &s = m_slots[i];
            if (s.merge.rank < 0) {
                s = Slot{k, merge};
                ++m_size;
                return;
            }
            // The pair is there already, so the later merge is dropped.
            if (s.key == k)
                return;
            i = (i + 1) & m_mask;
        }
    }

    Merge find(int32_t a, int32_t b) const {
        if (m_slots.empty())
            return {};
        const uint64_t k = key(a, b);
        size_t i = mix(k) & m_mask;
        for (;;) {
            const Slot &s = m_slots[i];
            if (s.merge.rank < 0)
                return {};
            if (s.key == k)
                return s.merge;
            i = (i + 1) & m_mask;
        }
    }

    size_t size() const { return m_size; }

private:
    struct Slot {
        uint64_t key = 0;
        Merge merge;
    };

    static uint64_t mix(uint64_t k) {
        // The mask uses the low bits, which hold just the right id. Folding the upper half down
        // lets the left id choose the slot too.
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdull;
        k ^= k >> 33;
        return k;
    }

    void grow() {
        std::vector<Slot> old = std::move(m_slots);
        reserve(old.empty() ? 8 : old.size());
        m_size = 0;
        for (const Slot &s : old)
            if (s.merge.rank >= 0)
                insert(int32_t(s.key >> 32), int32_t(uint32_t(s.key)), s.merge);
    }

    std::vector<Slot> m_slots;
    size_t m_mask = 0;
    size_t m_size = 0;
};

} // namespace vexlo::tokenizer
