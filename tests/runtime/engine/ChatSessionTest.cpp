// The chat session over a tiny model and a byte-level tokenizer with a chat
// template: prepared ids, whole and streamed answers, history, cancellation.

#include "TestSupport.h"

#include "base/Error.h"
#include "runtime/engine/models/RandomCheckpoint.h"
#include "runtime/engine/session/ChatSession.h"
#include "runtime/tokenizer/Tokenizer.h"
#include "runtime/tokenizer/TokenizerError.h"

#include <QFile>
#include <QTemporaryDir>

using namespace vexlo;
using namespace vexlo::engine;

namespace {

// <unk> 0, <s> 1, </s> 2, bytes <0xNN> at 3 + byte, <|im_start|> 259, <|im_end|> 260,
// then printable ASCII characters 32..126 as ids 261..355.
QByteArray byteTokenizerJson() {
    // The first three entries carry no trailing comma because each entry appended below brings its
    // own leading one.
    QByteArray vocab = "\"<unk>\": 0, \"<s>\": 1, \"</s>\": 2";
    // Gives each byte value a token spelled in two-digit upper-case hex. Byte 10 becomes "a", then
    // "A", then "0A", so the token <0x0A> gets id 3 + 10 = 13.
    for (int b = 0; b < 256; ++b)
        vocab += QByteArray(", \"<0x") + QByteArray::number(b, 16).toUpper().rightJustified(2, '0') + ">\": " +
                 QByteArray::number(3 + b);
    vocab += ", \"<|im_start|>\": 259, \"<|im_end|>\": 260";
    // Printable characters get a second id beside their byte token: 'A' (65) is 68 as a byte and
    // 261 + 65 - 32 = 294 as a character.
    for (int c = 32; c < 127; ++c) {
        QByteArray text(1, char(c));
        // A quote or backslash must be escaped to keep the JSON valid. The id comes from c, so the
        // longer spelling does not shift the numbering.
        if (c == '"' || c == '\\')
            text.prepend('\\');
        vocab += ", \"" + text + "\": " + QByteArray::number(261 + c - 32);
    }
    // Builds one added_tokens entry. The content is pasted in without escaping, which suits the
    // five texts passed below, and each id has to repeat the one the vocabulary gives that text.
    auto special = [](int id, const char *content) {
        return "{\"id\": " + QByteArray::number(id) + ", \"content\": \"" + content +
               "\", \"special\": true, \"lstrip\": false, \"rstrip\": false, \"normalized\": false, \"single_word\": false}";
    };
    // With no merges BPE cannot join characters, so ordinary text costs one id per character and
    // the tests can count prompt lengths by hand. The decoder turns byte tokens back into bytes
    // and fuses the pieces into one string.
    return "{\"version\": \"1.0\", \"added_tokens\": [" + special(0, "<unk>") + "," + special(1, "<s>") + "," +
           special(2, "</s>") + "," + special(259, "<|im_start|>") + "," + special(260, "<|im_end|>") +
           "], \"normalizer\": null, \"pre_tokenizer\": null, \"post_processor\": null, "
           "\"decoder\": {\"type\": \"Sequence\", \"decoders\": [{\"type\": \"ByteFallback\"}, {\"type\": \"Fuse\"}]}, "
           "\"model\": {\"type\": \"BPE\", \"unk_token\": \"<unk>\", \"byte_fallback\": true, \"fuse_unk\": true, "
           "\"vocab\": {" + vocab + "}, \"merges\": []}}";
}

// In the raw string \n stays a JSON escape, and parsing the JSON turns it into the line feed the
// template emits. Two tests below edit the eos_token entry by text replacement, so its spelling
// and spacing must match what they search for.
const QByteArray kConfig =
    R"({"eos_token": "<|im_end|>", "chat_template": "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"})";

// A loaded model and its tokenizer over one temporary directory. Members are destroyed in reverse
// order, so the fixture lets go of the model before the directory is removed.
struct Fixture {
    QTemporaryDir dir;
    ModelPtr model;
    std::shared_ptr<tokenizer::Tokenizer> tokenizer;

    // Without the template the tokenizer still loads and knows its end-of-sequence token; what
    // fails is preparing a chat prompt.
    explicit Fixture(bool withTemplate = true) {
        CheckpointShape shape;
        // The ids run from 0 to 261 + 126 - 32 = 355, so 356 gives each id the model can produce a
        // token in the vocabulary.
        shape.vocab = 356;
        // The checkpoint adds no stop id of its own, which leaves the tokenizer's as the one that
        // can end an answer.
        shape.eosTokenIds = "[]";
        writeRandomCheckpoint(dir.path().toStdString(), shape);
        model = Model::load(dir.path().toStdString(), {}, LoadOptions{2});
        tokenizer::Tokenizer::Files files;
        files.tokenizerJson = byteTokenizerJson();
        files.tokenizerConfigJson = withTemplate ? kConfig : QByteArray(R"({"eos_token": "<|im_end|>"})");
        tokenizer = tokenizer::Tokenizer::fromFiles(files);
    }
};

// Temperature 0 makes an answer repeatable without a seed. Comparing two sessions, or predicting a
// run from an earlier one, depends on that.
GenerationParameters greedy(int maxNew) {
    GenerationParameters p;
    p.temperature = 0.0f;
    p.maxNewTokens = maxNew;
    return p;
}

} // namespace

// Each test builds its own model and sessions, so the slots share no state and can run in any
// order. A slot ending in _data supplies the rows for the slot of the same name.
class ChatSessionTest : public QObject {
    Q_OBJECT

private slots:
    // Checks ids against arithmetic on the vocabulary above, not against a second tokenizer run,
    // so a mistake in template or tokenizer cannot cancel itself out.
    void preparesThroughTheTemplate() {
        Fixture f;
        const auto ids = ChatSession::prepare(*f.tokenizer, {{"system", "S"}, {"user", "hi"}});
        // <|im_start|> s y s t e m \n S <|im_end|> \n <|im_start|> u s e r \n h i <|im_end|> \n <|im_start|> a s s i s t a n t \n
        QCOMPARE(ids.front(), 259);
        // 's' is 115, so its character id is 261 + 115 - 32 = 344; a byte fallback would have
        // given 118.
        QCOMPARE(ids[1], 261 + 's' - 32);
        // The system turn takes 11 ids, the user turn 10 and the opened assistant turn 11,
        // together 32.
        QCOMPARE(ids.size(), size_t(1 + 6 + 1 + 1 + 1 + 1 + 1 + 4 + 1 + 2 + 1 + 1 + 1 + 9 + 1));
        QCOMPARE(ids.back(), 3 + '\n'); // no character token for a line feed: its byte
    }

    // The fixture is built outside the throwing expression, so the test also shows that loading
    // succeeds and the error comes from prepare.
    void missingTemplateIsTheTokenizersError() {
        Fixture f(false);
        QVERIFY_THROWS_EXCEPTION(tokenizer::MissingChatTemplateError,
                                 ChatSession::prepare(*f.tokenizer, {{"user", "hi"}}));
    }

    // Uses two sessions because an answer is added to its session's history; asking the same
    // session twice would send a longer prompt the second time.
    void wholeAndStreamedAnswersAgree() {
        Fixture f;
        ChatSession whole(f.model, f.tokenizer, "Be brief.", greedy(24));
        const std::string answer = whole.respond("hello");
        ChatSession streamed(f.model, f.tokenizer, "Be brief.", greedy(24));
        std::string joined;
        int pieces = 0;
        const auto r = streamed.streamResponse("hello", [&](const std::string &piece) {
            joined += piece;
            ++pieces;
        });
        QCOMPARE(r.text, answer);
        QCOMPARE(joined, answer);
        // A random model may produce nothing that decodes to text. No pieces is then right, but
        // only together with an empty answer.
        QVERIFY(pieces > 0 || answer.empty());
        // The answer is the decoded generated ids with special tokens skipped.
        QCOMPARE(answer, f.tokenizer->decodeUtf8(r.generation.tokens, true));
        // One entry each for the instructions, the question and the answer.
        QCOMPARE(whole.history().size(), size_t(3));
        QCOMPARE(whole.history()[1].content, std::string("hello"));
        QCOMPARE(whole.history()[2].content, answer);
    }

    // Runs once to learn what the random weights produce first, then makes that token the end of
    // sequence and asks again. The template does not mention eos_token, so both runs see the same
    // prompt and greedy decoding reaches the same first token.
    void stopsAtTheTokenizersEndOfSequence() {
        Fixture f;
        ChatSession probe(f.model, f.tokenizer, {}, greedy(16));
        const auto free = probe.streamResponse("x", {});
        QVERIFY(!free.generation.tokens.empty());
        // A tokenizer whose eos is the first produced id ends the answer at once.
        const int32_t first = free.generation.tokens[0];
        tokenizer::Tokenizer::Files files;
        files.tokenizerJson = byteTokenizerJson();
        const QString eosText = *f.tokenizer->idToToken(first);
        QByteArray config = kConfig;
        config.replace("\"eos_token\": \"<|im_end|>\"", "\"eos_token\": \"" + eosText.toUtf8() + "\"");
        files.tokenizerConfigJson = config;
        auto tok = tokenizer::Tokenizer::fromFiles(files);
        // Confirms that the text replacement took effect; had it matched nothing, the id here
        // would still be 260.
        QCOMPARE(tok->eosTokenIds(), std::vector<int32_t>{first});
        ChatSession session(f.model, tok, {}, greedy(16));
        const auto r = session.streamResponse("x", {});
        QCOMPARE(r.generation.stopReason, StopReason::EndOfSequence);
        // The stop token itself is not reported, so an answer that ends on its first token is
        // empty.
        QVERIFY(r.generation.tokens.empty());
    }

    // Each row a repository's shape: config.json's eos_token_id (top level and
    // text_config), generation_config.json (absent when empty) and the
    // tokenizer's eos token (none when empty).
    void stopsOnTheUnionOfEveryFilesEndOfSequence_data() {
        // Values are streamed into a row in the order the columns are declared here.
        QTest::addColumn<QByteArray>("rootEos");
        QTest::addColumn<QByteArray>("textEos");
        QTest::addColumn<QByteArray>("generationConfig");
        QTest::addColumn<QByteArray>("tokenizerEos");
        QTest::addColumn<std::vector<int32_t>>("expected");
        QTest::newRow("no generation config: the tokenizer's eos alone")
            << QByteArray("[]") << QByteArray() << QByteArray() << QByteArray("<|im_end|>") << std::vector<int32_t>{260};
        QTest::newRow("no generation config: config.json's and the tokenizer's")
            << QByteArray("2") << QByteArray() << QByteArray() << QByteArray("<|im_end|>")
            << std::vector<int32_t>{2, 260};
        QTest::newRow("generation config list beside the tokenizer's eos")
            << QByteArray("[]") << QByteArray() << QByteArray(R"({"eos_token_id": [2, 259]})")
            << QByteArray("<|im_end|>") << std::vector<int32_t>{2, 259, 260};
        QTest::newRow("generation config single id, the tokenizer's the same")
            << QByteArray("[]") << QByteArray() << QByteArray(R"({"eos_token_id": 260})") << QByteArray("<|im_end|>")
            << std::vector<int32_t>{260};
        // Id 2 stands in both config.json and the generation config but is expected once.
        QTest::newRow("every file, ids in several of them")
            << QByteArray("[1, 2]") << QByteArray("259") << QByteArray(R"({"eos_token_id": 2})")
            << QByteArray("<|im_end|>") << std::vector<int32_t>{1, 2, 259, 260};
        // The expected order is 259 before 1, as listed, so ids are not sorted. A generation
        // config that names just a bos id adds nothing.
        QTest::newRow("text_config only, no tokenizer eos")
            << QByteArray("[]") << QByteArray("[259, 1]") << QByteArray(R"({"bos_token_id": 1})") << QByteArray()
            << std::vector<int32_t>{259, 1};
    }

    void stopsOnTheUnionOfEveryFilesEndOfSequence() {
        QFETCH(QByteArray, rootEos);
        QFETCH(QByteArray, textEos);
        QFETCH(QByteArray, generationConfig);
        QFETCH(QByteArray, tokenizerEos);
        QFETCH(std::vector<int32_t>, expected);
        QTemporaryDir dir;
        CheckpointShape shape;
        shape.vocab = 356;
        // One layer is enough because the model is loaded but never run.
        shape.layers = 1;
        shape.eosTokenIds = rootEos.toStdString();
        writeRandomCheckpoint(dir.path().toStdString(), shape);
        // The file object lives in this block, so its contents are flushed and closed before the
        // model is loaded from the directory.
        if (!textEos.isEmpty()) {
            QFile file(dir.filePath(QStringLiteral("config.json")));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QByteArray config = file.readAll();
            // Replaces the opening brace with one that already holds a text_config member: the
            // file then starts {"text_config": {"eos_token_id": [259, 1]}, and goes on with its
            // old members.
            config.replace(0, 1, "{\"text_config\": {\"eos_token_id\": " + textEos + "},");
            // The new text is longer than the old, so writing from the start leaves no stale tail.
            file.seek(0);
            file.write(config);
        }
        const ModelPtr model = Model::load(dir.path().toStdString(), {}, LoadOptions{1});
        tokenizer::Tokenizer::Files files;
        files.tokenizerJson = byteTokenizerJson();
        QByteArray config = kConfig;
        // The quotes are part of what is replaced, so a missing token becomes a bare null and not
        // the string "null". In the template the marker is not directly quoted, so it stays as it
        // is.
        config.replace("\"<|im_end|>\"", tokenizerEos.isEmpty() ? "null" : "\"" + tokenizerEos + "\"");
        files.tokenizerConfigJson = config;
        files.generationConfigJson = generationConfig;
        const ChatSession session(model, tokenizer::Tokenizer::fromFiles(files));
        QCOMPARE(session.stopTokenIds(), expected);

    }

    void cancellation() {
        Fixture f;
        CancelFlag flag;
        // Tokens sampled almost uniformly: most are characters, so pieces arrive early.
        GenerationParameters p;
        p.temperature = 50.0f;
        p.seed = 5;
        // Far more tokens than the first piece needs, so the length limit does not end the run
        // before the cancel does.
        p.maxNewTokens = 400;
        ChatSession session(f.model, f.tokenizer, "S", p);
        int pieces = 0;
        const auto r = session.streamResponse(
            "hello",
            [&](const std::string &) {
                // Cancels from inside the callback, on the generating call itself, so no second
                // thread or timing is involved.
                if (++pieces == 1)
                    flag.cancel();
            },
            &flag);
        QCOMPARE(r.generation.stopReason, StopReason::Cancelled);
        // The cancelled turn leaves neither its question nor a partial answer behind.
        QCOMPARE(session.history().size(), size_t(1)); // only the instructions
        CancelFlag cancelled;
        cancelled.cancel();
        // A streamed answer reports cancellation in its result, while respond returns bare text
        // and has to throw.
        QVERIFY_THROWS_EXCEPTION(CancelledError, session.respond("hello", &cancelled));
    }
};

VEXLO_TEST_CLASS(ChatSessionTest)
#include "ChatSessionTest.moc"
