/*
 * Compiles patterns with PCRE2 and runs them over UTF-8 text, giving spans as byte offsets. The
 * compiled code sits in Impl and is only read while matching; each call makes its own MatchData
 * and, except in fullMatch, borrows the calling thread's match context with its JIT stack.
 * Subjects are passed on without a UTF-8 check, so the caller must have made sure of that.
 */
#include "runtime/tokenizer/Regex.h"

#include <pcre2.h>

#include <stdexcept>

namespace vexlo::tokenizer {

struct Regex::Impl {
    pcre2_code *code = nullptr;
    bool jit = false;
};

namespace {

// One JIT stack per thread, large enough for long runs of letters or spaces.
struct ThreadJitStack {
    pcre2_jit_stack *stack = nullptr;
    pcre2_match_context *context = nullptr;
    ThreadJitStack() {
        stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
        context = pcre2_match_context_create(nullptr);
        // Without a stack the context still works: PCRE2 then uses its small default JIT stack.
        if (stack && context)
            pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~ThreadJitStack() {
        if (context)
            pcre2_match_context_free(context);
        if (stack)
            pcre2_jit_stack_free(stack);
    }
};

pcre2_match_context *matchContext() {
    // Built at a thread's first match and freed when the thread ends; the stack starts at 32 KiB
    // and can grow to 8 MiB.
    thread_local ThreadJitStack s;
    return s.context;
}

struct MatchData {
    pcre2_match_data *data;
    explicit MatchData(const pcre2_code *code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(data); }
};

} // namespace

Regex::Regex(const std::string &pattern, bool caseInsensitive) : d(std::make_unique<Impl>()) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if (caseInsensitive)
        options |= PCRE2_CASELESS;
    d->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &errorCode,
                            &errorOffset, nullptr);
    if (!d->code) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(errorCode, buffer, sizeof buffer);
        throw std::runtime_error("invalid regular expression at offset " + std::to_string(errorOffset) + ": " +
                                 reinterpret_cast<const char *>(buffer));
    }
    // A failed JIT compile is no error: the pattern still runs through pcre2_match.
    d->jit = pcre2_jit_compile(d->code, PCRE2_JIT_COMPLETE) == 0;
}

Regex::~Regex() {
    if (d && d->code)
        pcre2_code_free(d->code);
}

bool Regex::search(std::string_view subject, size_t offset, size_t &start, size_t &end) const {
    MatchData md(d->code);
    int rc = pcre2_match(d->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                         PCRE2_NO_UTF_CHECK, md.data, matchContext());
    // Negative covers matching errors as well as no match; start and end are then left as they
    // were.
    if (rc < 0)
        return false;
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md.data);
    start = ov[0];
    end = ov[1];
    return true;
}

bool Regex::fullMatch(std::string_view subject) const {
    MatchData md(d->code);
    // JIT code does not support anchoring asked for at match time, so PCRE2 interprets here and
    // needs no JIT stack.
    int rc = pcre2_match(d->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                         PCRE2_NO_UTF_CHECK | PCRE2_ANCHORED | PCRE2_ENDANCHORED, md.data, nullptr);
    return rc >= 0;
}

void Regex::forEachMatch(std::string_view subject, const std::function<void(size_t, size_t)> &fn) const {
    MatchData md(d->code);
    pcre2_match_context *context = matchContext();
    const auto *data = reinterpret_cast<PCRE2_SPTR>(subject.data());
    size_t offset = 0;
    while (offset <= subject.size()) {
        int rc = d->jit ? pcre2_jit_match(d->code, data, subject.size(), offset, 0, md.data, context)
                        : pcre2_match(d->code, data, subject.size(), offset, PCRE2_NO_UTF_CHECK, md.data, context);
        // The text needed more than the JIT stack allows: repeat this one match in the
        // interpreter, which keeps its state on the heap.
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
            rc = pcre2_match(d->code, data, subject.size(), offset, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, md.data, nullptr);
        if (rc < 0)
            break;
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md.data);
        const size_t s = ov[0], e = ov[1];
        if (e > s) {
            fn(s, e);
            offset = e;
        } else {
            // Empty match: step over one character.
            if (s >= subject.size())
                break;
            // Skips continuation bytes too, so the next match starts on a character: after an
            // empty match at 0 in a text starting with the two-byte "é", offset goes to 1, then 2.
            offset = s + 1;
            while (offset < subject.size() && (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80)
                ++offset;
        }
    }
}

} // namespace vexlo::tokenizer
