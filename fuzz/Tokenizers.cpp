/*
 * Builds a small tokenizer as JSON text in memory and loads two real ones from disk. The small one
 * comes as two documents meant to be used together: the config names its start and end tokens by
 * text, and these must match entries the tokenizer JSON adds. The real ones depend on the folder
 * lookup in the support code.
 */
#include "Tokenizers.h"

#include "FuzzSupport.h"

#include "runtime/tokenizer/Tokenizer.h"

#include <QString>

#include <cstdio>
#include <cstdlib>

namespace vexlo::fuzz {

QByteArray tinyTokenizerJson() {
    // Built on the first call; later calls return the same bytes.
    static const QByteArray json = [] {
        // The byte-to-character table of byte-level BPE.
        QByteArray vocab;
        int next = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            // Bytes outside the printable ranges take the next free character from U+0100 in byte
            // order: byte 0 becomes U+0100 and the space, the 33rd such byte, U+0120. No control
            // character is left in a key.
            const char32_t c = printable ? char32_t(b) : char32_t(256 + next++);
            QString key = QString::fromUcs4(&c, 1);
            // With control characters remapped, these two are the only keys that need a JSON
            // escape.
            if (key == QStringLiteral("\"") || key == QStringLiteral("\\"))
                key.prepend(QLatin1Char('\\'));
            // A token's id is its byte value, so "A" gets 65.
            vocab += (vocab.isEmpty() ? "" : ",") + ("\"" + key.toUtf8() + "\":" + QByteArray::number(b));
        }
        QByteArray added;
        // Special tokens follow the 256 byte ids: <|bos|> is 256 and </think> is 260.
        int id = 256;
        for (const char *token : {"<|bos|>", "<|im_start|>", "<|im_end|>", "<think>", "</think>"}) {
            added += (added.isEmpty() ? "" : ",") + QByteArray("{\"id\":") + QByteArray::number(id++) +
                     ",\"content\":\"" + token +
                     "\",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,\"special\":true}";
        }
        return "{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,\"added_tokens\":[" + added +
               "],\"normalizer\":null,\"pre_tokenizer\":{\"type\":\"ByteLevel\",\"add_prefix_space\":false,"
               "\"trim_offsets\":true,\"use_regex\":true},\"post_processor\":null,\"decoder\":{\"type\":\"ByteLevel\","
               "\"add_prefix_space\":true,\"trim_offsets\":true,\"use_regex\":true},\"model\":{\"type\":\"BPE\","
               "\"dropout\":null,\"unk_token\":null,\"continuing_subword_prefix\":null,\"end_of_word_suffix\":null,"
               "\"fuse_unk\":false,\"byte_fallback\":false,\"ignore_merges\":false,\"vocab\":{" +
               vocab + "},\"merges\":[]}}";
    }();
    return json;
}

QByteArray tinyTokenizerConfigJson() {
    return R"({"bos_token":"<|bos|>","eos_token":"<|im_end|>","clean_up_tokenization_spaces":false})";
}

std::vector<std::shared_ptr<tokenizer::Tokenizer>> realTokenizers() {
    std::vector<std::shared_ptr<tokenizer::Tokenizer>> out;
    for (const QString model : {QStringLiteral("qwen3"), QStringLiteral("gemma3")}) {
        const QString folder = realTokenizerFolder(model);
        // One missing model ends the process, so a returned list holds both, qwen3 first.
        if (folder.isEmpty()) {
            std::fprintf(stderr, "fuzz: the real tokenizer files are not installed (scripts/test.d/tokenizer-fixtures.sh)\n");
            std::abort();
        }
        out.push_back(tokenizer::Tokenizer::fromFolder(folder));
    }
    return out;
}

} // namespace vexlo::fuzz
