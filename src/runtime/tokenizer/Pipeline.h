#pragma once

// The stages of a tokenizer read from tokenizer.json. Internal to the library.

#include "runtime/tokenizer/FastJson.h"
#include "runtime/tokenizer/HashMaps.h"
#include "runtime/tokenizer/Regex.h"

#include <array>
#include <deque>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexlo::tokenizer {

struct BuildContext {
    bool strict = true;
};

// --- Normalizers --------------------------------------------------------

class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual void normalize(std::string &text) const = 0;
    static std::unique_ptr<Normalizer> build(const fastjson::Value &config, const BuildContext &context);
};

// --- Pre-tokenizers -----------------------------------------------------

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    // Splits or rewrites each piece; firstSection tells whether the pieces
    // come from the start of the input.
    virtual void apply(std::vector<std::string> &pieces, bool firstSection) const = 0;
    // Hands each piece of text to fn in order. The default goes through
    // apply(); simple splitters pass views of the text without copying.
    virtual void forEachPiece(std::string_view text, bool firstSection,
                              const std::function<void(std::string_view)> &fn) const;
    static std::unique_ptr<PreTokenizer> build(const fastjson::Value &config, const BuildContext &context);
    // The steps applied in turn (a "Sequence"); none passes the text through.
    static std::unique_ptr<PreTokenizer> sequence(std::vector<std::unique_ptr<PreTokenizer>> steps);
};

// Byte-level mapping of GPT-2: every byte is shown as a printable character.
struct ByteLevelTables {
    std::array<std::string, 256> byteToText;
    std::unordered_map<uint32_t, uint8_t> codepointToByte;
    static const ByteLevelTables &get();
};

// The byte-level pre-tokenizer when it only maps bytes (no regex, no prefix
// space): the model then maps the bytes itself, which lets it cache words by
// their raw text.
bool isPlainByteLevel(const fastjson::Value &config);

// --- Model ----------------------------------------------------------------

class BpeModel {
public:
    // Throws TokenizerError / UnsupportedComponentError.
    BpeModel(const fastjson::Value &config, const BuildContext &context);

    void setByteLevelInput(bool on) { m_byteLevelInput = on; }
    // Adds the ids of one pre-tokenized piece.
    void encodePiece(std::string_view piece, std::vector<int32_t> &out) const;

    int32_t find(std::string_view token) const { return m_vocab.find(token); }
    std::string_view token(int32_t id) const {
        return (id >= 0 && size_t(id) < m_idToToken.size()) ? m_idToToken[size_t(id)] : std::string_view();
    }
    void addToken(std::string_view token, int32_t id);
    size_t size() const { return m_idToToken.size(); }
    int32_t unknownId() const { return m_unkId; }

private:
    void mergeSymbols(std::vector<int32_t> &ids) const;
    void encodeUncached(std::string_view piece, std::vector<int32_t> &out) const;

    std::deque<std::string> m_storage; // owned token texts (stable addresses)
    std::vector<std::string_view> m_idToToken;
    StringIdMap m_vocab;
    PairMap m_merges;
    std::array<int32_t, 256> m_byteIds{};
    std::vector<int32_t> m_bmpIds; // ids of single-character tokens below U+10000
    void noteSingleCharacter(std::string_view token, int32_t id);
    std::array<int32_t, 256> m_byteFallbackIds{};
    int32_t m_unkId = -1;
    bool m_fuseUnk = false;
    bool m_byteFallback = false;
    bool m_ignoreMerges = false;
    bool m_byteLevelInput = false;
    std::string m_continuingPrefix;
    std::string m_endOfWordSuffix;

    mutable std::mutex m_cacheMutex;
    struct CacheHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return size_t(hashBytes(s)); }
    };
    mutable std::unordered_map<std::string, std::vector<int32_t>, CacheHash, std::equal_to<>> m_cache;

    std::string_view store(std::string_view text);
};

// --- Post-processors ----------------------------------------------------

class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    virtual void process(std::vector<int32_t> &ids, bool addSpecialTokens) const = 0;
    // Resolves token texts to ids; tokens missing from the vocabulary throw.
    static std::unique_ptr<PostProcessor> build(const fastjson::Value &config, const BuildContext &context,
                                                const BpeModel &model);
};

// --- Decoders -------------------------------------------------------------

struct DecodeContext {
    // Added tokens pass through the byte-level decoder unchanged.
    const std::vector<bool> *isAdded = nullptr;
};

struct DecodeToken {
    std::string text;
    bool added = false;
};

class Decoder {
public:
    virtual ~Decoder() = default;
    virtual void decodeChain(std::vector<DecodeToken> &tokens) const = 0;
    static std::unique_ptr<Decoder> build(const fastjson::Value &config, const BuildContext &context);
};

} // namespace vexlo::tokenizer
