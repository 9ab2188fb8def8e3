#pragma once

// A growable array of trivially copyable elements in anonymous memory of its
// own, for the large working buffers of a generation (key/value caches,
// per-layer scratch). Unlike std::vector it never fills or copies on growth:
// the kernel hands out zeroed pages on first touch, in 2 MB pages where the
// array is large enough, and a larger size is reached with mremap, which moves
// page tables rather than bytes. A prompt's first layer thus no longer stalls
// every worker while one thread zeroes and copies hundreds of megabytes.
//
// New elements read as zero, as with std::vector::resize().

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

namespace vexlo::engine {

template <typename T>
class PageArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    PageArray() = default;
    explicit PageArray(size_t n) { resize(n); }
    PageArray(const PageArray &) = delete;
    PageArray &operator=(const PageArray &) = delete;
    PageArray(PageArray &&other) noexcept { swap(other); }
    PageArray &operator=(PageArray &&other) noexcept {
        PageArray(std::move(other)).swap(*this);
        return *this;
    }
    ~PageArray() {
        if (m_base)
            ::munmap(m_base, m_mapped);
    }

    T *data() { return static_cast<T *>(m_base); }
    const T *data() const { return static_cast<const T *>(m_base); }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T &operator[](size_t i) { return data()[i]; }
    const T &operator[](size_t i) const { return data()[i]; }

    // Grows or shrinks to n elements, keeping the first min(n, size()) of them.
    void resize(size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes > m_mapped) {
            const size_t length = roundUp(bytes);
            void *p = m_base ? ::mremap(m_base, m_mapped, length, MREMAP_MAYMOVE)
                             : ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED)
                throw std::bad_alloc();
            if (length >= kHugePage)
                ::madvise(p, length, MADV_HUGEPAGE);
            m_base = p;
            m_mapped = length;
        }
        // Elements given up by an earlier shrink hold old values: clear the
        // ones that come back. Beyond the high-water mark pages are still zero.
        if (n > m_size && m_size < m_used)
            std::memset(static_cast<void *>(data() + m_size), 0, (std::min(n, m_used) - m_size) * sizeof(T));
        m_size = n;
        m_used = std::max(m_used, n);
    }

    void swap(PageArray &other) noexcept {
        std::swap(m_base, other.m_base);
        std::swap(m_mapped, other.m_mapped);
        std::swap(m_size, other.m_size);
        std::swap(m_used, other.m_used);
    }

private:
    static constexpr size_t kPage = 4096;
    static constexpr size_t kHugePage = size_t(2) << 20;
    static size_t roundUp(size_t bytes) {
        const size_t unit = bytes >= kHugePage ? kHugePage : kPage;
        return (bytes + unit - 1) / unit * unit;
    }

    void *m_base = nullptr;
    size_t m_mapped = 0; // bytes
    size_t m_size = 0;   // elements
    size_t m_used = 0;   // elements ever in use (those past it are untouched zero pages)
};

} // namespace vexlo::engine
