// The controller without windows: a desktop of fake displays and a pointer the
// test moves, and windows that record what they were asked. It checks when the
// companion shows, where the anchor pins, when it takes clicks and activates,
// which display it is on, and that callbacks reach the flow of the moment.

#include "CompanionFixtures.h"
#include "TestSupport.h"

#include "companion/CursorCompanionOverlayController.h"
#include "companion/CursorCompanionOverlayViewModel.h"

using namespace vexlo;
using namespace vexlo::companion;

namespace {

// Stands in for a real window: it keeps what the controller last set and counts activations, so a
// test can read the outcome directly. Its view model is a real one.
struct FakeWindow : CompanionWindowHandle {
    CursorCompanionOverlayViewModel vm;
    quint32 id;
    // Starts click-through, so a false seen later was set by the controller.
    bool ignoring = true;
    int activations = 0;
    bool front = false;
    // Points to a flag in the test, because the controller lets go of the window when it closes it
    // and the window's own fields can no longer be read.
    bool *closedFlag = nullptr;
    explicit FakeWindow(quint32 displayId) : id(displayId) {}
    CursorCompanionOverlayViewModel *viewModel() override { return &vm; }
    std::optional<quint32> displayID() const override { return id; }
    bool ignoresMouseEvents() const override { return ignoring; }
    void setIgnoresMouseEvents(bool ignores) override { ignoring = ignores; }
    void activate() override { ++activations; }
    void orderFront() override { front = true; }
    void close() override {
        if (closedFlag)
            *closedFlag = true;
    }
};

// Two displays side by side with y growing upwards, as the pointer positions show, while panel
// positions count y down from the top of the display. Nothing moves by itself: a test sets the
// pointer and then calls tick.
struct FakeDesktop : CompanionDesktop {
    // The second display is only 600 high, which leaves an area above it, from x 1000 and y 600
    // up, that belongs to no display.
    QList<geometry::ScreenFrame> frames{{QRectF(0, 0, 1000, 800), QRectF(0, 0, 1000, 770)},
                                        {QRectF(1000, 0, 800, 600), QRectF(1000, 0, 800, 600)}};
    QPointF pointer{100, 700};
    std::function<void()> tick;
    bool observing = false;
    int windowsMade = 0;
    // Not owned: it dangles once the controller has dropped that window.
    FakeWindow *last = nullptr;

    QList<geometry::ScreenFrame> screens() const override { return frames; }
    std::optional<int> mainScreen() const override { return frames.isEmpty() ? std::nullopt : std::optional<int>(0); }
    // Must agree with the id createWindow gives its window, since both name the same display:
    // screen 1 is 101 in either place.
    std::optional<quint32> displayID(int screen) const override { return quint32(100 + screen); }
    QPointF pointerLocation() const override { return pointer; }
    std::unique_ptr<CompanionWindowHandle> createWindow(int screen) override {
        ++windowsMade;
        auto window = std::make_unique<FakeWindow>(100 + screen);
        last = window.get();
        return window;
    }
    void startTracking(std::function<void()> fn) override { tick = std::move(fn); }
    // Clearing the function is also what makes isTracking false; calling tick after this would
    // throw.
    void stopTracking() override { tick = nullptr; }
    bool isTracking() const override { return bool(tick); }
    void setObservingScreens(bool on) override { observing = on; }
    bool isObservingScreens() const override { return observing; }
};

struct Rig {
    // The controller below takes ownership, and this pointer is kept only to steer the fake. It
    // has to be declared first, because members are initialized in order of declaration.
    FakeDesktop *desktop = new FakeDesktop;
    CursorCompanionOverlayController controller{std::unique_ptr<CompanionDesktop>(desktop)};
    // Null while the companion is hidden; the cast holds because FakeDesktop makes nothing but
    // FakeWindow.
    FakeWindow *window() const { return static_cast<FakeWindow *>(controller.window()); }

    // One push of the flow, in its order.
    void push(const ActiveFlowState &state, std::optional<CompanionPresetPickerState> picker = {},
              std::optional<CompanionPinnedResultState> pinned = {}, PresetPickerCallbacks callbacks = {}) {
        // The state goes in before its cards, so for a moment the controller has a state that
        // wants a card and no card yet. Interactivity is refreshed after each card, and the
        // repeated refreshes must not activate the window again. After idle there is no window,
        // and the remaining calls must cope with that.
        controller.setFlowState(state);
        controller.setRecoveryActions(std::nullopt, std::nullopt, {}, {});
        controller.setKeyboardSubmenu(std::nullopt);
        controller.setPresetPicker(picker, std::move(callbacks));
        controller.refreshInteractivity();
        controller.setReplyIntent(std::nullopt, {});
        controller.refreshInteractivity();
        controller.setPinnedResult(pinned, {});
        controller.refreshInteractivity();
    }
};

} // namespace

class CompanionControllerTest : public QObject {
    Q_OBJECT

private slots:
    void idleHidesEverything() {
        Rig rig;
        QVERIFY(!rig.window());
        rig.push(ActiveFlowState::Kind::thinking);
        QVERIFY(rig.window());
        QVERIFY(rig.window()->front);
        QVERIFY(rig.desktop->isTracking());
        QVERIFY(rig.desktop->observing);
        QVERIFY(rig.window()->vm.isCompanionVisible());
        QVERIFY(rig.window()->ignoring);
        // The pointer at (100, 700) on a display 800 high is 100 below its top, so the panel
        // position is (100 + 35, 100 + 25).
        QCOMPARE(rig.window()->vm.companionPosition(), QPointF(135, 125)); // 35 right, 25 below, panel coordinates
        bool closed = false;
        rig.window()->closedFlag = &closed;
        rig.push(ActiveFlowState::Kind::idle);
        QVERIFY(closed);
        QVERIFY(!rig.window());
        QVERIFY(!rig.desktop->isTracking());
        QVERIFY(!rig.desktop->observing);
        QVERIFY(!rig.controller.pinnedGlobalPoint());
        // A second idle finds nothing to close and must not make a window just to hide it.
        rig.push(ActiveFlowState::Kind::idle);
        QCOMPARE(rig.desktop->windowsMade, 1);
    }

    void aCardPinsAndActivatesOnce() {
        Rig rig;
        rig.push(ActiveFlowState::Kind::recognizingText);
        // The picker's flow state arrives first; its card in the same push.
        rig.controller.setFlowState(ActiveFlowState::Kind::choosingPreset);
        // The state alone is not enough: without its card the window still lets clicks through and
        // nothing is pinned.
        QVERIFY(rig.window()->ignoring);
        QVERIFY(!rig.controller.pinnedGlobalPoint());
        rig.controller.setPresetPicker(test::pickerState(), {});
        rig.controller.refreshInteractivity();
        QVERIFY(!rig.window()->ignoring);
        QCOMPARE(rig.window()->activations, 1);
        QCOMPARE(rig.controller.pinnedGlobalPoint(), std::optional<QPointF>(QPointF(100, 700)));
        // The pointer moves on: the card stays; pushes do not re-activate.
        rig.desktop->pointer = QPointF(400, 300);
        // This push refreshes interactivity three times, and the tick after it sees a moved
        // pointer; position and activation count must both stay.
        rig.push(ActiveFlowState::Kind::choosingPreset, test::pickerState());
        rig.desktop->tick();
        QCOMPARE(rig.window()->vm.companionPosition(), QPointF(135, 125));
        QCOMPARE(rig.window()->activations, 1);
        // Back to a bubble: passive, unpinned, following the pointer.
        rig.push(ActiveFlowState::Kind::thinking);
        QVERIFY(rig.window()->ignoring);
        QVERIFY(!rig.controller.pinnedGlobalPoint());
        // The bubble goes straight to the current pointer: 400 + 35, and 800 - 300 + 25 = 525.
        QCOMPARE(rig.window()->vm.companionPosition(), QPointF(435, 525));
    }

    void interactionRule_data() {
        QTest::addColumn<bool>("primary");
        QTest::addColumn<bool>("secondary");
        QTest::addColumn<bool>("interactive");
        QTest::newRow("no titles") << false << false << false;
        QTest::newRow("secondary only") << false << true << true;
        QTest::newRow("primary") << true << false << true;
    }
    void interactionRule() {
        QFETCH(bool, primary);
        QFETCH(bool, secondary);
        QFETCH(bool, interactive);
        Rig rig;
        rig.controller.setFlowState(ActiveFlowState::failed(QStringLiteral("Nope")));
        // One title of either kind is enough. No refresh follows, so setting the titles must by
        // itself update clicks and pin.
        rig.controller.setRecoveryActions(primary ? std::optional<QString>(QString()) : std::nullopt,
                                          secondary ? std::optional<QString>(QStringLiteral("Open Settings"))
                                                    : std::nullopt,
                                          {}, {});
        QCOMPARE(rig.controller.needsInteraction(), interactive);
        QCOMPARE(!rig.window()->ignoring, interactive);
        QCOMPARE(rig.controller.pinnedGlobalPoint().has_value(), interactive);
    }

    void warmingModelNeverTakesClicks() {
        Rig rig;
        // Both cards are given on purpose: in this state even they must not make the companion
        // interactive.
        rig.push(ActiveFlowState::warmingModel(0.5), test::pickerState(), test::pinnedState());
        QVERIFY(!rig.controller.needsInteraction());
        QVERIFY(rig.window()->ignoring);
        QCOMPARE(rig.window()->activations, 0);
    }

    void displayChangesFollowTheBubbleButNotAPinnedCard() {
        Rig rig;
        rig.push(ActiveFlowState::Kind::thinking);
        FakeWindow *first = rig.window();
        QCOMPARE(first->id, 100u);
        // x 1200 lies on the second display. A window belongs to one display, so the move makes a
        // new one; the old pointer in first must not be used after the tick.
        rig.desktop->pointer = QPointF(1200, 300);
        rig.desktop->tick();
        QCOMPARE(rig.window()->id, 101u);
        QCOMPARE(rig.desktop->windowsMade, 2);
        // A pinned card stays on its display when the pointer moves away.
        rig.push(ActiveFlowState::Kind::pinnedResult, std::nullopt, test::pinnedState());
        rig.desktop->pointer = QPointF(100, 100);
        rig.desktop->tick();
        QCOMPARE(rig.window()->id, 101u);
        // In a gap between displays the companion hides in place.
        rig.push(ActiveFlowState::Kind::thinking);
        // x is past the first display and y is above the second one's 600, so no display holds the
        // pointer. The window is kept and only its content is hidden.
        rig.desktop->pointer = QPointF(1500, 700);
        rig.desktop->tick();
        QVERIFY(!rig.window()->vm.isCompanionVisible());
        QVERIFY(rig.window()->ignoring);
    }

    void keyboardSubmenuPublishesOnlyChanges() {
        Rig rig;
        rig.push(ActiveFlowState::Kind::choosingPreset, test::pickerState());
        QList<CursorCompanionOverlayViewModel::Property> published;
        // Connected after the push, so that the changes of the push itself are not recorded.
        connect(&rig.window()->vm, &CursorCompanionOverlayViewModel::changed, this,
                [&](CursorCompanionOverlayViewModel::Property p) { published << p; });
        rig.controller.setKeyboardSubmenu(std::nullopt);
        QVERIFY(published.isEmpty());
        rig.controller.setKeyboardSubmenu(KeyboardSubmenuState{PresetOption::Kind::reply, 1});
        QCOMPARE(published, QList<CursorCompanionOverlayViewModel::Property>{
                                CursorCompanionOverlayViewModel::Property::keyboardSubmenu});
        // An equal value in a new object: the comparison is by content, so nothing more is
        // published.
        rig.controller.setKeyboardSubmenu(KeyboardSubmenuState{PresetOption::Kind::reply, 1});
        QCOMPARE(published.size(), 1);
    }

    void callbacksReachTheLatestFlowCallbackAndNothingAfterwards() {
        auto *desktop = new FakeDesktop;
        auto controller = std::make_unique<CursorCompanionOverlayController>(std::unique_ptr<CompanionDesktop>(desktop));
        QStringList calls;
        PresetPickerCallbacks first;
        first.onClose = [&] { calls << "first"; };
        // The state comes first so that a window exists and desktop->last is set before it is read
        // below.
        controller->setFlowState(ActiveFlowState::Kind::choosingPreset);
        controller->setPresetPicker(test::pickerState(), first);
        // A copy, because the view model that holds the original goes away with the controller. It
        // must look up the current callback at each call and notice when the controller is gone.
        auto raise = desktop->last->vm.picker.onClose; // what a view holds during one action
        raise();
        PresetPickerCallbacks second;
        second.onClose = [&] { calls << "second"; };
        controller->setPresetPicker(test::pickerState(), second);
        raise(); // the old forwarding closure reads the new callback
        controller->setPresetPicker(test::pickerState(), {});
        raise(); // unset: nothing
        controller->setPresetPicker(test::pickerState(), second);
        // This also destroys the desktop and its window, so neither may be touched from here on.
        controller.reset();
        raise(); // the controller is gone: nothing
        // Of the four calls, only those made while a callback was set and the controller alive are
        // recorded.
        QCOMPARE(calls, QStringList({"first", "second"}));
    }
};

VEXLO_TEST_CLASS(CompanionControllerTest)
#include "CompanionControllerTest.moc"
