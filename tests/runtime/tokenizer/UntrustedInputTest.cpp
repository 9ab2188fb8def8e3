// Downloaded tokenizer files and chat templates that push every bound at once
// end with a result or a TokenizerError that says what went wrong, never a
// crash, a hang or unbounded memory: the inputs the fuzz targets found
// (fixtures/fuzz/<target>/, kept as scripts/fuzz writes them) and the limits
// combined by hand.

#include "TestSupport.h"
#include "TinyTokenizers.h"

#include "base/Json.h"
#include "runtime/tokenizer/Tokenizer.h"
#include "runtime/tokenizer/TokenizerError.h"

#include <QDir>
#include <QtTest>

using namespace vexlo;
using namespace vexlo::tokenizer;

namespace {

QByteArray repeated(const char *open, int count, const char *close) {
    return QByteArray(open).repeated(count) + QByteArray(close).repeated(count);
}

void addFixtureRows(const QString &target, const QString &kind) {
    const QDir folder(test::fixturePath(QStringLiteral("fixtures/fuzz/") + target));
    for (const QString &name : folder.entryList(QDir::Files, QDir::Name))
        QTest::newRow(qPrintable(target + QLatin1Char('/') + name))
            << kind << test::readFile(folder.filePath(name)) << QString();
}

// Loads the files (the input in the role kind names) and uses the tokenizer
// as a chat with a local model does. Returns the error's sentence, or an empty
// string when everything worked.
QString run(const QString &kind, const QByteArray &input) {
    Tokenizer::Files files;
    files.tokenizerJson = test::tinyTokenizerJson({});
    files.tokenizerConfigJson = R"({"bos_token": "<s>", "eos_token": "</s>"})";
    if (kind == QLatin1String("template"))
        files.chatTemplateJinja = QString::fromUtf8(input);
    else if (kind == QLatin1String("tokenizer"))
        files.tokenizerJson = input;
    else if (kind == QLatin1String("config"))
        files.tokenizerConfigJson = files.chatTemplateJson = files.generationConfigJson = input;
    try {
        const auto tokenizer = Tokenizer::fromFiles(files);
        const std::vector<TokenId> ids = tokenizer->encodeUtf8("hello 12 ab");
        (void)tokenizer->decodeUtf8(ids);
        (void)tokenizer->decodeUtf8({-1, 0, 2147483647});
        if (tokenizer->hasChatTemplate()) {
            const json::Value messages = json::Value::array(
                {json::Value::object({{QStringLiteral("role"), "user"}, {QStringLiteral("content"), "hello"}})});
            (void)tokenizer->applyChatTemplate(messages);
        }
        return {};
    } catch (const TokenizerError &e) {
        return e.description();
    }
}

} // namespace

class UntrustedInputTest : public QObject {
    Q_OBJECT

private slots:
    void endsWithAResultOrASentence_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("input");
        // The error's words; empty: either outcome, the error must have a sentence.
        QTest::addColumn<QString>("fragment");
        addFixtureRows(QStringLiteral("chat_template"), QStringLiteral("template"));
        addFixtureRows(QStringLiteral("tokenizer_json"), QStringLiteral("tokenizer"));

        // Each loop stays under the iteration bound; what they write does not.
        QTest::newRow("loops under the bound writing a large text")
            << "template" << QByteArray("{% set s = 'ab ' * 300000 %}{% for i in range(19000) %}{{ s }}{% endfor %}")
            << "too long";
        QTest::newRow("nested loops just under the bound")
            << "template" << QByteArray("{% for a in range(140) %}{% for b in range(140) %}x{% endfor %}{% endfor %}")
            << QString();
        QTest::newRow("a million loop iterations")
            << "template" << QByteArray("{% for a in range(1000) %}{% for b in range(1000) %}x{% endfor %}{% endfor %}")
            << "loops too long";
        QTest::newRow("text doubled up to the bound")
            << "template"
            << QByteArray("{% set ns = namespace(s='ab') %}{% for i in range(30) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}")
            << "too long";
        QTest::newRow("empty text repeated a huge number of times")
            << "template" << QByteArray("{{ '' * 9223372036854775807 }}") << QString();
        QTest::newRow("empty list repeated a huge number of times")
            << "template" << QByteArray("{{ ([] * 9223372036854775807)|length }}") << QString();
        QTest::newRow("repeat count whose length overflows")
            << "template" << QByteArray("{{ ('abcd' * 4611686018427387904)|length }}") << "too long";
        // Chains are built in a loop but nest as deeply as they are long.
        QTest::newRow("5000 filters in a chain")
            << "template" << "{{ x" + QByteArray("|string|trim").repeated(2500) + " }}" << "nests too deeply";
        QTest::newRow("100000 attributes in a chain")
            << "template" << "{{ x" + QByteArray(".a").repeated(100000) + " }}" << "nests too deeply";
        QTest::newRow("100000 operators in a chain")
            << "template" << "{{ 1" + QByteArray(" ~ 1").repeated(100000) + " }}" << "nests too deeply";
        QTest::newRow("calls nested through a macro")
            << "template" << QByteArray("{% macro f(n) %}{{ f(n) }}{% endmacro %}{{ f(1) }}") << "nested calls";
        QTest::newRow("150 filters in a chain") << "template" << "{{ 'a'" + QByteArray("|trim").repeated(140) + " }}"
                                                << QString();
        QTest::newRow("100000 nested brackets in a template")
            << "template" << "{{ " + repeated("[", 100000, "]") + " }}" << "nests too deeply";
        // Brackets in every JSON file of the folder.
        QTest::newRow("100000 nested brackets in tokenizer.json")
            << "tokenizer" << "{\"model\": " + repeated("[", 100000, "]") + "}" << "tokenizer.json";
        QTest::newRow("100000 nested objects in tokenizer.json")
            << "tokenizer" << repeated("{\"a\":", 100000, "}") << "tokenizer.json";
        QTest::newRow("100000 nested brackets in the configuration files")
            << "config" << "{\"eos_token\": " + repeated("[", 100000, "]") + "}" << QString();
        // Ids and sizes far beyond any real vocabulary.
        QTest::newRow("vocabulary id of two billion")
            << "tokenizer" << QByteArray(R"({"model": {"type": "BPE", "vocab": {"a": 2000000000, "b": 1}, "merges": []}})")
            << QString();
        QTest::newRow("added token with the largest id")
            << "tokenizer"
            << QByteArray(R"({"added_tokens": [{"id": 2147483647, "content": "<x>", "special": true}],
                              "model": {"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": []}})")
            << QString();
        QTest::newRow("negative vocabulary id")
            << "tokenizer" << QByteArray(R"({"model": {"type": "WordLevel", "vocab": {"a": -5}, "unk_token": "a"}})")
            << QString();
        QTest::newRow("merge of tokens that are not in the vocabulary")
            << "tokenizer"
            << QByteArray(R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b", "x y", ["a", "a"]]}})") << QString();
    }

    void endsWithAResultOrASentence() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, input);
        QFETCH(QString, fragment);
        const QString error = run(kind, input);
        if (!fragment.isEmpty())
            QVERIFY2(error.contains(fragment), qPrintable(QStringLiteral("error: “%1”").arg(error)));
        if (!error.isEmpty())
            QVERIFY2(error.trimmed().size() > 10, qPrintable(error));
    }
};

VEXLO_TEST_CLASS(UntrustedInputTest)
#include "UntrustedInputTest.moc"
