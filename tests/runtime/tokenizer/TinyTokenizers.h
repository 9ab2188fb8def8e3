#pragma once

// Small tokenizer files written by the tests, one stage swapped at a time.

#include <QByteArray>
#include <QString>

namespace vexlo::test {

struct TinySpec {
    QByteArray normalizer = "null";
    QByteArray preTokenizer = "null";
    QByteArray postProcessor = "null";
    QByteArray decoder = "null";
    QByteArray addedTokens; // extra entries for added_tokens, comma-separated JSON objects
    QByteArray modelExtra;  // extra members of the model object
    bool mergesAsPairs = false;
    QByteArray modelType = "BPE";
};

// A SentencePiece-style BPE: "▁" words, bytes as <0xNN> (ids 3 + byte),
// <unk> 0, <s> 1, </s> 2, then:
//   ▁ 259, h 260, e 261, l 262, o 263, ▁h 264, ll 265, ▁he 266, ▁hell 267, ▁hello 268,
//   1 269, 2 270, 12 271, a 272, b 273, ab 274, " " 275, " a" 276, "b " 277
QByteArray tinyTokenizerJson(const TinySpec &spec);

} // namespace vexlo::test

namespace vexlo::test {

// Named variants used by PipelineTest:
//   "llama": Prepend "▁" + Replace " "→"▁" normalizers, <s> template,
//            Replace/ByteFallback/Fuse/Strip decoders, merges as "a b" texts
//   "llama-pairs": the same with merges as pairs
//   "metaspace": Metaspace pre-tokenizer (prepend first, split) and decoder
//   "metaspace-always", "metaspace-never", "metaspace-nosplit"
//   "digits": Digits pre-tokenizer (individual digits) + Fuse
//   "split-<behaviour>": Split on " " with that behaviour (invert false)
//   "split-invert": Split matching "ab" with invert on, Isolated
//   "nfc": NFC normalizer + Fuse
//   "added": the llama variant plus added tokens with lstrip, rstrip,
//            single_word and normalized flags ([A] 300 lstrip, [B] 301 rstrip,
//            "ab" as word 302 single_word, "hello" 303 normalized non-special)
QByteArray tinyVariant(const QString &name);

} // namespace vexlo::test
