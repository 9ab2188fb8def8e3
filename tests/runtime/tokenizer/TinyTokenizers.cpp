/*
 * Builds small tokenizer.json texts in memory, so tests can exercise single tokenizer features
 * without installed files. A variant name is turned into a TinySpec, whose fields hold fragments
 * of JSON, and these are pasted around a fixed vocabulary and merge list. Nothing is parsed or
 * checked on the way, so a malformed fragment shows up only when the result is read.
 */
#include "TinyTokenizers.h"

namespace vexlo::test {

QByteArray tinyTokenizerJson(const TinySpec &spec) {
    QByteArray vocab = "\"<unk>\": 0, \"<s>\": 1, \"</s>\": 2";
    // The 256 byte tokens take ids 3 to 258, right after the three special ones. Byte 10 becomes
    // "<0x0A>" with id 13; the padding to two upper-case digits keeps the names uniform.
    for (int b = 0; b < 256; ++b)
        vocab += QByteArray(", \"<0x") + QByteArray::number(b, 16).toUpper().rightJustified(2, '0') + ">\": " +
                 QByteArray::number(3 + b);
    // Ids go on from 259 without a gap. The joined text of each pair in the merge list below must
    // have an entry here, such as "12" for "1" and "2".
    vocab += ", \"\u2581\": 259, \"h\": 260, \"e\": 261, \"l\": 262, \"o\": 263, \"\u2581h\": 264, \"ll\": 265, "
             "\"\u2581he\": 266, \"\u2581hell\": 267, \"\u2581hello\": 268, \"1\": 269, \"2\": 270, \"12\": 271, "
             "\"a\": 272, \"b\": 273, \"ab\": 274, \" \": 275, \" a\": 276, \"b \": 277";
    const char *pairs[][2] = {{"\u2581", "h"}, {"l", "l"}, {"\u2581h", "e"}, {"\u2581he", "ll"},
                              {"\u2581hell", "o"}, {"1", "2"}, {"a", "b"}, {" ", "a"}, {"b", " "}};
    QByteArray merges;
    for (const auto &p : pairs) {
        if (!merges.isEmpty())
            merges += ", ";
        // Writes a merge either as ["a", "b"] or as "a b". In the second form a space separates
        // the halves, so a half that is itself a space becomes ambiguous.
        if (spec.mergesAsPairs)
            merges += QByteArray("[\"") + p[0] + "\", \"" + p[1] + "\"]";
        else
            merges += QByteArray("\"") + p[0] + " " + p[1] + "\"";
    }
    QByteArray added =
        "{\"id\": 0, \"content\": \"<unk>\", \"special\": true, \"lstrip\": false, \"rstrip\": false, \"normalized\": false, \"single_word\": false},"
        "{\"id\": 1, \"content\": \"<s>\", \"special\": true, \"lstrip\": false, \"rstrip\": false, \"normalized\": false, \"single_word\": false},"
        "{\"id\": 2, \"content\": \"</s>\", \"special\": true, \"lstrip\": false, \"rstrip\": false, \"normalized\": false, \"single_word\": false}";
    // The extra entries come without a leading comma, which is added here. An empty value must add
    // none, or the array would end in a stray comma.
    if (!spec.addedTokens.isEmpty())
        added += "," + spec.addedTokens;
    // The normalizer, pre-tokenizer, post-processor and decoder must each be a complete JSON
    // value, while modelType is put in quotes here. No comma is written before modelExtra, so a
    // non-empty one has to bring its own.
    return "{\"version\": \"1.0\", \"truncation\": null, \"padding\": null, \"added_tokens\": [" + added +
           "], \"normalizer\": " + spec.normalizer + ", \"pre_tokenizer\": " + spec.preTokenizer +
           ", \"post_processor\": " + spec.postProcessor + ", \"decoder\": " + spec.decoder +
           ", \"model\": {\"type\": \"" + spec.modelType + "\", \"unk_token\": \"<unk>\", \"byte_fallback\": true, \"fuse_unk\": true" +
           spec.modelExtra + ", \"vocab\": {" + vocab + "}, \"merges\": [" + merges + "]}}";
}

} // namespace vexlo::test

namespace vexlo::test {

namespace {

const QByteArray kLlamaDecoder =
    "{\"type\": \"Sequence\", \"decoders\": [{\"type\": \"Replace\", \"pattern\": {\"String\": \"\u2581\"}, \"content\": \" \"},"
    " {\"type\": \"ByteFallback\"}, {\"type\": \"Fuse\"}, {\"type\": \"Strip\", \"content\": \" \", \"start\": 1, \"stop\": 0}]}";
const QByteArray kLlamaNormalizer =
    "{\"type\": \"Sequence\", \"normalizers\": [{\"type\": \"Prepend\", \"prepend\": \"\u2581\"},"
    " {\"type\": \"Replace\", \"pattern\": {\"String\": \" \"}, \"content\": \"\u2581\"}]}";
// Puts <s>, id 1, in front of the encoded text. The id must agree with the vocabulary in
// tinyTokenizerJson.
const QByteArray kBosTemplate =
    "{\"type\": \"TemplateProcessing\", \"single\": [{\"SpecialToken\": {\"id\": \"<s>\", \"type_id\": 0}},"
    " {\"Sequence\": {\"id\": \"A\", \"type_id\": 0}}], \"pair\": [], \"special_tokens\": {\"<s>\": {\"id\": \"<s>\", \"ids\": [1], \"tokens\": [\"<s>\"]}}}";

QByteArray metaspace(const char *scheme, bool split) {
    return QByteArray("{\"type\": \"Metaspace\", \"replacement\": \"\u2581\", \"prepend_scheme\": \"") + scheme +
           "\", \"split\": " + (split ? "true" : "false") + "}";
}

// The content is pasted in unescaped, so it must not hold quotes or backslashes.
QByteArray added(int id, const char *content, bool special, bool lstrip, bool rstrip, bool normalized, bool singleWord) {
    auto b = [](bool v) { return QByteArray(v ? "true" : "false"); };
    return "{\"id\": " + QByteArray::number(id) + ", \"content\": \"" + content + "\", \"special\": " + b(special) +
           ", \"lstrip\": " + b(lstrip) + ", \"rstrip\": " + b(rstrip) + ", \"normalized\": " + b(normalized) +
           ", \"single_word\": " + b(singleWord) + "}";
}

} // namespace

// A name that matches no branch gives the default TinySpec and no error, so a misspelt variant
// goes unnoticed here.
QByteArray tinyVariant(const QString &name) {
    TinySpec spec;
    if (name == "llama" || name == "llama-pairs" || name == "added") {
        spec.normalizer = kLlamaNormalizer;
        spec.postProcessor = kBosTemplate;
        spec.decoder = kLlamaDecoder;
        spec.mergesAsPairs = name == "llama-pairs";
        // The ids start at 300, clear of the vocabulary, which ends at 277. "ab" is in both, as
        // 274 and as 302, so the id tells which path produced it.
        if (name == "added")
            spec.addedTokens = added(300, "[A]", true, true, false, false, false) + "," +
                               added(301, "[B]", true, false, true, false, false) + "," +
                               added(302, "ab", false, false, false, false, true) + "," +
                               added(303, "hello", false, false, false, true, false);
    } else if (name.startsWith(QStringLiteral("metaspace"))) {
        // Names other than the two compared here, "metaspace-nosplit" among them, get the scheme
        // "first". The scheme is shared with the decoder so that both sides treat the leading mark
        // alike.
        const char *scheme = name == "metaspace-always" ? "always" : name == "metaspace-never" ? "never" : "first";
        spec.preTokenizer = metaspace(scheme, name != "metaspace-nosplit");
        spec.decoder = "{\"type\": \"Sequence\", \"decoders\": [" + metaspace(scheme, true) +
                       ", {\"type\": \"ByteFallback\"}, {\"type\": \"Fuse\"}]}";
    } else if (name == "digits") {
        spec.preTokenizer = "{\"type\": \"Digits\", \"individual_digits\": true}";
        spec.decoder = "{\"type\": \"Fuse\"}";
    } else if (name.startsWith(QStringLiteral("split-"))) {
        // Drops the six characters of "split-". The rest goes into the JSON as it stands, so
        // "split-Isolated" gives the behavior "Isolated"; only "invert" is handled apart.
        const QByteArray behaviour = name.mid(6).toUtf8();
        if (behaviour == "invert")
            spec.preTokenizer = "{\"type\": \"Split\", \"pattern\": {\"Regex\": \"ab\"}, \"behavior\": \"Isolated\", \"invert\": true}";
        else
            spec.preTokenizer = "{\"type\": \"Split\", \"pattern\": {\"String\": \" \"}, \"behavior\": \"" + behaviour + "\", \"invert\": false}";
        spec.decoder = "{\"type\": \"Fuse\"}";
        // " a" has a space: only the pair form of merges can say so.
        spec.mergesAsPairs = true;
    } else if (name == "nfc") {
        spec.normalizer = "{\"type\": \"NFC\"}";
        spec.decoder = "{\"type\": \"Sequence\", \"decoders\": [{\"type\": \"ByteFallback\"}, {\"type\": \"Fuse\"}]}";
    }
    return tinyTokenizerJson(spec);
}

} // namespace vexlo::test
