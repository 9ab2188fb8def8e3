#include "platform/paste/PasteService.h"

#include "base/Clock.h"
#include "base/Logging.h"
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

constexpr quint32 kControlL = 0xffe3;
constexpr quint32 kLowerV = 0x76;

// Ctrl+V through XTest, the careful way: activate the target, wait until it
// really is active, wait until the user's modifiers are up, check the target
// once more, then press and release Ctrl and V with keycodes looked up from
// their keysyms in the current keyboard map.
class X11PasteService final : public PasteService {
public:
    X11PasteService(WindowService *windows, Clock &clock) : m_windows(windows), m_clock(clock) {}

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
        co_return sendCtrlV() ? PasteOutcome::pasted : PasteOutcome::unavailable;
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

    static bool sendCtrlV() {
        xcb_connection_t *c = x11::connection();
        if (!c)
            return false;
        const std::vector<xcb_keycode_t> control = x11::keycodesForKeysym(kControlL);
        const std::vector<xcb_keycode_t> v = x11::keycodesForKeysym(kLowerV);
        if (control.empty() || v.empty()) {
            qCWarning(lcPaste, "the keyboard map has no Control or V key");
            return false;
        }
        const auto key = [c](quint8 type, xcb_keycode_t keycode) {
            xcb_test_fake_input(c, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        };
        key(XCB_KEY_PRESS, control.front());
        key(XCB_KEY_PRESS, v.front());
        key(XCB_KEY_RELEASE, v.front());
        key(XCB_KEY_RELEASE, control.front());
        xcb_flush(c);
        return true;
    }

    WindowService *m_windows;
    Clock &m_clock;
};

} // namespace

std::unique_ptr<PasteService> makeX11PasteService(WindowService *windows) {
    if (!windows || !x11::connection())
        return nullptr;
    return std::make_unique<X11PasteService>(windows, Clock::system());
}

} // namespace vexlo::platform
