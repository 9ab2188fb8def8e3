#pragma once

// A tiny random-weight text model the local engine can run, written by the
// tests: a two-layer SmolLM3-style decoder (hidden 32) in float32
// safetensors, a byte-level tokenizer of 256 byte tokens plus
// <|im_start|> (256) and <|im_end|> (257, the end of sequence), and a small
// chat template. Answers are gibberish; what counts is that they run. The
// output head never favours the end of sequence, so an answer only ends at
// the engine's cap on new tokens (or a cancel).

#include <QByteArray>
#include <QList>
#include <QString>

namespace vexlo::test {

struct TinyModelFile {
    QString path;
    QByteArray content;
};

// The files of the tiny model (config.json, model.safetensors, tokenizer.json,
// tokenizer_config.json), the weights drawn from the seed.
QList<TinyModelFile> tinyModelFiles(quint32 seed = 7);

} // namespace vexlo::test
