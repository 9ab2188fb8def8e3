// The two packaged real tokenizers against the fixtures of the JavaScript
// reference (tools/tokenizer-reference/generate.mjs).

#include "RealTokenizers.h"
#include "TestSupport.h"

#include "runtime/tokenizer/Tokenizer.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <atomic>
#include <thread>

using namespace vexlo;
using namespace vexlo::tokenizer;

namespace {

// A file that cannot be opened gives an empty array, from which addModelRows() makes no rows.
QJsonArray loadFixture(const QString &name) {
    QFile file(QStringLiteral(VEXLO_TEST_SOURCE_DIR "/fixtures/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).array();
}

std::vector<TokenId> idsOf(const QJsonValue &value) {
    std::vector<TokenId> ids;
    for (const QJsonValue &v : value.toArray())
        ids.push_back(v.toInt());
    return ids;
}

// The real tokenizer with clean_up_tokenization_spaces set as asked (both
// packaged ones ship with it off); null when the files are not installed.
std::shared_ptr<Tokenizer> withCleanUp(const QString &model, bool on) {
    // Kept for the whole run, because each data row asks for a tokenizer again and there are only
    // a few distinct ones. The key joins the model and the setting, so "qwen3 on" and "qwen3 off"
    // are separate entries. The map has no lock, so call this from one thread.
    static QMap<QString, std::shared_ptr<Tokenizer>> loaded;
    const QString key = model + (on ? QStringLiteral(" on") : QStringLiteral(" off"));
    if (loaded.contains(key))
        return loaded.value(key);
    const QString folder = test::realTokenizerFolder(model);
    if (folder.isEmpty())
        return nullptr;
    // Gives an empty array when the file cannot be opened.
    auto read = [&](const QString &name) {
        QFile file(folder + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QJsonObject config = QJsonDocument::fromJson(read(QStringLiteral("tokenizer_config.json"))).object();
    // Only the configuration goes through QJsonDocument, which sorts object keys. tokenizer.json
    // is handed over byte for byte.
    config.insert(QStringLiteral("clean_up_tokenization_spaces"), on);
    Tokenizer::Files files;
    files.tokenizerJson = read(QStringLiteral("tokenizer.json"));
    files.tokenizerConfigJson = QJsonDocument(config).toJson();
    auto tok = Tokenizer::fromFiles(files);
    loaded.insert(key, tok);
    return tok;
}

// Streams the ids; every piece must be whole UTF-8 and the pieces must join to decode().
void checkStream(const Tokenizer &tok, const std::vector<TokenId> &ids, bool skip) {
    StreamingDecoder stream = tok.streamingDecoder(skip);
    std::string joined;
    for (TokenId id : ids) {
        const std::string piece = stream.pushUtf8(id);
        // Converts the piece to QString and back. A piece cut inside a character does not survive
        // this: a lone C3 would come back as EF BF BD and differ.
        QVERIFY2(QString::fromUtf8(piece).toUtf8() == QByteArray::fromStdString(piece),
                 qPrintable(QStringLiteral("piece is not whole UTF-8 after id %1").arg(id)));
        joined += piece;
    }
    // Text still held back comes out here; without it the sum could be shorter than the full
    // decode.
    joined += stream.finishUtf8();
    QCOMPARE(QString::fromStdString(joined), QString::fromStdString(tok.decodeUtf8(ids, skip)));
}

// Ids are compared as text, so that a failed QCOMPARE prints both sequences.
QString describe(const std::vector<TokenId> &ids) {
    QStringList parts;
    for (TokenId id : ids)
        parts << QString::number(id);
    return parts.join(QLatin1Char(' '));
}

// Shared by data functions whose fixtures are named model-suffix.json. The label is the case's
// name or, if it has none, the first 24 characters of its text; the index in front keeps rows
// apart when those labels are equal.
void addModelRows(const char *suffix) {
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("index");
    for (const char *model : {"qwen3", "gemma3"}) {
        const QJsonArray cases = loadFixture(QStringLiteral("%1-%2.json").arg(QLatin1String(model), QLatin1String(suffix)));
        for (int i = 0; i < cases.size(); ++i) {
            const QJsonObject c = cases.at(i).toObject();
            const QString label = c.contains(QStringLiteral("name")) ? c.value(QStringLiteral("name")).toString()
                                                                       : c.value(QStringLiteral("text")).toString().left(24);
            QTest::newRow(qPrintable(QStringLiteral("%1 #%2 %3").arg(QLatin1String(model)).arg(i).arg(label)))
                << QString::fromLatin1(model) << i;
        }
    }
}

} // namespace

// Beyond the recorded results, the tests here compare the tokenizer with itself: streaming against
// decoding at once, and parallel encoding against the fixture ids.
class RealTokenizerTest : public QObject {
    Q_OBJECT

private slots:
    void encodesAndDecodesLikeTheReference_data() { addModelRows("encode"); }
    void encodesAndDecodesLikeTheReference() {
        QFETCH(QString, model);
        QFETCH(int, index);
        VEXLO_REQUIRE_REAL_TOKENIZER(tok, model);
        const QJsonObject c = loadFixture(model + QStringLiteral("-encode.json")).at(index).toObject();
        const QString text = c.value(QStringLiteral("text")).toString();

        const auto ids = tok->encode(text, true);
        QCOMPARE(describe(ids), describe(idsOf(c.value(QStringLiteral("ids")))));
        // The same text without the tokens that the post-processor adds, checked against its own
        // list in the fixture.
        const auto plain = tok->encode(text, false);
        QCOMPARE(describe(plain), describe(idsOf(c.value(QStringLiteral("idsPlain")))));
        QCOMPARE(tok->decode(ids, false), c.value(QStringLiteral("decoded")).toString());
        QCOMPARE(tok->decode(ids, true), c.value(QStringLiteral("decodedSkip")).toString());

        // Streaming: every piece is whole UTF-8 and the pieces join to the decode.
        for (bool skip : {false, true}) {
            StreamingDecoder stream = tok->streamingDecoder(skip);
            QString joined;
            for (TokenId id : ids) {
                const std::string piece = stream.pushUtf8(id);
                QVERIFY2(QString::fromUtf8(piece).toUtf8() == QByteArray::fromStdString(piece), "piece is not whole UTF-8");
                // Stricter than the line above, which a complete U+FFFD would pass. It also means
                // that no text in these fixtures may contain that character.
                QVERIFY(!QString::fromUtf8(piece).contains(QChar(0xFFFD)));
                joined += QString::fromStdString(piece);
            }
            joined += stream.finish();
            QCOMPARE(joined, tok->decode(ids, skip));
        }
    }

    void streamsJoinToTheDecodeWithAndWithoutCleanUp_data() {
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("cleanUp");
        QTest::addColumn<QString>("text");
        // Clean-up removes the space in "a 's" but not in "a ' é", so after "a '" the right output
        // depends on what follows. A stream that had already given out the space could not take it
        // back. The other texts bring up more such undecided points, also at the very end and next
        // to control tokens.
        const char *texts[] = {
            "a 's",
            "a ' \u00e9",
            "I do n't know , he said . Is it ? Yes !",
            "we 've and they 're and I 'm here",
            "x  ' s and y ' ve and z ' re",
            "Don 't , won' t ; can n't",
            "caf\u00e9 ' \u00e9t\u00e9 ' \u4f60\u597d 's",
            "ends with a space ",
            "<|im_end|> 's <end_of_turn> .",
        };
        // Two models, two settings and nine texts make 36 rows.
        for (const char *model : {"qwen3", "gemma3"})
            for (bool cleanUp : {false, true})
                for (const char *text : texts)
                    QTest::newRow(qPrintable(QStringLiteral("%1 %2 %3").arg(QLatin1String(model), cleanUp ? QStringLiteral("clean") : QStringLiteral("raw"), QString::fromUtf8(text))))
                        << QString::fromLatin1(model) << cleanUp << QString::fromUtf8(text);
    }

    void streamsJoinToTheDecodeWithAndWithoutCleanUp() {
        QFETCH(QString, model);
        QFETCH(bool, cleanUp);
        QFETCH(QString, text);
        // Only makes sure that the model is installed; the tokenizer under test comes from
        // withCleanUp().
        VEXLO_REQUIRE_REAL_TOKENIZER(installed, model);
        auto tok = withCleanUp(model, cleanUp);
        QVERIFY(tok);
        // As encoded, and one character at a time (so that every cut between
        // characters comes up).
        std::vector<TokenId> perCharacter;
        // QChar is one UTF-16 unit, which is a whole character for all the texts above. A text
        // with a character beyond U+FFFF would be split into surrogates here. Markers such as
        // <|im_end|> are also taken apart, so as control tokens they occur only in the text
        // encoded whole.
        for (const QChar c : text) {
            const auto ids = tok->encode(QString(c), false);
            perCharacter.insert(perCharacter.end(), ids.begin(), ids.end());
        }
        for (const auto &ids : {tok->encode(text, false), perCharacter}) {
            for (bool skip : {false, true}) {
                checkStream(*tok, ids, skip);
                // A failed check inside checkStream() leaves only that function, so the loop has
                // to stop by itself.
                if (QTest::currentTestFailed())
                    return;
            }
        }
        // Stream and decode would also agree if the setting had no effect, so this pins one result
        // that clean-up must change.
        if (cleanUp && text == QStringLiteral("a 's"))
            QCOMPARE(tok->decode(tok->encode(text, false)), QStringLiteral("a's"));
    }

    // All threads share one tokenizer and only call encode(), which must give the same ids as it
    // does alone.
    void encodesFromSeveralThreadsAtOnce() {
        VEXLO_REQUIRE_REAL_TOKENIZER(tok, QStringLiteral("qwen3"));
        const QJsonArray cases = loadFixture(QStringLiteral("qwen3-encode.json"));
        std::atomic<int> mismatches{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // t is captured by value because the loop goes on changing it while the threads run.
            threads.emplace_back([&, t] {
                for (int round = 0; round < 20; ++round) {
                    for (int i = 0; i < cases.size(); ++i) {
                        // Each thread starts 7 cases further on, at 0, 7, 14 and 21 modulo the
                        // number of cases, so that different texts tend to be encoded at the same
                        // moment.
                        const QJsonObject c = cases.at((i + t * 7) % cases.size()).toObject();
                        if (tok->encode(c.value(QStringLiteral("text")).toString(), true) != idsOf(c.value(QStringLiteral("ids"))))
                            ++mismatches;
                    }
                }
            });
        }
        // The threads use cases, mismatches and tok by reference, so they must have ended before
        // the total is read and those go out of scope.
        for (auto &thread : threads)
            thread.join();
        QCOMPARE(mismatches.load(), 0);
    }

    void decodeSkipsIdsOutsideTheVocabulary() {
        VEXLO_REQUIRE_REAL_TOKENIZER(tok, QStringLiteral("qwen3"));
        // The negative id and the one far too large add nothing to the text, and the valid ids
        // around them, "Hello" and ",", still decode.
        QCOMPARE(tok->decode({9707, -5, 50'000'000, 11}, false), QStringLiteral("Hello,"));
    }

    void specialTokensAndLookups() {
        VEXLO_REQUIRE_REAL_TOKENIZER(qwen, QStringLiteral("qwen3"));
        // Qwen3 defines neither a start token nor an unknown token. That is reported as no value,
        // not as an empty string, just as lookups of unknown text or ids are.
        QCOMPARE(qwen->bosToken(), std::nullopt);
        QCOMPARE(qwen->eosToken(), std::optional<QString>(QStringLiteral("<|im_end|>")));
        QCOMPARE(qwen->eosTokenId(), std::optional<TokenId>(151645));
        QCOMPARE(qwen->unknownToken(), std::nullopt);
        QCOMPARE(qwen->tokenToId(QStringLiteral("<|im_start|>")), std::optional<TokenId>(151644));
        QCOMPARE(qwen->idToToken(151644), std::optional<QString>(QStringLiteral("<|im_start|>")));
        QCOMPARE(qwen->tokenToId(QStringLiteral("not a token at all")), std::nullopt);
        QCOMPARE(qwen->idToToken(-1), std::nullopt);
        QCOMPARE(qwen->idToToken(10'000'000), std::nullopt);

        VEXLO_REQUIRE_REAL_TOKENIZER(gemma, QStringLiteral("gemma3"));
        QCOMPARE(gemma->bosToken(), std::optional<QString>(QStringLiteral("<bos>")));
        QCOMPARE(gemma->bosTokenId(), std::optional<TokenId>(2));
        QCOMPARE(gemma->eosToken(), std::optional<QString>(QStringLiteral("<end_of_turn>")));
        QCOMPARE(gemma->unknownToken(), std::optional<QString>(QStringLiteral("<unk>")));
        // Checks the id as well as the text, since the two come from separate calls.
        QCOMPARE(gemma->unknownTokenId(), std::optional<TokenId>(3));
        QCOMPARE(gemma->idToToken(236761), std::optional<QString>(QStringLiteral(".")));
    }
};

VEXLO_TEST_CLASS(RealTokenizerTest)
#include "RealTokenizerTest.moc"
