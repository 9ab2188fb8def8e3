/*
 * Turns the JSON description of a tokenizer into working stages and runs text through them. A
 * normalizer rewrites the string in place, a pre-tokenizer cuts it into pieces, BpeModel turns
 * each piece into ids, a post-processor adds special ids, and a decoder turns token texts back
 * into readable text. Each static build function picks a private class by the "type" key, calls
 * itself for a "Sequence", and returns null for a null config or, outside strict mode, for a type
 * it does not know. The stages do their work in const methods; the state that changes while
 * encoding is BpeModel's cache, which a mutex guards.
 */
#include "runtime/tokenizer/Pipeline.h"

#include "runtime/tokenizer/TokenizerError.h"
#include "runtime/tokenizer/Utf8.h"

#include <algorithm>
#include <atomic>
#include <queue>
#include <thread>

namespace vexlo::tokenizer {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Reports a component that this code does not implement, as opposed to malformed(), which reports
// a broken description. A missing type is shown as "(no type)" so that the message still has a
// subject.
[[noreturn]] void unsupported(const char *kind, std::string_view type) {
    throw UnsupportedComponentError(QString::fromLatin1(kind), type.empty() ? QStringLiteral("(no type)") : qs(type));
}

[[noreturn]] void malformed(const QString &what) {
    throw TokenizerError(QStringLiteral("The tokenizer file is malformed: %1.").arg(what));
}

// Only a value that is not a string is refused. An empty string passes, so callers that cannot
// work with one must check for it themselves, as Pattern does.
std::string stringField(const fastjson::Value &config, std::string_view key, const char *component) {
    fastjson::Value v = config[key];
    if (!v.isString())
        malformed(QStringLiteral("%1 needs the text “%2”").arg(QString::fromLatin1(component), qs(key)));
    return v.toString();
}

// A pattern of Split, Replace: {"String": "..."} or {"Regex": "..."}.
struct Pattern {
    // Exactly one of the two is in use: a null regex means that literal holds the pattern. The
    // literal must not be empty, because forEachMatch moves on by its length and would never leave
    // the spot.
    std::string literal;
    std::unique_ptr<Regex> regex;

    Pattern(const fastjson::Value &config, const char *component) {
        fastjson::Value p = config["pattern"];
        if (p["String"].isString()) {
            literal = p["String"].toString();
            if (literal.empty())
                malformed(QStringLiteral("%1 has an empty pattern").arg(QString::fromLatin1(component)));
        } else if (p["Regex"].isString()) {
            // The Regex constructor's runtime_error becomes a TokenizerError here, so that the
            // message names the component the bad pattern belongs to.
            try {
                regex = std::make_unique<Regex>(p["Regex"].toString());
            } catch (const std::runtime_error &e) {
                malformed(QStringLiteral("%1 has an invalid pattern (%2)")
                              .arg(QString::fromLatin1(component), QString::fromUtf8(e.what())));
            }
        } else {
            malformed(QStringLiteral("%1 needs a pattern").arg(QString::fromLatin1(component)));
        }
    }

    // Calls fn(begin, end) with byte offsets into text. The literal search resumes behind each
    // hit, so matches do not overlap: "aa" in "aaaaa" gives (0, 2) and (2, 4), and the last "a"
    // stays unmatched.
    template <typename Fn>
    void forEachMatch(std::string_view text, Fn &&fn) const {
        if (regex) {
            regex->forEachMatch(text, fn);
            return;
        }
        size_t pos = 0;
        while ((pos = text.find(literal, pos)) != std::string_view::npos) {
            fn(pos, pos + literal.size());
            pos += literal.size();
        }
    }

    // Copies the gap before each match, then the replacement, and last the tail behind the final
    // match. This relies on matches arriving in ascending order: a match starting before prev
    // would make s - prev wrap around.
    std::string replaceAll(std::string_view text, std::string_view with) const {
        std::string out;
        out.reserve(text.size());
        size_t prev = 0;
        forEachMatch(text, [&](size_t s, size_t e) {
            out.append(text.substr(prev, s - prev));
            out.append(with);
            prev = e;
        });
        out.append(text.substr(prev));
        return out;
    }
};

// Returns early without allocating when there is nothing to replace. The search runs over the old
// text while the result grows in out, so inserted text is never searched again, and replacing "a"
// by "aa" ends after one pass.
void replaceAllLiteral(std::string &text, std::string_view from, std::string_view to) {
    if (from.empty() || text.find(from) == std::string::npos)
        return;
    std::string out;
    out.reserve(text.size() + 16);
    size_t prev = 0, pos;
    while ((pos = text.find(from, prev)) != std::string::npos) {
        out.append(text, prev, pos - prev);
        out.append(to);
        prev = pos + from.size();
    }
    out.append(text, prev, std::string::npos);
    text.swap(out);
}

// Gives the byte length of the white space at the start. It steps by whole code points, so a space
// of several bytes is counted entirely or not at all.
size_t leadingSpace(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
        size_t next = pos;
        if (!utf8::isSpace(utf8::next(s, next)))
            break;
        pos = next;
    }
    return pos;
}

// Gives the byte offset where the white space at the end begins, or s.size() if there is none, so
// that erasing from there does nothing. In "a b  " the run at 1 is ended by the "b", and the run
// at 3 lasts to the end, which gives 3.
size_t trailingSpaceStart(std::string_view s) {
    // Walks forward remembering where the last run of spaces began.
    size_t pos = 0, runStart = s.size();
    bool inRun = false;
    while (pos < s.size()) {
        size_t next = pos;
        bool space = utf8::isSpace(utf8::next(s, next));
        if (space && !inRun) {
            runStart = pos;
            inRun = true;
        } else if (!space) {
            inRun = false;
        }
        pos = next;
    }
    return inRun ? runStart : s.size();
}

// ---- Normalizers ----

class SequenceNormalizer : public Normalizer {
public:
    // They run in this order, each on the output of the one before, so the order in the
    // configuration changes the result. The pointers must not be null; build leaves null steps
    // out.
    std::vector<std::unique_ptr<Normalizer>> items;
    void normalize(std::string &text) const override {
        for (const auto &n : items)
            n->normalize(text);
    }
};

class UnicodeNormalizer : public Normalizer {
public:
    explicit UnicodeNormalizer(utf8::Form form) : m_form(form) {}
    void normalize(std::string &text) const override {
        // ASCII text is the same in all four Unicode forms, so the check before this saves the
        // conversion for plain text without changing any result.
        if (!utf8::isAscii(text))
            text = utf8::normalize(text, m_form);
    }

private:
    utf8::Form m_form;
};

class LowercaseNormalizer : public Normalizer {
public:
    void normalize(std::string &text) const override { text = utf8::toLower(text); }
};

class ReplaceNormalizer : public Normalizer {
public:
    explicit ReplaceNormalizer(const fastjson::Value &config)
        : m_pattern(config, "Replace"), m_content(stringField(config, "content", "Replace")) {}
    // The content goes in as plain text for both kinds of pattern: group references such as "$1"
    // in it are not expanded, even when the pattern is a regex.
    void normalize(std::string &text) const override {
        if (!m_pattern.regex) {
            replaceAllLiteral(text, m_pattern.literal, m_content);
            return;
        }
        text = m_pattern.replaceAll(text, m_content);
    }

private:
    Pattern m_pattern;
    std::string m_content;
};

class PrependNormalizer : public Normalizer {
public:
    explicit PrependNormalizer(const fastjson::Value &config) : m_prepend(stringField(config, "prepend", "Prepend")) {}
    // Empty text stays empty, so that an empty input does not turn into a lone prefix and from
    // there into tokens.
    void normalize(std::string &text) const override {
        if (!text.empty())
            text.insert(0, m_prepend);
    }

private:
    std::string m_prepend;
};

class StripNormalizer : public Normalizer {
public:
    explicit StripNormalizer(const fastjson::Value &config)
        : m_left(config["strip_left"].toBool(true)), m_right(config["strip_right"].toBool(true)) {}
    void normalize(std::string &text) const override {
        // Text made of nothing but white space is already emptied here, because its trailing run
        // starts at 0; the left strip then finds nothing to remove.
        if (m_right)
            text.erase(trailingSpaceStart(text));
        if (m_left)
            text.erase(0, leadingSpace(text));
    }

private:
    bool m_left, m_right;
};

class StripAccentsNormalizer : public Normalizer {
public:
    void normalize(std::string &text) const override {
        if (utf8::isAscii(text))
            return;
        // Goes through UTF-16 because QChar knows the character categories. Only combining marks
        // that stand as characters of their own are dropped: an "é" stored as one code point is a
        // letter and stays, so accents need a decomposing step such as NFD earlier in the
        // sequence.
        QString s = QString::fromStdString(text);
        QString out;
        out.reserve(s.size());
        for (QChar c : s)
            if (c.category() != QChar::Mark_NonSpacing)
                out.append(c);
        text = out.toStdString();
    }
};

} // namespace

// A null result means that there is nothing to do and has to be checked before use, as the
// Sequence branch does. Malformed fields of a known type throw whether or not the context is
// strict.
std::unique_ptr<Normalizer> Normalizer::build(const fastjson::Value &config, const BuildContext &context) {
    if (config.isNull())
        return nullptr;
    std::string_view type = config["type"].toStringView();
    if (type == "Sequence") {
        auto seq = std::make_unique<SequenceNormalizer>();
        fastjson::Value list = config["normalizers"];
        for (size_t i = 0; i < list.size(); ++i)
            if (auto n = build(list.at(i), context))
                seq->items.push_back(std::move(n));
        return seq;
    }
    if (type == "NFC")
        return std::make_unique<UnicodeNormalizer>(utf8::Form::NFC);
    if (type == "NFD")
        return std::make_unique<UnicodeNormalizer>(utf8::Form::NFD);
    if (type == "NFKC")
        return std::make_unique<UnicodeNormalizer>(utf8::Form::NFKC);
    if (type == "NFKD")
        return std::make_unique<UnicodeNormalizer>(utf8::Form::NFKD);
    if (type == "Lowercase")
        return std::make_unique<LowercaseNormalizer>();
    if (type == "Replace")
        return std::make_unique<ReplaceNormalizer>(config);
    if (type == "Prepend")
        return std::make_unique<PrependNormalizer>(config);
    if (type == "Strip")
        return std::make_unique<StripNormalizer>(config);
    if (type == "StripAccents")
        return std::make_unique<StripAccentsNormalizer>();
    if (context.strict)
        unsupported("normalizer", type);
    return nullptr;
}

// ---- Pre-tokenizers ----

namespace {

// Says what becomes of a matched separator. Splitting "a-b" at "-" gives "a", "b" for Removed,
// "a", "-", "b" for Isolated, "a-", "b" for MergedWithPrevious and "a", "-b" for MergedWithNext.
// Contiguous joins neighbouring spans of the same kind, so "a--b" gives "a", "--", "b".
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Accepts each name with a capital or a small first letter. Anything else, a missing behaviour
// included, throws even outside strict mode, since no default is assumed.
SplitBehavior parseBehavior(std::string_view b) {
    if (b == "Removed" || b == "removed")
        return SplitBehavior::Removed;
    if (b == "Isolated" || b == "isolated")
        return SplitBehavior::Isolated;
    if (b == "MergedWithPrevious" || b == "mergedWithPrevious")
        return SplitBehavior::MergedWithPrevious;
    if (b == "MergedWithNext" || b == "mergedWithNext")
        return SplitBehavior::MergedWithNext;
    if (b == "Contiguous" || b == "contiguous")
        return SplitBehavior::Contiguous;
    throw UnsupportedComponentError(QStringLiteral("split behaviour"), qs(b));
}

// A byte range [start, end) of the text, with match telling a pattern match from the text between
// matches. spansOf lists them so that together they cover the whole text in order, which splitBy
// relies on when it joins neighbours.
struct Span {
    size_t start, end;
    bool match;
};

// Splits text at the matched spans, as the behaviour says.
void splitBy(std::string_view text, std::vector<Span> spans, SplitBehavior behavior, bool invert,
             std::vector<std::string> &out) {
    // Inverting swaps the roles of matches and gaps before the behaviour is applied. With a digit
    // pattern and Removed, "a1b" normally gives "a" and "b"; inverted it gives "1".
    if (invert)
        for (Span &s : spans)
            s.match = !s.match;
    std::vector<Span> merged;
    merged.reserve(spans.size());
    switch (behavior) {
    case SplitBehavior::Removed:
        for (const Span &s : spans)
            if (!s.match)
                merged.push_back(s);
        break;
    case SplitBehavior::Isolated:
        merged = spans;
        break;
    case SplitBehavior::MergedWithPrevious: {
        bool previousMatch = false;
        for (const Span &s : spans) {
            // A match joins the piece before it only if the span just before was not a match
            // itself. With "-" as the pattern, "a--b" gives "a-", "-", "b". A match at the very
            // start has nothing to join and becomes a piece of its own.
            if (s.match && !previousMatch && !merged.empty())
                merged.back().end = s.end;
            else
                merged.push_back(s);
            previousMatch = s.match;
        }
        break;
    }
    case SplitBehavior::MergedWithNext: {
        bool previousMatch = false;
        // Walks from the end so that the piece a match should join already exists. "a--b" is
        // collected as "-b", "-", "a", and the reversal after the loop restores the order of the
        // text.
        for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
            if (it->match && !previousMatch && !merged.empty())
                merged.back().start = it->start;
            else
                merged.push_back(*it);
            previousMatch = it->match;
        }
        std::reverse(merged.begin(), merged.end());
        break;
    }
    case SplitBehavior::Contiguous: {
        bool previousMatch = false;
        bool first = true;
        for (const Span &s : spans) {
            // The first flag keeps the opening span from being compared with the initial
            // previousMatch; without it, text that starts with a gap would call back() on an empty
            // list.
            if (!first && s.match == previousMatch)
                merged.back().end = s.end;
            else
                merged.push_back(s);
            previousMatch = s.match;
            first = false;
        }
        break;
    }
    }
    // Empty spans are dropped here for all behaviours, so a pattern that matches the empty string
    // adds no empty pieces.
    for (const Span &s : merged)
        if (s.end > s.start)
            out.emplace_back(text.substr(s.start, s.end - s.start));
}

// Fills the gaps between matches so that the spans cover the text from end to end. Text without a
// match gives one unmatched span. The matcher must report matches in ascending order, because prev
// marks how far the text is already covered.
template <typename Matcher>
std::vector<Span> spansOf(std::string_view text, const Matcher &forEachMatch) {
    std::vector<Span> spans;
    size_t prev = 0;
    forEachMatch(text, [&](size_t s, size_t e) {
        if (s > prev)
            spans.push_back({prev, s, false});
        spans.push_back({s, e, true});
        prev = e;
    });
    if (prev < text.size())
        spans.push_back({prev, text.size(), false});
    return spans;
}

class SequencePreTokenizer : public PreTokenizer {
public:
    std::vector<std::unique_ptr<PreTokenizer>> items;
    void apply(std::vector<std::string> &pieces, bool firstSection) const override {
        for (const auto &p : items)
            p->apply(pieces, firstSection);
    }
    void forEachPiece(std::string_view text, bool firstSection,
                      const std::function<void(std::string_view)> &fn) const override {
        // A single step can hand out its pieces directly, without the vector of copies. With
        // several steps each one needs the finished list of the step before, so the base version
        // runs apply. Without steps the text is one piece.
        if (items.size() == 1)
            items.front()->forEachPiece(text, firstSection, fn);
        else if (items.empty())
            fn(text);
        else
            PreTokenizer::forEachPiece(text, firstSection, fn);
    }
};

class SplitPreTokenizer : public PreTokenizer {
public:
    explicit SplitPreTokenizer(const fastjson::Value &config)
        : m_pattern(config, "Split"), m_behavior(parseBehavior(config["behavior"].toStringView())),
          m_invert(config["invert"].toBool(false)) {}
    void apply(std::vector<std::string> &pieces, bool) const override {
        std::vector<std::string> out;
        out.reserve(pieces.size() * 4);
        for (const std::string &piece : pieces) {
            auto spans = spansOf(piece, [&](std::string_view t, auto &&fn) { m_pattern.forEachMatch(t, fn); });
            splitBy(piece, std::move(spans), m_behavior, m_invert, out);
        }
        pieces.swap(out);
    }
    void forEachPiece(std::string_view text, bool firstSection,
                      const std::function<void(std::string_view)> &fn) const override {
        // Isolated and Removed can be answered while matches come in. The merging behaviours
        // depend on neighbouring spans, and inversion swaps their roles, so those cases take the
        // slower way through apply.
        if (m_invert || (m_behavior != SplitBehavior::Isolated && m_behavior != SplitBehavior::Removed)) {
            PreTokenizer::forEachPiece(text, firstSection, fn);
            return;
        }
        // Matches and the text between them, in order, without copies.
        const bool keepMatches = m_behavior == SplitBehavior::Isolated;
        size_t prev = 0;
        // The views passed to fn point into text itself, so fn has to copy anything it wants to
        // keep longer than text lives.
        m_pattern.forEachMatch(text, [&](size_t s, size_t e) {
            if (s > prev)
                fn(text.substr(prev, s - prev));
            if (keepMatches)
                fn(text.substr(s, e - s));
            prev = e;
        });
        if (prev < text.size())
            fn(text.substr(prev));
    }

private:
    Pattern m_pattern;
    SplitBehavior m_behavior;
    bool m_invert;
};

// Splits like SplitPreTokenizer, without inversion, for the patterns written in build: Digits,
// Whitespace and WhitespaceSplit.
class RegexSplitPreTokenizer : public PreTokenizer {
public:
    RegexSplitPreTokenizer(const std::string &pattern, SplitBehavior behavior)
        : m_regex(pattern), m_behavior(behavior) {}
    void apply(std::vector<std::string> &pieces, bool) const override {
        std::vector<std::string> out;
        out.reserve(pieces.size() * 4);
        for (const std::string &piece : pieces) {
            auto spans = spansOf(piece, [&](std::string_view t, auto &&fn) { m_regex.forEachMatch(t, fn); });
            splitBy(piece, std::move(spans), m_behavior, false, out);
        }
        pieces.swap(out);
    }

private:
    Regex m_regex;
    SplitBehavior m_behavior;
};

// A single space before a word belongs to that word, and \s+(?!\S) makes a longer run of spaces
// give up its last one: "a  b" is cut into "a", " ", " b". The alternatives are tried from the
// left, so contractions such as 's come before the rest. Letters, numbers, white space and
// everything else each have a branch, so no character is left unmatched.
const char *kGpt2Pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevelPreTokenizer : public PreTokenizer {
public:
    explicit ByteLevelPreTokenizer(const fastjson::Value &config)
        : m_addPrefixSpace(config["add_prefix_space"].toBool(false)), m_useRegex(config["use_regex"].toBool(true)) {
        if (m_useRegex)
            m_regex = std::make_unique<Regex>(kGpt2Pattern);
    }
    // Cuts first and maps bytes to characters afterwards. The pattern has to see the real text:
    // once mapped, a space is U+0120, which counts as a letter, and word borders would be lost.
    void apply(std::vector<std::string> &pieces, bool) const override {
        const auto &tables = ByteLevelTables::get();
        std::vector<std::string> out;
        out.reserve(pieces.size());
        for (std::string &piece : pieces) {
            // Applies to each piece, not just to the first of the text. An empty piece also gets
            // the space, and testing for it first keeps piece[0] from being read on an empty
            // string.
            if (m_addPrefixSpace && (piece.empty() || piece[0] != ' '))
                piece.insert(0, 1, ' ');
            std::vector<std::string> parts;
            if (m_useRegex) {
                // Only matched text is carried over, so anything the pattern did not match would
                // vanish from the output. A change to kGpt2Pattern must therefore keep covering
                // every character.
                m_regex->forEachMatch(piece, [&](size_t s, size_t e) { parts.emplace_back(piece.substr(s, e - s)); });
            } else {
                parts.push_back(std::move(piece));
            }
            for (const std::string &part : parts) {
                std::string mapped;
                // Twice the size is always enough: the highest character in the table is U+0143,
                // and up to there UTF-8 needs at most two bytes.
                mapped.reserve(part.size() * 2);
                for (unsigned char c : part)
                    mapped += tables.byteToText[c];
                out.push_back(std::move(mapped));
            }
        }
        pieces.swap(out);
    }

private:
    bool m_addPrefixSpace;
    bool m_useRegex;
    std::unique_ptr<Regex> m_regex;
};

class MetaspacePreTokenizer : public PreTokenizer {
public:
    explicit MetaspacePreTokenizer(const fastjson::Value &config)
        : m_replacement(config["replacement"].isString() ? config["replacement"].toString() : std::string("\u2581")),
          m_split(config["split"].toBool(true)) {
        std::string_view scheme = config["prepend_scheme"].toStringView();
        // Without a prepend_scheme the boolean add_prefix_space decides, and if that is missing
        // too, the mark is prepended. A scheme that is present but unknown throws even outside
        // strict mode.
        if (scheme.empty())
            m_scheme = config["add_prefix_space"].toBool(true) ? Scheme::Always : Scheme::Never;
        else if (scheme == "always")
            m_scheme = Scheme::Always;
        else if (scheme == "first")
            m_scheme = Scheme::First;
        else if (scheme == "never")
            m_scheme = Scheme::Never;
        else
            throw UnsupportedComponentError(QStringLiteral("Metaspace prepend scheme"), qs(scheme));
    }
    void apply(std::vector<std::string> &pieces, bool firstSection) const override {
        std::vector<std::string> out;
        for (size_t i = 0; i < pieces.size(); ++i) {
            std::string text = pieces[i];
            replaceAllLiteral(text, " ", m_replacement);
            // First needs both the first section and the first piece in it; Always holds for every
            // piece. Spaces are replaced before the test below, so text that began with a space
            // already has its mark and gets no second one: "Hi" and " Hi" both become "▁Hi".
            const bool prepend = m_scheme == Scheme::Always || (m_scheme == Scheme::First && firstSection && i == 0);
            if (prepend && text.compare(0, m_replacement.size(), m_replacement) != 0)
                text.insert(0, m_replacement);
            if (!m_split) {
                out.push_back(std::move(text));
                continue;
            }
            // The mark starts a new piece and stays with the text behind it: "▁Hi▁there" gives
            // "▁Hi" and "▁there". Of two marks in a row the first is a piece of its own, so "a▁▁b"
            // gives "a", "▁", "▁b".
            auto spans = spansOf(text, [&](std::string_view t, auto &&fn) {
                size_t pos = 0;
                while ((pos = t.find(m_replacement, pos)) != std::string_view::npos) {
                    fn(pos, pos + m_replacement.size());
                    pos += m_replacement.size();
                }
            });
            splitBy(text, std::move(spans), SplitBehavior::MergedWithNext, false, out);
        }
        pieces.swap(out);
    }

private:
    enum class Scheme { Always, First, Never };
    std::string m_replacement;
    bool m_split;
    Scheme m_scheme = Scheme::Always;
};

} // namespace

// The general way for pre-tokenizers that cannot stream: it copies the text, runs apply and hands
// out the results. The views point into the local vector, so they are valid only during the call
// of fn, unlike those of the streaming overrides.
void PreTokenizer::forEachPiece(std::string_view text, bool firstSection,
                                const std::function<void(std::string_view)> &fn) const {
    std::vector<std::string> pieces;
    pieces.emplace_back(text);
    apply(pieces, firstSection);
    for (const std::string &piece : pieces)
        fn(piece);
}

// Gives each of the 256 bytes a visible character of its own, so that any byte sequence can be
// written as vocabulary text and turned back by ByteLevelDecoder. The tables are built once, on
// first use, and C++ makes the initialization of a local static wait for other threads.
const ByteLevelTables &ByteLevelTables::get() {
    static const ByteLevelTables tables = [] {
        ByteLevelTables t;
        std::vector<int> bs;
        for (int b = '!'; b <= '~'; ++b)
            bs.push_back(b);
        for (int b = 0xA1; b <= 0xAC; ++b)
            bs.push_back(b);
        for (int b = 0xAE; b <= 0xFF; ++b)
            bs.push_back(b);
        std::array<uint32_t, 256> cps{};
        std::array<bool, 256> direct{};
        for (int b : bs) {
            cps[size_t(b)] = uint32_t(b);
            direct[size_t(b)] = true;
        }
        // Bytes that do not stand for themselves are numbered from U+0100 in ascending order: byte
        // 0 becomes U+0100, the space 0x20 becomes U+0120 and 0xAD, the last of them, U+0143.
        // Vocabularies are written with this numbering, so neither the ranges above nor the order
        // may change.
        uint32_t n = 0;
        for (int b = 0; b < 256; ++b)
            if (!direct[size_t(b)])
                cps[size_t(b)] = 256 + n++;
        for (int b = 0; b < 256; ++b) {
            utf8::append(t.byteToText[size_t(b)], cps[size_t(b)]);
            t.codepointToByte[cps[size_t(b)]] = uint8_t(b);
        }
        return t;
    }();
    return tables;
}

// Takes over the steps. None of them may be null, because the sequence calls each one without
// checking.
std::unique_ptr<PreTokenizer> PreTokenizer::sequence(std::vector<std::unique_ptr<PreTokenizer>> steps) {
    auto seq = std::make_unique<SequencePreTokenizer>();
    seq->items = std::move(steps);
    return seq;
}

// True if the step does nothing but map bytes to characters. The defaults must stay the same as in
// the ByteLevelPreTokenizer constructor: a missing use_regex counts as true there, so only an
// explicit false qualifies.
bool isPlainByteLevel(const fastjson::Value &config) {
    return config["type"].toStringView() == "ByteLevel" && !config["use_regex"].toBool(true) &&
           !config["add_prefix_space"].toBool(false);
}

std::unique_ptr<PreTokenizer> PreTokenizer::build(const fastjson::Value &config, const BuildContext &context) {
    if (config.isNull())
        return nullptr;
    std::string_view type = config["type"].toStringView();
    if (type == "Sequence") {
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        fastjson::Value list = config["pretokenizers"];
        for (size_t i = 0; i < list.size(); ++i)
            if (auto p = build(list.at(i), context))
                steps.push_back(std::move(p));
        // The result is never null, even if all steps were left out: an empty sequence passes the
        // text on as one piece.
        return sequence(std::move(steps));
    }
    if (type == "Split")
        return std::make_unique<SplitPreTokenizer>(config);
    if (type == "ByteLevel")
        return std::make_unique<ByteLevelPreTokenizer>(config);
    if (type == "Metaspace")
        return std::make_unique<MetaspacePreTokenizer>(config);
    // With individual_digits "a123" becomes "a", "1", "2", "3", otherwise "a", "123". \p{N} also
    // covers numerals other than 0 to 9.
    if (type == "Digits")
        return std::make_unique<RegexSplitPreTokenizer>(config["individual_digits"].toBool(false) ? "\\p{N}" : "\\p{N}+",
                                                        SplitBehavior::Isolated);
    if (type == "Whitespace")
        return std::make_unique<RegexSplitPreTokenizer>("\\w+|[^\\w\\s]+", SplitBehavior::Isolated);
    if (type == "WhitespaceSplit")
        return std::make_unique<RegexSplitPreTokenizer>("\\s+", SplitBehavior::Removed);
    if (context.strict)
        unsupported("pre-tokenizer", type);
    return nullptr;
}

// ---- BPE ----

BpeModel::BpeModel(const fastjson::Value &config, const BuildContext &context) {
    std::string_view type = config["type"].toStringView();
    if (!type.empty() && type != "BPE")
        unsupported("model", type);
    // A description without a type is accepted as BPE if it carries a list of merges.
    if (type.empty() && !config["merges"].isArray())
        unsupported("model", type);
    // Outside strict mode dropout is ignored and each piece is encoded with all its merges.
    if (!config["dropout"].isNull() && config["dropout"].toDouble(0) > 0 && context.strict)
        unsupported("BPE option", "dropout");

    fastjson::Value vocab = config["vocab"];
    fastjson::Value merges = config["merges"];
    if (!vocab.isObject())
        malformed(QStringLiteral("the BPE model has no vocabulary"));
    if (!merges.isArray() && !merges.isNull())
        malformed(QStringLiteral("the BPE merges are not a list"));

    // One block of text for every token.
    size_t total = 0;
    int64_t maxId = -1;
    // Checks all ids and adds up the text before anything is stored. The upper bound matters
    // because m_idToToken is indexed by id: one huge id would otherwise allocate a table of that
    // size.
    for (size_t i = 0; i < vocab.size(); ++i) {
        total += vocab.keyAt(i).size();
        fastjson::Value id = vocab.at(i);
        if (!id.isIntegral() || id.toInt() < 0 || id.toInt() > 50'000'000)
            malformed(QStringLiteral("the vocabulary has an invalid id for “%1”").arg(qs(vocab.keyAt(i))));
        maxId = std::max(maxId, id.toInt());
    }
    m_storage.emplace_back();
    // The block must get its full size before the first append. m_idToToken keeps views into it,
    // and growing the block later would move the text and leave the views dangling.
    m_storage.back().reserve(total);
    m_idToToken.assign(size_t(maxId + 1), std::string_view());
    m_vocab.reserve(vocab.size() + 1024);
    for (size_t i = 0; i < vocab.size(); ++i) {
        std::string_view key = vocab.keyAt(i);
        std::string &block = m_storage.back();
        const size_t at = block.size();
        block.append(key);
        std::string_view stored(block.data() + at, key.size());
        const auto id = int32_t(vocab.at(i).toInt());
        m_vocab.insert(stored, id);
        m_idToToken[size_t(id)] = stored;
    }
    // A direct table from code points below 0x10000 to ids, with -1 for none. encodeUncached reads
    // it for single characters instead of searching the vocabulary for each one.
    m_bmpIds.assign(0x10000, -1);
    for (size_t i = 0; i < vocab.size(); ++i)
        noteSingleCharacter(vocab.keyAt(i), int32_t(vocab.at(i).toInt()));

    // Resolving the merges means three lookups each (left, right, joined):
    // spread them over a few threads, then fill the rank table in order.
    struct Resolved {
        // -1 marks a token that is not in the vocabulary. merged is looked up only when both sides
        // were found, so a merge is usable exactly when merged is not negative.
        int32_t left = -1, right = -1, merged = -1;
    };
    const size_t mergeCount = merges.size();
    std::vector<Resolved> resolved(mergeCount);
    // Holds the index of a bad merge, or -1. Workers record it instead of throwing, because an
    // exception that leaves a thread's function ends the program. The exchange keeps the first one
    // reported, which with several threads need not be the lowest index.
    std::atomic<long> badMerge{-1};
    auto resolveRange = [&](size_t from, size_t to) {
        std::string joined;
        for (size_t i = from; i < to; ++i) {
            fastjson::Value m = merges.at(i);
            std::string_view left, right;
            if (m.isString()) {
                std::string_view s = m.toStringView();
                // A merge given as text is cut at its first space, so its left token cannot
                // contain one. The two-element list form takes tokens with any text.
                const size_t space = s.find(' ');
                if (space == std::string_view::npos) {
                    long expected = -1;
                    badMerge.compare_exchange_strong(expected, long(i));
                    return;
                }
                left = s.substr(0, space);
                right = s.substr(space + 1);
            } else if (m.isArray() && m.size() == 2 && m.at(0).isString() && m.at(1).isString()) {
                left = m.at(0).toStringView();
                right = m.at(1).toStringView();
            } else {
                long expected = -1;
                badMerge.compare_exchange_strong(expected, long(i));
                return;
            }
            Resolved &r = resolved[i];
            r.left = m_vocab.find(left);
            r.right = m_vocab.find(right);
            // A merge that names a token outside the vocabulary is no error; it is left unresolved
            // and skipped when the table is filled.
            if (r.left < 0 || r.right < 0)
                continue;
            joined.assign(left);
            joined.append(right);
            r.merged = m_vocab.find(joined);
        }
    };
    // Small lists are not worth starting threads for. hardware_concurrency may return 0, which the
    // max turns into 1. Each worker writes only its own stretch of resolved, so the entries need
    // no lock.
    const size_t threads = mergeCount > 50'000 ? std::min<size_t>(4, std::max(1u, std::thread::hardware_concurrency())) : 1;
    if (threads > 1) {
        std::vector<std::thread> workers;
        // Rounded up so that the chunks cover the list: 100,001 merges on 4 threads give chunks of
        // 25,001, and the min cuts the last range at the end, from 75,003 to 100,001. The calling
        // thread works on the first chunk itself.
        const size_t chunk = (mergeCount + threads - 1) / threads;
        for (size_t t = 1; t < threads; ++t)
            workers.emplace_back(resolveRange, std::min(mergeCount, t * chunk), std::min(mergeCount, (t + 1) * chunk));
        resolveRange(0, std::min(mergeCount, chunk));
        for (std::thread &w : workers)
            w.join();
    } else {
        resolveRange(0, mergeCount);
    }
    // This may throw only after all workers are joined, since destroying a thread that is still
    // joinable ends the program.
    if (badMerge.load() >= 0)
        malformed(QStringLiteral("merge %1 is not two tokens").arg(badMerge.load()));
    m_merges.reserve(mergeCount);
    for (size_t i = 0; i < mergeCount; ++i) {
        const Resolved &r = resolved[i];
        // The position in the list is the rank, and the lowest rank is merged first. Skipped
        // merges leave holes in the numbering, which do not matter because ranks are only
        // compared.
        if (r.merged >= 0)
            m_merges.insert(r.left, r.right, Merge{int32_t(i), r.merged});
    }

    // If the named token is not in the vocabulary, the id is negative, and encodeUncached then
    // behaves as if there were no unknown token.
    if (config["unk_token"].isString())
        m_unkId = m_vocab.find(config["unk_token"].toStringView());
    m_fuseUnk = config["fuse_unk"].toBool(false);
    m_byteFallback = config["byte_fallback"].toBool(false);
    m_ignoreMerges = config["ignore_merges"].toBool(false);
    m_continuingPrefix = config["continuing_subword_prefix"].toString();
    m_endOfWordSuffix = config["end_of_word_suffix"].toString();

    const auto &tables = ByteLevelTables::get();
    char name[8];
    // Looks up both spellings of each byte once: its character from the byte-level table and its
    // name such as "<0x0A>" for byte 10. Either is negative where the vocabulary lacks it. A name
    // takes 6 characters and the closing zero, so it fits the buffer.
    for (int b = 0; b < 256; ++b) {
        m_byteIds[size_t(b)] = m_vocab.find(tables.byteToText[size_t(b)]);
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        m_byteFallbackIds[size_t(b)] = m_vocab.find(name);
    }
}

// Copies the text and returns a view of the copy. The view lasts only as long as the string stays
// where it is, so m_storage must not move its elements when it grows; short strings keep their
// text inside the object.
std::string_view BpeModel::store(std::string_view text) {
    m_storage.emplace_back(text);
    return m_storage.back();
}

// Records the token only if it is exactly one character of at most three bytes, which is what
// UTF-8 needs below 0x10000. The length announced by the first byte must equal the token's size,
// so "ab" is left out while "é" with its two bytes is taken.
void BpeModel::noteSingleCharacter(std::string_view token, int32_t id) {
    if (token.empty() || token.size() > 3 || size_t(utf8::sequenceLength(static_cast<unsigned char>(token[0]))) != token.size())
        return;
    size_t pos = 0;
    const uint32_t cp = utf8::next(token, pos);
    if (cp < 0x10000)
        m_bmpIds[cp] = id;
}

// Call this before encoding starts: m_cache is not emptied here, so a piece encoded earlier would
// keep its old ids. A negative id is ignored.
void BpeModel::addToken(std::string_view token, int32_t id) {
    if (id < 0)
        return;
    noteSingleCharacter(token, id);
    // Keep the model's own text for ids it already has.
    std::string_view stored = store(token);
    // Ids may lie beyond the vocabulary's own. The gap in between is filled with empty views,
    // which the next test takes as free.
    if (size_t(id) >= m_idToToken.size())
        m_idToToken.resize(size_t(id) + 1);
    if (m_idToToken[size_t(id)].empty())
        m_idToToken[size_t(id)] = stored;
    m_vocab.insert(stored, id);
}

// Appends to out without clearing it. Pieces of 256 bytes or more skip the cache, which bounds the
// size of its entries. The lock is not held while encoding, so two threads may work out the same
// piece at once; both get the same ids, and the second emplace changes nothing.
void BpeModel::encodePiece(std::string_view piece, std::vector<int32_t> &out) const {
    if (piece.empty())
        return;
    constexpr size_t kCacheableLength = 256;
    if (piece.size() >= kCacheableLength) {
        encodeUncached(piece, out);
        return;
    }
    {
        std::lock_guard lock(m_cacheMutex);
        auto it = m_cache.find(piece);
        if (it != m_cache.end()) {
            out.insert(out.end(), it->second.begin(), it->second.end());
            return;
        }
    }
    std::vector<int32_t> ids;
    encodeUncached(piece, ids);
    // Must come before the ids are moved into the cache below.
    out.insert(out.end(), ids.begin(), ids.end());
    std::lock_guard lock(m_cacheMutex);
    // The cache is emptied as a whole instead of tracking which entries were used last. No caller
    // holds on to an entry, since hits are copied to out under the lock.
    if (m_cache.size() > 200'000)
        m_cache.clear();
    m_cache.emplace(std::string(piece), std::move(ids));
}

namespace {

// A symbol that is not in the vocabulary: -2 - (its index in the unknown list).
constexpr int32_t kUnknownBase = -2;

} // namespace

// Works in three stages: the piece becomes a list of symbol ids, mergeSymbols joins them, and
// symbols still unknown are replaced at the end. With m_byteLevelInput the piece arrives as raw
// bytes and is mapped here in the same way as ByteLevelPreTokenizer does it.
void BpeModel::encodeUncached(std::string_view rawPiece, std::vector<int32_t> &out) const {
    std::string mappedStorage;
    std::string_view piece = rawPiece;
    if (m_byteLevelInput) {
        const auto &tables = ByteLevelTables::get();
        mappedStorage.reserve(rawPiece.size() * 2);
        for (unsigned char c : rawPiece)
            mappedStorage += tables.byteToText[c];
        piece = mappedStorage;
    }

    // Despite the name, merges are not switched off: a piece that is a token as a whole is taken
    // as it stands, and any other piece goes through the merges as usual.
    if (m_ignoreMerges) {
        const int32_t whole = m_vocab.find(piece);
        if (whole >= 0) {
            out.push_back(whole);
            return;
        }
    }

    std::vector<int32_t> ids;
    std::vector<std::string_view> unknown;
    ids.reserve(piece.size());
    const bool affixes = !m_continuingPrefix.empty() || !m_endOfWordSuffix.empty();
    // Each raw byte maps to exactly one character, so its id can be read from m_byteIds without
    // decoding the mapped text. Affixes depend on the position in the piece and need the general
    // way below.
    if (m_byteLevelInput && !affixes) {
        for (unsigned char c : rawPiece) {
            const int32_t id = m_byteIds[c];
            if (id >= 0) {
                ids.push_back(id);
            } else {
                unknown.push_back(ByteLevelTables::get().byteToText[c]);
                ids.push_back(kUnknownBase - int32_t(unknown.size() - 1));
            }
        }
    } else {
        std::string scratch;
        size_t pos = 0;
        while (pos < piece.size()) {
            const size_t start = pos;
            pos += size_t(utf8::sequenceLength(static_cast<unsigned char>(piece[pos])));
            // A cut-off character at the end announces more bytes than are left. Without the
            // limit, pos would never equal piece.size() and the last symbol would miss its suffix.
            if (pos > piece.size())
                pos = piece.size();
            std::string_view ch = piece.substr(start, pos - start);
            int32_t id;
            // The prefix goes on every character but the first, the suffix on the last. With "##"
            // and "</w>", "abc" is looked up as "a", "##b" and "##c</w>". If the lookup fails, the
            // bare character is kept as unknown, so that the byte fallback sees only real text.
            if (affixes) {
                scratch.clear();
                if (start > 0)
                    scratch += m_continuingPrefix;
                scratch += ch;
                if (pos == piece.size())
                    scratch += m_endOfWordSuffix;
                id = m_vocab.find(scratch);
            } else if (ch.size() <= 3) {
                size_t p = 0;
                const uint32_t cp = utf8::next(ch, p);
                // The table is used only if the decoder consumed all of ch and the code point lies
                // in its range; otherwise the vocabulary is searched for the bytes as they are.
                id = (p == ch.size() && cp < 0x10000) ? m_bmpIds[cp] : m_vocab.find(ch);
            } else {
                id = m_vocab.find(ch);
            }
            if (id >= 0) {
                ids.push_back(id);
            } else {
                unknown.push_back(ch);
                ids.push_back(kUnknownBase - int32_t(unknown.size() - 1));
            }
        }
    }

    if (ids.size() > 1)
        mergeSymbols(ids);

    bool previousUnk = false;
    for (int32_t id : ids) {
        if (id >= 0) {
            out.push_back(id);
            previousUnk = false;
            continue;
        }
        // Reverses the numbering from above: an id of -4 gives -2 + 4 = 2, the third entry of the
        // unknown list. This works after merging because mergeSymbols leaves negative ids as they
        // are.
        std::string_view text = unknown[size_t(kUnknownBase - id)];
        if (m_byteFallback) {
            // The fallback is all or nothing for a character: if one of its bytes has no token,
            // none is used and the character counts as unknown, so no partial characters are
            // output.
            bool all = true;
            for (unsigned char c : text)
                all = all && m_byteFallbackIds[c] >= 0;
            if (all) {
                for (unsigned char c : text)
                    out.push_back(m_byteFallbackIds[c]);
                previousUnk = false;
                continue;
            }
        }
        if (m_unkId < 0)
            throw TokenizerError(QStringLiteral("The text has a character the tokenizer cannot encode."));
        // With m_fuseUnk a row of unknown characters gives one unknown id. The row ends at any
        // known symbol or byte fallback, and at the end of the piece, since previousUnk starts as
        // false in each call.
        if (!(m_fuseUnk && previousUnk))
            out.push_back(m_unkId);
        previousUnk = true;
    }
}

// Applies merges by rank, the leftmost first among equals, on a linked list laid over an array.
// Take ids 1, 2, 3 with the merges (2, 3) to 5 at rank 0 and (1, 5) to 6 at rank 1: the queue
// first holds only (2, 3); merging it leaves 1, 5, and looking at the new neighbours finds (1, 5),
// which leaves 6. The list must not be empty, because the final walk starts at symbol 0.
void BpeModel::mergeSymbols(std::vector<int32_t> &ids) const {
    struct Symbol {
        int32_t id;
        int32_t prev;
        int32_t next;
    };
    struct Candidate {
        int32_t rank;
        int32_t pos;
        int32_t left;
        int32_t right;
        int32_t merged;
        bool operator<(const Candidate &o) const {
            // priority_queue keeps the largest on top: invert for lowest rank first.
            return rank != o.rank ? rank > o.rank : pos > o.pos;
        }
    };
    const auto n = int32_t(ids.size());
    std::vector<Symbol> symbols;
    symbols.resize(size_t(n));
    for (int32_t i = 0; i < n; ++i)
        symbols[size_t(i)] = Symbol{ids[size_t(i)], i - 1, i + 1 < n ? i + 1 : -1};

    std::vector<Candidate> storage;
    storage.reserve(size_t(n));
    std::priority_queue<Candidate> queue(std::less<Candidate>(), std::move(storage));
    auto consider = [&](int32_t pos) {
        const Symbol &s = symbols[size_t(pos)];
        if (s.next < 0)
            return;
        const int32_t a = s.id, b = symbols[size_t(s.next)].id;
        // Negative ids are unknown symbols. They never take part in a merge and so act as borders
        // between the known ones.
        if (a < 0 || b < 0)
            return;
        Merge m = m_merges.find(a, b);
        if (m.rank >= 0)
            queue.push(Candidate{m.rank, pos, a, b, m.merged});
    };
    for (int32_t i = 0; i + 1 < n; ++i)
        consider(i);

    // Cannot equal an id in a candidate, because those are not negative. An outdated candidate
    // that points to a removed symbol therefore fails the test below.
    constexpr int32_t kRemoved = INT32_MIN;
    while (!queue.empty()) {
        Candidate c = queue.top();
        queue.pop();
        Symbol &s = symbols[size_t(c.pos)];
        // Candidates are not removed from the queue when a merge changes their symbols; they are
        // recognized as outdated here. Comparing the two ids is enough: if both still match, the
        // pair has the same rank and result, even if the right neighbour is now another symbol.
        if (s.id != c.left || s.next < 0)
            continue;
        Symbol &right = symbols[size_t(s.next)];
        if (right.id != c.right)
            continue;
        // Merge right into s.
        s.id = c.merged;
        const int32_t after = right.next;
        right.id = kRemoved;
        s.next = after;
        // The backward link must follow too, or a later merge at after would look for its left
        // neighbour at the removed symbol.
        if (after >= 0)
            symbols[size_t(after)].prev = c.pos;
        // A merge creates at most two new pairs, one with the symbol before and one with the
        // symbol behind, so only these are looked up.
        if (s.prev >= 0)
            consider(s.prev);
        consider(c.pos);
    }

    size_t w = 0;
    // Symbol 0 is always still in the list, since a merge keeps the left symbol and removes the
    // right one. The final -1 link ends the loop.
    for (int32_t i = 0; i >= 0; i = symbols[size_t(i)].next)
        ids[w++] = symbols[size_t(i)].id;
    ids.resize(w);
}

// ---- Post-processors ----

namespace {

class TemplatePostProcessor : public PostProcessor {
public:
    // One place in the output: special items insert their own ids, the others stand for the
    // encoded text and leave ids empty.
    struct Item {
        bool special;
        std::vector<int32_t> ids;
    };
    std::vector<Item> single;

    void process(std::vector<int32_t> &ids, bool addSpecialTokens) const override {
        // Without special tokens the ids pass through untouched and the template is not applied.
        if (!addSpecialTokens)
            return;
        std::vector<int32_t> out;
        out.reserve(ids.size() + 4);
        for (const Item &item : single) {
            if (item.special)
                out.insert(out.end(), item.ids.begin(), item.ids.end());
            else
                out.insert(out.end(), ids.begin(), ids.end());
        }
        ids.swap(out);
    }
};

class NoOpPostProcessor : public PostProcessor {
public:
    void process(std::vector<int32_t> &, bool) const override {}
};

class SequencePostProcessor : public PostProcessor {
public:
    std::vector<std::unique_ptr<PostProcessor>> items;
    void process(std::vector<int32_t> &ids, bool addSpecialTokens) const override {
        for (const auto &p : items)
            p->process(ids, addSpecialTokens);
    }
};

// A missing token is an error even outside strict mode, because no id could be put in its place.
int32_t requireToken(const BpeModel &model, std::string_view token) {
    const int32_t id = model.find(token);
    if (id < 0)
        malformed(QStringLiteral("the post-processor names the unknown token “%1”").arg(qs(token)));
    return id;
}

} // namespace

// The model is needed because a template may name a special token without giving its ids. Tokens
// named that way must therefore be in the model before this is called.
std::unique_ptr<PostProcessor> PostProcessor::build(const fastjson::Value &config, const BuildContext &context,
                                                    const BpeModel &model) {
    if (config.isNull())
        return nullptr;
    std::string_view type = config["type"].toStringView();
    if (type == "Sequence") {
        auto seq = std::make_unique<SequencePostProcessor>();
        fastjson::Value list = config["processors"];
        for (size_t i = 0; i < list.size(); ++i)
            if (auto p = build(list.at(i), context, model))
                seq->items.push_back(std::move(p));
        return seq;
    }
    if (type == "ByteLevel")
        return std::make_unique<NoOpPostProcessor>();
    if (type == "TemplateProcessing") {
        auto tp = std::make_unique<TemplatePostProcessor>();
        fastjson::Value single = config["single"];
        fastjson::Value specials = config["special_tokens"];
        for (size_t i = 0; i < single.size(); ++i) {
            fastjson::Value item = single.at(i);
            if (item["SpecialToken"].isObject()) {
                std::string_view name = item["SpecialToken"]["id"].toStringView();
                TemplatePostProcessor::Item entry{true, {}};
                fastjson::Value special = specials[name];
                // Ids listed under special_tokens win and may be several for one name. Only
                // without such a list is the name looked up in the model.
                if (special["ids"].isArray()) {
                    for (size_t k = 0; k < special["ids"].size(); ++k)
                        entry.ids.push_back(int32_t(special["ids"].at(k).toInt()));
                } else {
                    entry.ids.push_back(requireToken(model, name));
                }
                tp->single.push_back(std::move(entry));
            } else if (item["Sequence"].isObject()) {
                // Only the first sequence, "A", is placed. Items for another sequence are left out
                // without an error.
                if (item["Sequence"]["id"].toStringView() == "A")
                    tp->single.push_back({false, {}});
            } else {
                malformed(QStringLiteral("a template item of the post-processor is neither a token nor a sequence"));
            }
        }
        return tp;
    }
    // Both put the cls id before the text and the sep id behind it. Each is given as a pair of
    // text and id, of which only the id is used: ["[CLS]", 101] yields 101.
    if (type == "BertProcessing" || type == "RobertaProcessing") {
        auto tp = std::make_unique<TemplatePostProcessor>();
        auto tokenOf = [&](const char *key) {
            fastjson::Value pair = config[key];
            if (!pair.isArray() || pair.size() != 2 || !pair.at(1).isNumber())
                malformed(QStringLiteral("%1 needs “%2”").arg(qs(type), QString::fromLatin1(key)));
            return int32_t(pair.at(1).toInt());
        };
        tp->single.push_back({true, {tokenOf("cls")}});
        tp->single.push_back({false, {}});
        tp->single.push_back({true, {tokenOf("sep")}});
        return tp;
    }
    if (context.strict)
        unsupported("post-processor", type);
    return nullptr;
}

// ---- Decoders ----

namespace {

class SequenceDecoder : public Decoder {
public:
    // Each decoder gets the list the one before left, and that may be shorter, since some of them
    // join tokens. Decoders that look at single tokens or at the first one therefore depend on
    // their place in the sequence.
    std::vector<std::unique_ptr<Decoder>> items;
    void decodeChain(std::vector<DecodeToken> &tokens) const override {
        for (const auto &d : items)
            d->decodeChain(tokens);
    }
};

class ByteLevelDecoder : public Decoder {
public:
    void decodeChain(std::vector<DecodeToken> &tokens) const override {
        const auto &tables = ByteLevelTables::get();
        std::vector<DecodeToken> out;
        std::string bytes;
        // Bytes are gathered across tokens and turned into text only at the end of a run, because
        // one character can be spread over several tokens: "é" is 0xC3 0xA9 and may arrive as two.
        // Cleaning up each token alone would destroy both halves.
        auto flush = [&] {
            if (!bytes.empty()) {
                out.push_back({utf8::sanitize(bytes), false});
                bytes.clear();
            }
        };
        for (DecodeToken &t : tokens) {
            // Added tokens hold ordinary text, not the byte alphabet, so they must not be mapped.
            // They also end the current run, which keeps the output in order.
            if (t.added) {
                flush();
                out.push_back(std::move(t));
                continue;
            }
            size_t pos = 0;
            while (pos < t.text.size()) {
                const size_t start = pos;
                const uint32_t cp = utf8::next(t.text, pos);
                // Characters outside the byte alphabet are kept as their own UTF-8 bytes instead
                // of being dropped.
                auto it = tables.codepointToByte.find(cp);
                if (it != tables.codepointToByte.end())
                    bytes.push_back(char(it->second));
                else
                    bytes.append(t.text, start, pos - start);
            }
        }
        flush();
        tokens.swap(out);
    }
};

class ReplaceDecoder : public Decoder {
public:
    explicit ReplaceDecoder(const fastjson::Value &config)
        : m_pattern(config, "Replace"), m_content(stringField(config, "content", "Replace")) {}
    // Works on each token alone, added ones included, so text that spans two tokens is matched
    // only if an earlier step has joined them.
    void decodeChain(std::vector<DecodeToken> &tokens) const override {
        for (DecodeToken &t : tokens) {
            if (!m_pattern.regex)
                replaceAllLiteral(t.text, m_pattern.literal, m_content);
            else
                t.text = m_pattern.replaceAll(t.text, m_content);
        }
    }

private:
    Pattern m_pattern;
    std::string m_content;
};

// Reads tokens of the exact form "<0x41>": 4 * 16 + 1 = 65, the letter A. Small hex digits are
// accepted as well. byte is written only on success.
bool parseByteToken(std::string_view t, unsigned char &byte) {
    if (t.size() != 6 || t.substr(0, 3) != "<0x" || t[5] != '>')
        return false;
    int v = 0;
    for (int i = 3; i < 5; ++i) {
        char c = t[size_t(i)];
        int h = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (h < 0)
            return false;
        v = v * 16 + h;
    }
    byte = static_cast<unsigned char>(v);
    return true;
}

class ByteFallbackDecoder : public Decoder {
public:
    void decodeChain(std::vector<DecodeToken> &tokens) const override {
        std::vector<DecodeToken> out;
        std::string bytes;
        auto flush = [&] {
            if (bytes.empty())
                return;
            // A run of byte tokens is judged as a whole. 0xC3 followed by 0xA9 gives "é"; if the
            // run is not valid UTF-8, each byte becomes one U+FFFD, even those that would form a
            // complete character by themselves.
            if (utf8::isValid(bytes)) {
                out.push_back({bytes, false});
            } else {
                std::string replacement;
                for (size_t i = 0; i < bytes.size(); ++i)
                    replacement += "\xEF\xBF\xBD";
                out.push_back({replacement, false});
            }
            bytes.clear();
        };
        for (DecodeToken &t : tokens) {
            unsigned char b;
            // b has no value until parseByteToken succeeds, so it may be read only inside this
            // branch.
            if (!t.added && parseByteToken(t.text, b)) {
                bytes.push_back(char(b));
                continue;
            }
            flush();
            out.push_back(std::move(t));
        }
        flush();
        tokens.swap(out);
    }
};

class FuseDecoder : public Decoder {
public:
    void decodeChain(std::vector<DecodeToken> &tokens) const override {
        // A single token is left alone and keeps its added flag, while several are joined into one
        // that counts as not added.
        if (tokens.size() <= 1)
            return;
        std::string all;
        for (const DecodeToken &t : tokens)
            all += t.text;
        tokens.clear();
        tokens.push_back({std::move(all), false});
    }
};

class StripDecoder : public Decoder {
public:
    explicit StripDecoder(const fastjson::Value &config)
        : m_content(stringField(config, "content", "Strip")), m_start(size_t(config["start"].toInt(0))),
          m_stop(size_t(config["stop"].toInt(0))) {}
    void decodeChain(std::vector<DecodeToken> &tokens) const override {
        for (DecodeToken &t : tokens) {
            std::string_view s = t.text;
            size_t cutStart = 0;
            // start and stop are upper limits, not requirements: with a space as content and start
            // 1, "  a" loses one space and "a" loses nothing.
            for (size_t i = 0; i < m_start && s.substr(cutStart).starts_with(m_content); ++i)
                cutStart += m_content.size();
            size_t cutEnd = s.size();
            // The size test keeps the two cuts from overlapping. For the text "a" with content "a"
            // and both limits 1, the start cut takes everything, and without the test cutEnd would
            // fall below cutStart and the length would wrap around.
            for (size_t i = 0; i < m_stop && cutEnd >= cutStart + m_content.size() &&
                               s.substr(0, cutEnd).ends_with(m_content);
                 ++i)
                cutEnd -= m_content.size();
            // s points into t.text, so the remaining part is copied to a new string before the old
            // text is replaced.
            t.text = std::string(s.substr(cutStart, cutEnd - cutStart));
        }
    }

private:
    std::string m_content;
    size_t m_start, m_stop;
};

class MetaspaceDecoder : public Decoder {
public:
    explicit MetaspaceDecoder(const fastjson::Value &config)
        : m_replacement(config["replacement"].isString() ? config["replacement"].toString() : std::string("\u2581")) {
        std::string_view scheme = config["prepend_scheme"].toStringView();
        // Follows the defaults of MetaspacePreTokenizer, so that a mark added while encoding is
        // taken off again. Any scheme other than "never" strips the first space.
        m_stripFirst = scheme.empty() ? config["add_prefix_space"].toBool(true) : scheme != "never";
    }
    void decodeChain(std::vector<DecodeToken> &tokens) const override {
        for (size_t i = 0; i < tokens.size(); ++i) {
            DecodeToken &t = tokens[i];
            replaceAllLiteral(t.text, m_replacement, " ");
            // Only the first token loses a space, and only one: "▁Hi", "▁there" becomes "Hi", "
            // there". The list must start with the first token of the text, otherwise a real space
            // would be lost.
            if (i == 0 && m_stripFirst && !t.text.empty() && t.text[0] == ' ')
                t.text.erase(0, 1);
        }
    }

private:
    std::string m_replacement;
    bool m_stripFirst = true;
};

} // namespace

std::unique_ptr<Decoder> Decoder::build(const fastjson::Value &config, const BuildContext &context) {
    if (config.isNull())
        return nullptr;
    std::string_view type = config["type"].toStringView();
    if (type == "Sequence") {
        auto seq = std::make_unique<SequenceDecoder>();
        fastjson::Value list = config["decoders"];
        for (size_t i = 0; i < list.size(); ++i)
            if (auto d = build(list.at(i), context))
                seq->items.push_back(std::move(d));
        return seq;
    }
    if (type == "ByteLevel")
        return std::make_unique<ByteLevelDecoder>();
    if (type == "Replace")
        return std::make_unique<ReplaceDecoder>(config);
    if (type == "ByteFallback")
        return std::make_unique<ByteFallbackDecoder>();
    if (type == "Fuse")
        return std::make_unique<FuseDecoder>();
    if (type == "Strip")
        return std::make_unique<StripDecoder>(config);
    if (type == "Metaspace")
        return std::make_unique<MetaspaceDecoder>(config);
    // Outside strict mode an unknown decoder within a sequence is left out and the others still
    // run in their order.
    if (context.strict)
        unsupported("decoder", type);
    return nullptr;
}

} // namespace vexlo::tokenizer
