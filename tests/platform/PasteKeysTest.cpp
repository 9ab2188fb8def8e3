/*
 * Checks in two data-driven tests which keys are pressed to paste into a window. The first maps a
 * window class name to a PasteKeys value; the second turns a PasteKeys value into the keysyms to
 * press and tells whether they paste the primary selection. That value links the two steps, so a
 * new one needs rows in both tables. The functions are called directly on plain values, so no
 * window is opened here.
 */
#include "TestSupport.h"

#include "platform/paste/PasteKeys.h"

#include <QtTest>

using namespace vexlo;
using namespace vexlo::platform;

// Makes the type known to Qt's meta-type system, through which addColumn and QFETCH store and read
// back table values.
Q_DECLARE_METATYPE(vexlo::platform::PasteKeys)

// The paste keys each kind of window gets, by the class name the window
// service reads from WM_CLASS (lower-cased), and the keysyms they press.
class PasteKeysTest : public QObject {
    Q_OBJECT

private slots:
    void keysFollowTheWindowClass_data() {
        QTest::addColumn<QString>("windowClass");
        QTest::addColumn<PasteKeys>("keys");
        // Applications that paste the clipboard with Ctrl+V.
        QTest::newRow("Qt text field") << "vexlotestclient" << PasteKeys::controlV;
        QTest::newRow("browser") << "firefox-esr" << PasteKeys::controlV;
        QTest::newRow("text editor") << "gnome-text-editor" << PasteKeys::controlV;
        QTest::newRow("no class") << "" << PasteKeys::controlV;
        // The name begins with "xterm", so a plain prefix match would wrongly give Shift+Insert
        // here.
        QTest::newRow("a name that only starts like a terminal") << "xterminal-notes" << PasteKeys::controlV;
        // Terminals that bind Ctrl+Shift+V to paste the clipboard.
        QTest::newRow("GNOME Terminal") << "gnome-terminal" << PasteKeys::controlShiftV;
        QTest::newRow("GNOME Terminal server") << "gnome-terminal-server" << PasteKeys::controlShiftV;
        QTest::newRow("Konsole") << "konsole" << PasteKeys::controlShiftV;
        QTest::newRow("xfce4-terminal") << "xfce4-terminal" << PasteKeys::controlShiftV;
        QTest::newRow("LXTerminal") << "lxterminal" << PasteKeys::controlShiftV;
        QTest::newRow("Terminator") << "terminator" << PasteKeys::controlShiftV;
        QTest::newRow("Tilix") << "tilix" << PasteKeys::controlShiftV;
        QTest::newRow("kitty") << "kitty" << PasteKeys::controlShiftV;
        QTest::newRow("Alacritty") << "alacritty" << PasteKeys::controlShiftV;
        QTest::newRow("WezTerm") << "org.wezfurlong.wezterm" << PasteKeys::controlShiftV;
        QTest::newRow("foot") << "foot" << PasteKeys::controlShiftV;
        // The class carries more than the bare "st", so an exact comparison with that name would
        // miss it.
        QTest::newRow("st") << "st-256color" << PasteKeys::controlShiftV;
        // Terminals that paste the primary selection with Shift+Insert.
        QTest::newRow("xterm") << "xterm" << PasteKeys::shiftInsert;
        QTest::newRow("UXTerm") << "uxterm" << PasteKeys::shiftInsert;
        QTest::newRow("rxvt") << "rxvt" << PasteKeys::shiftInsert;
        QTest::newRow("urxvt") << "urxvt" << PasteKeys::shiftInsert;
        // WM_CLASS as a window writes it, before the window service lower-cases it.
        QTest::newRow("class as written") << " XTerm " << PasteKeys::shiftInsert;
        // Case must not matter: this has to give the same keys as "gnome-terminal" above. The row
        // before it also has a blank on each side, which the lookup has to ignore.
        QTest::newRow("class as written, VTE") << "Gnome-terminal" << PasteKeys::controlShiftV;
    }
    void keysFollowTheWindowClass() {
        QFETCH(QString, windowClass);
        QFETCH(PasteKeys, keys);
        QCOMPARE(pasteKeysForWindowClass(windowClass), keys);
    }

    void keysPressModifiersFirst_data() {
        QTest::addColumn<PasteKeys>("keys");
        QTest::addColumn<std::vector<quint32>>("keysyms");
        QTest::addColumn<bool>("primary");
        constexpr quint32 shiftL = 0xffe1, controlL = 0xffe3, insert = 0xff63, v = 'v';
        // Vectors compare element by element, so the order is part of the check: {v, controlL}
        // would fail, as V would go down before its modifier.
        QTest::newRow("Ctrl+V") << PasteKeys::controlV << std::vector<quint32>{controlL, v} << false;
        QTest::newRow("Ctrl+Shift+V") << PasteKeys::controlShiftV << std::vector<quint32>{controlL, shiftL, v}
                                      << false;
        QTest::newRow("Shift+Insert") << PasteKeys::shiftInsert << std::vector<quint32>{shiftL, insert} << true;
    }
    void keysPressModifiersFirst() {
        QFETCH(PasteKeys, keys);
        QFETCH(std::vector<quint32>, keysyms);
        QFETCH(bool, primary);
        QCOMPARE(pasteKeysyms(keys), keysyms);
        QCOMPARE(pastesPrimarySelection(keys), primary);
    }
};

VEXLO_TEST_CLASS(PasteKeysTest)
#include "PasteKeysTest.moc"
