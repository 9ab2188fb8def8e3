// The companion's real window on an X server. An X client of its own (a plain
// window made on a second connection) stands for the application the user
// works in. Passive, a click on the companion reaches that client and the
// keyboard focus stays with it; interactive, the companion takes the keys.

#include "TestSupport.h"

#include "companion/CursorCompanionOverlayView.h"
#include "companion/CursorCompanionWindow.h"
#include "companion/VisualKit.h"
#include "companion/X11WindowTraits.h"
#include "generation/BuiltInPresets.h"

#include <QElapsedTimer>
#include <QGuiApplication>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

using namespace vexlo;
using namespace vexlo::companion;

namespace {

// Another X client with one window, taking focus and recording button presses.
class ClientWindow {
public:
    // Maps a 900 by 700 window at the root's origin and gives it the keyboard focus, so each test
    // starts with the user's application holding the keys. The tests click and type through this
    // same connection.
    ClientWindow() {
        m_c = xcb_connect(nullptr, nullptr);
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_root = screen->root;
        m_window = xcb_generate_id(m_c);
        // The server reads these values in the order of the mask bits, lowest first, so the back
        // pixel has to stand before the event mask however the flags are written in the call.
        const uint32_t values[] = {screen->white_pixel,
                                   XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_FOCUS_CHANGE |
                                       XCB_EVENT_MASK_KEY_PRESS};
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, m_root, 0, 0, 900, 700, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                          values);
        xcb_map_window(m_c, m_window);
        xcb_flush(m_c);
        // Setting the focus to a window that isn't viewable yet is a Match error in X, so the
        // focus request has to wait for the map to take effect.
        waitMapped();
        xcb_set_input_focus(m_c, XCB_INPUT_FOCUS_POINTER_ROOT, m_window, XCB_CURRENT_TIME);
        xcb_flush(m_c);
    }
    ~ClientWindow() {
        xcb_destroy_window(m_c, m_window);
        xcb_disconnect(m_c);
    }
    quint32 window() const { return m_window; }
    // The count runs over the client's whole life and is never reset, and reading it doesn't wait
    // for events still on their way. Callers note the count first and then poll for a higher one.
    int buttonPresses() {
        drain();
        return m_presses;
    }
    void moveAndClick(QPoint global) {
        // Detail 0 makes the motion absolute, in root window coordinates. The point is passed on
        // unscaled, so Qt's global coordinates have to match root pixels.
        xcb_test_fake_input(m_c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, int16_t(global.x()),
                            int16_t(global.y()), 0);
        // The server handles the requests in order, so the press lands where the motion put the
        // pointer. It is delivered like a real click: the windows' stacking and input shapes
        // decide who gets it, not the connection that sent it.
        xcb_test_fake_input(m_c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(m_c);
    }
    void movePointer(QPoint global) {
        xcb_test_fake_input(m_c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, int16_t(global.x()),
                            int16_t(global.y()), 0);
        xcb_flush(m_c);
    }
    // The server's time now: the time of a property change on the window.
    quint32 serverTime() {
        // Setting the event mask replaces this client's whole mask on the window, so the earlier
        // bits are repeated beside the new property bit. Without them button presses would stop
        // being counted after the first call.
        const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_BUTTON_PRESS |
                                 XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_KEY_PRESS};
        xcb_change_window_attributes(m_c, m_window, XCB_CW_EVENT_MASK, mask);
        const char name[] = "VEXLO_TEST_CLOCK";
        // The 0 asks the server to create the atom if it doesn't exist, and the length leaves out
        // the terminating null.
        auto *atom = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, sizeof(name) - 1, name), nullptr);
        const xcb_atom_t property = atom ? atom->atom : XCB_ATOM_NONE;
        std::free(atom);
        // Replacing the property with zero bytes still sends a property notify, and the time in
        // that event is all that is wanted.
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, property, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(m_c);
        quint32 time = 0;
        // Blocks until the notify arrives, or ends with 0 if the connection breaks. Button presses
        // taken off the queue on the way are counted here, as drain() won't see them again.
        while (xcb_generic_event_t *event = xcb_wait_for_event(m_c)) {
            const int type = event->response_type & 0x7f;
            if (type == XCB_BUTTON_PRESS)
                ++m_presses;
            if (type == XCB_PROPERTY_NOTIFY &&
                reinterpret_cast<xcb_property_notify_event_t *>(event)->atom == property)
                time = reinterpret_cast<xcb_property_notify_event_t *>(event)->time;
            std::free(event);
            if (time)
                break;
        }
        return time;
    }
    // Types lower-case letters through XTest.
    void type(const QString &letters) {
        // The letters go to whichever window holds the server's keyboard focus, not to this
        // client's own, so a test has to wait for the right focus before it types.
        const xcb_setup_t *setup = xcb_get_setup(m_c);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        // The reply is a flat table with keysyms_per_keycode entries for each key code, starting
        // at min_keycode. With min_keycode 8 and 7 entries per code, i = 30 reads index 210 and
        // stands for key code 38.
        auto *reply = xcb_get_keyboard_mapping_reply(
            m_c, xcb_get_keyboard_mapping(m_c, setup->min_keycode, uint8_t(count)), nullptr);
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply);
        for (const QChar letter : letters) {
            for (int i = 0; i < count; ++i) {
                // Only the first entry of each key is compared, the one without Shift, and for
                // Latin letters the keysym equals the character code. A letter with no such key is
                // skipped silently.
                if (syms[i * reply->keysyms_per_keycode] == xcb_keysym_t(letter.unicode())) {
                    const uint8_t code = uint8_t(setup->min_keycode + i);
                    xcb_test_fake_input(m_c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
                    xcb_test_fake_input(m_c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
                    // The first matching key is enough; a layout with the letter on two keys would
                    // otherwise type it twice.
                    break;
                }
            }
        }
        // The keysyms point into the reply, so it is freed only after the last letter.
        std::free(reply);
        xcb_flush(m_c);
    }

private:
    void waitMapped() {
        // Each pass is a round trip to the server, which paces the loop. After two seconds it
        // returns without reporting a failure, and the tests' own wait for the focus then shows
        // it.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 2000) {
            auto *reply = xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, m_window), nullptr);
            const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(reply);
            if (viewable)
                return;
        }
    }
    // Takes what has already arrived without blocking. Events other than button presses are
    // dropped, and the mask strips the bit that marks events sent by another client.
    void drain() {
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_c)) {
            if ((event->response_type & 0x7f) == XCB_BUTTON_PRESS)
                ++m_presses;
            std::free(event);
        }
    }

    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_root = 0;
    xcb_window_t m_window = 0;
    int m_presses = 0;
};

// Polls instead of sleeping for a fixed time, and keeps Qt's event loop running meanwhile, since
// the companion lives in this same process and can't react otherwise. The last check after the
// timeout catches a condition that came true during the final wait.
template <typename Pred>
bool waitUntil(Pred pred, int ms = 3000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (pred())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(10);
    }
    return pred();
}

// Sets the controller's whole state in one go, refreshing the interactivity after each card. Reply
// and pinned cards are always cleared, so pushing idle without a picker empties everything, and a
// test that wants a pinned result has to set it afterwards.
void push(CompanionController &c, const ActiveFlowState &state, std::optional<CompanionPresetPickerState> picker,
          PresetPickerCallbacks callbacks = {}) {
    c.setFlowState(state);
    c.setRecoveryActions(std::nullopt, std::nullopt, {}, {});
    c.setKeyboardSubmenu(std::nullopt);
    c.setPresetPicker(picker, std::move(callbacks));
    c.refreshInteractivity();
    c.setReplyIntent(std::nullopt, {});
    c.refreshInteractivity();
    c.setPinnedResult(std::nullopt, {});
    c.refreshInteractivity();
}

// As the flow hands over to the reply card after Reply was picked: the card
// is set while the picker still shows, then the picker goes as the state
// turns to composing the reply, each step a whole push.
void pushReplyAfterPicker(CompanionController &c, const CompanionPresetPickerState &picker,
                          ReplyIntentCallbacks callbacks) {
    CompanionReplyIntentState reply;
    reply.sourcePreview = picker.sourcePreview;
    reply.sourceText = picker.sourcePreview;
    // Takes the tones from the first built-in preset, which therefore has to exist and have at
    // least one tone.
    reply.availableTones = builtInPresets().first().toneOptions;
    reply.selectedToneID = reply.availableTones.first().id;
    // The first pass has picker and reply card set together while still choosing a preset; the
    // second removes the picker and turns to composing the reply.
    for (const bool pickerGone : {false, true}) {
        c.setFlowState(pickerGone ? ActiveFlowState::Kind::composingReplyIntent : ActiveFlowState::Kind::choosingPreset);
        c.setRecoveryActions(std::nullopt, std::nullopt, {}, {});
        c.setKeyboardSubmenu(std::nullopt);
        c.setPresetPicker(pickerGone ? std::nullopt : std::optional(picker), {});
        c.refreshInteractivity();
        // The callbacks are passed as a copy, not moved, because the second pass needs them again.
        c.setReplyIntent(reply, callbacks);
        c.refreshInteractivity();
        c.setPinnedResult(std::nullopt, {});
        c.refreshInteractivity();
    }
}

} // namespace

// Each test builds its own client, desktop and controller. The client is declared first, so it
// outlives the controller and its window, and it holds the focus before the companion appears.
class CompanionWindowTest : public QObject {
    Q_OBJECT

    void requireX11() {
        if (!x11::available())
            QSKIP("needs an X server (run through scripts/test-session)");
    }

private slots:
    void passiveClicksReachTheWindowBelowAndFocusStays() {
        requireX11();
        ClientWindow client;
        client.movePointer(QPoint(200, 200));
        QVERIFY(waitUntil([&] { return x11::focusWindow() == client.window(); }));
        auto *desktop = new QtCompanionDesktop;
        // The controller is handed the desktop through a unique_ptr; the raw pointer is kept only
        // to query it, so it must not be deleted here or used after the controller is gone.
        CursorCompanionOverlayController controller{std::unique_ptr<CompanionDesktop>(desktop)};
        // The pointer was moved on another connection, so the desktop has to report the new place
        // before the companion is shown.
        QVERIFY(waitUntil([&] { return desktop->pointerLocation().x() == 200; }));
        push(controller, ActiveFlowState::Kind::thinking, std::nullopt);
        CursorCompanionWindow *window = desktop->currentWindow();
        QVERIFY(window);
        QVERIFY(waitUntil([&] { return window->isVisible() && window->overlay()->bubble() &&
                                       window->overlay()->bubble()->isVisible(); }));
        QVERIFY(window->ignoresMouseEvents());
        QVERIFY(window->inputRegion().isEmpty());
        QVERIFY(desktop->isTracking());

        // A click right on the bubble goes to the client below.
        const QWidget *bubble = window->overlay()->bubble();
        // The centre of the bubble has to lie over the client's window, or the click couldn't
        // reach it even if the companion lets it through.
        const QPoint onBubble = bubble->mapToGlobal(bubble->rect().center());
        const int before = client.buttonPresses();
        client.moveAndClick(onBubble);
        QVERIFY(waitUntil([&] { return client.buttonPresses() > before; }));
        // A focus that wrongly moves would do so a little after the click. That nothing happens
        // can't be polled for, so the test gives it 100 ms before looking.
        QTest::qWait(100);
        QCOMPARE(x11::focusWindow(), client.window());
        QVERIFY(!window->isActiveWindow());

        // Hidden: no window, no tracking.
        push(controller, ActiveFlowState::Kind::idle, std::nullopt);
        QVERIFY(!desktop->isTracking());
        // Tracking has to stop with the push itself, while the window may take a moment to go.
        QVERIFY(waitUntil([&] { return !desktop->currentWindow(); }));
    }

    void interactivePickerTakesKeys() {
        requireX11();
        ClientWindow client;
        client.movePointer(QPoint(150, 150));
        QVERIFY(waitUntil([&] { return x11::focusWindow() == client.window(); }));
        auto *desktop = new QtCompanionDesktop;
        CursorCompanionOverlayController controller{std::unique_ptr<CompanionDesktop>(desktop)};
        CompanionPresetPickerState picker;
        picker.visiblePresets = builtInPresets();
        picker.sourcePreview = QStringLiteral("source");
        picker.isManualEntryActive = true;
        picker.editableSourceText = QStringLiteral("x");
        push(controller, ActiveFlowState::Kind::choosingPreset, picker);
        CursorCompanionWindow *window = desktop->currentWindow();
        QVERIFY(window);
        QVERIFY(!window->ignoresMouseEvents());
        QVERIFY(waitUntil([&] { return window->isActiveWindow(); }));
        QVERIFY(!window->inputRegion().isEmpty());
        ManualEntryEditor *editor = window->overlay()->picker()->editor();
        QVERIFY(editor);
        // The window being active isn't enough: the editor inside it needs Qt's focus too, or the
        // typed letters would miss it.
        QVERIFY(waitUntil([&] { return editor->hasFocus(); }));
        client.type(QStringLiteral("hello"));
        // The text started as "x", so "xhello" shows both that the keys arrived and that the
        // cursor stood at the end.
        QVERIFY(waitUntil([&] { return editor->toPlainText() == QStringLiteral("xhello"); }));
        push(controller, ActiveFlowState::Kind::idle, std::nullopt);
    }

    // Choosing Reply swaps the picker for the reply card in the window that
    // already has the keys: the card's field takes them without a click.
    void theReplyCardAfterThePickerTakesKeysAtOnce() {
        requireX11();
        ClientWindow client;
        client.movePointer(QPoint(150, 150));
        QVERIFY(waitUntil([&] { return x11::focusWindow() == client.window(); }));
        auto *desktop = new QtCompanionDesktop;
        CursorCompanionOverlayController controller{std::unique_ptr<CompanionDesktop>(desktop)};
        CompanionPresetPickerState picker;
        picker.visiblePresets = builtInPresets();
        picker.sourcePreview = QStringLiteral("Can we meet on Friday?");
        push(controller, ActiveFlowState::Kind::choosingPreset, picker);
        CursorCompanionWindow *window = desktop->currentWindow();
        QVERIFY(window);
        QVERIFY(waitUntil([&] { return window->isActiveWindow(); }));
        // Without manual entry the picker itself holds the focus, and this is the focus the reply
        // card has to take over.
        QVERIFY(waitUntil([&] { return window->overlay()->picker()->hasFocus(); }));

        QString intent;
        ReplyIntentCallbacks callbacks;
        callbacks.onUpdateReplyIntentText = [&](const QString &text) { intent = text; };
        pushReplyAfterPicker(controller, picker, callbacks);
        // The handover has to keep the same window, since a new one would need to be activated
        // before it got keys.
        QCOMPARE(desktop->currentWindow(), window);
        CompanionReplyIntentCard *card = window->overlay()->replyCard();
        QVERIFY(card && card->field());
        QVERIFY(waitUntil([&] { return card->field()->hasFocus(); }));
        client.type(QStringLiteral("yes"));
        QVERIFY(waitUntil([&] { return intent == QStringLiteral("yes"); }));
        push(controller, ActiveFlowState::Kind::idle, std::nullopt);
    }

    // The time the companion activates with is the server's time of the
    // user's latest input that reached the application, or of the latest
    // noted from outside (the hot key).
    void theLatestUserTimeIsTheServerTimeOfTheLatestInput() {
        requireX11();
        // Starts at 0, and noting 0 doesn't overwrite the 5. It is created before the typing so
        // that it is there to pick up the key's time without a further note().
        LatestUserTime userTime;
        QCOMPARE(userTime.time(), 0u);
        userTime.note(5);
        userTime.note(0);
        QCOMPARE(userTime.time(), 5u);

        ClientWindow client;
        client.movePointer(QPoint(150, 150));
        QVERIFY(waitUntil([&] { return x11::focusWindow() == client.window(); }));
        auto *desktop = new QtCompanionDesktop;
        CursorCompanionOverlayController controller{std::unique_ptr<CompanionDesktop>(desktop)};
        CompanionPresetPickerState picker;
        picker.visiblePresets = builtInPresets();
        picker.sourcePreview = QStringLiteral("source");
        picker.isManualEntryActive = true;
        push(controller, ActiveFlowState::Kind::choosingPreset, picker);
        CursorCompanionWindow *window = desktop->currentWindow();
        QVERIFY(window);
        ManualEntryEditor *editor = window->overlay()->picker()->editor();
        QVERIFY(waitUntil([&] { return editor && editor->hasFocus(); }));
        // Both bounds come from the server's own clock, one read before the key is sent and one
        // after the letter has shown up, so the key's time has to lie between them. A leftover 5
        // would fall below the range on a server that has run longer than that many milliseconds.
        const quint32 before = client.serverTime();
        client.type(QStringLiteral("a"));
        // No starting text was set here, so only the end of the text is checked.
        QVERIFY(waitUntil([&] { return editor->toPlainText().endsWith(QLatin1Char('a')); }));
        const quint32 after = client.serverTime();
        QVERIFY2(userTime.time() >= before && userTime.time() <= after,
                 qPrintable(QStringLiteral("%1 not within %2..%3").arg(userTime.time()).arg(before).arg(after)));
        push(controller, ActiveFlowState::Kind::idle, std::nullopt);
    }

    // Without a compositor the window shows only its shape: a button's
    // tooltip, drawn above the card's top edge, is part of it while shown.
    void aTooltipAboveTheCardShowsWhole() {
        requireX11();
        ClientWindow client;
        client.movePointer(QPoint(300, 300));
        QVERIFY(waitUntil([&] { return x11::focusWindow() == client.window(); }));
        auto *desktop = new QtCompanionDesktop;
        CursorCompanionOverlayController controller{std::unique_ptr<CompanionDesktop>(desktop)};
        QVERIFY(waitUntil([&] { return desktop->pointerLocation().x() == 300; }));
        CompanionPinnedResultState pinned;
        pinned.outputText = QStringLiteral("A pinned draft");
        pinned.canRegenerate = true;
        // push() ends by clearing the pinned result, so the card is set after it, with a refresh
        // of its own.
        push(controller, ActiveFlowState::Kind::pinnedResult, std::nullopt);
        controller.setPinnedResult(pinned, {});
        controller.refreshInteractivity();
        CursorCompanionWindow *window = desktop->currentWindow();
        QVERIFY(window);
        // With a translucent background the window isn't cut to a shape, so the mask checks below
        // apply only without one.
        if (!window->testAttribute(Qt::WA_TranslucentBackground)) {
            QWidget *copy = window->findChild<QWidget *>(QStringLiteral("copy"));
            QVERIFY(waitUntil([&] { return copy && copy->isVisible(); }));
            VexloTooltip *tip = VexloTooltip::of(copy);
            QVERIFY(tip);
            tip->showNow();
            QVERIFY(tip->isVisible());
            const QWidget *card = window->overlay()->pinnedCard();
            QVERIFY(card);
            // The bubble is found as the visible direct child of the window other than the
            // overlay. Its geometry is then in the window's coordinates, the same as the mask's.
            QRect bubble;
            for (QWidget *child : window->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
                if (child != window->overlay() && child->isVisible())
                    bubble = child->geometry();
            QVERIFY(!bubble.isEmpty());
            QVERIFY2(bubble.top() < card->geometry().top(), "the bubble stands above the card's edge");
            // Nothing left after the subtraction means the mask covers every pixel of the bubble.
            // An unset mask is an empty region and fails here too.
            QVERIFY(QRegion(bubble).subtracted(window->mask()).isEmpty());
            tip->hideNow();
            // Only the part the overlay doesn't paint has to leave the mask. If the bubble spans
            // rows 0 to 29 and the card starts at row 20, rows 0 to 19 have to go and the rest may
            // stay.
            const QRegion outsideTheCard = QRegion(bubble).subtracted(window->overlay()->paintedRegion());
            QVERIFY(waitUntil([&] { return !window->mask().intersects(outsideTheCard); }));
        }
        push(controller, ActiveFlowState::Kind::idle, std::nullopt);
    }
};

VEXLO_TEST_CLASS(CompanionWindowTest)
#include "CompanionWindowTest.moc"
