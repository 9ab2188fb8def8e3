#pragma once

// A tiny random-weight text model the local engine can run, written by the
// tests: a two-layer SmolLM3-style decoder (hidden 32) in float32
// safetensors, a byte-level tokenizer of 256 byte tokens plus
// <|im_start|> (256) and <|im_end|> (257, the end of sequence), and a small
// chat template. With random weights answers are gibberish; what counts is
// that they run. That output head never favours the end of sequence, so an
// answer only ends at the engine's cap on new tokens (or a cancel). A second
// set of weights always gives one known, short answer (for tests that check
// what reached the user).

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

// The same model made to give one known answer to any prompt, whatever the
// sampling: its attention and feed-forward blocks still run but write nothing
// back (zero output projections), so the logits at a position depend on that
// position's token alone, and the output head leads from the newline that
// ends the chat template's assistant header to the answer's first byte, from
// each byte of the answer to the next, and from its last byte to the end of
// sequence, each by a margin no temperature in use can overturn. The answer's
// bytes must differ from each other and from the newline (at most 30 of them).
QList<TinyModelFile> tinyModelAnswering(const QByteArray &answer);

// A tiny vision-language model (qwen3_vl: a one-block vision tower of width
// 16 with one deep feature, patches of 16 pixels, and the decoder above in its
// known-answer form) that gives the same known answer to any image and prompt.
// Its tokenizer adds <|vision_start|>, <|image_pad|> and <|vision_end|>, and its
// chat template writes them for an image part; preprocessor_config.json takes
// images from 64 × 64 up. The same rules for the answer apply.
QList<TinyModelFile> tinyVisionModelAnswering(const QByteArray &answer);

// A tiny tiled vision-language model (smolvlm: a one-layer SigLIP tower of
// width 16 on 32 × 32 tiles of 8-pixel patches folded 2 × 2, images resized to
// a longest edge of 64, and the decoder above in its known-answer form) that
// gives the same known answer to any image and prompt. Its tokenizer has the
// real model's image markers (<fake_token_around_image>, <image>,
// <global-img>, <row_r_col_c> up to 4 × 4) and ends turns with
// <end_of_utterance>; its chat template is the real model's, whose assistant
// header ends with ':', so the answer may not use ':'.
QList<TinyModelFile> tinySmolvlmModelAnswering(const QByteArray &answer);
// Like tinyVisionModelAnswering, for qwen2_5_vl: a two-block windowed vision tower of width 16
// (patches of 14 pixels, windows of 2 × 2 merged tokens, the second block
// attending over the whole image), the known-answer decoder with q/k/v biases
// and sectioned multimodal rotary positions, the settings at the top level of
// config.json as the real model's are, and preprocessor_config.json with the
// real model's mean and deviation, taking images from 56 × 56 up.
QList<TinyModelFile> tinyQwen25VisionModelAnswering(const QByteArray &answer);
// A tiny LFM2-VL model (lfm2_vl: a one-layer SigLIP tower of width 16 over
// patches of 16 pixels, a 2 × 2 projector, and the known-answer decoder in
// LFM2's form: a convolution layer, then an attention layer) that gives the
// same known answer to any image and prompt. Its tokenizer adds
// <|image_start|> (258), <image> (259) and <|image_end|> (260); its chat
// template writes <image> for an image part; preprocessor_config.json keeps
// images within 4 to 64 image tokens. The same rules for the answer apply.
QList<TinyModelFile> tinyLfm2VlModelAnswering(const QByteArray &answer);

} // namespace vexlo::test
