/*
 * Checks how a key press becomes a shortcut value, how that value is written to and read from
 * JSON, and how it turns into native text and Qt keys. Two number forms meet here: 64-bit event
 * flags go in, and a 32-bit mask comes out with 0x100 for command, 0x200 for shift, 0x800 for
 * option and 0x1000 for control. The key itself is held as a code, and the display text beside it
 * counts as part of the value. Tables come from the _data functions, which Qt Test runs before the
 * test of the same name.
 */
#include "TestSupport.h"

#include "capture/VexloShortcut.h"

#include <QSet>

using namespace vexlo;

namespace {
constexpr quint64 ctrl = VexloShortcut::controlFlag;
constexpr quint64 opt = VexloShortcut::optionFlag;
constexpr quint64 shift = VexloShortcut::shiftFlag;
constexpr quint64 cmd = VexloShortcut::commandFlag;
// These two flags can accompany a key press but have no bit in the mask, so a press with nothing
// else held makes no shortcut.
constexpr quint64 capsLock = 0x10000;
constexpr quint64 function = 0x800000;
} // namespace

class VexloShortcutTest : public QObject {
    Q_OBJECT
private slots:
    // The mask adds up the held modifiers: all four give 0x1000 + 0x800 + 0x200 + 0x100 = 0x1b00,
    // and the function flag in that row changes nothing. Glyphs come out in the fixed order ⌃⌥⇧⌘.
    void fromKeyEvent_data() {
        QTest::addColumn<int>("keyCode");
        QTest::addColumn<quint64>("flags");
        QTest::addColumn<QString>("characters"); // null: no characters
        QTest::addColumn<bool>("made");
        QTest::addColumn<uint>("mask");
        QTest::addColumn<QString>("display");
        QTest::newRow("command K") << 40 << cmd << "k" << true << 0x100u << "⌘K";
        QTest::newRow("shift command K") << 40 << (cmd | shift) << "k" << true << 0x300u << "⇧⌘K";
        // A key without a name still makes a shortcut; its text is then the modifier glyphs alone.
        QTest::newRow("= has no name") << 24 << cmd << "=" << true << 0x100u << "⌘";
        QTest::newRow("option A") << 0 << opt << "a" << true << 0x800u << "⌥A";
        QTest::newRow("shift alone is enough") << 0 << shift << "a" << true << 0x200u << "⇧A";
        QTest::newRow("all four F5") << 96 << (ctrl | opt | shift | cmd | function) << "\x10" << true << 0x1b00u
                                     << "⌃⌥⇧⌘F5";
        QTest::newRow("space by table") << 49 << cmd << " " << true << 0x100u << "⌘Space";
        // The key code wins over the characters: 36 is shown as ↩ although the event carries an x.
        QTest::newRow("return by table") << 36 << ctrl << "x" << true << 0x1000u << "⌃↩";
        QTest::newRow("unknown code, no characters") << 200 << cmd << QString() << true << 0x100u << "⌘";
        QTest::newRow("accented letter") << 14 << cmd << "é" << true << 0x100u << "⌘É";
        QTest::newRow("comma is punctuation") << 43 << cmd << "," << true << 0x100u << "⌘,";
        QTest::newRow("plus is a symbol") << 24 << cmd << "+" << true << 0x100u << "⌘";
        QTest::newRow("no modifier") << 40 << quint64(0) << "k" << false << 0u << "";
        QTest::newRow("caps lock only") << 40 << capsLock << "k" << false << 0u << "";
        QTest::newRow("function only") << 96 << function << QString() << false << 0u << "";
    }
    void fromKeyEvent() {
        QFETCH(int, keyCode);
        QFETCH(quint64, flags);
        QFETCH(QString, characters);
        QFETCH(bool, made);
        QFETCH(uint, mask);
        QFETCH(QString, display);
        // A table cell cannot hold an empty optional, so a null QString stands for an event
        // without characters.
        const auto chars = characters.isNull() ? std::nullopt : std::optional<QString>(characters);
        const auto shortcut = VexloShortcut::fromKeyEvent(quint16(keyCode), flags, chars);
        QCOMPARE(shortcut.has_value(), made);
        // Rows that make no shortcut stop here, since reading an empty optional is undefined.
        if (made)
            QCOMPARE(*shortcut, (VexloShortcut{quint32(keyCode), mask, display}));
    }

    void keyNameWithoutCharacters() {
        QCOMPARE(VexloShortcut::keyName(49, QStringLiteral(" ")), QStringLiteral("Space"));
        // Code 300 is not in the name table, so the name depends on the characters; absent and
        // empty ones both give an empty name.
        QCOMPARE(VexloShortcut::keyName(300, std::nullopt), QString());
        QCOMPARE(VexloShortcut::keyName(300, QString()), QString());
    }

    void jsonForm() {
        // 2304 is 0x900, option 0x800 plus command 0x100.
        const VexloShortcut recall{40, 2304, QStringLiteral("⌥⌘K")};
        // Compared byte for byte: the key order is fixed, there is no white space, and the glyphs
        // are written as plain UTF-8 instead of escapes.
        QCOMPARE(json::write(recall.toJson()),
                 QByteArray(R"({"keyCode":40,"carbonModifiers":2304,"displayString":")") + "⌥⌘K" + "\"}");
        // Reading is looser than writing: the keys may come in another order, and an unknown one
        // is ignored.
        const auto decoded = VexloShortcut::fromJson(
            json::Reader(json::parseObject(R"({"displayString":"⌥⌘K","extra":[1],"carbonModifiers":2304,"keyCode":40})")));
        QCOMPARE(decoded, recall);
        // The largest 32-bit value must survive, which a signed 32-bit step on the way would
        // break.
        QCOMPARE(VexloShortcut::fromJson(json::Reader(json::parseObject(
                                             R"({"keyCode":4294967295,"carbonModifiers":0,"displayString":""})")))
                     .keyCode,
                 4294967295u);
    }

    // Each row spoils one field and must throw. Narrowing without a range check would turn
    // 4294967296 into 0 and lose the modifiers unnoticed.
    void unreadableJson_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::newRow("negative key code") << QByteArray(R"({"keyCode":-1,"carbonModifiers":256,"displayString":"⌘K"})");
        QTest::newRow("above 32 bits") << QByteArray(R"({"keyCode":40,"carbonModifiers":4294967296,"displayString":"⌘K"})");
        QTest::newRow("fraction") << QByteArray(R"({"keyCode":40.5,"carbonModifiers":256,"displayString":"⌘K"})");
        QTest::newRow("text number") << QByteArray(R"({"keyCode":"40","carbonModifiers":256,"displayString":"⌘K"})");
        QTest::newRow("no display string") << QByteArray(R"({"keyCode":40,"carbonModifiers":256})");
    }
    void unreadableJson() {
        QFETCH(QByteArray, document);
        QVERIFY_THROWS_EXCEPTION(json::DecodeError, VexloShortcut::fromJson(json::Reader(json::parseObject(document))));
    }

    // Both values have key 40 and mask 0x300 and differ only in glyph order, yet they are two
    // different shortcuts. Code that looks for the same key combination must compare code and
    // mask, not whole values.
    void displayTextTakesPartInEquality() {
        const VexloShortcut storedDefault{40, 0x300, QStringLiteral("⌘⇧K")};
        const VexloShortcut recorded{40, 0x300, QStringLiteral("⇧⌘K")};
        QVERIFY(storedDefault != recorded);
        // Three go in and two stay: the repeated value is dropped, the one with other text is not.
        QSet<VexloShortcut> set{storedDefault, recorded, recorded};
        QCOMPARE(set.size(), 2);
        QCOMPARE(qHash(recorded), qHash(VexloShortcut{40, 0x300, QStringLiteral("⇧⌘K")}));
    }

    // Modifier names come from the mask, in the order Super, Ctrl, Alt, Shift, so the glyph order
    // in the stored text does not matter: ⌘⇧K gives Super+Shift+K.
    void nativeText_data() {
        QTest::addColumn<uint>("keyCode");
        QTest::addColumn<uint>("mask");
        QTest::addColumn<QString>("display");
        QTest::addColumn<bool>("commandIsCtrl");
        QTest::addColumn<QString>("expected");
        QTest::newRow("capture default") << 40u << 0x300u << "⌘⇧K" << false << "Super+Shift+K";
        QTest::newRow("recall default") << 40u << 0x900u << "⌥⌘K" << false << "Super+Alt+K";
        QTest::newRow("all four, F5") << 96u << 0x1b00u << "⌃⌥⇧⌘F5" << false << "Super+Ctrl+Alt+Shift+F5";
        QTest::newRow("copy inside the application") << 8u << 0x100u << "⌘C" << true << "Ctrl+C";
        // Code 10 has no native name, so what follows the modifier glyphs in the stored text is
        // used.
        QTest::newRow("unmapped key keeps its stored name") << 10u << 0x100u << "⌘§" << false << "Super+§";
    }
    void nativeText() {
        QFETCH(uint, keyCode);
        QFETCH(uint, mask);
        QFETCH(QString, display);
        QFETCH(bool, commandIsCtrl);
        QFETCH(QString, expected);
        const VexloShortcut shortcut{keyCode, mask, display};
        QCOMPARE(shortcut.nativeText(commandIsCtrl ? VexloShortcut::CommandKey::ctrl : VexloShortcut::CommandKey::super),
                 expected);
    }

    void qtKeysMapByPosition() {
        QCOMPARE(VexloShortcut::keyCodeForQtKey(Qt::Key_K), std::optional<quint16>(40));
        QCOMPARE(VexloShortcut::qtKeyForKeyCode(96), std::optional<Qt::Key>(Qt::Key_F5));
        QCOMPARE(VexloShortcut::qtKeyForKeyCode(0x37), std::nullopt); // a modifier key itself
        // What the recorder builds from a Qt key event: Super+Shift+K.
        const quint64 flags = VexloShortcut::modifierFlagsFromQt(Qt::MetaModifier | Qt::ShiftModifier | Qt::KeypadModifier);
        // The keypad modifier has left no trace: the mask is 0x100 for Meta plus 0x200 for Shift,
        // and the way back below gives just those two.
        const auto recorded = VexloShortcut::fromKeyEvent(40, flags, QStringLiteral("k"));
        QCOMPARE(recorded, (VexloShortcut{40, 0x300, QStringLiteral("⇧⌘K")}));
        QCOMPARE(VexloShortcut::qtModifiers(recorded->carbonModifiers), Qt::MetaModifier | Qt::ShiftModifier);
    }
};

VEXLO_TEST_CLASS(VexloShortcutTest)
#include "VexloShortcutTest.moc"
