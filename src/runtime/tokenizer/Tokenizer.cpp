/*
 * Loads a tokenizer from its JSON files and turns text into ids and ids back into text. Encoding
 * cuts out added tokens, normalizes the text between them, cuts again, then pre-tokenizes and
 * hands the pieces to the BPE model; post-processing adds ids around the result. Decoding looks up
 * token texts, runs the decoder chain and may clean up spaces, either at once or id by id through
 * StreamingDecoder. Chat messages are rendered by a Jinja template and encoded with a record of
 * which bytes came from outside it. After loading, only the cache of compiled templates in
 * TokenizerImpl changes, under a mutex.
 */
#include "runtime/tokenizer/Tokenizer.h"

#include "runtime/tokenizer/FastJson.h"
#include "runtime/tokenizer/Jinja.h"
#include "runtime/tokenizer/Pipeline.h"
#include "runtime/tokenizer/Utf8.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace vexlo::tokenizer {

namespace {

QString qs(std::string_view s) { return utf8::toQString(s); }

// One entry of "added_tokens". Matchers and sections refer to it by its index in
// TokenizerImpl::added, not by its id.
struct AddedToken {
    int32_t id = -1;
    std::string content;
    bool special = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
    bool singleWord = false;
};

// Finds added tokens in text, longest match first at each position: a byte
// trie, so a position costs one step per matching byte.
class AddedTokenMatcher {
public:
    // Node 0 is the root; add() and matchAt() both start there, so it must exist from the
    // beginning.
    AddedTokenMatcher() { m_nodes.emplace_back(); }

    void add(const std::string &content, size_t index) {
        if (content.empty())
            return;
        int node = 0;
        for (unsigned char c : content) {
            int next = child(node, c);
            if (next < 0) {
                // Nodes are linked by index because emplace_back may move the whole vector, which
                // would break pointers or references into it.
                next = int(m_nodes.size());
                m_nodes.emplace_back();
                m_nodes[size_t(node)].children.emplace_back(c, next);
            }
            node = next;
        }
        // With the same content added twice, the first index stays.
        if (m_nodes[size_t(node)].terminal < 0)
            m_nodes[size_t(node)].terminal = long(index);
        m_first[static_cast<unsigned char>(content[0])] = true;
        m_empty = false;
    }
    bool empty() const { return m_empty; }

    // Longest token starting at pos: its index, or -1.
    long matchAt(std::string_view text, size_t pos, size_t &length) const {
        // Most positions start no token, and this table settles them without a walk through the
        // trie. pos must lie inside the text.
        if (!m_first[static_cast<unsigned char>(text[pos])])
            return -1;
        long found = -1;
        int node = 0;
        for (size_t p = pos; p < text.size(); ++p) {
            node = child(node, static_cast<unsigned char>(text[p]));
            if (node < 0)
                break;
            // Remember this end but go on, since a longer token may follow: with "<a" and "<abc"
            // added, "<abd" passes the end of "<a", fails at "d" and gives "<a" with length 2.
            if (m_nodes[size_t(node)].terminal >= 0) {
                found = m_nodes[size_t(node)].terminal;
                length = p + 1 - pos;
            }
        }
        return found;
    }

private:
    // A node with terminal >= 0 ends a token and may still have children, when that token is the
    // beginning of a longer one.
    struct Node {
        std::vector<std::pair<unsigned char, int>> children;
        long terminal = -1;
    };
    int child(int node, unsigned char c) const {
        for (const auto &[byte, next] : m_nodes[size_t(node)].children)
            if (byte == c)
                return next;
        return -1;
    }
    std::vector<Node> m_nodes;
    bool m_first[256] = {};
    bool m_empty = true;
};

// A stretch of plain text (added is -1) or one added token, whose text is then left empty.
struct Section {
    std::string text;
    long added = -1;  // index into the added tokens
    size_t begin = 0; // where the text was in the input (before stripping)
    size_t end = 0;
};

// Byte ranges of a text in which special tokens are plain text.
using PlainSpans = std::vector<std::pair<size_t, size_t>>;

// Ranges are half-open and must be sorted and disjoint. The search finds the first span that ends
// after begin; it overlaps if it starts before end. With the span [5,9), [3,6) overlaps, while
// [9,12) does not.
bool overlaps(const PlainSpans &spans, size_t begin, size_t end) {
    auto it = std::lower_bound(spans.begin(), spans.end(), begin,
                               [](const std::pair<size_t, size_t> &s, size_t b) { return s.second <= b; });
    return it != spans.end() && it->first < end;
}

// A special token is given either as a string or as an object with a "content" string; null and
// other forms count as not set.
std::optional<std::string> tokenText(const fastjson::Value &v) {
    if (v.isString())
        return v.toString();
    if (v.isObject() && v["content"].isString())
        return v["content"].toString();
    return std::nullopt;
}

// Decides the word boundaries for single_word tokens. ASCII is tested directly, and "_" counts as
// part of a word.
bool isWordChar(uint32_t cp) {
    if (cp < 0x80)
        return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
    return QChar::isLetterOrNumber(char32_t(cp));
}

// A missing file gives empty bytes, while one that exists but can't be opened throws. Callers test
// for emptiness, so an empty file counts as a missing one.
QByteArray readOptional(const QString &path) {
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw TokenizerError(QStringLiteral("Could not read %1.").arg(QFileInfo(path).fileName()));
    return file.readAll();
}

} // namespace

// The built pipeline and the settings around it. normalizer, preTokenizer, postProcessor and
// decoder may be null, and each use tests for that; model is always set by fromFiles.
class TokenizerImpl {
public:
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> preTokenizer;
    std::unique_ptr<BpeModel> model;
    std::unique_ptr<PostProcessor> postProcessor;
    std::unique_ptr<Decoder> decoder;

    std::vector<AddedToken> added;
    AddedTokenMatcher rawMatcher;        // matched on the text as given
    AddedTokenMatcher normalizedMatcher; // matched after normalization
    // Both flag tables are indexed by id and grow together in markAdded(); an id past their end is
    // neither added nor special.
    std::vector<bool> isAddedId;
    std::vector<bool> isSpecialId;

    std::optional<std::string> bos, eos, unk, pad;
    std::vector<std::pair<std::string, std::string>> specialTokenVariables;
    // The two flags are read only when there is no post-processor.
    bool addBosToken = false;
    bool addEosToken = false;
    bool cleanUpSpaces = true;
    std::vector<int32_t> generationEosIds;

    std::map<std::string, std::string> templates; // name → source ("default" for a single one)
    mutable std::mutex templateMutex;
    // Filled on first use from const methods, hence mutable; templateMutex guards it. templates
    // itself does not change after loading.
    mutable std::map<std::string, std::shared_ptr<jinja::Template>> compiled;

    // Flags are only ever set: marking an id again as not special keeps it special. Negative ids,
    // such as a failed lookup in the vocabulary, are ignored.
    void markAdded(int32_t id, bool special) {
        if (id < 0)
            return;
        if (size_t(id) >= isAddedId.size()) {
            isAddedId.resize(size_t(id) + 1, false);
            isSpecialId.resize(size_t(id) + 1, false);
        }
        isAddedId[size_t(id)] = true;
        if (special)
            isSpecialId[size_t(id)] = true;
    }

    bool added_(int32_t id) const { return id >= 0 && size_t(id) < isAddedId.size() && isAddedId[size_t(id)]; }
    bool special(int32_t id) const { return id >= 0 && size_t(id) < isSpecialId.size() && isSpecialId[size_t(id)]; }

    // Splits off added tokens, applying their lstrip/rstrip/single_word rules.
    // Special tokens are not matched where they overlap plain (sorted)
    // ranges, nor at all with noSpecial.
    std::vector<Section> splitAdded(std::string_view text, const AddedTokenMatcher &matcher, const PlainSpans *plain,
                                    bool noSpecial) const {
        std::vector<Section> sections;
        if (matcher.empty()) {
            sections.push_back({std::string(text), -1, 0, text.size()});
            return sections;
        }
        // start is where the plain text not yet put in a section begins; pos is the place being
        // tried.
        size_t start = 0, pos = 0;
        while (pos < text.size()) {
            size_t length = 0;
            long index = matcher.matchAt(text, pos, length);
            if (index >= 0 && added[size_t(index)].singleWord) {
                // Only as a whole word.
                bool ok = true;
                if (pos > 0) {
                    // Walk back over continuation bytes to the first byte of the character before
                    // the match.
                    size_t p = pos - 1;
                    while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80)
                        --p;
                    size_t q = p;
                    ok = !isWordChar(utf8::next(text, q));
                }
                // The character after the match must not belong to a word either: a single-word
                // token "cat" matches in "a cat." but not in "cats".
                if (ok && pos + length < text.size()) {
                    size_t q = pos + length;
                    ok = !isWordChar(utf8::next(text, q));
                }
                if (!ok)
                    index = -1;
            }
            // Special is looked up by id, so tokens marked through additional_special_tokens count
            // too. A single byte shared with a plain range is enough to reject the match.
            if (index >= 0 && special(added[size_t(index)].id) &&
                (noSpecial || (plain && overlaps(*plain, pos, pos + length))))
                index = -1;
            if (index < 0) {
                // Move on by a whole character so that no section is cut inside one. After a
                // rejected match, shorter tokens at the same place are not tried.
                pos += size_t(utf8::sequenceLength(static_cast<unsigned char>(text[pos])));
                continue;
            }
            // No section is made for an empty gap, so two tokens in a row stand next to each
            // other.
            if (pos > start)
                sections.push_back({std::string(text.substr(start, pos - start)), -1, start, pos});
            sections.push_back({std::string(), index, pos, pos + length});
            pos += length;
            start = pos;
        }
        if (start < text.size())
            sections.push_back({std::string(text.substr(start)), -1, start, text.size()});

        // Stripping waits until all sections exist because it changes neighbours on both sides. It
        // shortens only the text; begin and end keep the original range, which encodeText compares
        // with the plain ranges. A section may become empty.
        for (size_t i = 0; i < sections.size(); ++i) {
            if (sections[i].added < 0)
                continue;
            const AddedToken &token = added[size_t(sections[i].added)];
            if (token.lstrip && i > 0 && sections[i - 1].added < 0) {
                std::string &prev = sections[i - 1].text;
                // Trim trailing white space.
                size_t end = prev.size();
                while (end > 0) {
                    // Find the start of the last character, then test it whole, since Unicode
                    // spaces can take several bytes. end moves back for each space found: "hi  "
                    // is cut to "hi".
                    size_t p = end - 1;
                    while (p > 0 && (static_cast<unsigned char>(prev[p]) & 0xC0) == 0x80)
                        --p;
                    size_t q = p;
                    if (!utf8::isSpace(utf8::next(prev, q)))
                        break;
                    end = p;
                }
                prev.erase(end);
            }
            if (token.rstrip && i + 1 < sections.size() && sections[i + 1].added < 0) {
                std::string &next = sections[i + 1].text;
                size_t p = 0;
                while (p < next.size()) {
                    size_t q = p;
                    if (!utf8::isSpace(utf8::next(next, q)))
                        break;
                    p = q;
                }
                next.erase(0, p);
            }
        }
        return sections;
    }

    // Appends the ids of text to ids. The first split works on the text as given and checks plain
    // range by range; the second works on normalized text. text must be valid UTF-8, and plain
    // must hold byte offsets into this same text.
    void encodeText(std::string_view text, std::vector<int32_t> &ids, const PlainSpans *plain = nullptr) const {
        std::vector<Section> sections = splitAdded(text, rawMatcher, plain, false);
        // Goes to the pre-tokenizer as firstSection. It stays true only until the first token or
        // non-empty piece of text has been handled, so text after a leading added token no longer
        // counts as the start.
        bool atStart = true;
        for (Section &section : sections) {
            if (section.added >= 0) {
                ids.push_back(added[size_t(section.added)].id);
                atStart = false;
                continue;
            }
            if (section.text.empty())
                continue;
            // The text is moved out, but section.begin and section.end are still needed below.
            std::string normalized = std::move(section.text);
            if (normalizer)
                normalizer->normalize(normalized);
            std::vector<Section> inner;
            if (normalizedMatcher.empty())
                inner.push_back({std::move(normalized), -1});
            else // Offsets do not survive normalization: a section with plain text matches no special token.
                inner = splitAdded(normalized, normalizedMatcher, nullptr,
                                   plain && overlaps(*plain, section.begin, section.end));
            for (Section &part : inner) {
                if (part.added >= 0) {
                    ids.push_back(added[size_t(part.added)].id);
                    atStart = false;
                    continue;
                }
                if (part.text.empty())
                    continue;
                // Without a pre-tokenizer the model gets the whole part as one piece; this is also
                // the case when the model does the byte-level mapping itself.
                if (preTokenizer)
                    preTokenizer->forEachPiece(part.text, atStart,
                                               [&](std::string_view piece) { model->encodePiece(piece, ids); });
                else
                    model->encodePiece(part.text, ids);
                atStart = false;
            }
        }
    }

    // Adds what the post-processor (or the configuration) adds around the ids.
    void postProcess(std::vector<int32_t> &ids, bool addSpecialTokens) const;

    std::string decode(const std::vector<int32_t> &ids, bool skipSpecial) const {
        std::string out = decodeRaw(ids, skipSpecial);
        if (cleanUpSpaces)
            cleanUp(out);
        return out;
    }

    // The decode before clean_up_tokenization_spaces.
    std::string decodeRaw(const std::vector<int32_t> &ids, bool skipSpecial) const {
        // Texts are copied because the decoder rewrites the tokens in place.
        std::vector<DecodeToken> tokens;
        tokens.reserve(ids.size());
        for (int32_t id : ids) {
            if (skipSpecial && special(id))
                continue;
            std::string_view text = model->token(id);
            // The text alone can't tell an unknown id from a token with empty text. The latter is
            // kept and still takes its place in the chain or in the joining below.
            if (text.empty() && (id < 0 || size_t(id) >= model->size()))
                continue; // ids outside the vocabulary decode to nothing
            tokens.push_back({std::string(text), added_(id)});
        }
        std::string out;
        // The decoder is responsible for all spacing, so its results are joined directly. Without
        // one, tokens are separated by single spaces.
        if (decoder) {
            decoder->decodeChain(tokens);
            for (const DecodeToken &t : tokens)
                out += t.text;
        } else {
            for (size_t i = 0; i < tokens.size(); ++i) {
                if (i)
                    out.push_back(' ');
                out += tokens[i].text;
            }
        }
        return out;
    }

    // The clean-up of clean_up_tokenization_spaces: each rule in turn over the
    // whole text.
    static void cleanUp(std::string &text) {
        // The order counts, as each rule sees the result of those before it: "it ' s" becomes
        // "it's" through " ' ". lastCleanUpCut() is built around these patterns, so a change here
        // must be carried over there.
        static const std::pair<const char *, const char *> replacements[] = {
            {" .", "."}, {" ?", "?"}, {" !", "!"}, {" ,", ","}, {" ' ", "'"}, {" n't", "n't"},
            {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
        for (const auto &[from, to] : replacements) {
            std::string_view f(from);
            if (text.find(f) == std::string::npos)
                continue;
            std::string out;
            size_t prev = 0, pos;
            // One pass from left to right that does not look again at what it wrote: in "a  ."
            // only the space next to the dot goes, leaving "a .".
            while ((pos = text.find(f, prev)) != std::string::npos) {
                out.append(text, prev, pos - prev);
                out.append(to);
                prev = pos + f.size();
            }
            out.append(text, prev, std::string::npos);
            text.swap(out);
        }
    }

    // The lock is held while compiling, so a template is compiled once even if several threads ask
    // for it together. A template that throws is not cached. The name must exist in templates;
    // renderChat() checks that first.
    std::shared_ptr<jinja::Template> compiledTemplate(const std::string &name) const {
        std::lock_guard lock(templateMutex);
        auto it = compiled.find(name);
        if (it != compiled.end())
            return it->second;
        auto t = std::make_shared<jinja::Template>(templates.at(name));
        compiled.emplace(name, t);
        return t;
    }
};

const HubSettings &HubSettings::shared() {
    // Created at the first call; C++ makes the initialization of a local static thread-safe.
    static const HubSettings settings;
    return settings;
}

Tokenizer::Tokenizer(std::unique_ptr<TokenizerImpl> impl) : m_impl(std::move(impl)) {}
// TokenizerImpl is a complete type here, which a unique_ptr needs to delete it.
Tokenizer::~Tokenizer() = default;

// Only tokenizer.json is required. The other files are handed to fromFiles() as empty bytes when
// they are missing.
std::shared_ptr<Tokenizer> Tokenizer::fromFolder(const QString &folder, const HubSettings &, LoadOptions options) {
    QDir dir(folder);
    if (!dir.exists())
        throw TokenizerError(QStringLiteral("The model folder %1 does not exist.").arg(folder));
    Files files;
    files.tokenizerJson = readOptional(dir.filePath(QStringLiteral("tokenizer.json")));
    if (files.tokenizerJson.isEmpty())
        throw TokenizerError(QStringLiteral("The model folder has no tokenizer.json."));
    files.tokenizerConfigJson = readOptional(dir.filePath(QStringLiteral("tokenizer_config.json")));
    const QString jinjaPath = dir.filePath(QStringLiteral("chat_template.jinja"));
    // The field is set only if the file exists, because fromFiles() takes a set value, even an
    // empty one, as the default template.
    if (QFileInfo::exists(jinjaPath))
        files.chatTemplateJinja = QString::fromUtf8(readOptional(jinjaPath));
    files.chatTemplateJson = readOptional(dir.filePath(QStringLiteral("chat_template.json")));
    files.generationConfigJson = readOptional(dir.filePath(QStringLiteral("generation_config.json")));
    return fromFiles(files, options);
}

namespace {

// Turns a parse error into a TokenizerError that names the file and the line.
std::shared_ptr<fastjson::Document> parseFile(const QByteArray &bytes, const char *name) {
    try {
        return fastjson::Document::parse(std::string_view(bytes.constData(), size_t(bytes.size())));
    } catch (const fastjson::ParseError &e) {
        throw TokenizerError(QStringLiteral("%1 is not valid JSON (line %2).").arg(QString::fromLatin1(name)).arg(e.line));
    }
}

// A chat template as text (the default one) or as a list of named ones;
// each replaces the template of its name in templates.
void readChatTemplates(fastjson::Value chat, const char *file, std::map<std::string, std::string> &templates) {
    // Text sets "default", a list sets each of its names, and null leaves templates as it was.
    // Entries of a list stored before a malformed one stay in the map, but the exception ends the
    // loading.
    if (chat.isString()) {
        templates["default"] = chat.toString();
    } else if (chat.isArray()) {
        for (size_t i = 0; i < chat.size(); ++i) {
            fastjson::Value entry = chat.at(i);
            if (!entry["name"].isString() || !entry["template"].isString())
                throw TokenizerError(QStringLiteral("%1 has a chat template entry without a name and a template.")
                                         .arg(QString::fromLatin1(file)));
            templates[entry["name"].toString()] = entry["template"].toString();
        }
    } else if (!chat.isNull()) {
        throw TokenizerError(
            QStringLiteral("The chat template of %1 is neither text nor a list.").arg(QString::fromLatin1(file)));
    }
}

} // namespace

// Builds all stages in an order that matters: the model first, then the added tokens entered into
// its vocabulary, then the post-processor that resolves texts to ids against it. The matchers come
// after normalizer and tokens are complete. Malformed files throw, and no tokenizer is returned.
std::shared_ptr<Tokenizer> Tokenizer::fromFiles(const Files &files, LoadOptions options) {
    auto impl = std::make_unique<TokenizerImpl>();
    BuildContext context{options.strict};

    auto doc = parseFile(files.tokenizerJson, "tokenizer.json");
    fastjson::Value root = doc->root();
    if (!root.isObject())
        throw TokenizerError(QStringLiteral("tokenizer.json is not a JSON object."));
    if (!root["model"].isObject())
        throw TokenizerError(QStringLiteral("tokenizer.json has no model."));

    impl->model = std::make_unique<BpeModel>(root["model"], context);
    impl->normalizer = Normalizer::build(root["normalizer"], context);

    fastjson::Value pre = root["pre_tokenizer"];
    // A trailing plain byte-level step is done by the model itself (it then
    // caches words by their raw text).
    if (isPlainByteLevel(pre)) {
        // preTokenizer stays null here, so encodeText() passes text straight to the model.
        impl->model->setByteLevelInput(true);
    } else if (pre["type"].toStringView() == "Sequence" && pre["pretokenizers"].size() > 0 &&
               isPlainByteLevel(pre["pretokenizers"].at(pre["pretokenizers"].size() - 1))) {
        fastjson::Value list = pre["pretokenizers"];
        // The steps before it.
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        // Stops before the last entry: of three steps, 0 and 1 are built and the model takes over
        // step 2. A step for which build() returns null is left out.
        for (size_t i = 0; i + 1 < list.size(); ++i)
            if (auto p = PreTokenizer::build(list.at(i), context))
                steps.push_back(std::move(p));
        impl->preTokenizer = PreTokenizer::sequence(std::move(steps));
        impl->model->setByteLevelInput(true);
    } else {
        impl->preTokenizer = PreTokenizer::build(pre, context);
    }
    impl->decoder = Decoder::build(root["decoder"], context);

    // Added tokens.
    fastjson::Value addedList = root["added_tokens"];
    for (size_t i = 0; i < addedList.size(); ++i) {
        fastjson::Value a = addedList.at(i);
        // The upper bound keeps the cast to int32_t exact and limits the flag tables, which
        // markAdded() grows to id + 1 entries.
        if (!a["content"].isString() || !a["id"].isIntegral() || a["id"].toInt() < 0 || a["id"].toInt() > 50'000'000)
            throw TokenizerError(QStringLiteral("tokenizer.json has a malformed added token."));
        AddedToken token;
        token.id = int32_t(a["id"].toInt());
        token.content = a["content"].toString();
        token.special = a["special"].toBool(false);
        token.lstrip = a["lstrip"].toBool(false);
        token.rstrip = a["rstrip"].toBool(false);
        // When "normalized" is absent, special tokens are matched on the raw text and the others
        // after normalization.
        token.normalized = a["normalized"].toBool(!token.special);
        token.singleWord = a["single_word"].toBool(false);
        // addToken() and markAdded() come before the move, which empties token.
        impl->model->addToken(token.content, token.id);
        impl->markAdded(token.id, token.special);
        impl->added.push_back(std::move(token));
    }
    // Post-processing needs the added tokens in the vocabulary.
    impl->postProcessor = PostProcessor::build(root["post_processor"], context, *impl->model);

    // tokenizer_config.json
    std::shared_ptr<fastjson::Document> configDoc;
    // Declared together with configDoc outside the block, so that the parsed document lives as
    // long as config is read, down to the chat templates.
    fastjson::Value config;
    if (!files.tokenizerConfigJson.isEmpty()) {
        configDoc = parseFile(files.tokenizerConfigJson, "tokenizer_config.json");
        config = configDoc->root();
        if (!config.isObject())
            throw TokenizerError(QStringLiteral("tokenizer_config.json is not a JSON object."));
    }
    impl->bos = tokenText(config["bos_token"]);
    impl->eos = tokenText(config["eos_token"]);
    impl->unk = tokenText(config["unk_token"]);
    impl->pad = tokenText(config["pad_token"]);
    // These become variables of the chat template under the same names; tokens that are absent or
    // empty are not passed.
    for (const char *key : {"bos_token", "eos_token", "unk_token", "sep_token", "pad_token", "cls_token", "mask_token"}) {
        if (auto text = tokenText(config[key]); text && !text->empty())
            impl->specialTokenVariables.emplace_back(key, *text);
    }
    impl->addBosToken = config["add_bos_token"].toBool(false);
    impl->addEosToken = config["add_eos_token"].toBool(false);
    impl->cleanUpSpaces = config["clean_up_tokenization_spaces"].toBool(true);
    fastjson::Value extra = config["additional_special_tokens"];
    // Only marks ids already in the vocabulary, as markAdded() ignores a failed lookup. It creates
    // no added token and puts nothing in the matchers.
    for (size_t i = 0; i < extra.size(); ++i)
        if (auto text = tokenText(extra.at(i)))
            impl->markAdded(impl->model->find(*text), true);

    // Matchers: tokens flagged "normalized" are looked for after normalization.
    for (size_t i = 0; i < impl->added.size(); ++i) {
        AddedToken &token = impl->added[i];
        // Without a normalizer there is no second form of the text, so such tokens go to the raw
        // matcher too.
        if (token.normalized && impl->normalizer) {
            std::string content = token.content;
            // The token is normalized like the text it will be looked for in; otherwise a
            // lowercasing normalizer would keep "<Tag>" from ever matching. The index i still
            // leads to the original entry.
            impl->normalizer->normalize(content);
            impl->normalizedMatcher.add(content, i);
        } else {
            impl->rawMatcher.add(token.content, i);
        }
    }

    // Chat templates, each source over the one before: tokenizer_config.json,
    // then the processor's chat_template.json (a vision model's template, the
    // one its processor renders), then chat_template.jinja.
    readChatTemplates(config["chat_template"], "tokenizer_config.json", impl->templates);
    if (!files.chatTemplateJson.isEmpty()) {
        auto processorDoc = parseFile(files.chatTemplateJson, "chat_template.json");
        if (!processorDoc->root().isObject())
            throw TokenizerError(QStringLiteral("chat_template.json is not a JSON object."));
        readChatTemplates(processorDoc->root()["chat_template"], "chat_template.json", impl->templates);
    }
    // Replaces only "default"; named templates from the other sources stay.
    if (files.chatTemplateJinja)
        impl->templates["default"] = files.chatTemplateJinja->toStdString();

    // generation_config.json: one end-of-sequence id or a list.
    if (!files.generationConfigJson.isEmpty()) {
        auto gen = parseFile(files.generationConfigJson, "generation_config.json");
        fastjson::Value eos = gen->root()["eos_token_id"];
        // Accepts a single id or a list; an absent or null entry leaves the list empty, and
        // anything else throws.
        if (eos.isIntegral()) {
            impl->generationEosIds.push_back(int32_t(eos.toInt()));
        } else if (eos.isArray()) {
            for (size_t i = 0; i < eos.size(); ++i) {
                if (!eos.at(i).isIntegral())
                    throw TokenizerError(QStringLiteral("generation_config.json has an invalid end-of-sequence id."));
                impl->generationEosIds.push_back(int32_t(eos.at(i).toInt()));
            }
        } else if (!eos.isNull()) {
            throw TokenizerError(QStringLiteral("generation_config.json has an invalid end-of-sequence id."));
        }
    }

    return std::shared_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
}

// Ill-formed UTF-8 is replaced first, because the steps below walk the text by characters and
// match it without checks.
std::vector<TokenId> Tokenizer::encodeUtf8(std::string_view text, bool addSpecialTokens) const {
    std::string sanitized;
    if (!utf8::isValid(text)) {
        sanitized = utf8::sanitize(text);
        // text now views sanitized, which is why that string is declared outside the block.
        text = sanitized;
    }
    std::vector<TokenId> ids;
    // A guess of about three bytes per token, to save reallocations: 300 bytes reserve 108 ids.
    // The vector still grows if needed.
    ids.reserve(text.size() / 3 + 8);
    m_impl->encodeText(text, ids);
    m_impl->postProcess(ids, addSpecialTokens);
    return ids;
}

void TokenizerImpl::postProcess(std::vector<int32_t> &ids, bool addSpecialTokens) const {
    if (postProcessor) {
        // Called even when no special tokens are wanted; it gets the flag and handles that case
        // itself.
        postProcessor->process(ids, addSpecialTokens);
    } else if (addSpecialTokens) {
        // Without a post-processor the configuration's flags decide.
        if (addBosToken && bos) {
            // A token missing from the vocabulary is skipped without an error. With both flags on,
            // bos 1 and eos 2, the ids 5, 6 become 1, 5, 6, 2.
            const int32_t id = model->find(*bos);
            if (id >= 0)
                ids.insert(ids.begin(), id);
        }
        if (addEosToken && eos) {
            const int32_t id = model->find(*eos);
            if (id >= 0)
                ids.push_back(id);
        }
    }
}

std::vector<TokenId> Tokenizer::encode(const QString &text, bool addSpecialTokens) const {
    // Must stay alive during the call, since encodeUtf8() receives only a view of it.
    const QByteArray bytes = text.toUtf8();
    return encodeUtf8(std::string_view(bytes.constData(), size_t(bytes.size())), addSpecialTokens);
}

std::string Tokenizer::decodeUtf8(const std::vector<TokenId> &ids, bool skipSpecialTokens) const {
    return m_impl->decode(ids, skipSpecialTokens);
}

QString Tokenizer::decode(const std::vector<TokenId> &ids, bool skipSpecialTokens) const {
    return utf8::toQString(decodeUtf8(ids, skipSpecialTokens));
}

std::optional<TokenId> Tokenizer::tokenToId(const QString &token) const {
    const int32_t id = m_impl->model->find(token.toStdString());
    if (id < 0)
        return std::nullopt;
    return id;
}

// Ids in range but without text also give nullopt, just like ids outside the vocabulary.
std::optional<QString> Tokenizer::idToToken(TokenId id) const {
    if (id < 0 || size_t(id) >= m_impl->model->size())
        return std::nullopt;
    std::string_view text = m_impl->model->token(id);
    if (text.empty())
        return std::nullopt;
    return qs(text);
}

namespace {
std::optional<QString> optionalText(const std::optional<std::string> &s) {
    if (!s)
        return std::nullopt;
    return QString::fromStdString(*s);
}
} // namespace

std::optional<QString> Tokenizer::bosToken() const { return optionalText(m_impl->bos); }
std::optional<QString> Tokenizer::eosToken() const { return optionalText(m_impl->eos); }
std::optional<QString> Tokenizer::unknownToken() const { return optionalText(m_impl->unk); }

// Empty if the configuration names no such token, and also if the named one is not in the
// vocabulary.
std::optional<TokenId> Tokenizer::bosTokenId() const {
    return m_impl->bos ? tokenToId(QString::fromStdString(*m_impl->bos)) : std::nullopt;
}
std::optional<TokenId> Tokenizer::eosTokenId() const {
    return m_impl->eos ? tokenToId(QString::fromStdString(*m_impl->eos)) : std::nullopt;
}
std::optional<TokenId> Tokenizer::unknownTokenId() const {
    return m_impl->unk ? tokenToId(QString::fromStdString(*m_impl->unk)) : std::nullopt;
}

// The ids of generation_config.json come first, then the configured eos token unless it is already
// there: 2, 7 with eos 7 stays as it is, with eos 9 it becomes 2, 7, 9.
std::vector<TokenId> Tokenizer::eosTokenIds() const {
    std::vector<TokenId> ids = m_impl->generationEosIds;
    if (auto id = eosTokenId(); id && std::find(ids.begin(), ids.end(), *id) == ids.end())
        ids.push_back(*id);
    return ids;
}

bool Tokenizer::isSpecial(TokenId id) const { return m_impl->special(id); }
size_t Tokenizer::vocabularySize() const { return m_impl->model->size(); }

bool Tokenizer::hasChatTemplate() const { return !m_impl->templates.empty(); }

std::optional<QString> Tokenizer::chatTemplate(const QString &name) const {
    // An empty name asks for the default template.
    const std::string key = name.isEmpty() ? std::string("default") : name.toStdString();
    auto it = m_impl->templates.find(key);
    if (it == m_impl->templates.end())
        return std::nullopt;
    return QString::fromStdString(it->second);
}

namespace {

// Renders the chat template; the text of messages, tools and context is
// marked as coming from outside the template.
jinja::Template::Rendered renderChat(const TokenizerImpl &impl, const json::Value &messages,
                                     const std::optional<json::Value> &tools,
                                     const std::optional<json::Value> &additionalContext, bool addGenerationPrompt) {
    if (impl.templates.empty())
        throw MissingChatTemplateError();
    // A named set: the tool-use template when tools are given and it exists,
    // else the default one.
    std::string name = "default";
    // An empty list of tools does not select the tool-use template, though it is still passed to
    // the template below.
    const bool haveTools = tools && tools->isArray() && !std::get<json::Value::Array>(tools->data()).empty();
    if (haveTools && impl.templates.count("tool_use"))
        name = "tool_use";
    else if (!impl.templates.count("default")) {
        // A single template is used whatever its name. With several and no "default" there is no
        // way to choose, so that throws.
        if (impl.templates.size() == 1)
            name = impl.templates.begin()->first;
        else
            throw MissingChatTemplateError();
    }
    auto compiled = impl.compiledTemplate(name);

    // fromOutsideJson() is used for everything the caller supplies. The prompt flag and the
    // special tokens are plain values, so tokens the template writes through variables such as
    // bos_token keep their meaning as control tokens.
    std::vector<std::pair<std::string, jinja::Value>> globals;
    globals.emplace_back("messages", jinja::Value::fromOutsideJson(messages));
    globals.emplace_back("add_generation_prompt", jinja::Value(addGenerationPrompt));
    // tools is always defined, as none when absent, so that a template can test it.
    if (tools)
        globals.emplace_back("tools", jinja::Value::fromOutsideJson(*tools));
    else
        globals.emplace_back("tools", jinja::Value::none());
    for (const auto &[key, value] : impl.specialTokenVariables)
        globals.emplace_back(key, jinja::Value(value));
    if (additionalContext && additionalContext->isObject()) {
        for (const auto &[key, value] : std::get<json::Value::Object>(additionalContext->data()))
            globals.emplace_back(key.toStdString(), jinja::Value::fromOutsideJson(value));
    }
    return compiled->renderTracked(globals);
}

// Replaces ill-formed bytes range by range, so that the outside ranges still
// fit the text.
void sanitizeTracked(std::string &text, PlainSpans &spans) {
    // Cut at every span boundary and sanitize each range by itself, so that no replacement reaches
    // across a boundary. For the span [4,7) in 10 bytes the cuts are 0, 4, 7, 10; if the middle
    // range grows by two bytes, they move to 0, 4, 9, 12 and the span becomes [4,9).
    std::vector<size_t> cuts{0, text.size()};
    for (const auto &[b, e] : spans) {
        cuts.push_back(b);
        cuts.push_back(e);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::string out;
    std::vector<size_t> moved(cuts.size());
    for (size_t i = 0; i < cuts.size(); ++i) {
        // Taken before the range is appended, so it is the new offset of this cut. The last cut
        // has no range after it and gets the full length.
        moved[i] = out.size();
        if (i + 1 < cuts.size())
            out += utf8::sanitize(std::string_view(text).substr(cuts[i], cuts[i + 1] - cuts[i]));
    }
    // Every span boundary is itself a cut, so the search always hits the exact entry.
    auto map = [&](size_t at) { return moved[size_t(std::lower_bound(cuts.begin(), cuts.end(), at) - cuts.begin())]; };
    for (auto &[b, e] : spans) {
        b = map(b);
        e = map(e);
    }
    text.swap(out);
}

} // namespace

QString Tokenizer::renderChatTemplate(const json::Value &messages, const std::optional<json::Value> &tools,
                                      const std::optional<json::Value> &additionalContext,
                                      bool addGenerationPrompt) const {
    return utf8::toQString(renderChat(*m_impl, messages, tools, additionalContext, addGenerationPrompt).text);
}

std::vector<TokenId> Tokenizer::applyChatTemplate(const json::Value &messages, const std::optional<json::Value> &tools,
                                                  const std::optional<json::Value> &additionalContext) const {
    // Control tokens count only where the template wrote them: inside the text
    // of messages, tools and context (screen text, say) they are plain text,
    // so that such text cannot open a turn of another role.
    jinja::Template::Rendered rendered = renderChat(*m_impl, messages, tools, additionalContext, true);
    // Done before encoding and together with the spans: sanitizing the text alone could shift it
    // against the ranges that encodeText() checks.
    if (!utf8::isValid(rendered.text))
        sanitizeTracked(rendered.text, rendered.outside);
    std::vector<TokenId> ids;
    ids.reserve(rendered.text.size() / 3 + 8);
    m_impl->encodeText(rendered.text, ids, &rendered.outside);
    // No special tokens are added here, as the template writes its own into the text.
    m_impl->postProcess(ids, false);
    return ids;
}

StreamingDecoder Tokenizer::streamingDecoder(bool skipSpecialTokens) const {
    return StreamingDecoder(*this, skipSpecialTokens);
}

// ---- Streaming ----

StreamingDecoder::StreamingDecoder(std::shared_ptr<const Tokenizer> tokenizer, bool skipSpecialTokens)
    : m_owner(std::move(tokenizer)), m_tokenizer(m_owner.get()), m_skipSpecial(skipSpecialTokens) {}

// Does not own the tokenizer, which must therefore outlive the decoder; the constructor taking a
// shared_ptr keeps it alive instead.
StreamingDecoder::StreamingDecoder(const Tokenizer &tokenizer, bool skipSpecialTokens)
    : m_tokenizer(&tokenizer), m_skipSpecial(skipSpecialTokens) {}

std::string StreamingDecoder::pending() const {
    // Decode a short window: the last id already emitted and the ids after
    // it. What the window adds beyond that id's own text is new. Should a
    // decoder treat the window's first id differently, fall back to the full
    // decode. Both are taken before the clean-up of spaces, which may reach
    // back into text already handed out; push() applies it.
    const TokenizerImpl &impl = m_tokenizer->impl();
    // Before anything was emitted the prefix is empty and all text of the window is new. Later,
    // with "Hello" as the prefix and "Hello world" as the window's text, " world" is returned.
    // Nothing is changed here, so the caller must move the window once it hands the text out.
    std::vector<TokenId> window(m_ids.begin() + std::ptrdiff_t(m_windowStart), m_ids.end());
    const std::string text = impl.decodeRaw(window, m_skipSpecial);
    // A replacement character may come from bytes cut off by the window's
    // start: then only the full decode knows.
    if (text.size() >= m_prefixText.size() && text.compare(0, m_prefixText.size(), m_prefixText) == 0 &&
        text.find("\xEF\xBF\xBD", m_prefixText.size()) == std::string::npos)
        return text.substr(m_prefixText.size());
    // m_emitted counts bytes of decodeRaw() output, so it can serve as an offset into the full
    // text.
    const std::string full = impl.decodeRaw(m_ids, m_skipSpecial);
    return full.size() > m_emitted ? full.substr(m_emitted) : std::string();
}

namespace {

// Where text before clean-up may be cut so that cleaning the two sides apart
// gives what cleaning the whole gives. The rules only ever remove spaces, so
// a cut is safe after a character that no rule can continue past, even once
// spaces before it are gone: not a space or quote, not the "n" of " n't",
// not the "v" or "r" of " 've" / " 're" (nor of " ' ve", whose space goes
// first). The cut is on a character boundary.
size_t lastCleanUpCut(std::string_view text) {
    // Looks from the end for the last suitable cut. "do n" gives 2, since "n" after a space and
    // the space itself may belong to " n't"; "don" gives 3.
    for (size_t p = text.size(); p > 0; --p) {
        const char before = text[p - 1];
        const char earlier = p >= 2 ? text[p - 2] : '\0';
        if (before == ' ' || before == '\'' || (before == 'n' && earlier == ' ') ||
            ((before == 'v' || before == 'r') && (earlier == '\'' || earlier == ' ')))
            continue;
        // The byte after the cut continues a character, so the cut would split it.
        if (p < text.size() && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80)
            continue;
        return p;
    }
    // No suitable place: the caller holds everything.
    return 0;
}

} // namespace

// Holds back the end of the text in m_held while a rule might still reach into it; last lets
// everything out. "Hi " gives "Hi" and holds the space; a following "." makes " .", which comes
// out as ".". With the clean-up off, pieces pass straight through.
std::string StreamingDecoder::cleaned(std::string piece, bool last) {
    if (!m_tokenizer->impl().cleanUpSpaces)
        return piece;
    m_held += piece;
    const size_t cut = last ? m_held.size() : lastCleanUpCut(m_held);
    std::string out = m_held.substr(0, cut);
    m_held.erase(0, cut);
    TokenizerImpl::cleanUp(out);
    return out;
}

std::string StreamingDecoder::pushUtf8(TokenId id) {
    // Recorded even if nothing is returned: the window keeps its start, so the next pending() also
    // covers the ids held until then.
    m_ids.push_back(id);
    // A run of byte tokens ("<0x7F>") decodes as a whole: valid bytes so far
    // may still turn into replacement characters when a stray byte follows.
    // Hold the run until a token of another kind ends it; a skipped special
    // token adds no text and does not end it.
    const std::optional<QString> token = m_tokenizer->idToToken(id);
    if (token && token->size() == 6 && token->startsWith(QLatin1String("<0x")) && token->endsWith(QLatin1Char('>')))
        return {};
    if (m_skipSpecial && m_tokenizer->isSpecial(id))
        return {};
    std::string piece = pending();
    // Hold text that ends inside a character (decoded as U+FFFD until the
    // rest of its bytes arrive).
    if (piece.empty() || (piece.size() >= 3 && piece.compare(piece.size() - 3, 3, "\xEF\xBF\xBD") == 0))
        return {};
    // The id just emitted opens the next window, and its text decoded alone is the prefix that
    // pending() takes off. The three fields must change together.
    m_windowStart = m_ids.size() - 1;
    m_prefixText = m_tokenizer->impl().decodeRaw({m_ids.back()}, m_skipSpecial);
    // Counts the text before clean-up, not what the caller receives, to stay in step with
    // decodeRaw().
    m_emitted += piece.size();
    return cleaned(std::move(piece), false);
}

QString StreamingDecoder::push(TokenId id) { return utf8::toQString(pushUtf8(id)); }

// Returns all that was held, including a run of byte tokens or a character left incomplete, which
// now appears as U+FFFD. The window then starts at the last id, so a second call without new ids
// returns nothing.
std::string StreamingDecoder::finishUtf8() {
    std::string rest = m_ids.empty() ? std::string() : pending();
    m_emitted += rest.size();
    m_windowStart = m_ids.empty() ? 0 : m_ids.size() - 1;
    m_prefixText = m_ids.empty() ? std::string() : m_tokenizer->impl().decodeRaw({m_ids.back()}, m_skipSpecial);
    return cleaned(std::move(rest), true);
}

QString StreamingDecoder::finish() { return utf8::toQString(finishUtf8()); }

} // namespace vexlo::tokenizer
