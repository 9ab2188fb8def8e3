#include "TestSupport.h"

#include "SettingsRig.h"
#include "generation/PresetIcons.h"
#include "settings/SettingsStyle.h"

#include <QAbstractButton>
#include <QSignalSpy>

using namespace vexlo;
using namespace vexlo::settings;
using namespace vexlo::test;

// The Settings window's shared controls and colours: the segmented control's
// choices by pointer and keyboard, the readable status colours and the symbol
// icons that follow a widget's palette.
class SettingsStyleTest : public QObject {
    Q_OBJECT
private slots:
    void segmentedControlReportsOnlyNewChoices() {
        SegmentedControl control({QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Three")});
        control.setCurrent(0);
        control.show();
        QSignalSpy activated(&control, &SegmentedControl::activated);
        control.button(0)->click(); // already chosen
        QCOMPARE(activated.count(), 0);
        control.button(2)->click();
        QCOMPARE(activated.count(), 1);
        QCOMPARE(activated.takeFirst().at(0).toInt(), 2);
        QCOMPARE(control.current(), 2);
        QVERIFY(control.button(2)->isChecked());
        QVERIFY(!control.button(0)->isChecked());
        // setCurrent shows a choice without reporting it.
        control.setCurrent(1);
        QCOMPARE(activated.count(), 0);
        QCOMPARE(control.current(), 1);
    }

    void segmentedControlFollowsTheKeyboard_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("expected"); // -1: nothing reported
        QTest::newRow("right") << 0 << int(Qt::Key_Right) << 1;
        QTest::newRow("left") << 2 << int(Qt::Key_Left) << 1;
        QTest::newRow("left at the start") << 0 << int(Qt::Key_Left) << -1;
        QTest::newRow("right at the end") << 2 << int(Qt::Key_Right) << -1;
        QTest::newRow("home") << 2 << int(Qt::Key_Home) << 0;
        QTest::newRow("end") << 0 << int(Qt::Key_End) << 2;
    }
    void segmentedControlFollowsTheKeyboard() {
        QFETCH(int, start);
        QFETCH(int, key);
        QFETCH(int, expected);
        SegmentedControl control({QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Three")});
        control.setCurrent(start);
        control.show();
        QCOMPARE(control.focusPolicy(), Qt::StrongFocus);
        QSignalSpy activated(&control, &SegmentedControl::activated);
        QTest::keyClick(&control, Qt::Key(key));
        if (expected < 0) {
            QCOMPARE(activated.count(), 0);
            QCOMPARE(control.current(), start);
        } else {
            QCOMPARE(activated.count(), 1);
            QCOMPARE(control.current(), expected);
        }
    }

    void disabledSegmentedControlIgnoresClicksAndKeys() {
        SegmentedControl control({QStringLiteral("One"), QStringLiteral("Two")});
        control.setCurrent(0);
        control.setEnabled(false);
        control.show();
        QSignalSpy activated(&control, &SegmentedControl::activated);
        control.button(1)->click();
        QTest::keyClick(&control, Qt::Key_Right);
        QCOMPARE(activated.count(), 0);
        QCOMPARE(control.current(), 0);
    }

    // Every status colour reads at 4.5:1 or better on the window, and
    // secondary text too, in the light and the dark scheme.
    void statusColoursAreReadableInBothSchemes_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void statusColoursAreReadableInBothSchemes() {
        QFETCH(bool, dark);
        const QPalette palette = dark ? fullDarkPalette() : fullLightPalette();
        const QColor window = palette.color(QPalette::Window);
        for (auto status : {StatusColor::orange, StatusColor::red, StatusColor::green, StatusColor::blue})
            QVERIFY2(contrastRatio(statusColor(status, palette), window) >= 4.5, qPrintable(QString::number(int(status))));
        QVERIFY(contrastRatio(secondaryText(palette), window) >= 4.5);
        // A colour far too close to its background is moved until it reads.
        QVERIFY(contrastRatio(readableOn(window.lighter(105), window), window) >= 4.5);
        QCOMPARE(contrastRatio(Qt::black, Qt::white), 21.0);
    }

    // A symbol icon draws in its widget's text colour, in the disabled
    // colour when disabled, and follows a new palette without being rebuilt.
    void symbolIconsFollowTheWidgetPalette() {
        QWidget widget;
        widget.setPalette(fullLightPalette());
        const QIcon icon = PresetIcons::symbolIcon(QStringLiteral("circle"), &widget, QPalette::ButtonText);
        auto inkOf = [&](QIcon::Mode mode) { return test::mostOpaqueInk(icon.pixmap(QSize(24, 24), mode).toImage()); };
        QCOMPARE(inkOf(QIcon::Normal), fullLightPalette().color(QPalette::Active, QPalette::ButtonText));
        QCOMPARE(inkOf(QIcon::Disabled), fullLightPalette().color(QPalette::Disabled, QPalette::ButtonText));
        widget.setPalette(fullDarkPalette());
        QCOMPARE(inkOf(QIcon::Normal), fullDarkPalette().color(QPalette::Active, QPalette::ButtonText));
    }
};

VEXLO_TEST_CLASS(SettingsStyleTest)
#include "SettingsStyleTest.moc"
