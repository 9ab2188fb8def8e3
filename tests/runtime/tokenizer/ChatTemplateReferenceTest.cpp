// The chat templates shipped with the two real tokenizers, rendered by our
// interpreter, against what the JavaScript Jinja reference rendered.

#include "FixtureJson.h"
#include "RealTokenizers.h"
#include "TestSupport.h"

#include "runtime/tokenizer/Tokenizer.h"

using namespace vexlo;
using namespace vexlo::tokenizer;

namespace {

json::Value chatFixtures(const QString &model) {
    return test::readOrderedJson(QStringLiteral(VEXLO_TEST_SOURCE_DIR "/fixtures/%1-chat.json").arg(model));
}

const json::Value::Array &asArray(const json::Value &v) {
    static const json::Value::Array empty;
    return v.isArray() ? std::get<json::Value::Array>(v.data()) : empty;
}

QString asString(const json::Value &v) {
    return std::holds_alternative<QString>(v.data()) ? std::get<QString>(v.data()) : QString();
}

} // namespace

class ChatTemplateReferenceTest : public QObject {
    Q_OBJECT

private slots:
    void rendersLikeTheReference_data() {
        QTest::addColumn<QString>("model");
        QTest::addColumn<int>("index");
        for (const char *model : {"qwen3", "gemma3"}) {
            const json::Value all = chatFixtures(QString::fromLatin1(model));
            const auto &cases = asArray(all);
            for (size_t i = 0; i < cases.size(); ++i)
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(QLatin1String(model), asString(test::orderedMember(cases[i], QStringLiteral("name"))))))
                    << QString::fromLatin1(model) << int(i);
        }
    }

    void rendersLikeTheReference() {
        QFETCH(QString, model);
        QFETCH(int, index);
        VEXLO_REQUIRE_REAL_TOKENIZER(tok, model);
        const json::Value all = chatFixtures(model);
        const json::Value c = asArray(all).at(size_t(index));
        const json::Value messages = test::orderedMember(c, QStringLiteral("messages"));
        const json::Value toolsValue = test::orderedMember(c, QStringLiteral("tools"));
        const json::Value extraValue = test::orderedMember(c, QStringLiteral("extra"));
        const bool addGenerationPrompt = std::get<bool>(test::orderedMember(c, QStringLiteral("addGenerationPrompt")).data());
        const std::optional<json::Value> tools = toolsValue.isNull() ? std::nullopt : std::optional(toolsValue);
        const std::optional<json::Value> extra = extraValue.isNull() ? std::nullopt : std::optional(extraValue);

        const json::Value error = test::orderedMember(c, QStringLiteral("error"));
        if (!error.isNull()) {
            bool raised = false;
            try {
                tok->renderChatTemplate(messages, tools, extra, addGenerationPrompt);
            } catch (const TemplateRaisedError &e) {
                raised = true;
                QCOMPARE(e.reason(), asString(error));
                QVERIFY(e.line() > 0);
            }
            QVERIFY(raised);
            return;
        }

        const QString rendered = tok->renderChatTemplate(messages, tools, extra, addGenerationPrompt);
        QCOMPARE(rendered, asString(test::orderedMember(c, QStringLiteral("rendered"))));

        std::vector<TokenId> expected;
        const json::Value idList = test::orderedMember(c, QStringLiteral("ids"));
        for (const json::Value &id : asArray(idList))
            expected.push_back(TokenId(std::get<qint64>(id.data())));
        QCOMPARE(tok->encode(rendered, false), expected);
        if (addGenerationPrompt)
            QCOMPARE(tok->applyChatTemplate(messages, tools, extra), expected);
    }
};

VEXLO_TEST_CLASS(ChatTemplateReferenceTest)
#include "ChatTemplateReferenceTest.moc"
