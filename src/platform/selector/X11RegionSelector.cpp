#include "platform/selector/RegionSelector.h"

#include "base/Clock.h"
#include "base/Logging.h"
#include "platform/screenshot/ScreenGrab.h"
#include "platform/selector/SelectorWindow.h"
#include "platform/window/WindowService.h"
#include "platform/x11/Xcb.h"

#include <QGuiApplication>
#include <QObject>

#include <chrono>
#include <vector>

VEXLO_LOGGING_CATEGORY(lcSelector, "selector")

namespace vexlo::platform {

namespace {

using namespace std::chrono_literals;

// True when a compositing manager runs on the default screen (it owns _NET_WM_CM_S0).
bool compositorRunning() {
    xcb_connection_t *c = x11::connection();
    if (!c)
        return false;
    x11::XcbReply<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(
        c, xcb_get_selection_owner(c, x11::atom("_NET_WM_CM_S0")), nullptr));
    return reply && reply->owner != XCB_NONE;
}

// The selector on X11: one SelectorWindow per screen. After a drag it closes
// every window, waits 80 ms so the server has repainted what they covered,
// takes the screenshot, re-activates the window that was in front, and only
// then calls back. Its task holds the selector weakly: a selector destroyed
// meanwhile gets no callback and makes no activation.
//
// The windows, and the memory the screens' pictures come into, are kept
// between openings and made anew only when the screens or the compositor
// change: most of an opening's time would otherwise go into page faults on
// fresh full-screen buffers (the window's backing store and the picture).
class X11RegionSelector final : public QObject, public RegionSelector {
public:
    X11RegionSelector(ScreenshotService *screenshots, WindowService *windows, Clock &clock)
        : m_screenshots(screenshots), m_windows(windows), m_clock(clock) {}
    ~X11RegionSelector() override {
        closeOverlay();
        dropSlots();
    }

    void present() override {
        if (m_visible)
            return;
        m_previous = m_windows ? m_windows->frontWindow() : std::nullopt;
        const bool translucent = compositorRunning();
        const QList<QScreen *> screens = QGuiApplication::screens();
        if (!slotsMatch(screens, translucent))
            rebuildSlots(screens, translucent);
        if (m_slots.empty())
            return;
        // Every picture is taken before any window maps, so none shows a selector.
        for (Slot &slot : m_slots)
            slot.window->begin(translucent ? QImage() : slot.grabber->grab(slot.screen));
        m_visible = true;
        for (const Slot &slot : m_slots)
            slot.window->show();
        SelectorWindow *first = m_slots.front().window.get();
        first->requestActivate();
        first->grabKeyboard();
    }

    bool isVisible() const override { return m_visible; }

private:
    void handleCancel() {
        const std::optional<WindowRef> previous = m_previous;
        closeOverlay();
        reactivate(previous);
        if (onCancel)
            onCancel();
    }

    void handleSelection(QScreen *screen, QRectF rect) {
        const std::optional<WindowRef> previous = m_previous;
        closeOverlay();
        capture(QPointer<X11RegionSelector>(this), QPointer<QScreen>(screen), rect, previous);
    }

    static QCoro::Task<> capture(QPointer<X11RegionSelector> self, QPointer<QScreen> screen, QRectF rect,
                                 std::optional<WindowRef> previous) {
        Clock &clock = self->m_clock;
        ScreenshotService *screenshots = self->m_screenshots;
        co_await clock.sleep(80ms);
        if (!self)
            co_return;
        std::optional<CapturedRegion> region;
        std::optional<CaptureOverlayError> failure;
        try {
            QImage image = co_await screenshots->captureRegionImage(screen, rect);
            region = CapturedRegion{std::move(image), rect, screen};
        } catch (const CaptureOverlayError &error) {
            failure = error;
        } catch (const Error &error) {
            failure = CaptureOverlayError::captureFailed(error.description());
        } catch (const std::exception &error) {
            failure = CaptureOverlayError::captureFailed(QString::fromUtf8(error.what()));
        }
        if (!self)
            co_return;
        self->reactivate(previous);
        if (region) {
            if (self->onCaptured)
                self->onCaptured(*region);
        } else if (self->onCaptureFailed) {
            qCInfo(lcSelector, "capture failed: %s", qPrintable(failure->description()));
            self->onCaptureFailed(*failure);
        }
    }

    void reactivate(const std::optional<WindowRef> &previous) {
        if (previous && m_windows)
            m_windows->activate(*previous);
    }

    void closeOverlay() {
        for (Slot &slot : m_slots) {
            slot.window->setKeyboardGrabEnabled(false);
            slot.window->hide();
            slot.window->end();
        }
        m_visible = false;
        m_previous.reset();
    }

    bool slotsMatch(const QList<QScreen *> &screens, bool translucent) const {
        if (size_t(screens.size()) != m_slots.size())
            return false;
        for (size_t i = 0; i < m_slots.size(); ++i) {
            const Slot &slot = m_slots[i];
            if (slot.screen != screens[qsizetype(i)] || slot.window->isTranslucent() != translucent ||
                slot.window->geometry() != slot.screen->geometry())
                return false;
        }
        return true;
    }

    // A callback run from a window's event handler may destroy the selector:
    // the windows go from the event loop.
    void dropSlots() {
        for (Slot &slot : m_slots) {
            slot.window->onCancel = nullptr;
            slot.window->onSelection = nullptr;
            slot.window.release()->deleteLater();
        }
        m_slots.clear();
    }

    void rebuildSlots(const QList<QScreen *> &screens, bool translucent) {
        dropSlots();
        for (QScreen *screen : screens) {
            Slot slot{screen, std::make_unique<SelectorWindow>(screen, translucent), std::make_unique<ScreenGrabber>()};
            slot.window->onCancel = [this] { handleCancel(); };
            slot.window->onSelection = [this](QScreen *s, QRectF rect) { handleSelection(s, rect); };
            m_slots.push_back(std::move(slot));
        }
    }

    struct Slot {
        QPointer<QScreen> screen;
        std::unique_ptr<SelectorWindow> window;
        std::unique_ptr<ScreenGrabber> grabber;
    };

    ScreenshotService *m_screenshots;
    WindowService *m_windows;
    Clock &m_clock;
    std::vector<Slot> m_slots;
    std::optional<WindowRef> m_previous;
    bool m_visible = false;
};

} // namespace

std::unique_ptr<RegionSelector> makeX11RegionSelector(ScreenshotService *screenshots, WindowService *windows) {
    if (!screenshots || !x11::connection())
        return nullptr;
    return std::make_unique<X11RegionSelector>(screenshots, windows, Clock::system());
}

} // namespace vexlo::platform
