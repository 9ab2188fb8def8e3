/*
 * Builds complete model folders in memory, as pairs of file name and bytes: configuration,
 * weights, tokenizer and, for the image models, a preprocessor. One builder fills a small decoder
 * with seeded random numbers; the others share a decoder wired by hand so that it spells out a
 * given answer, and the image models add a random vision tower to it. Token ids tie the parts
 * together: a byte is its own id, special tokens start at 256, and id 257 ends the answer in each
 * model. A changed size or id has to reach tensors, configuration and tokenizer alike.
 */
#include "TinyModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace vexlo::test {

namespace {

// The hidden size is also the number of directions the known-answer decoder has to tell tokens
// apart, so it limits the length of an answer as well as the size of the files.
constexpr int kHidden = 32;
constexpr int kLayers = 2;
constexpr int kHeads = 4;
// Fewer key and value heads than query heads: with 8 values a head, the key and value projections
// have 2 * 8 = 16 rows where the query projection has 32.
constexpr int kKvHeads = 2;
constexpr int kHeadDim = kHidden / kHeads;
constexpr int kIntermediate = 64;
// 256 byte tokens plus the two turn marks, which take ids 256 and 257. The image models have more
// special tokens and pass their own vocabulary size.
constexpr int kVocab = 258;
// The second special token of each list. A list that put its end mark elsewhere would leave the
// decoder emitting a different token from the one the tokenizer calls the end.
constexpr int kEndOfSequence = 257;

// Values are stored row by row, the last dimension running fastest. Their number has to equal the
// product of the shape, since the writer takes the byte range from the values and the shape as it
// is given, without comparing them.
struct Tensor {
    QString name;
    std::vector<qint64> shape;
    std::vector<float> values;
};

// Packs tensors in the safetensors layout: an 8-byte header length, a JSON header, then the raw
// floats one after another. The JSON object sorts its keys, so the header order can differ from
// the data order; the offsets alone link the two. Names must be distinct, because a second insert
// under the same name replaces the first entry.
QByteArray safetensors(const std::vector<Tensor> &tensors) {
    QJsonObject header;
    QByteArray data;
    for (const Tensor &t : tensors) {
        QJsonArray shape;
        for (qint64 d : t.shape)
            shape.append(d);
        // Offsets count from the start of the data block, not of the file, and the end is
        // exclusive. A first tensor of 258 × 32 floats takes 258 * 32 * 4 = 33024 bytes, so it
        // gets [0, 33024] and the next one begins at 33024.
        const qint64 begin = data.size();
        data.append(reinterpret_cast<const char *>(t.values.data()), qsizetype(t.values.size() * sizeof(float)));
        header.insert(t.name, QJsonObject{{"dtype", "F32"}, {"shape", shape},
                                          {"data_offsets", QJsonArray{begin, qint64(data.size())}}});
    }
    QByteArray json = QJsonDocument(header).toJson(QJsonDocument::Compact);
    // Trailing spaces are valid JSON. Padding the header to a multiple of 8 makes the data block
    // start at a multiple of 8 too, as the length field itself takes 8 bytes.
    while (json.size() % 8 != 0)
        json.append(' ');
    QByteArray out(8, '\0');
    // Taken after the padding, because readers find the data at 8 + length and the spaces have to
    // be counted.
    const quint64 length = quint64(json.size());
    std::memcpy(out.data(), &length, 8); // little-endian here
    return out + json + data;
}

// The byte-level alphabet: printable bytes stand for themselves, the others
// for the code points from 256 on.
QString byteLevelChar(int byte) {
    // Built once, on the first call. The bytes that stand for themselves number 94 + 12 + 82 =
    // 188; the other 68 are controls, the space, the no-break space, the soft hyphen and the like.
    static const std::vector<char32_t> table = [] {
        std::vector<int> printable;
        for (int b = '!'; b <= '~'; ++b)
            printable.push_back(b);
        for (int b = 0xA1; b <= 0xAC; ++b)
            printable.push_back(b);
        for (int b = 0xAE; b <= 0xFF; ++b)
            printable.push_back(b);
        // Zero marks a byte that has no character yet. That is unambiguous, since byte 0 is not
        // among the printable ones and gets 256 in the second pass.
        std::vector<char32_t> map(256, 0);
        for (int b : printable)
            map[size_t(b)] = char32_t(b);
        // Counts only the bytes that needed a substitute, in rising order: byte 0 becomes 256,
        // newline (10) becomes 266, space (32) becomes 288, and 127 becomes 289 because the
        // printable bytes between used no number. The last, 0xAD, becomes 323.
        int next = 0;
        for (int b = 0; b < 256; ++b)
            if (!map[size_t(b)])
                map[size_t(b)] = char32_t(256 + next++);
        return map;
    }();
    // The index is not checked, so the byte has to lie in 0 to 255; callers with a signed char
    // must convert it first.
    const char32_t c = table[size_t(byte)];
    return QString::fromUcs4(&c, 1);
}

// The vision model's extra special tokens, after <|im_end|>.
const char *const kVisionTokens[] = {"<|vision_start|>", "<|image_pad|>", "<|vision_end|>"};
// The middle entry of the array above: the marks take 258, 259 and 260 in array order. Reordering
// them would make the configuration point at a different token.
constexpr int kImagePad = 259;
// The 258 ids of the text model and the three vision marks.
constexpr int kVisionVocab = 261;

// The 256 byte tokens, then the special tokens from 256 on.
QByteArray tokenizerJson(const QStringList &specials) {
    // With each byte in the vocabulary and an empty merge list, ordinary text becomes exactly one
    // token per byte, with the byte value as its id. The known-answer weights depend on this: they
    // index rows by byte value.
    QJsonObject vocab;
    for (int b = 0; b < 256; ++b)
        vocab.insert(byteLevelChar(b), b);
    // Marked special and not normalized, so the mark is matched whole in the prompt instead of
    // being cut into its bytes.
    const auto special = [](int id, const QString &content) {
        return QJsonObject{{"id", id},         {"content", content}, {"single_word", false}, {"lstrip", false},
                           {"rstrip", false},  {"normalized", false}, {"special", true}};
    };
    QJsonArray added;
    // A special token is entered twice under the same id, in the vocabulary and in the added
    // tokens. List position gives the id: the first is 256, the second 257.
    for (int i = 0; i < int(specials.size()); ++i) {
        vocab.insert(specials[i], 256 + i);
        added.append(special(256 + i, specials[i]));
    }
    // The default-constructed values are written as JSON null, which turns those stages off. No
    // normalizer or prefix space changes the text, so the ids follow directly from the bytes of
    // the rendered prompt.
    const QJsonObject root{
        {"version", "1.0"},
        {"truncation", QJsonValue()},
        {"padding", QJsonValue()},
        {"added_tokens", added},
        {"normalizer", QJsonValue()},
        {"pre_tokenizer",
         QJsonObject{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
        {"post_processor", QJsonValue()},
        {"decoder",
         QJsonObject{{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
        {"model", QJsonObject{{"type", "BPE"},
                              {"dropout", QJsonValue()},
                              {"unk_token", QJsonValue()},
                              {"continuing_subword_prefix", QJsonValue()},
                              {"end_of_word_suffix", QJsonValue()},
                              {"fuse_unk", false},
                              {"byte_fallback", false},
                              {"ignore_merges", false},
                              {"vocab", vocab},
                              {"merges", QJsonArray()}}},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// The two turn marks come first in both variants, which keeps 257 as the end mark whether or not
// the vision marks follow.
QByteArray tokenizerJson(bool vision = false) {
    QStringList specials{"<|im_start|>", "<|im_end|>"};
    if (vision)
        for (const char *token : kVisionTokens)
            specials.append(token);
    return tokenizerJson(specials);
}

// Both templates end a generation prompt with "assistant" and a newline. That newline is the last
// prompt token and the default starting point of the known-answer decoder. A user turn "hi"
// renders as <|im_start|>user, newline, hi<|im_end|>, newline, <|im_start|>assistant, newline. The
// vision template also accepts content as a list of parts and writes one image token, between its
// marks, for each image part.
QByteArray tokenizerConfigJson(bool vision = false) {
    const QJsonObject root{
        {"bos_token", QJsonValue()},
        {"eos_token", "<|im_end|>"},
        {"tokenizer_class", "PreTrainedTokenizerFast"},
        {"chat_template",
         vision ? "{% for message in messages %}<|im_start|>{{ message['role'] }}\n"
                  "{% if message['content'] is string %}{{ message['content'] }}{% else %}"
                  "{% for part in message['content'] %}{% if part['type'] == 'image' %}"
                  "<|vision_start|><|image_pad|><|vision_end|>{% elif part['type'] == 'text' %}{{ part['text'] }}"
                  "{% endif %}{% endfor %}{% endif %}<|im_end|>\n"
                  "{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"
                : "{% for message in messages %}<|im_start|>{{ message['role'] }}\n{{ message['content'] }}<|im_end|>\n"
                  "{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// Describes the text-only models. The sizes come from the same constants as the tensor shapes, so
// a changed constant moves both together. Embeddings are declared untied because the head is a
// tensor of its own, with weights unlike the embedding's.
QByteArray configJson() {
    const QJsonObject root{
        {"model_type", "smollm3"},
        {"architectures", QJsonArray{"SmolLM3ForCausalLM"}},
        {"hidden_size", kHidden},
        {"num_hidden_layers", kLayers},
        {"num_attention_heads", kHeads},
        {"num_key_value_heads", kKvHeads},
        {"head_dim", kHeadDim},
        {"intermediate_size", kIntermediate},
        {"vocab_size", kVocab},
        {"max_position_embeddings", 8192},
        {"rms_norm_eps", 1e-6},
        {"rope_theta", 10000.0},
        {"tie_word_embeddings", false},
        {"eos_token_id", 257},
        {"torch_dtype", "float32"},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// Adds the text model's configuration and tokenizer to the given tensors, so these have to use
// unprefixed names and a vocabulary of 258.
QList<TinyModelFile> modelFiles(const std::vector<Tensor> &tensors) {
    return {
        {"config.json", configJson()},
        {"model.safetensors", safetensors(tensors)},
        {"tokenizer.json", tokenizerJson()},
        {"tokenizer_config.json", tokenizerConfigJson()},
    };
}

} // namespace

// The same seed gives the same weights with the same standard library. All tensors draw from one
// generator in turn, so adding, removing or reordering a random tensor changes the values of those
// after it.
QList<TinyModelFile> tinyModelFiles(quint32 seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 0.2f);
    // Multiplies the dimensions to get the number of values, then fills them in storage order;
    // {258, 32} gives 8256 floats.
    const auto random = [&](QString name, std::vector<qint64> shape) {
        qint64 count = 1;
        for (qint64 d : shape)
            count *= d;
        Tensor t{std::move(name), std::move(shape), std::vector<float>(size_t(count))};
        for (float &v : t.values)
            v = normal(rng);
        return t;
    };
    // Norm scales of one leave the normalized values as they are. They take nothing from the
    // generator.
    const auto ones = [](QString name, qint64 n) {
        return Tensor{std::move(name), {n}, std::vector<float>(size_t(n), 1.0f)};
    };
    std::vector<Tensor> tensors;
    tensors.push_back(random("model.embed_tokens.weight", {kVocab, kHidden}));
    for (int i = 0; i < kLayers; ++i) {
        const QString p = QStringLiteral("model.layers.%1.").arg(i);
        tensors.push_back(ones(p + "input_layernorm.weight", kHidden));
        tensors.push_back(ones(p + "post_attention_layernorm.weight", kHidden));
        // Weight matrices are stored as outputs × inputs, so each has the hidden size as its
        // second dimension unless it projects back to the hidden state, as o_proj and down_proj
        // do.
        tensors.push_back(random(p + "self_attn.q_proj.weight", {kHeads * kHeadDim, kHidden}));
        tensors.push_back(random(p + "self_attn.k_proj.weight", {kKvHeads * kHeadDim, kHidden}));
        tensors.push_back(random(p + "self_attn.v_proj.weight", {kKvHeads * kHeadDim, kHidden}));
        tensors.push_back(random(p + "self_attn.o_proj.weight", {kHidden, kHeads * kHeadDim}));
        tensors.push_back(random(p + "mlp.gate_proj.weight", {kIntermediate, kHidden}));
        tensors.push_back(random(p + "mlp.up_proj.weight", {kIntermediate, kHidden}));
        tensors.push_back(random(p + "mlp.down_proj.weight", {kHidden, kIntermediate}));
    }
    tensors.push_back(ones("model.norm.weight", kHidden));
    // A wide output head whose end-of-sequence row is zero: the answer runs
    // on until the engine's cap on new tokens stops it.
    std::normal_distribution<float> wide(0.0f, 1.0f);
    // Drawn with a deviation of 1 where the other weights have 0.2, which spreads the scores of
    // the tokens further apart.
    Tensor head{"lm_head.weight", {kVocab, kHidden}, std::vector<float>(size_t(kVocab) * kHidden)};
    // A token's score is the product of its row with the final state, so a zero row scores exactly
    // 0 for each state. It can win only if none of the other 257 random rows gives a positive
    // score. The zero row draws no numbers.
    for (int row = 0; row < kVocab; ++row)
        for (int col = 0; col < kHidden; ++col)
            head.values[size_t(row) * kHidden + size_t(col)] = row == 257 ? 0.0f : wide(rng);
    tensors.push_back(std::move(head));
    return modelFiles(tensors);
}

namespace {

// The known-answer decoder's tensors, named under prefix ("" or
// "language_model."), for a vocabulary of vocab ids; the answer follows the
// token `first` (the newline that ends the assistant header by default).
std::vector<Tensor> answeringWeights(const QByteArray &answer, const QString &prefix, int vocab, bool qkNorms,
                                     int first = '\n') {
    // One direction of the hidden state per token on the answer's path (the
    // leading token first), and a last one shared by every other token.
    std::vector<int> path{first};
    // The cast matters where char is signed: byte 0xC3 would otherwise become -61 and index
    // outside the embedding. A character of several UTF-8 bytes adds one step for each byte.
    for (char byte : answer)
        path.push_back(int(quint8(byte)));
    // Bytes must be distinct because a token can have only one successor: in "aba" the first a
    // would lead to b and the last to the end. The leading token counts too, so an answer cannot
    // contain it. With 32 directions and one kept for other tokens, the path holds at most 31
    // tokens, the leading one and 30 bytes. A bad answer aborts the process.
    if (answer.isEmpty() || int(path.size()) >= kHidden ||
        std::set<int>(path.begin(), path.end()).size() != path.size())
        qFatal("tinyModelAnswering: the answer needs 1 to 30 distinct bytes other than the leading token");
    // The last direction, 31. A full path uses 0 to 30, so the two cannot meet.
    constexpr int kOther = kHidden - 1;
    // Position on the path is the direction: for "ok" after a newline the path is 10, 111, 107, so
    // o (111) has direction 1, k has 2, and any id off the path has 31.
    const auto direction = [&](int token) {
        const auto at = std::find(path.begin(), path.end(), token);
        return at == path.end() ? kOther : int(at - path.begin());
    };

    // A fixed seed, so a given answer yields the same files on each call. The random values fill
    // matrices whose results are later multiplied by zero; they have no effect on the answer.
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 0.2f);
    // Zero is the default fill, and several tensors below rely on it: the output projections that
    // must stay silent, and the embedding and head that are filled in afterwards.
    const auto tensor = [](QString name, std::vector<qint64> shape, float value = 0.0f) {
        qint64 count = 1;
        for (qint64 d : shape)
            count *= d;
        return Tensor{std::move(name), std::move(shape), std::vector<float>(size_t(count), value)};
    };
    const auto random = [&](QString name, std::vector<qint64> shape) {
        Tensor t = tensor(std::move(name), std::move(shape));
        for (float &v : t.values)
            v = normal(rng);
        return t;
    };
    std::vector<Tensor> tensors;
    Tensor embed = tensor(prefix + "model.embed_tokens.weight", {vocab, kHidden});
    // Each token's row is one-hot at its direction. In the "ok" example row 111 has its single 1
    // in column 1.
    for (int token = 0; token < vocab; ++token)
        embed.values[size_t(token) * kHidden + size_t(direction(token))] = 1.0f;
    tensors.push_back(std::move(embed));
    for (int i = 0; i < kLayers; ++i) {
        const QString p = prefix + QStringLiteral("model.layers.%1.").arg(i);
        tensors.push_back(tensor(p + "input_layernorm.weight", {kHidden}, 1.0f));
        tensors.push_back(tensor(p + "post_attention_layernorm.weight", {kHidden}, 1.0f));
        // Attention still computes real, non-zero queries, keys and values here, so the engine's
        // code for them runs although the result is dropped by the projection below.
        tensors.push_back(random(p + "self_attn.q_proj.weight", {kHeads * kHeadDim, kHidden}));
        tensors.push_back(random(p + "self_attn.k_proj.weight", {kKvHeads * kHeadDim, kHidden}));
        tensors.push_back(random(p + "self_attn.v_proj.weight", {kKvHeads * kHeadDim, kHidden}));
        // Left at zero so that attention adds nothing to the hidden state. Together with the zero
        // down_proj this carries the last token's embedding unchanged to the final norm, so what
        // came earlier in the prompt cannot influence the answer.
        tensors.push_back(tensor(p + "self_attn.o_proj.weight", {kHidden, kHeads * kHeadDim}));
        // Scales for architectures that normalize queries and keys. They cover one head, 8 values,
        // not the full projection.
        if (qkNorms) {
            tensors.push_back(tensor(p + "self_attn.q_norm.weight", {kHeadDim}, 1.0f));
            tensors.push_back(tensor(p + "self_attn.k_norm.weight", {kHeadDim}, 1.0f));
        }
        tensors.push_back(random(p + "mlp.gate_proj.weight", {kIntermediate, kHidden}));
        tensors.push_back(random(p + "mlp.up_proj.weight", {kIntermediate, kHidden}));
        // The zero matrix that silences the feed-forward part, for the same reason as o_proj. A
        // non-zero value here would mix directions and could change the next token.
        tensors.push_back(tensor(p + "mlp.down_proj.weight", {kHidden, kIntermediate}));
    }
    tensors.push_back(tensor(prefix + "model.norm.weight", {kHidden}, 1.0f));
    // The final norm scales a one-hot state to sqrt(32), about 5.7, so a weight
    // of 20 puts the next token about 113 above every other one.
    Tensor head = tensor(prefix + "lm_head.weight", {vocab, kHidden});
    // Sets one head weight: row is the token to emit, column the direction of the token just read.
    // It writes into head by reference, so all its calls have to come before head is moved into
    // the list.
    const auto lead = [&](int column, int next) { head.values[size_t(next) * kHidden + size_t(column)] = 20.0f; };
    // Links each token to its successor. For "ok", column 0 (newline) favours 111 and column 1 (o)
    // favours 107; the last token has no successor and is handled next.
    for (size_t i = 0; i + 1 < path.size(); ++i)
        lead(int(i), path[i + 1]);
    // The last byte of the answer leads to the end mark, column 2 in the example, so generation
    // stops exactly after the answer.
    lead(int(path.size()) - 1, kEndOfSequence);
    // Any token off the path ends the answer at once. A prompt that does not finish with the
    // leading token therefore gives an empty answer, unless its last token is itself a byte of the
    // answer, in which case the rest follows from there.
    lead(kOther, kEndOfSequence);
    tensors.push_back(std::move(head));
    return tensors;
}

// Random vision tower tensors (weights around 0, norm scales around 1, all
// with biases) appended to a model's tensors.
class TowerTensors {
public:
    // Keeps a reference to the caller's list, which has to outlive this object. The caller also
    // appends to the list directly, so tensors stay in the order of the calls.
    explicit TowerTensors(std::vector<Tensor> &tensors) : m_tensors(tensors) {}
    // Returns the tensor without appending it, for tensors that stand alone or have no bias;
    // linear and norm append theirs themselves. All of them share one generator, so the order of
    // calls decides the values.
    Tensor random(QString name, std::vector<qint64> shape, float mean = 0.0f) {
        qint64 count = 1;
        for (qint64 d : shape)
            count *= d;
        Tensor t{std::move(name), std::move(shape), std::vector<float>(size_t(count))};
        for (float &v : t.values)
            v = mean + m_normal(m_rng);
        return t;
    }
    // The bias has one value per output, hence the row count.
    void linear(const QString &name, qint64 rows, qint64 cols) {
        m_tensors.push_back(random(name + ".weight", {rows, cols}));
        m_tensors.push_back(random(name + ".bias", {rows}));
    }
    // Scales are drawn around 1 and offsets around 0, so the layer stays close to a plain
    // normalization.
    void norm(const QString &name, qint64 n) {
        m_tensors.push_back(random(name + ".weight", {n}, 1.0f));
        m_tensors.push_back(random(name + ".bias", {n}));
    }

private:
    std::vector<Tensor> &m_tensors;
    std::mt19937 m_rng{5};
    std::normal_distribution<float> m_normal{0.0f, 0.2f};
};

} // namespace

// The text-only form: unprefixed names, no query and key norms, and the newline after "assistant"
// as the leading token. The answer therefore cannot contain a newline.
QList<TinyModelFile> tinyModelAnswering(const QByteArray &answer) {
    return modelFiles(answeringWeights(answer, QString(), kVocab, false));
}

// A decoder with query and key norms under the language_model prefix, and a one-block vision tower
// whose merged features have the decoder's hidden size. The vocabulary includes the three vision
// marks.
QList<TinyModelFile> tinyVisionModelAnswering(const QByteArray &answer) {
    constexpr int kVisionHidden = 16, kPatch = 16, kTemporal = 2, kMerge = 2, kSide = 4;
    // Merging joins the features of 2 × 2 neighbouring patches into one vector: 16 * 2 * 2 = 64
    // values.
    constexpr int kWide = kVisionHidden * kMerge * kMerge;
    std::vector<Tensor> tensors = answeringWeights(answer, "language_model.", kVisionVocab, true);
    // The image's features land on the image tokens only, whose states the
    // known-answer decoder never carries forward: any tower will do.
    TowerTensors tower(tensors);
    const auto random = [&](QString name, std::vector<qint64> shape) { return tower.random(std::move(name), shape); };
    const auto linear = [&](const QString &name, qint64 rows, qint64 cols) { tower.linear(name, rows, cols); };
    const auto norm = [&](const QString &name, qint64 n) { tower.norm(name, n); };
    // The patch kernel covers 2 frames of 16 × 16 pixels, with the colour channel last.
    tensors.push_back(random("vision_tower.patch_embed.proj.weight", {kVisionHidden, kTemporal, kPatch, kPatch, 3}));
    tensors.push_back(random("vision_tower.patch_embed.proj.bias", {kVisionHidden}));
    // One position vector for each cell of a 4 × 4 grid, 16 in all; the configuration gives the
    // same number.
    tensors.push_back(random("vision_tower.pos_embed.weight", {kSide * kSide, kVisionHidden}));
    norm("vision_tower.blocks.0.norm1", kVisionHidden);
    norm("vision_tower.blocks.0.norm2", kVisionHidden);
    // Queries, keys and values come from one matrix, so it has 3 * 16 = 48 rows.
    linear("vision_tower.blocks.0.attn.qkv", 3 * kVisionHidden, kVisionHidden);
    linear("vision_tower.blocks.0.attn.proj", kVisionHidden, kVisionHidden);
    linear("vision_tower.blocks.0.mlp.linear_fc1", 2 * kVisionHidden, kVisionHidden);
    linear("vision_tower.blocks.0.mlp.linear_fc2", kVisionHidden, 2 * kVisionHidden);
    for (const QString m : {QStringLiteral("vision_tower.merger"), QStringLiteral("vision_tower.deepstack_merger_list.0")}) {
        // The main merger normalizes each patch before joining, over 16 values; the deepstack
        // merger normalizes after joining, over 64. The test on the name's ending tells them
        // apart, as only the first ends in ".merger".
        norm(m + ".norm", m.endsWith(".merger") ? kVisionHidden : kWide);
        linear(m + ".linear_fc1", kWide, kWide);
        // The output width has to be the decoder's hidden size, 32, because these features take
        // the place of token embeddings.
        linear(m + ".linear_fc2", kHidden, kWide);
    }

    // The three rotary sections, 2 + 1 + 1 = 4, cover half of the head size of 8, since rotary
    // positions work on pairs of values.
    const QJsonObject text{
        {"model_type", "qwen3_vl_text"},
        {"hidden_size", kHidden},
        {"num_hidden_layers", kLayers},
        {"num_attention_heads", kHeads},
        {"num_key_value_heads", kKvHeads},
        {"head_dim", kHeadDim},
        {"intermediate_size", kIntermediate},
        {"vocab_size", kVisionVocab},
        {"max_position_embeddings", 8192},
        {"rms_norm_eps", 1e-6},
        {"rope_theta", 5000000.0},
        {"rope_scaling", QJsonObject{{"mrope_interleaved", true},
                                     {"mrope_section", QJsonArray{2, 1, 1}},
                                     {"rope_type", "default"}}},
        {"tie_word_embeddings", false},
        {"eos_token_id", kEndOfSequence},
    };
    // Depth 1 and the single deepstack index 0 match the tensors above: one block, and one extra
    // merger fed from that block.
    const QJsonObject vision{
        {"model_type", "qwen3_vl"},
        {"depth", 1},
        {"hidden_size", kVisionHidden},
        {"intermediate_size", 2 * kVisionHidden},
        {"num_heads", 2},
        {"out_hidden_size", kHidden},
        {"patch_size", kPatch},
        {"temporal_patch_size", kTemporal},
        {"spatial_merge_size", kMerge},
        {"in_channels", 3},
        {"hidden_act", "gelu_pytorch_tanh"},
        {"num_position_embeddings", kSide * kSide},
        {"deepstack_visual_indexes", QJsonArray{0}},
    };
    // The ids of the three vision marks, 258 to 260, have to agree with their places in the
    // tokenizer's list of special tokens.
    const QJsonObject config{
        {"model_type", "qwen3_vl"},
        {"architectures", QJsonArray{"Qwen3VLForConditionalGeneration"}},
        {"image_token_id", kImagePad},
        {"vision_start_token_id", 258},
        {"vision_end_token_id", 260},
        {"tie_word_embeddings", false},
        {"eos_token_id", kEndOfSequence},
        {"text_config", text},
        {"vision_config", vision},
        {"torch_dtype", "float32"},
    };
    // The two edge values are pixel counts, not side lengths. An image at the lower bound, 64 ×
    // 64, has 4 × 4 patches and becomes 4 image tokens after merging. Mean and deviation of 0.5
    // map channel values from 0..255 to -1..1.
    const QJsonObject preprocessor{
        {"patch_size", kPatch},
        {"temporal_patch_size", kTemporal},
        {"merge_size", kMerge},
        {"size", QJsonObject{{"shortest_edge", 64 * 64}, {"longest_edge", 1024 * 1024}}},
        {"image_mean", QJsonArray{0.5, 0.5, 0.5}},
        {"image_std", QJsonArray{0.5, 0.5, 0.5}},
        {"rescale_factor", 1.0 / 255.0},
        {"image_processor_type", "Qwen2VLImageProcessorFast"},
    };
    return {
        {"config.json", QJsonDocument(config).toJson(QJsonDocument::Compact)},
        {"preprocessor_config.json", QJsonDocument(preprocessor).toJson(QJsonDocument::Compact)},
        {"model.safetensors", safetensors(tensors)},
        {"tokenizer.json", tokenizerJson(true)},
        {"tokenizer_config.json", tokenizerConfigJson(true)},
    };
}

// Here the answer follows a colon, since the chat template ends with "Assistant:" and no newline.
// The answer must not contain a colon, but may contain one newline.
QList<TinyModelFile> tinySmolvlmModelAnswering(const QByteArray &answer) {
    // Special tokens after the bytes: the turn marks, the image markers and
    // the tile positions of up to 4 × 4 tiles.
    QStringList specials{"<|im_start|>", "<end_of_utterance>", "<fake_token_around_image>", "<image>", "<global-img>"};
    for (int r = 1; r <= 4; ++r)
        for (int c = 1; c <= 4; ++c)
            specials.append(QStringLiteral("<row_%1_col_%2>").arg(r).arg(c));
    // Five marks and 16 tile positions: 256 + 21 = 277. The tile tokens start at 261 and run row
    // by row, so row 2, column 3 is 261 + 4 + 2 = 267.
    const int vocab = 256 + int(specials.size());
    // <image> is the fourth entry of the list, 256 + 3. Inserting a token before it would require
    // changing this id.
    constexpr int kImage = 259;
    // A 32-pixel tile has 4 × 4 patches of 8 pixels. The scale factor joins 2 × 2 of them, so one
    // tile becomes 4 image tokens.
    constexpr int kVisionHidden = 16, kPatch = 8, kTile = 32, kScale = 2, kSide = kTile / kPatch;
    std::vector<Tensor> tensors = answeringWeights(answer, "language_model.", vocab, false, ':');
    // As for the other vision model: the features land on image tokens only.
    TowerTensors tower(tensors);
    const auto random = [&](QString name, std::vector<qint64> shape) { return tower.random(std::move(name), shape); };
    const auto linear = [&](const QString &name, qint64 rows, qint64 cols) { tower.linear(name, rows, cols); };
    const auto norm = [&](const QString &name, qint64 n) { tower.norm(name, n); };
    const QString v = QStringLiteral("vision_model.");
    tensors.push_back(random(v + "embeddings.patch_embedding.weight", {kVisionHidden, kPatch, kPatch, 3}));
    tensors.push_back(random(v + "embeddings.patch_embedding.bias", {kVisionHidden}));
    tensors.push_back(random(v + "embeddings.position_embedding.weight", {kSide * kSide, kVisionHidden}));
    const QString l = v + "encoder.layers.0.";
    norm(l + "layer_norm1", kVisionHidden);
    norm(l + "layer_norm2", kVisionHidden);
    // This tower keeps query, key, value and output projections as separate square matrices, each
    // with a bias.
    for (const char *proj : {"q_proj", "k_proj", "v_proj", "out_proj"})
        linear(l + "self_attn." + proj, kVisionHidden, kVisionHidden);
    linear(l + "mlp.fc1", 2 * kVisionHidden, kVisionHidden);
    linear(l + "mlp.fc2", kVisionHidden, 2 * kVisionHidden);
    norm(v + "post_layernorm", kVisionHidden);
    // Takes the joined patches, 16 * 2 * 2 = 64 values, to the decoder's hidden size in a single
    // matrix without a bias.
    tensors.push_back(random("connector.modality_projection.proj.weight", {kHidden, kVisionHidden * kScale * kScale}));

    // The vocabulary size is the computed 277, which also gave the embedding and head their row
    // count. The end id is not set here but in the enclosing configuration.
    const QJsonObject text{
        {"model_type", "llama"},
        {"hidden_size", kHidden},
        {"num_hidden_layers", kLayers},
        {"num_attention_heads", kHeads},
        {"num_key_value_heads", kKvHeads},
        {"head_dim", kHeadDim},
        {"intermediate_size", kIntermediate},
        {"vocab_size", vocab},
        {"max_position_embeddings", 8192},
        {"rms_norm_eps", 1e-5},
        {"rope_theta", 130000.0},
        {"tie_word_embeddings", false},
    };
    const QJsonObject vision{
        {"model_type", "smolvlm_vision"},
        {"hidden_size", kVisionHidden},
        {"intermediate_size", 2 * kVisionHidden},
        {"num_hidden_layers", 1},
        {"num_attention_heads", 2},
        {"image_size", kTile},
        {"patch_size", kPatch},
        {"hidden_act", "gelu_pytorch_tanh"},
        {"layer_norm_eps", 1e-6},
    };
    const QJsonObject config{
        {"model_type", "smolvlm"},
        {"architectures", QJsonArray{"SmolVLMForConditionalGeneration"}},
        {"image_token_id", kImage},
        {"scale_factor", kScale},
        {"tie_word_embeddings", false},
        {"eos_token_id", kEndOfSequence},
        {"text_config", text},
        {"vision_config", vision},
    };
    // Images are scaled to a longest edge of 64 and cut into tiles of 32, so at most 2 × 2 tiles
    // arise, well within the 4 × 4 positions the tokenizer knows.
    const QJsonObject preprocessor{
        {"do_resize", true},
        {"size", QJsonObject{{"longest_edge", 2 * kTile}}},
        {"max_image_size", QJsonObject{{"longest_edge", kTile}}},
        {"do_image_splitting", true},
        {"image_mean", QJsonArray{0.5, 0.5, 0.5}},
        {"image_std", QJsonArray{0.5, 0.5, 0.5}},
        {"rescale_factor", 1.0 / 255.0},
        {"image_processor_type", "SmolVLMImageProcessor"},
    };
    // The chat template of the real model.
    const QJsonObject tokenizerConfig{
        {"bos_token", "<|im_start|>"},
        {"eos_token", "<end_of_utterance>"},
        {"tokenizer_class", "GPT2Tokenizer"},
        {"chat_template",
         "<|im_start|>{% for message in messages %}{{message['role'] | capitalize}}"
         "{% if message['content'][0]['type'] == 'image' %}{{':'}}{% else %}{{': '}}{% endif %}"
         "{% for line in message['content'] %}{% if line['type'] == 'text' %}{{line['text']}}"
         "{% elif line['type'] == 'image' %}{{ '<image>' }}{% endif %}{% endfor %}<end_of_utterance>\n"
         "{% endfor %}{% if add_generation_prompt %}{{ 'Assistant:' }}{% endif %}"},
    };
    // The tokenizer is built from the same list that gave the vocabulary size, so tile positions
    // added to that list reach both.
    return {
        {"config.json", QJsonDocument(config).toJson(QJsonDocument::Compact)},
        {"preprocessor_config.json", QJsonDocument(preprocessor).toJson(QJsonDocument::Compact)},
        {"model.safetensors", safetensors(tensors)},
        {"tokenizer.json", tokenizerJson(specials)},
        {"tokenizer_config.json", QJsonDocument(tokenizerConfig).toJson(QJsonDocument::Compact)},
    };
}

// Differs from the other image models in its decoder, which has biases on the query, key and value
// projections, and in its tower, which has two blocks, gated feed-forward layers and norms without
// a bias.
QList<TinyModelFile> tinyQwen25VisionModelAnswering(const QByteArray &answer) {
    constexpr int kVisionHidden = 16, kPatch = 14, kTemporal = 2, kMerge = 2, kDepth = 2;
    constexpr int kWide = kVisionHidden * kMerge * kMerge;
    std::vector<Tensor> tensors = answeringWeights(answer, "language_model.", kVisionVocab, false);
    // One generator serves the decoder's biases first and the tower afterwards, so the number of
    // decoder layers also affects the tower's values.
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 0.2f);
    const auto random = [&](QString name, std::vector<qint64> shape, float mean = 0.0f) {
        qint64 count = 1;
        for (qint64 d : shape)
            count *= d;
        Tensor t{std::move(name), std::move(shape), std::vector<float>(size_t(count))};
        for (float &v : t.values)
            v = mean + normal(rng);
        return t;
    };
    // The output projection gets no bias. The added biases only change values that the zero o_proj
    // discards; a bias on o_proj itself would be added to the hidden state and disturb the answer.
    for (int i = 0; i < kLayers; ++i) {
        const QString p = QStringLiteral("language_model.model.layers.%1.self_attn.").arg(i);
        tensors.push_back(random(p + "q_proj.bias", {kHeads * kHeadDim}));
        tensors.push_back(random(p + "k_proj.bias", {kKvHeads * kHeadDim}));
        tensors.push_back(random(p + "v_proj.bias", {kKvHeads * kHeadDim}));
    }
    const auto linear = [&](const QString &name, qint64 rows, qint64 cols) {
        tensors.push_back(random(name + ".weight", {rows, cols}));
        tensors.push_back(random(name + ".bias", {rows}));
    };
    tensors.push_back(random("vision_tower.patch_embed.proj.weight", {kVisionHidden, kTemporal, kPatch, kPatch, 3}));
    for (int i = 0; i < kDepth; ++i) {
        const QString b = QStringLiteral("vision_tower.blocks.%1.").arg(i);
        // Only a scale is stored, drawn around 1. Here a norm is a single tensor, which is why no
        // helper for weight and bias pairs is used.
        tensors.push_back(random(b + "norm1.weight", {kVisionHidden}, 1.0f));
        tensors.push_back(random(b + "norm2.weight", {kVisionHidden}, 1.0f));
        linear(b + "attn.qkv", 3 * kVisionHidden, kVisionHidden);
        linear(b + "attn.proj", kVisionHidden, kVisionHidden);
        // A gated feed-forward layer: gate and up both widen 16 to 32 and are multiplied value by
        // value, then down returns to 16.
        linear(b + "mlp.gate_proj", 2 * kVisionHidden, kVisionHidden);
        linear(b + "mlp.up_proj", 2 * kVisionHidden, kVisionHidden);
        linear(b + "mlp.down_proj", kVisionHidden, 2 * kVisionHidden);
    }
    // Normalizes over 16 values, that is for each patch before 2 × 2 of them are joined to 64.
    tensors.push_back(random("vision_tower.merger.ln_q.weight", {kVisionHidden}, 1.0f));
    // The numbers are places in a sequence of layers; place 1 is the activation, which has no
    // weights.
    linear("vision_tower.merger.mlp.0", kWide, kWide);
    linear("vision_tower.merger.mlp.2", kHidden, kWide);

    // The window is 2 * 2 * 14 = 56, two merged cells of 28 in each direction. Of the two blocks,
    // 0 attends within windows and 1, listed in fullatt_block_indexes, over the whole image, so
    // both ways are exercised.
    const QJsonObject vision{
        {"model_type", "qwen2_5_vl"},
        {"depth", kDepth},
        {"hidden_size", kVisionHidden},
        {"intermediate_size", 2 * kVisionHidden},
        {"num_heads", 2},
        {"out_hidden_size", kHidden},
        {"patch_size", kPatch},
        {"spatial_patch_size", kPatch},
        {"temporal_patch_size", kTemporal},
        {"spatial_merge_size", kMerge},
        {"in_chans", 3},
        {"hidden_act", "silu"},
        {"window_size", 2 * kMerge * kPatch},
        {"fullatt_block_indexes", QJsonArray{1}},
        {"tokens_per_second", 2},
    };
    // The decoder's settings stand at the top level here instead of in a text_config object. The
    // rotary sections again add up to 4, half of the head size of 8.
    const QJsonObject config{
        {"model_type", "qwen2_5_vl"},
        {"architectures", QJsonArray{"Qwen2_5_VLForConditionalGeneration"}},
        {"hidden_size", kHidden},
        {"num_hidden_layers", kLayers},
        {"num_attention_heads", kHeads},
        {"num_key_value_heads", kKvHeads},
        {"intermediate_size", kIntermediate},
        {"vocab_size", kVisionVocab},
        {"max_position_embeddings", 8192},
        {"rms_norm_eps", 1e-6},
        {"rope_theta", 1000000.0},
        {"rope_scaling", QJsonObject{{"type", "mrope"}, {"mrope_section", QJsonArray{2, 1, 1}}}},
        {"use_sliding_window", false},
        {"image_token_id", kImagePad},
        {"vision_start_token_id", 258},
        {"vision_end_token_id", 260},
        {"tie_word_embeddings", false},
        {"eos_token_id", kEndOfSequence},
        {"vision_config", vision},
        {"torch_dtype", "float32"},
    };
    // The lower bound of 56 * 56 = 3136 pixels is a grid of 4 × 4 patches of 14, which makes 4
    // image tokens after merging.
    const QJsonObject preprocessor{
        {"min_pixels", 56 * 56},
        {"max_pixels", 1024 * 1024},
        {"patch_size", kPatch},
        {"temporal_patch_size", kTemporal},
        {"merge_size", kMerge},
        {"image_mean", QJsonArray{0.48145466, 0.4578275, 0.40821073}},
        {"image_std", QJsonArray{0.26862954, 0.26130258, 0.27577711}},
        {"image_processor_type", "Qwen2VLImageProcessor"},
    };
    return {
        {"config.json", QJsonDocument(config).toJson(QJsonDocument::Compact)},
        {"preprocessor_config.json", QJsonDocument(preprocessor).toJson(QJsonDocument::Compact)},
        {"model.safetensors", safetensors(tensors)},
        {"tokenizer.json", tokenizerJson(true)},
        {"tokenizer_config.json", tokenizerConfigJson(true)},
    };
}

// Reuses the known-answer decoder by renaming its tensors and exchanging the attention of the
// first layer for a convolution. The answer follows the newline after "assistant", as in the
// text-only model.
QList<TinyModelFile> tinyLfm2VlModelAnswering(const QByteArray &answer) {
    constexpr int kVisionHidden = 16, kPatch = 16, kDownsample = 2, kSide = 4, kTaps = 3;
    constexpr int kWide = kVisionHidden * kDownsample * kDownsample;
    const QStringList specials{"<|im_start|>", "<|im_end|>", "<|image_start|>", "<image>", "<|image_end|>"};
    // 256 + 5 = 261, with <image> at 259 between its start and end marks.
    const int vocab = 256 + int(specials.size());
    constexpr int kImage = 259;
    // The known-answer decoder in LFM2's names: its first layer a short
    // convolution, its second attention, both writing nothing back.
    std::vector<Tensor> tensors;
    for (Tensor &t : answeringWeights(answer, "language_model.", vocab, true)) {
        // The feed-forward matrices must keep their roles: down_proj becomes w2, so w2 is the zero
        // matrix that keeps the layer silent, while w1 and w3 hold random values.
        static const std::pair<const char *, const char *> renames[] = {
            {".input_layernorm.", ".operator_norm."},
            {".post_attention_layernorm.", ".ffn_norm."},
            {".self_attn.o_proj.", ".self_attn.out_proj."},
            {".self_attn.q_norm.", ".self_attn.q_layernorm."},
            {".self_attn.k_norm.", ".self_attn.k_layernorm."},
            {".mlp.gate_proj.", ".feed_forward.w1."},
            {".mlp.up_proj.", ".feed_forward.w3."},
            {".mlp.down_proj.", ".feed_forward.w2."},
            {"model.norm.", "model.embedding_norm."}};
        // A pattern that does not occur leaves the name as it is, so each tensor can go through
        // the whole table.
        for (const auto &[from, to] : renames)
            t.name.replace(QLatin1String(from), QLatin1String(to));
        // Checked after the renaming, which leaves the ".self_attn." part in place. It drops the
        // projections and both norms of layer 0, whose place the convolution takes; layer 1 keeps
        // its attention.
        if (t.name.startsWith(QLatin1String("language_model.model.layers.0.self_attn.")))
            continue;
        tensors.push_back(std::move(t));
    }
    // As for the other vision models: the features land on image tokens only.
    TowerTensors tower(tensors);
    const auto random = [&](QString name, std::vector<qint64> shape) { return tower.random(std::move(name), shape); };
    const auto linear = [&](const QString &name, qint64 rows, qint64 cols) { tower.linear(name, rows, cols); };
    const auto norm = [&](const QString &name, qint64 n) { tower.norm(name, n); };
    const QString conv = QStringLiteral("language_model.model.layers.0.conv.");
    // The input projection yields three parts of 32 values each, hence 96 rows: two gates and the
    // signal that is convolved.
    tensors.push_back(random(conv + "in_proj.weight", {3 * kHidden, kHidden}));
    // One filter of 3 taps for each of the 32 channels; the tap count is repeated as conv_L_cache
    // in the configuration.
    tensors.push_back(random(conv + "conv.weight", {kHidden, kTaps, 1}));
    // Value-initialized to zeros, which does for the convolution what the zero o_proj does for
    // attention: the layer runs but adds nothing to the hidden state.
    tensors.push_back(Tensor{conv + "out_proj.weight", {kHidden, kHidden}, std::vector<float>(kHidden * kHidden)});
    // Patches arrive flattened here, so this is a plain matrix with 3 * 16 * 16 = 768 inputs, not
    // a convolution kernel.
    linear("vision_tower.embeddings.patch_embedding", kVisionHidden, 3 * kPatch * kPatch);
    tensors.push_back(random("vision_tower.embeddings.position_embedding.weight", {kSide * kSide, kVisionHidden}));
    const QString layer = QStringLiteral("vision_tower.encoder.layers.0.");
    norm(layer + "layer_norm1", kVisionHidden);
    norm(layer + "layer_norm2", kVisionHidden);
    for (const char *proj : {"q_proj", "k_proj", "v_proj", "out_proj"})
        linear(layer + "self_attn." + proj, kVisionHidden, kVisionHidden);
    linear(layer + "mlp.fc1", 2 * kVisionHidden, kVisionHidden);
    linear(layer + "mlp.fc2", kVisionHidden, 2 * kVisionHidden);
    norm("vision_tower.post_layernorm", kVisionHidden);
    // The norm works on the joined 2 × 2 patches, 64 values; the two matrices after it lead to the
    // decoder's hidden size.
    norm("multi_modal_projector.layer_norm", kWide);
    linear("multi_modal_projector.linear_1", kWide, kWide);
    linear("multi_modal_projector.linear_2", kHidden, kWide);

    // The layer types have to match the tensors: convolution for layer 0, attention for layer 1.
    // Automatic adjustment is off so that the feed-forward width stays 64, the size w1, w2 and w3
    // were built with.
    const QJsonObject text{
        {"model_type", "lfm2"},
        {"hidden_size", kHidden},
        {"num_hidden_layers", kLayers},
        {"num_attention_heads", kHeads},
        {"num_key_value_heads", kKvHeads},
        {"block_ff_dim", kIntermediate},
        {"intermediate_size", kIntermediate},
        {"block_auto_adjust_ff_dim", false},
        {"conv_L_cache", kTaps},
        {"conv_bias", false},
        {"layer_types", QJsonArray{"conv", "full_attention"}},
        {"vocab_size", vocab},
        {"max_position_embeddings", 8192},
        {"norm_eps", 1e-5},
        {"rope_theta", 1000000.0},
        {"eos_token_id", kEndOfSequence},
    };
    const QJsonObject vision{
        {"model_type", "siglip2_vision_model"},
        {"hidden_size", kVisionHidden},
        {"intermediate_size", 2 * kVisionHidden},
        {"num_hidden_layers", 1},
        {"num_attention_heads", 2},
        {"num_channels", 3},
        {"patch_size", kPatch},
        {"num_patches", kSide * kSide},
        {"layer_norm_eps", 1e-6},
        {"hidden_act", "gelu_pytorch_tanh"},
    };
    const QJsonObject config{
        {"model_type", "lfm2_vl"},        {"architectures", QJsonArray{"Lfm2VlForConditionalGeneration"}},
        {"image_token_id", kImage},       {"downsample_factor", kDownsample},
        {"projector_hidden_size", kWide}, {"projector_hidden_act", "gelu"},
        {"projector_bias", true},         {"use_image_special_tokens", true},
        {"eos_token_id", kEndOfSequence}, {"text_config", text},
        {"vision_config", vision},        {"torch_dtype", "float32"},
    };
    // Limits are given in image tokens. A token covers 2 × 2 patches of 16 pixels, so 32 × 32
    // pixels: 4 tokens correspond to a 64 × 64 image and 64 tokens to 256 × 256.
    const QJsonObject preprocessor{
        {"encoder_patch_size", kPatch},
        {"downsample_factor", kDownsample},
        {"min_image_tokens", 4},
        {"max_image_tokens", 64},
        {"image_mean", QJsonArray{0.5, 0.5, 0.5}},
        {"image_std", QJsonArray{0.5, 0.5, 0.5}},
        {"rescale_factor", 1.0 / 255.0},
        {"image_processor_type", "Lfm2VlImageProcessorFast"},
    };
    // The chat template is changed in the finished JSON bytes. This works because the marks
    // contain no character that JSON escapes, and it needs their text to stay exactly as
    // tokenizerConfigJson writes it; otherwise nothing is replaced and the old marks remain.
    return {
        {"config.json", QJsonDocument(config).toJson(QJsonDocument::Compact)},
        {"preprocessor_config.json", QJsonDocument(preprocessor).toJson(QJsonDocument::Compact)},
        {"model.safetensors", safetensors(tensors)},
        {"tokenizer.json", tokenizerJson(specials)},
        // The template writes the one image token; the processor adds the markers.
        {"tokenizer_config.json",
         tokenizerConfigJson(true).replace("<|vision_start|><|image_pad|><|vision_end|>", "<image>")},
    };
}

} // namespace vexlo::test
