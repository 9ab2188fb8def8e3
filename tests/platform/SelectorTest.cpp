/*
 * Tests region selection from the arithmetic up to the captured pixels. The first tests feed
 * SelectionModel and the pixel size function with plain values; the later ones need an X server
 * and skip without one. Those that use the real selector build a SelectorRig, call present(), wait
 * for exposed windows, send input through TestDisplay and read what the callbacks stored in
 * Outcome. Input, painting and capture are asynchronous, so expected changes are polled with the
 * QTRY macros, while the absence of a callback is checked after a fixed wait.
 */
#include "TestSupport.h"
#include "X11TestSupport.h"

#include "platform/screenshot/RegionGeometry.h"
#include "platform/screenshot/ScreenGrab.h"
#include "platform/screenshot/ScreenshotService.h"
#include "platform/selector/RegionSelector.h"
#include "platform/selector/SelectionModel.h"
#include "platform/selector/SelectorWindow.h"
#include "platform/window/WindowService.h"
#include "platform/x11/Xcb.h"

#include <QGuiApplication>
#include <QtTest>

using namespace vexlo;
using namespace vexlo::platform;

namespace {

struct Outcome {
    int cancels = 0;
    std::vector<CapturedRegion> captured;
    std::vector<QString> failures;
};

// The callbacks hold a reference to `outcome`, so it must stay alive and in place for as long as
// the selector may call them.
void watch(RegionSelector &selector, Outcome &outcome) {
    selector.onCancel = [&outcome] { ++outcome.cancels; };
    selector.onCaptured = [&outcome](const CapturedRegion &region) { outcome.captured.push_back(region); };
    selector.onCaptureFailed = [&outcome](const CaptureOverlayError &e) { outcome.failures.push_back(e.description()); };
}

// The real selector on the X services, its reports gathered in `outcome`.
struct SelectorRig {
    // Member order matters. Members are destroyed in reverse, so the selector goes first, before
    // the services it got as raw pointers and the outcome its callbacks write to. The tests also
    // unpack the rig by position with a structured binding, so those bindings must follow any
    // change here.
    Outcome outcome;
    std::unique_ptr<ScreenshotService> screenshots = makeX11ScreenshotService();
    std::unique_ptr<WindowService> windows = makeX11WindowService();
    std::unique_ptr<RegionSelector> selector = makeX11RegionSelector(screenshots.get(), windows.get());
    SelectorRig() { watch(*selector, outcome); }
};

// Selector windows can exist without being open, so only exposed ones count. The pointers are
// borrowed; fetch the list again after the selector has closed or reopened.
std::vector<SelectorWindow *> openSelectorWindows() {
    std::vector<SelectorWindow *> windows;
    for (QWindow *w : QGuiApplication::topLevelWindows()) {
        if (auto *s = qobject_cast<SelectorWindow *>(w); s && s->isExposed())
            windows.push_back(s);
    }
    return windows;
}

// The colour at one pixel of the screen as the server shows it.
QRgb shownAt(int x, int y) {
    return QGuiApplication::primaryScreen()->grabWindow(0, x, y, 1, 1).toImage().pixel(0, 0);
}

// `colour` under the selector's dim layer (black at 35 %), within rounding.
bool isDimmed(QRgb shown, QRgb colour) {
    const auto near = [](int a, int b) { return std::abs(a - b) <= 2; };
    // The dim layer's alpha is 89 of 255, so about 0.651 of each channel stays. A channel of 200
    // gives 130.2, rounded to 130, and shown values from 128 to 132 pass.
    const double keep = 1.0 - 89.0 / 255.0;
    return near(qRed(shown), int(qRed(colour) * keep + 0.5)) && near(qGreen(shown), int(qGreen(colour) * keep + 0.5)) &&
           near(qBlue(shown), int(qBlue(colour) * keep + 0.5));
}

} // namespace

// The selection model as tables, then the real selector windows driven by
// synthesized pointer and key events.
class SelectorTest : public QObject {
    Q_OBJECT

private slots:
    void dragGivesTheSpannedRectangle_data() {
        QTest::addColumn<QPointF>("from");
        QTest::addColumn<QPointF>("to");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QRectF>("rect");
        // The size is corner minus corner: 110 - 10 = 100 wide and 70 - 20 = 50 high. The next row
        // drags the other way and must give the same rectangle, so the origin is the smaller x and
        // y, not the point of the press.
        QTest::newRow("down-right") << QPointF(10, 20) << QPointF(110, 70) << true << QRectF(10, 20, 100, 50);
        QTest::newRow("up-left is the same") << QPointF(110, 70) << QPointF(10, 20) << true << QRectF(10, 20, 100, 50);
        QTest::newRow("exactly 4 x 4") << QPointF(5, 5) << QPointF(9, 9) << true << QRectF(5, 5, 4, 4);
        // Both sides have to reach 4: this drag is 200 high but 8.9 - 5 = 3.9 wide, and is
        // dropped. The row before shows that exactly 4 is enough.
        QTest::newRow("3.9 wide dropped") << QPointF(5, 5) << QPointF(8.9, 205) << false << QRectF();
        QTest::newRow("plain click dropped") << QPointF(5, 5) << QPointF(5, 5) << false << QRectF();
        QTest::newRow("past the edge unclamped") << QPointF(1900, 1000) << QPointF(2000, 1100) << true
                                                 << QRectF(1900, 1000, 100, 100);
    }
    void dragGivesTheSpannedRectangle() {
        QFETCH(QPointF, from);
        QFETCH(QPointF, to);
        QFETCH(bool, accepted);
        QFETCH(QRectF, rect);
        SelectionModel model;
        QVERIFY(model.hintVisible());
        model.press(from);
        QVERIFY(model.isDragging());
        QVERIFY(!model.hintVisible());
        model.move((from + to) / 2);
        model.move(to);
        // A drag that is too small still has a selection at this point; the size is judged on
        // release.
        QCOMPARE(model.selection(), std::optional<QRectF>(SelectionModel::span(from, to)));
        const std::optional<QRectF> result = model.release(to);
        QVERIFY(!model.isDragging());
        QCOMPARE(result.has_value(), accepted);
        if (accepted) {
            QCOMPARE(*result, rect);
            QCOMPARE(model.selection(), result); // the selection keeps its last value
        } else {
            // A dropped drag puts the model back to its starting state, with the hint shown again.
            QVERIFY(!model.selection());
            QVERIFY(model.hintVisible());
        }
    }

    void moveOrReleaseWithoutPressIsIgnored() {
        SelectionModel model;
        model.move(QPointF(10, 10));
        QVERIFY(!model.selection());
        QVERIFY(!model.release(QPointF(50, 50)));
    }

    void sizeLabel_data() {
        QTest::addColumn<QRectF>("rect");
        QTest::addColumn<QString>("label");
        QTest::newRow("halves round up") << QRectF(0, 0, 120.5, 40.4) << QStringLiteral("121 × 40");
        QTest::newRow("whole") << QRectF(3, 4, 800, 600) << QStringLiteral("800 × 600");
    }
    void sizeLabel() {
        QFETCH(QRectF, rect);
        QFETCH(QString, label);
        QCOMPARE(SelectionModel::sizeLabel(rect), label);
    }

    void labelPlacement_data() {
        QTest::addColumn<QRectF>("rect");
        QTest::addColumn<QPointF>("center");
        const QSizeF view(1400, 900);
        // The label's centre is 17 below the rectangle, or 17 above it when there is too little
        // room. Here 870 + 17 = 887 is too close to the view's end at 900, so it goes to 770 - 17
        // = 753. With the bottom at 864 it still fits, at 881.
        QTest::newRow("bottom at 870: above") << QRectF(600, 770, 200, 100) << QPointF(700, 753);
        QTest::newRow("bottom at 864: below") << QRectF(600, 764, 200, 100) << QPointF(700, 881);
        QTest::newRow("bottom at 800: below") << QRectF(600, 700, 200, 100) << QPointF(700, 817);
        // Neither side has room: 917 lies outside the view and 0 - 17 is negative, so the centre
        // is held at 15.
        QTest::newRow("full height: kept 15 from the top") << QRectF(600, 0, 200, 900) << QPointF(700, 15);
        // The rectangle's own centre is at x = 10, too near the edge, so the label's centre moves
        // to 50. In the next row 1395 moves to 1400 - 50 = 1350.
        QTest::newRow("left edge: kept 50 in") << QRectF(0, 100, 20, 20) << QPointF(50, 137);
        QTest::newRow("right edge: kept 50 in") << QRectF(1390, 100, 10, 20) << QPointF(1350, 137);
    }
    void labelPlacement() {
        QFETCH(QRectF, rect);
        QFETCH(QPointF, center);
        // The view size is repeated from the data function, whose expected centres hold for 1400 x
        // 900; change both together.
        QCOMPARE(SelectionModel::labelCenter(rect, QSizeF(1400, 900)), center);
    }

    void capturePixelSize_data() {
        QTest::addColumn<QSizeF>("points");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<QSize>("pixels");
        // Points times ratio, halves rounded up: 100.25 x 2 = 200.5 gives 201. In the next row 0.4
        // rounds to 0 and is raised to 1, so that the image has at least one pixel each way.
        QTest::newRow("ratio 2, halves up") << QSizeF(100.25, 50.5) << 2.0 << QSize(201, 101);
        QTest::newRow("ratio 1, zero height raised") << QSizeF(333.5, 0.4) << 1.0 << QSize(334, 1);
        QTest::newRow("zero size") << QSizeF(0, 0) << 1.0 << QSize(1, 1);
        QTest::newRow("ratio 1.5") << QSizeF(101, 33) << 1.5 << QSize(152, 50);
    }
    void capturePixelSize() {
        QFETCH(QSizeF, points);
        QFETCH(qreal, ratio);
        QFETCH(QSize, pixels);
        // The qualifier is needed: inside the class the plain name finds this test slot, not the
        // function under test.
        QCOMPARE(platform::capturePixelSize(points, ratio), pixels);
    }

    // --- the real windows -----------------------------------------------

    void dragCapturesThePixelsUnderIt() {
        if (!test::onX11())
            QSKIP("needs an X server");
        test::ClientProcess pattern;
        QVERIFY(pattern.start({QStringLiteral("pattern"), "100", "100", "600", "400"}));
        SelectorRig rig;
        auto &[outcome, screenshots, windows, selector] = rig;
        selector->present();
        QVERIFY(selector->isVisible());
        QTRY_COMPARE(openSelectorWindows().size(), size_t(QGuiApplication::screens().size()));
        selector->present(); // open already: no second set of windows
        QCOMPARE(openSelectorWindows().size(), size_t(QGuiApplication::screens().size()));

        test::TestDisplay display;
        display.movePointer(150, 160);
        display.button(1, true);
        display.movePointer(250, 200);
        display.movePointer(350, 260);
        // What the user sees mid-drag, for a reviewer to look at.
        QTest::qWait(100);
        QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(VEXLO_TEST_BINARY_DIR "/selector-dragging.png"));
        display.button(1, false);
        QTRY_COMPARE(outcome.captured.size(), size_t(1));
        QVERIFY(!selector->isVisible());
        QCOMPARE(outcome.cancels, 0);
        const CapturedRegion &region = outcome.captured.front();
        QCOMPARE(region.displayLocalRect, QRectF(150, 160, 200, 100));
        QCOMPARE(region.screen.data(), QGuiApplication::primaryScreen());
        const QImage image = region.image.convertToFormat(QImage::Format_RGB32);
        QCOMPARE(image.size(), QSize(200, 100));
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // Image pixel (0, 0) is screen pixel (150, 160), hence the offsets. An exact match
                // also shows that the dim layer did not get into the capture.
                if (image.pixel(x, y) != test::patternColor(150 + x, 160 + y))
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2 differs").arg(x).arg(y)));
            }
        }
    }

    void escapeCancelsAndAClickCapturesNothing() {
        if (!test::onX11())
            QSKIP("needs an X server");
        SelectorRig rig;
        auto &[outcome, screenshots, windows, selector] = rig;
        selector->present();
        QTRY_VERIFY(!openSelectorWindows().empty());
        test::TestDisplay display;
        display.movePointer(400, 400);
        display.button(1, true);
        display.button(1, false);
        // Nothing is expected to happen, so there is no condition to poll; the wait gives an
        // unwanted capture time to arrive.
        QTest::qWait(150);
        QVERIFY(selector->isVisible());
        QVERIFY(outcome.captured.empty() && outcome.failures.empty());
        // Escape during a drag cancels.
        display.button(1, true);
        display.movePointer(500, 450);
        QTest::qWait(50);
        display.chord({0xff1b});
        QTRY_COMPARE(outcome.cancels, 1);
        QVERIFY(!selector->isVisible());
        QTRY_VERIFY(openSelectorWindows().empty());
        // The release comes after the cancel and must not finish the drag as a capture. It also
        // leaves the button up for later tests.
        display.button(1, false);
        QTest::qWait(150);
        QVERIFY(outcome.captured.empty());
    }

    // No callback once the selector is gone, even for a selection already made.
    void destroyedSelectorCallsNothing() {
        if (!test::onX11())
            QSKIP("needs an X server");
        SelectorRig rig;
        auto &[outcome, screenshots, windows, selector] = rig;
        selector->present();
        QTRY_VERIFY(!openSelectorWindows().empty());
        test::TestDisplay display;
        display.movePointer(100, 100);
        display.button(1, true);
        display.movePointer(200, 200);
        display.button(1, false);
        // The selector has to hide before the capture is reported. It is destroyed in that gap,
        // while the outcome lives on in the rig to record a late callback.
        QTRY_VERIFY(!selector->isVisible());
        selector.reset();
        QTest::qWait(300);
        QVERIFY(outcome.captured.empty() && outcome.failures.empty() && outcome.cancels == 0);
    }

    // The frozen picture is the screen exactly as Qt's own grab sees it, and an
    // image still held is never written over by the next grab.
    void screenGrabIsTheScreenAsItStands() {
        if (!test::onX11())
            QSKIP("needs an X server");
        test::ClientProcess pattern;
        QVERIFY(pattern.start({QStringLiteral("pattern"), "100", "100", "600", "400"}));
        QScreen *screen = QGuiApplication::primaryScreen();
        const auto qtGrab = [screen] { return screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32); };
        ScreenGrabber grabber;
        const QImage first = grabber.grab(screen);
        QVERIFY(grabber.lastGrabWasShared()); // Xvfb has MIT-SHM
        QCOMPARE(first.format(), QImage::Format_RGB32);
        QCOMPARE(first.size(), screen->geometry().size());
        QCOMPARE(first.pixel(150, 160), test::patternColor(150, 160));
        QVERIFY(first == qtGrab());

        pattern.kill();
        QTRY_VERIFY(shownAt(150, 160) != test::patternColor(150, 160));
        const QImage second = grabber.grab(screen);
        QVERIFY(grabber.lastGrabWasShared());
        QVERIFY(second == qtGrab());
        // `first` is still held, so it must keep the pixels from before the pattern went, although
        // the grabber has used shared memory again.
        QCOMPARE(first.pixel(150, 160), test::patternColor(150, 160));
        QVERIFY(second.pixel(150, 160) != test::patternColor(150, 160));

        // Once no image is held, the next grab still shows the screen as it is.
        const QImage before = second;
        QVERIFY(pattern.start({QStringLiteral("pattern"), "100", "100", "600", "400"}));
        QTRY_COMPARE(shownAt(150, 160), test::patternColor(150, 160));
        QVERIFY(grabber.grab(screen) == qtGrab());
        // `before` shares its pixels with `second`, as QImage copies do until one is written to,
        // so this shows that the third grab left the held picture alone.
        QVERIFY(before.pixel(150, 160) != test::patternColor(150, 160));
    }

    // The windows are kept between openings: a new opening shows the screen
    // as it is now, dimmed, with no selection left from the last one.
    void reopeningShowsTheScreenAsItIsNow() {
        if (!test::onX11())
            QSKIP("needs an X server");
        auto pattern = std::make_unique<test::ClientProcess>();
        QVERIFY(pattern->start({QStringLiteral("pattern"), "100", "100", "600", "400"}));
        SelectorRig rig;
        auto &[outcome, screenshots, windows, selector] = rig;
        selector->present();
        QTRY_COMPARE(openSelectorWindows().size(), size_t(QGuiApplication::screens().size()));
        QTRY_VERIFY(isDimmed(shownAt(150, 160), test::patternColor(150, 160)));

        // A drag under way when Escape cancels.
        test::TestDisplay display;
        display.movePointer(400, 400);
        display.button(1, true);
        display.movePointer(500, 470);
        // Makes sure a drag is really under way, so that the checks after reopening have an old
        // state to catch.
        QTRY_VERIFY(openSelectorWindows().front()->model().isDragging());
        display.chord({0xff1b});
        QTRY_COMPARE(outcome.cancels, 1);
        display.button(1, false);
        QTRY_VERIFY(openSelectorWindows().empty());

        pattern.reset();
        QTRY_VERIFY(shownAt(150, 160) != test::patternColor(150, 160));
        // Read while the selector is closed and the pattern gone, so this is the undimmed colour
        // that the reopened selector has to darken.
        const QRgb bare = shownAt(150, 160);
        selector->present();
        QTRY_COMPARE(openSelectorWindows().size(), size_t(QGuiApplication::screens().size()));
        for (SelectorWindow *window : openSelectorWindows()) {
            QVERIFY(!window->model().selection());
            QVERIFY(!window->model().isDragging());
            QVERIFY(window->model().hintVisible());
        }
        QTRY_VERIFY(isDimmed(shownAt(150, 160), bare));
        // Looks again a moment later, to catch a frame that was right at first and then replaced
        // by an older one.
        QTest::qWait(50);
        QVERIFY(isDimmed(shownAt(150, 160), bare));

        // And it still captures what is under the drag.
        display.movePointer(300, 300);
        display.button(1, true);
        display.movePointer(340, 330);
        display.button(1, false);
        QTRY_COMPARE(outcome.captured.size(), size_t(1));
        QCOMPARE(outcome.captured.front().displayLocalRect, QRectF(300, 300, 40, 30));
        // The selector is closed by now, so the screen shows the plain colour. Going through
        // QColor makes the alpha full, like that of an RGB32 pixel.
        QCOMPARE(outcome.captured.front().image.convertToFormat(QImage::Format_RGB32).pixel(0, 0),
                 QColor(shownAt(300, 300)).rgb());
    }

    // A window that opened above the selector and went leaves the selector's
    // frame behind it, not its own pixels.
    void aWindowThatCoveredTheSelectorLeavesNoTrace() {
        if (!test::onX11())
            QSKIP("needs an X server");
        SelectorRig rig;
        auto &[outcome, screenshots, windows, selector] = rig;
        const QRgb bare = shownAt(150, 160);
        selector->present();
        QTRY_COMPARE(openSelectorWindows().size(), size_t(QGuiApplication::screens().size()));
        QTRY_VERIFY(isDimmed(shownAt(150, 160), bare));
        {
            // The inner scope ends the client process, which takes its window away while the
            // selector is still open.
            test::ClientProcess pattern;
            QVERIFY(pattern.start({QStringLiteral("pattern"), "100", "100", "600", "400"}));
            QTRY_COMPARE(shownAt(150, 160), test::patternColor(150, 160));
        }
        QTRY_VERIFY(isDimmed(shownAt(150, 160), bare));
        test::TestDisplay display;
        display.chord({0xff1b});
        QTRY_COMPARE(outcome.cancels, 1);
    }

    // The windows are kept only while the compositor stays as it was: a
    // compositor that started or stopped between openings is followed.
    void compositorChangeBetweenOpeningsIsFollowed() {
        if (!test::onX11())
            QSKIP("needs an X server");
        SelectorRig rig;
        auto &[outcome, screenshots, windows, selector] = rig;
        test::TestDisplay display;
        xcb_connection_t *c = display.connection();
        // 13 is the length of the name. The 0 before it asks the server to create the atom if it
        // does not exist yet, so the lookup works with no compositor running.
        x11::XcbReply<xcb_intern_atom_reply_t> atom(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_NET_WM_CM_S0"), nullptr));
        QVERIFY(atom);
        const xcb_window_t owner = xcb_generate_id(c);
        // A compositor announces itself by owning this selection. The window is never mapped and
        // is there just to be the owner.
        xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, display.root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        const auto openAndCancel = [&](bool translucent) {
            const int cancels = outcome.cancels;
            selector->present();
            QTRY_COMPARE(openSelectorWindows().size(), size_t(QGuiApplication::screens().size()));
            for (SelectorWindow *window : openSelectorWindows())
                QCOMPARE(window->isTranslucent(), translucent);
            display.chord({0xff1b});
            QTRY_COMPARE(outcome.cancels, cancels + 1);
            QTRY_VERIFY(openSelectorWindows().empty());
        };
        openAndCancel(false);
        xcb_set_selection_owner(c, owner, atom->atom, XCB_CURRENT_TIME);
        // The ownership change has to reach the server before present() runs, or the opening could
        // still see the old state.
        display.sync();
        openAndCancel(true);
        // With no owner the selection reads as if the compositor had stopped, so the next opening
        // must give windows that are not translucent.
        xcb_set_selection_owner(c, XCB_NONE, atom->atom, XCB_CURRENT_TIME);
        xcb_destroy_window(c, owner);
        display.sync();
        openAndCancel(false);
    }

    void screenshotOfAScreenThatWentIsNoDisplay() {
        if (!test::onX11())
            QSKIP("needs an X server");
        auto screenshots = makeX11ScreenshotService();
        QVERIFY(screenshots);
        test::run(screenshots->probeShareableContent());
        const auto result = test::awaitResult(screenshots->captureRegionImage(nullptr, QRectF(0, 0, 10, 10)));
        QVERIFY(result.error);
        try {
            std::rethrow_exception(result.error);
        } catch (const CaptureOverlayError &e) {
            QCOMPARE(e.errorCase(), CaptureOverlayError::Case::noDisplay);
        }
        // An empty rectangle still gives a picture, with both sides raised to 1 as in the size
        // table above.
        const QImage tiny = test::run(screenshots->captureRegionImage(QGuiApplication::primaryScreen(),
                                                                      QRectF(10, 10, 0, 0)));
        QCOMPARE(tiny.size(), QSize(1, 1));
    }
};

VEXLO_TEST_CLASS(SelectorTest)
#include "SelectorTest.moc"
