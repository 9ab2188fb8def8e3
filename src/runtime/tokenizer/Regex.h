#pragma once

// PCRE2 in UTF mode with Unicode classes (\p{L}, \s over all of Unicode), JIT
// compiled where the platform has it. A compiled pattern is shared between
// threads; each match uses its own match data.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vexlo::tokenizer {

class Regex {
public:
    // Throws std::runtime_error with PCRE2's message for a bad pattern.
    explicit Regex(const std::string &pattern, bool caseInsensitive = false);
    ~Regex();
    Regex(const Regex &) = delete;
    Regex &operator=(const Regex &) = delete;

    // Calls fn(start, end) for each non-overlapping match, left to right
    // (offsets in bytes). The subject must be valid UTF-8.
    void forEachMatch(std::string_view subject, const std::function<void(size_t, size_t)> &fn) const;
    // First match at or after offset: true and the span, or false.
    bool search(std::string_view subject, size_t offset, size_t &start, size_t &end) const;
    // Whole-subject match.
    bool fullMatch(std::string_view subject) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace vexlo::tokenizer
