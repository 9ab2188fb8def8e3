#pragma once

// The tokenizers the targets use: a byte-level BPE tokenizer.json with no
// merges (every byte is a token) and the chat turn markers as special tokens,
// cheap to load once per input, in which any text encodes; and the real
// tokenizers of the tests.

#include <QByteArray>

#include <memory>
#include <vector>

namespace vexlo::tokenizer {
class Tokenizer;
}

namespace vexlo::fuzz {

// Qwen3's and Gemma 3's tokenizers from the tests' data folder; aborts, saying
// how to install them, when they are missing.
std::vector<std::shared_ptr<tokenizer::Tokenizer>> realTokenizers();

QByteArray tinyTokenizerJson();
// bos "<|bos|>", eos "<|im_end|>", no template.
QByteArray tinyTokenizerConfigJson();

} // namespace vexlo::fuzz
