// Each stage of the tokenizer on small tokenizer files: normalizers,
// pre-tokenizers, BPE with both merge forms and byte fallback, added tokens,
// post-processors, decoders; strict loading; the model folder's other files.

#include "TestSupport.h"
#include "TinyTokenizers.h"

#include "runtime/tokenizer/Tokenizer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace vexlo;
using namespace vexlo::tokenizer;

using Ids = std::vector<TokenId>;
// QTest passes column values through Qt's meta-type system, so the vector type has to be declared
// before addColumn<Ids>() and QFETCH can use it. The macro specialises a Qt template and therefore
// stands outside any namespace.
Q_DECLARE_METATYPE(Ids)

namespace {

// Builds a tokenizer from memory, without a folder. The default configuration is an empty object,
// so special tokens and templates exist only if a test passes them in config.
std::shared_ptr<Tokenizer> tiny(const QString &variant, QByteArray config = "{}", bool strict = true) {
    Tokenizer::Files files;
    files.tokenizerJson = test::tinyVariant(variant);
    files.tokenizerConfigJson = config;
    LoadOptions options;
    options.strict = strict;
    return Tokenizer::fromFiles(files, options);
}

Ids ids(std::initializer_list<int> list) { return Ids(list.begin(), list.end()); }

} // namespace

// Most tests here build a tokenizer from a named variant of a tiny tokenizer.json and compare
// exact ids, so a change to the tiny vocabulary means working out the expected numbers again.
class PipelineTest : public QObject {
    Q_OBJECT

private slots:
    // Some ids to read the rows by: 1 is <s>, 2 is </s>, 268 is "hello" with its leading space
    // mark, and a byte b without a token of its own is 3 + b. Thus "é", bytes C3 A9, becomes 3 +
    // 195 = 198 and 3 + 169 = 172.
    void encodesAndDecodes_data() {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("text");
        QTest::addColumn<Ids>("expected");
        QTest::addColumn<QString>("decoded");
        QTest::addColumn<QString>("decodedSkippingSpecial");

        QTest::newRow("sentencepiece merges") << "llama" << "hello hello" << ids({1, 268, 268}) << "<s> hello hello" << "hello hello";
        QTest::newRow("merges as pairs") << "llama-pairs" << "hello hello" << ids({1, 268, 268}) << "<s> hello hello" << "hello hello";
        QTest::newRow("byte fallback") << "llama" << QString::fromUtf8("hé") << ids({1, 264, 198, 172}) << QString::fromUtf8("<s> hé") << QString::fromUtf8("hé");
        QTest::newRow("empty text") << "llama" << "" << ids({1}) << "<s>" << "";
        // Only the start of the text gets the space mark, so the first hello is the single token
        // 268, while the one after </s> falls into four pieces.
        QTest::newRow("metaspace first") << "metaspace" << "hello</s>hello" << ids({268, 2, 260, 261, 265, 263}) << "hello</s>hello" << "hellohello";
        // Here the part after </s> gets the mark as well. It becomes 268 again, and decoding shows
        // a space that the input did not have.
        QTest::newRow("metaspace always") << "metaspace-always" << "hello</s>hello" << ids({268, 2, 268}) << "hello</s> hello" << "hello hello";
        // No mark is added at the start, so the first hello is in pieces. The second is 268
        // because of the real space before it.
        QTest::newRow("metaspace never") << "metaspace-never" << "hello hello" << ids({260, 261, 265, 263, 268}) << "hello hello" << "hello hello";
        QTest::newRow("metaspace without split") << "metaspace-nosplit" << "hello hello" << ids({268, 268}) << "hello hello" << "hello hello";
        QTest::newRow("digits") << "digits" << "12 a12" << ids({269, 270, 275, 272, 269, 270}) << "12 a12" << "12 a12";
        // The five split rows differ only in what happens to the space between "b" and "a":
        // dropped, kept as its own token 275, joined to "b" as 277, joined to "a" as 276, or, for
        // a double space, kept as two 275s.
        QTest::newRow("split removed") << "split-Removed" << "b a" << ids({273, 272}) << "ba" << "ba";
        QTest::newRow("split isolated") << "split-Isolated" << "b a" << ids({273, 275, 272}) << "b a" << "b a";
        QTest::newRow("split merged with previous") << "split-MergedWithPrevious" << "b a" << ids({277, 272}) << "b a" << "b a";
        QTest::newRow("split merged with next") << "split-MergedWithNext" << "b a" << ids({273, 276}) << "b a" << "b a";
        QTest::newRow("split contiguous") << "split-Contiguous" << "b  a" << ids({273, 275, 275, 272}) << "b  a" << "b  a";
        // The input is "e" plus a combining accent. Normalizing composes them into one character
        // before byte fallback, which gives the same two bytes as in the byte fallback row.
        QTest::newRow("nfc") << "nfc" << QString::fromUtf8("e\u0301") << ids({198, 172}) << QString::fromUtf8("é") << QString::fromUtf8("é");
        // The mark is added as a QChar because QString::fromUtf8() drops a leading one. Its bytes
        // EF BB BF must all appear in the ids, ahead of the composed character.
        QTest::newRow("nfc keeps a leading byte order mark")
            << "nfc" << QChar(0xFEFF) + QString::fromUtf8("e\u0301") << ids({3 + 0xEF, 3 + 0xBB, 3 + 0xBF, 198, 172})
            << QChar(0xFEFF) + QString::fromUtf8("é") << QChar(0xFEFF) + QString::fromUtf8("é");
        // 300 takes the space on its left and 301 the two on its right, so neither space survives
        // decoding. 302 matches "ab" only as a whole word: inside "xab" the ordinary token 274 is
        // used. Skipping special tokens removes 300 and 301 but keeps 302 and 303.
        QTest::newRow("added tokens: lstrip, rstrip, single word, normalized")
            << "added" << "x [A]  hello  [B]  ab xab"
            << ids({1, 259, 123, 300, 259, 259, 303, 259, 259, 301, 302, 259, 259, 123, 274})
            << "<s> x[A]  hello  [B]ab  xab" << "x  hello  ab  xab";
    }

    void encodesAndDecodes() {
        QFETCH(QString, variant);
        QFETCH(QString, text);
        QFETCH(Ids, expected);
        QFETCH(QString, decoded);
        QFETCH(QString, decodedSkippingSpecial);
        auto tok = tiny(variant);
        const Ids got = tok->encode(text, true);
        QCOMPARE(got, expected);
        QCOMPARE(tok->decode(got, false), decoded);
        QCOMPARE(tok->decode(got, true), decodedSkippingSpecial);

        // Pushing the ids one by one must add up to the full decode. finish() is part of the sum,
        // since push() may hold text back until the ids end.
        StreamingDecoder stream = tok->streamingDecoder(false);
        QString joined;
        for (TokenId id : got)
            joined += stream.push(id);
        joined += stream.finish();
        QCOMPARE(joined, decoded);
    }

    // Follows one stream through runs of byte tokens, where id 3 + b stands for byte b. The euro
    // sign, bytes E2 82 AC, therefore arrives as 229, 133 and 175, and comes out only when 268
    // ends the run.
    void streamingHoldsBackPartialCharacters() {
        auto tok = tiny(QStringLiteral("llama"));
        StreamingDecoder stream = tok->streamingDecoder(true);
        QCOMPARE(stream.push(1), QString());            // <s> is skipped
        QCOMPARE(stream.push(268), QStringLiteral("hello"));
        QCOMPARE(stream.push(3 + 0xE2), QString());     // first byte of "€"
        QCOMPARE(stream.push(3 + 0x82), QString());
        // A run of byte tokens waits for its end: a stray byte after it would
        // turn the whole run into replacement characters.
        QCOMPARE(stream.push(3 + 0xAC), QString());
        QCOMPARE(stream.push(268), QString::fromUtf8("€ hello"));
        QCOMPARE(stream.push(3 + 0x7F), QString());     // whole, yet not final
        QCOMPARE(stream.push(2), QString());            // a skipped </s> does not end the run
        QCOMPARE(stream.push(3 + 0xAF), QString());
        // The run 7F AF is not valid UTF-8 as a whole, so both bytes become U+FFFD, even 7F, which
        // is a complete character by itself. Had push() given it out earlier, the pieces would no
        // longer join to the full decode.
        QCOMPARE(stream.push(268), QString::fromUtf8("\uFFFD\uFFFD hello"));
        QCOMPARE(stream.push(3 + 0xC3), QString());     // cut off at the end
        // The rest is whatever the full decode makes of the lone byte.
        QCOMPARE(stream.finish(), QString(QChar(0xFFFD)));
        // ids() returns what was pushed, so the pieces checked above can be compared with a single
        // decode of the same sequence.
        QCOMPARE(tok->decode(stream.ids(), true), QString::fromUtf8("hello€ hello\uFFFD\uFFFD hello\uFFFD"));
    }

    void specialTokensOfTheConfiguration() {
        // A special token may be written as an object with a content member or as a bare string;
        // bos_token uses the first form and eos_token the second.
        auto tok = tiny(QStringLiteral("llama"),
                        "{\"bos_token\": {\"__type\": \"AddedToken\", \"content\": \"<s>\"}, \"eos_token\": \"</s>\","
                        " \"unk_token\": \"<unk>\", \"additional_special_tokens\": [\"ab\"]}");
        QCOMPARE(tok->bosToken(), std::optional<QString>(QStringLiteral("<s>")));
        QCOMPARE(tok->bosTokenId(), std::optional<TokenId>(1));
        QCOMPARE(tok->eosTokenIds(), ids({2}));
        QCOMPARE(tok->unknownTokenId(), std::optional<TokenId>(0));
        // Additional special tokens are skipped when decoding.
        QCOMPARE(tok->decode(ids({268, 274}), true), QStringLiteral("hello"));
        QVERIFY(tok->isSpecial(274));
        QVERIFY(!tok->isSpecial(268));
    }

    // Each row swaps one component type in the JSON of the "nfc" variant for one the loader does
    // not support, and names the type that the error must report.
    void strictModeNamesUnknownComponents_data() {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<QString>("type");
        QTest::newRow("normalizer") << QByteArray("\"type\": \"NFC\"") << QByteArray("\"type\": \"Precompiled\"") << "Precompiled";
        QTest::newRow("model") << QByteArray("\"type\": \"BPE\"") << QByteArray("\"type\": \"Unigram\"") << "Unigram";
    }

    void strictModeNamesUnknownComponents() {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(QString, type);
        Tokenizer::Files files;
        // The swap is a plain byte replacement. If the spelling or spacing in the variant changed,
        // nothing would be replaced, the load would succeed and QFAIL below would report it.
        files.tokenizerJson = test::tinyVariant(QStringLiteral("nfc")).replace(from, to);
        try {
            Tokenizer::fromFiles(files);
            QFAIL("expected the load to fail");
        } catch (const UnsupportedComponentError &e) {
            QCOMPARE(e.type(), type);
            QVERIFY(e.description().contains(type));
        }
    }

    // Goes through the stages that the test above leaves out, and checks the stage name in the
    // error's kind() rather than the component's type.
    void strictModeCoversEveryStage() {
        const QByteArray base = test::tinyVariant(QStringLiteral("digits"));
        struct Case {
            QByteArray from, to;
            QString kind;
        };
        const Case cases[] = {
            {"\"type\": \"Digits\"", "\"type\": \"UnicodeScripts\"", QStringLiteral("pre-tokenizer")},
            {"\"decoder\": {\"type\": \"Fuse\"}", "\"decoder\": {\"type\": \"WordPiece\"}", QStringLiteral("decoder")},
            {"\"post_processor\": null", "\"post_processor\": {\"type\": \"Frobnicate\"}", QStringLiteral("post-processor")},
        };
        for (const Case &c : cases) {
            Tokenizer::Files files;
            // replace() changes the array it is called on, so each case works on its own copy of
            // base.
            files.tokenizerJson = QByteArray(base).replace(c.from, c.to);
            QVERIFY_THROWS_EXCEPTION(UnsupportedComponentError, Tokenizer::fromFiles(files));
            // Loads a second time because the macro above only checks the exception's type and
            // does not hand over the object whose kind() is needed.
            try {
                Tokenizer::fromFiles(files);
            } catch (const UnsupportedComponentError &e) {
                QCOMPARE(e.kind(), c.kind);
            }
            // Without strict mode the unknown stage is left out.
            LoadOptions lenient;
            lenient.strict = false;
            auto tok = Tokenizer::fromFiles(files, lenient);
            // Leaving a stage out must still give a tokenizer that encodes, not merely one that
            // loads.
            QVERIFY(!tok->encode(QStringLiteral("12"), false).empty());
        }
    }

    void malformedFilesFailClearly_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("fragment");
        QTest::newRow("not JSON") << QByteArray("{\n\"model\": [\n}") << "line 3";
        QTest::newRow("no model") << QByteArray("{\"added_tokens\": []}") << "no model";
        QTest::newRow("no vocabulary") << QByteArray("{\"model\": {\"type\": \"BPE\", \"merges\": []}}") << "vocabulary";
        // A merge written as one string needs a space between its two halves. "ab" has none, and
        // the message gives its position in the list, 0.
        QTest::newRow("bad merge") << QByteArray("{\"model\": {\"type\": \"BPE\", \"vocab\": {\"a\": 0}, \"merges\": [\"ab\"]}}") << "merge 0";
        QTest::newRow("bad id") << QByteArray("{\"model\": {\"type\": \"BPE\", \"vocab\": {\"a\": -4}, \"merges\": []}}") << "invalid id";
        QTest::newRow("bad added token") << QByteArray("{\"added_tokens\": [{\"id\": \"x\"}], \"model\": {\"type\": \"BPE\", \"vocab\": {}, \"merges\": []}}") << "added token";
        // 4000000000 is a valid JSON integer but lies above the signed 32-bit maximum of
        // 2147483647. It must be refused, not wrapped round to another id.
        QTest::newRow("added token id far out") << QByteArray("{\"added_tokens\": [{\"id\": 4000000000, \"content\": \"x\"}], \"model\": {\"type\": \"BPE\", \"vocab\": {}, \"merges\": []}}") << "added token";
    }

    void malformedFilesFailClearly() {
        QFETCH(QByteArray, json);
        QFETCH(QString, fragment);
        Tokenizer::Files files;
        files.tokenizerJson = json;
        try {
            Tokenizer::fromFiles(files);
            QFAIL("expected the load to fail");
        } catch (const TokenizerError &e) {
            QVERIFY2(e.description().contains(fragment), qPrintable(e.description()));
        }
    }

    // The steps build on one another: each writes over or removes files that earlier steps left in
    // the same folder and then loads it again, so they cannot be reordered freely.
    void readsTheModelFolder() {
        QTemporaryDir dir;
        // The file is closed when f goes out of scope, so the content is on disk before the next
        // fromFolder() reads it.
        auto write = [&](const QString &name, const QByteArray &content) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        };
        write(QStringLiteral("tokenizer.json"), test::tinyVariant(QStringLiteral("llama")));
        // A named list of templates.
        write(QStringLiteral("tokenizer_config.json"),
              "{\"eos_token\": \"</s>\", \"chat_template\": [{\"name\": \"default\", \"template\": \"D{{ messages | length }}\"},"
              " {\"name\": \"tool_use\", \"template\": \"T{{ tools | length }}\"}]}");
        write(QStringLiteral("generation_config.json"), "{\"eos_token_id\": [2, 0]}");
        auto tok = Tokenizer::fromFolder(dir.path());
        const json::Value messages = json::Value::array({json::Value::object({{"role", "user"}, {"content", "x"}})});
        // The letter tells which template ran and the number what it was given. No tools selects
        // "default", one tool selects "tool_use", and an empty tools array counts as no tools.
        QCOMPARE(tok->renderChatTemplate(messages), QStringLiteral("D1"));
        QCOMPARE(tok->renderChatTemplate(messages, json::Value::array({json::Value::object()})), QStringLiteral("T1"));
        QCOMPARE(tok->renderChatTemplate(messages, json::Value::array()), QStringLiteral("D1"));
        // The end token 2 is named in both files yet appears once, and the order is that of
        // generation_config.json.
        QCOMPARE(tok->eosTokenIds(), ids({2, 0}));

        // The processor's chat_template.json over tokenizer_config.json, name by
        // name: its list replaces the default and keeps the configuration's tool_use.
        write(QStringLiteral("chat_template.json"),
              "{\"chat_template\": [{\"name\": \"default\", \"template\": \"P{{ messages | length }}\"}]}");
        tok = Tokenizer::fromFolder(dir.path());
        QCOMPARE(tok->renderChatTemplate(messages), QStringLiteral("P1"));
        QCOMPARE(tok->renderChatTemplate(messages, json::Value::array({json::Value::object()})), QStringLiteral("T1"));
        // Four ways to be broken: a template of the wrong type, a top level that is not an object,
        // a list entry without a template, and JSON that is cut off. Each error must name the
        // file.
        for (const QByteArray &broken : {QByteArray("{\"chat_template\": 3}"), QByteArray("[\"x\"]"),
                                         QByteArray("{\"chat_template\": [{\"name\": \"x\"}]}"), QByteArray("{")}) {
            write(QStringLiteral("chat_template.json"), broken);
            try {
                Tokenizer::fromFolder(dir.path());
                QFAIL(broken.constData());
            } catch (const TokenizerError &e) {
                QVERIFY2(e.description().contains(QStringLiteral("chat_template.json")), qPrintable(e.description()));
            }
        }
        // A valid file again, so that the next load tests precedence: "P" would show that this
        // template was chosen instead of the .jinja one.
        write(QStringLiteral("chat_template.json"), "{\"chat_template\": \"P\"}");

        // chat_template.jinja wins over both; one id in generation_config.
        write(QStringLiteral("chat_template.jinja"), "J{{ messages[0].content }}\n");
        write(QStringLiteral("generation_config.json"), "{\"eos_token_id\": 2}");
        tok = Tokenizer::fromFolder(dir.path());
        // The line break at the end of the .jinja file does not reach the output, so the result is
        // "Jx" alone.
        QCOMPARE(tok->renderChatTemplate(messages), QStringLiteral("Jx"));
        QCOMPARE(tok->eosTokenIds(), ids({2}));

        // A broken generation_config.json is reported, not ignored.
        write(QStringLiteral("generation_config.json"), "{\"eos_token_id\": \"two\"}");
        QVERIFY_THROWS_EXCEPTION(TokenizerError, Tokenizer::fromFolder(dir.path()));

        // No template anywhere.
        QDir(dir.path()).remove(QStringLiteral("chat_template.jinja"));
        QDir(dir.path()).remove(QStringLiteral("chat_template.json"));
        // The broken file from the step above has to go as well, or loading would throw before the
        // missing template could be tested.
        QDir(dir.path()).remove(QStringLiteral("generation_config.json"));
        write(QStringLiteral("tokenizer_config.json"), "{}");
        tok = Tokenizer::fromFolder(dir.path());
        // A folder without a template still loads; the error comes only when a template is
        // applied.
        QVERIFY(!tok->hasChatTemplate());
        QVERIFY_THROWS_EXCEPTION(MissingChatTemplateError, tok->applyChatTemplate(messages));

        QVERIFY_THROWS_EXCEPTION(TokenizerError, Tokenizer::fromFolder(dir.filePath(QStringLiteral("missing"))));
    }

    void renderedPromptKeepsALeadingByteOrderMark() {
        // The second half sends the text through capitalize. Its first character is the mark,
        // which has no upper case, so "hi" stays in lower case and both halves are equal.
        auto tok = tiny(QStringLiteral("llama"), "{\"chat_template\": \"{{ messages[0].content }}|{{ messages[0].content | capitalize }}\"}");
        const QString content = QChar(0xFEFF) + QStringLiteral("hi");
        const json::Value messages = json::Value::array({json::Value::object({{"role", "user"}, {"content", content}})});
        QCOMPARE(tok->renderChatTemplate(messages), content + QLatin1Char('|') + content);
    }

    void invalidUtf8InputIsReplacedNotRejected() {
        auto tok = tiny(QStringLiteral("llama"));
        // C3 opens a two-byte sequence, but "(" cannot continue it. Only C3 is replaced, and "("
        // is kept as 3 + 40 = 43. With false there is no leading 1.
        const Ids got = tok->encodeUtf8(std::string("h\xC3(", 3), false);
        // "▁h" then U+FFFD as bytes EF BF BD, then "(" as a byte.
        QCOMPARE(got, ids({264, 3 + 0xEF, 3 + 0xBF, 3 + 0xBD, 3 + '('}));
    }
};

VEXLO_TEST_CLASS(PipelineTest)
#include "PipelineTest.moc"
