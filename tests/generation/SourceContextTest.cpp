/*
 * Checks how a source text is classed as email, chat, document, code or unknown. Tables exercise
 * the two separate sources of evidence, the application's identifier and the text itself, and the
 * last test checks how detect() combines them: a recognised application decides, otherwise the
 * text does. The text rows sit close to the limits of the rules, so most of them differ from a
 * neighbour in one property such as length, a blank line or an emoji.
 */
#include "TestSupport.h"

#include "generation/SourceContext.h"

using namespace vexlo;

Q_DECLARE_METATYPE(vexlo::SourceContext)

namespace {

// A chat-like message of exactly `count` characters, without a blank line.
QString message(int count) {
    // The phrase is 65 characters long and has no line break. For a count of 70 it is appended
    // twice, giving 130 characters, and then cut to 69 plus the final x.
    const QString words = QStringLiteral("sure, see you at the cafe later today and bring the notes please ");
    QString text;
    while (text.size() < count)
        text += words;
    // The closing x keeps the text from ending in a space, which trimming would remove and so
    // shift the length rows. The count must be at least 1.
    return text.left(count - 1) + QLatin1Char('x');
}

} // namespace

class SourceContextTest : public QObject {
    Q_OBJECT
private slots:
    void rawValues() {
        QStringList raw;
        for (auto context : allSourceContexts())
            raw << toString(context);
        QCOMPARE(raw, QStringList({"email", "chat", "document", "code", "unknown"}));
        QVERIFY(sourceContextFromRawValue(QStringLiteral("code")) == SourceContext::code);
        // Raw values are matched by exact case, so "Email" gives no context.
        QVERIFY(!sourceContextFromRawValue(QStringLiteral("Email")));
    }

    void fromBundleID_data() {
        QTest::addColumn<QString>("bundleID");
        QTest::addColumn<int>("context"); // -1: none
        QTest::newRow("mail") << "com.apple.mail" << int(SourceContext::email);
        QTest::newRow("mail subcomponent") << "com.apple.mail.compose" << int(SourceContext::email);
        // A listed identifier covers longer ones only when a dot follows it:
        // "com.apple.mail.compose" matches, "com.apple.mailbox" does not.
        QTest::newRow("mail prefix without dot") << "com.apple.mailbox" << -1;
        // The dot rule would not reach "teams2" from "teams", so this identifier needs an entry of
        // its own.
        QTest::newRow("teams2 own row") << "com.microsoft.teams2" << int(SourceContext::chat);
        QTest::newRow("teams beta") << "com.microsoft.teams.beta" << int(SourceContext::chat);
        QTest::newRow("telegram") << "org.telegram.desktop" << int(SourceContext::chat);
        QTest::newRow("notes") << "md.obsidian" << int(SourceContext::document);
        QTest::newRow("editor") << "com.todesktop.230313mzl4w4u92" << int(SourceContext::code);
        // The lookup expects lower case and does not convert. detect() accepts mixed case, as the
        // last test shows.
        QTest::newRow("not lower-cased") << "com.Apple.Mail" << -1;
        QTest::newRow("unknown application") << "org.kde.kate" << -1;
        QTest::newRow("linux mail client") << "thunderbird" << int(SourceContext::email);
        QTest::newRow("linux chat client") << "telegramdesktop" << int(SourceContext::chat);
        QTest::newRow("linux editor") << "code" << int(SourceContext::code);
        QTest::newRow("linux name is not a prefix") << "codeblocks" << -1;
    }
    void fromBundleID() {
        QFETCH(QString, bundleID);
        QFETCH(int, context);
        const auto found = sourceContext::contextForBundleID(bundleID);
        // Folds the optional result into an int, with -1 for no match, so that a single column can
        // hold both outcomes.
        QCOMPARE(found ? int(*found) : -1, context);
    }

    void fromText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<SourceContext>("context");
        QTest::newRow("blank") << " \n\t\r\n " << SourceContext::unknown;
        QTest::newRow("greeting alone") << "hey" << SourceContext::email;
        QTest::newRow("greeting, any case, indented second line") << "Re: plans\n   HELLO team, quick update" << SourceContext::email;
        // "heya" does not count as "hey", so the text falls through to the length rule and becomes
        // chat.
        QTest::newRow("greeting must be a whole word") << "heya what's up" << SourceContext::chat;
        // More than 300 characters would be too long for chat, so only the line starting with
        // "Sent from" can make this an email.
        QTest::newRow("sent from in a long text")
            << message(300) + "\nSent from my phone" << SourceContext::email;
        QTest::newRow("sent from mid-line") << message(300) + " sent from my phone" << SourceContext::unknown;
        QTest::newRow("short message") << message(150) << SourceContext::chat;
        // 70 + 2 + 70 is 142 characters, well inside the length limit, so the blank line alone
        // rules out chat.
        QTest::newRow("blank line") << message(70) + "\n\n" + message(70) << SourceContext::unknown;
        QTest::newRow("blank line and emoji") << message(70) + "\n\n\u263A" << SourceContext::chat;
        // The same layout with CRLF breaks is not treated as having a blank line, and stays chat.
        QTest::newRow("crlf blank line") << message(70) + "\r\n\r\n" + message(70) << SourceContext::chat;
        QTest::newRow("exactly 200 with blank line") << message(100) + "\n\n" + message(98) << SourceContext::unknown;
        QTest::newRow("exactly 200") << message(200) << SourceContext::chat;
        // 200 characters plus one emoji make 201. The limit applies first, so the emoji cannot
        // rescue the text.
        QTest::newRow("201 even with emoji") << message(200) + "\U0001F600" << SourceContext::unknown;
        QTest::newRow("200 counted after trimming") << "   " + message(200) + "\n\n" << SourceContext::chat;
        // The digit, the number sign and the two symbols carry Unicode's emoji property but do not
        // count as emoji here, so the blank line still decides.
        QTest::newRow("emoji property below U+238D") << message(20) + "\n\n#1 \u00a9 \u231a" << SourceContext::unknown;
        // 150 emoji, two breaks and two letters are 154 graphemes but 304 UTF-16 units. Counting
        // QString units would put this text over the limit of 200.
        QTest::newRow("emoji counts in graphemes") << QString("\U0001F44D").repeated(150) + "\n\nok" << SourceContext::chat;
    }
    void fromText() {
        QFETCH(QString, text);
        QFETCH(SourceContext, context);
        QVERIFY2(sourceContext::contextForText(text) == context, qPrintable(toString(sourceContext::contextForText(text))));
    }

    void detectionPrefersTheApplication() {
        // The text alone would be email because of "hey", so the result shows that the application
        // wins, and that its identifier is matched whatever its case.
        QVERIFY(sourceContext::detect(QStringLiteral("COM.Apple.Notes"), QStringLiteral("hey")) == SourceContext::document);
        QVERIFY(sourceContext::detect(QStringLiteral("org.kde.kate"), QStringLiteral("hey")) == SourceContext::email);
        QVERIFY(sourceContext::detect(std::nullopt, message(150)) == SourceContext::chat);
    }
};

VEXLO_TEST_CLASS(SourceContextTest)
#include "SourceContextTest.moc"
