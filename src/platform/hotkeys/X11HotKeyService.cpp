#include "platform/hotkeys/HotKeyService.h"

#include "base/Logging.h"
#include "platform/hotkeys/KeySymTable.h"
#include "platform/x11/Xcb.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

VEXLO_LOGGING_CATEGORY(lcHotKeys, "hotkeys")

namespace vexlo::platform {

namespace {

using x11::XcbReply;

// The hot-key grab: the stored key maps to every keycode that produces its
// keysym, the stored mask to X modifier bits; each keycode is grabbed on every
// screen's root window with and without CapsLock and NumLock, so the hot key
// works whatever the lock keys say. A grab the server refuses (BadAccess:
// another client holds the combination) undoes the grabs made so far and is a
// refusal. Presses arrive through Qt's native event filter on the GUI thread
// and are handed on through a queued call, so `activated` never runs inside
// event dispatch. A key held down fires once: auto-repeated presses are eaten
// until the key is released. After a keyboard mapping change every hot key is
// grabbed again with the new keycodes.
class X11HotKeyService final : public HotKeyService, public QAbstractNativeEventFilter {
public:
    X11HotKeyService() { QCoreApplication::instance()->installNativeEventFilter(this); }

    ~X11HotKeyService() override {
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
        for (auto &[id, grab] : m_grabs)
            ungrab(grab);
        if (xcb_connection_t *c = x11::connection())
            xcb_flush(c);
    }

    bool isAvailable() const override { return true; }

    HotKeyRegistration registerHotKey(quint32 id, quint32 keyCode, quint32 modifiers) override {
        unregisterHotKey(id);
        const quint32 mods = modifiers & hotkeymask::all;
        if ((mods & ~hotkeymask::shift) == 0)
            return HotKeyRegistration::notGlobal;
        for (const auto &[otherId, grab] : m_grabs) {
            if (grab.keyCode == keyCode && grab.modifiers == mods)
                return HotKeyRegistration::heldByOtherId;
        }
        Grab grab{keyCode, mods, xMask(mods), {}, {}};
        const HotKeyRegistration result = establish(grab);
        if (result == HotKeyRegistration::registered)
            m_grabs.emplace(id, std::move(grab));
        return result;
    }

    void unregisterHotKey(quint32 id) override {
        const auto it = m_grabs.find(id);
        if (it == m_grabs.end())
            return;
        ungrab(it->second);
        m_grabs.erase(it);
        if (xcb_connection_t *c = x11::connection())
            xcb_flush(c);
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override {
        if (eventType != "xcb_generic_event_t")
            return false;
        auto *event = static_cast<xcb_generic_event_t *>(message);
        switch (event->response_type & ~0x80) {
        case XCB_KEY_PRESS:
            return keyPressed(reinterpret_cast<xcb_key_press_event_t *>(event));
        case XCB_KEY_RELEASE:
            return keyReleased(reinterpret_cast<xcb_key_release_event_t *>(event));
        case XCB_MAPPING_NOTIFY: {
            const auto *mapping = reinterpret_cast<xcb_mapping_notify_event_t *>(event);
            if (mapping->request == XCB_MAPPING_KEYBOARD || mapping->request == XCB_MAPPING_MODIFIER)
                scheduleRegrab();
            return false;
        }
        default:
            return false;
        }
    }

private:
    struct GrabbedKey {
        xcb_window_t root;
        xcb_keycode_t keycode;
        quint16 mask;
    };
    struct Grab {
        quint32 keyCode;
        quint32 modifiers;
        quint16 mask;                        // X modifier bits without the lock variants
        std::vector<xcb_keycode_t> keycodes; // keycodes grabbed for the key
        std::vector<GrabbedKey> grabbed;     // every grab held, to release exactly those
    };

    static quint16 xMask(quint32 mods) {
        quint16 mask = 0;
        if (mods & hotkeymask::shift)
            mask |= XCB_MOD_MASK_SHIFT;
        if (mods & hotkeymask::control)
            mask |= XCB_MOD_MASK_CONTROL;
        if (mods & hotkeymask::option)
            mask |= x11::altMask();
        if (mods & hotkeymask::command)
            mask |= x11::superMask();
        return mask;
    }

    static std::vector<quint16> lockVariants() {
        const quint16 numLock = x11::numLockMask();
        std::vector<quint16> variants{0, XCB_MOD_MASK_LOCK};
        if (numLock && numLock != XCB_MOD_MASK_LOCK) {
            variants.push_back(numLock);
            variants.push_back(quint16(numLock | XCB_MOD_MASK_LOCK));
        }
        return variants;
    }

    // The modifier bits of a key event that a hot key can hold.
    static quint16 cleanState(quint16 state) {
        const quint16 relevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_2 |
                                 XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;
        return quint16(state & relevant & ~x11::numLockMask());
    }

    HotKeyRegistration establish(Grab &grab) {
        xcb_connection_t *c = x11::connection();
        if (!c)
            return HotKeyRegistration::unavailable;
        const std::optional<quint32> keysym = keysymForKeyCode(grab.keyCode);
        if (!keysym)
            return HotKeyRegistration::unknownKey;
        grab.keycodes = x11::keycodesForKeysym(*keysym);
        if (grab.keycodes.empty())
            return HotKeyRegistration::unknownKey;

        struct Pending {
            GrabbedKey key;
            xcb_void_cookie_t cookie;
        };
        std::vector<Pending> pending;
        for (xcb_window_t root : x11::rootWindows()) {
            for (xcb_keycode_t keycode : grab.keycodes) {
                for (quint16 variant : lockVariants()) {
                    const quint16 mask = grab.mask | variant;
                    pending.push_back({{root, keycode, mask},
                                       xcb_grab_key_checked(c, 0, root, mask, keycode, XCB_GRAB_MODE_ASYNC,
                                                            XCB_GRAB_MODE_ASYNC)});
                }
            }
        }
        bool refused = false;
        for (const Pending &p : pending) {
            XcbReply<xcb_generic_error_t> error(xcb_request_check(c, p.cookie));
            if (error)
                refused = true;
            else
                grab.grabbed.push_back(p.key);
        }
        if (refused) {
            qCInfo(lcHotKeys, "the X server refused the grab of %s (another client holds it)",
                   qPrintable(nativeHotKeyText(grab.keyCode, grab.modifiers)));
            ungrab(grab);
            xcb_flush(c);
            return HotKeyRegistration::refused;
        }
        return HotKeyRegistration::registered;
    }

    static void ungrab(Grab &grab) {
        xcb_connection_t *c = x11::connection();
        if (c) {
            for (const GrabbedKey &key : grab.grabbed)
                xcb_ungrab_key(c, key.keycode, key.root, key.mask);
        }
        grab.grabbed.clear();
    }

    const std::pair<const quint32, Grab> *match(xcb_keycode_t keycode, quint16 state) const {
        const quint16 mods = cleanState(state);
        for (const auto &entry : m_grabs) {
            const Grab &grab = entry.second;
            if (grab.mask == mods &&
                std::find(grab.keycodes.begin(), grab.keycodes.end(), keycode) != grab.keycodes.end())
                return &entry;
        }
        return nullptr;
    }

    bool keyPressed(const xcb_key_press_event_t *event) {
        const auto *entry = match(event->detail, event->state);
        if (!entry)
            return false;
        if (!m_held.insert(event->detail).second)
            return true; // auto-repeat of a key still held
        const quint32 id = entry->first;
        const quint32 time = event->time;
        QMetaObject::invokeMethod(
            this, [this, id, time] { emit activated(id, time); }, Qt::QueuedConnection);
        return true;
    }

    bool keyReleased(const xcb_key_release_event_t *event) {
        if (m_held.erase(event->detail) == 0)
            return false;
        return match(event->detail, event->state) != nullptr;
    }

    void scheduleRegrab() {
        if (m_regrabPending)
            return;
        m_regrabPending = true;
        QTimer::singleShot(0, this, [this] {
            m_regrabPending = false;
            x11::keyboardMappingChanged();
            for (auto it = m_grabs.begin(); it != m_grabs.end();) {
                ungrab(it->second);
                it->second.mask = xMask(it->second.modifiers);
                if (establish(it->second) != HotKeyRegistration::registered) {
                    qCWarning(lcHotKeys, "hot key %u lost after the keyboard mapping changed", it->first);
                    it = m_grabs.erase(it);
                } else {
                    ++it;
                }
            }
            m_held.clear();
        });
    }

    std::map<quint32, Grab> m_grabs;
    std::set<xcb_keycode_t> m_held;
    bool m_regrabPending = false;
};

} // namespace

std::unique_ptr<HotKeyService> makeX11HotKeyService() {
    if (!x11::connection())
        return nullptr;
    return std::make_unique<X11HotKeyService>();
}

} // namespace vexlo::platform
