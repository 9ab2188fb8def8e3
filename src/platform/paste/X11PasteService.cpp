#include "platform/paste/PasteService.h"

#include "base/Clock.h"
#include "base/Logging.h"
#include "platform/paste/PasteKeys.h"
#include "platform/x11/Xcb.h"

#include <xcb/xtest.h>

#include <chrono>

VEXLO_LOGGING_CATEGORY(lcPaste, "paste")

namespace vexlo::platform {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 20ms;
// How long the target may take to become active after the request.
constexpr auto kActivationTimeout = 1500ms;
// How long to wait for the user to let go of the hot key's modifiers; after
// that the keystroke is sent anyway (they are held on purpose).
constexpr auto kModifierTimeout = 2000ms;

// The paste keys through XTest, the careful way: activate the target, wait
// until it really is active, wait until the user's modifiers are up, check the
// target once more, then press and release the keys of the target's class
// with keycodes looked up from their keysyms in the current keyboard map.
class X11PasteService final : public PasteService {
public:
    X11PasteService(WindowService *windows, ClipboardService *clipboard, Clock &clock)
        : m_windows(windows), m_clipboard(clipboard), m_clock(clock) {}

    bool isAvailable() const override { return x11::hasXTest(); }

    QCoro::Task<PasteOutcome> paste(std::optional<WindowRef> target, CancelTokenPtr token) override {
        checkCancelled(token);
        if (!isAvailable())
            co_return PasteOutcome::unavailable;
        if (target) {
            if (!m_windows->isAlive(*target))
                co_return PasteOutcome::targetGone;
            if (!m_windows->isActive(*target))
                m_windows->activate(*target);
            const PasteOutcome waited = co_await waitUntilActive(*target, token);
            if (waited != PasteOutcome::pasted)
                co_return waited;
        }
        co_await waitForModifierRelease(token);
        if (target) {
            if (!m_windows->isAlive(*target))
                co_return PasteOutcome::targetGone;
            if (!m_windows->isActive(*target))
                co_return PasteOutcome::notActivated;
        }
        // A cancel that came while nothing had to be waited for still wins.
        checkCancelled(token);
        const PasteKeys keys = keysFor(target);
        // Shift+Insert pastes whatever the primary selection holds (perhaps
        // something the user selected long ago): only with the draft in it.
        if (pastesPrimarySelection(keys) && !fillPrimarySelection())
            co_return PasteOutcome::unavailable;
        co_return sendKeys(pasteKeysyms(keys)) ? PasteOutcome::pasted : PasteOutcome::unavailable;
    }

private:
    QCoro::Task<PasteOutcome> waitUntilActive(WindowRef target, CancelTokenPtr token) {
        const qint64 deadline = m_clock.monotonicMs() + kActivationTimeout.count();
        while (!m_windows->isActive(target)) {
            if (!m_windows->isAlive(target))
                co_return PasteOutcome::targetGone;
            if (m_clock.monotonicMs() >= deadline) {
                qCInfo(lcPaste, "the target window did not become active in time");
                co_return PasteOutcome::notActivated;
            }
            co_await m_clock.sleep(kPollInterval, token);
        }
        co_return PasteOutcome::pasted;
    }

    QCoro::Task<> waitForModifierRelease(CancelTokenPtr token) {
        const qint64 deadline = m_clock.monotonicMs() + kModifierTimeout.count();
        while (modifiersHeld() && m_clock.monotonicMs() < deadline)
            co_await m_clock.sleep(kPollInterval, token);
    }

    static bool modifiersHeld() {
        xcb_connection_t *c = x11::connection();
        if (!c)
            return false;
        x11::XcbReply<xcb_query_pointer_reply_t> reply(
            xcb_query_pointer_reply(c, xcb_query_pointer(c, x11::defaultRoot()), nullptr));
        if (!reply)
            return false;
        const quint16 modifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_2 |
                                  XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;
        return (reply->mask & modifiers & ~x11::numLockMask()) != 0;
    }

    // The keys of the target's class; with no target, of the window in front.
    PasteKeys keysFor(const std::optional<WindowRef> &target) const {
        const std::optional<WindowRef> window = target ? target : m_windows->frontWindow();
        const PasteKeys keys = pasteKeysForWindowClass(window ? window->applicationId : QString());
        if (keys != PasteKeys::controlV)
            qCDebug(lcPaste) << "pasting into" << window->applicationId << "with its own paste keys";
        return keys;
    }

    // The draft is on the clipboard already (the caller copied it): the same text goes to PRIMARY.
    bool fillPrimarySelection() {
        const std::optional<QString> text = m_clipboard ? m_clipboard->text() : std::nullopt;
        if (!text || !m_clipboard->setSelectionText(*text)) {
            qCWarning(lcPaste, "the primary selection could not be filled, so nothing was pasted");
            return false;
        }
        return true;
    }

    // Presses the keys in order, then releases them in reverse order.
    static bool sendKeys(const std::vector<quint32> &keysyms) {
        xcb_connection_t *c = x11::connection();
        if (!c)
            return false;
        std::vector<xcb_keycode_t> keycodes;
        for (const quint32 keysym : keysyms) {
            const std::vector<xcb_keycode_t> codes = x11::keycodesForKeysym(keysym);
            if (codes.empty()) {
                qCWarning(lcPaste, "the keyboard map has no key for keysym 0x%x", unsigned(keysym));
                return false;
            }
            keycodes.push_back(codes.front());
        }
        const auto key = [c](quint8 type, xcb_keycode_t keycode) {
            xcb_test_fake_input(c, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        };
        for (const xcb_keycode_t keycode : keycodes)
            key(XCB_KEY_PRESS, keycode);
        for (auto it = keycodes.rbegin(); it != keycodes.rend(); ++it)
            key(XCB_KEY_RELEASE, *it);
        xcb_flush(c);
        return true;
    }

    WindowService *m_windows;
    ClipboardService *m_clipboard;
    Clock &m_clock;
};

} // namespace

std::unique_ptr<PasteService> makeX11PasteService(WindowService *windows, ClipboardService *clipboard) {
    if (!windows || !x11::connection())
        return nullptr;
    return std::make_unique<X11PasteService>(windows, clipboard, Clock::system());
}

} // namespace vexlo::platform
