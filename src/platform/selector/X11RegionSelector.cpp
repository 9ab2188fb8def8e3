#include "platform/selector/RegionSelector.h"

#include "base/Clock.h"
#include "base/Logging.h"
#include "platform/selector/SelectorWindow.h"
#include "platform/window/WindowService.h"
#include "platform/x11/Xcb.h"

#include <QGuiApplication>
#include <QObject>
#include <QPixmap>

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
class X11RegionSelector final : public QObject, public RegionSelector {
public:
    X11RegionSelector(ScreenshotService *screenshots, WindowService *windows, Clock &clock)
        : m_screenshots(screenshots), m_windows(windows), m_clock(clock) {}
    ~X11RegionSelector() override { closeOverlay(); }

    void present() override {
        if (m_visible)
            return;
        m_previous = m_windows ? m_windows->frontWindow() : std::nullopt;
        const bool translucent = compositorRunning();
        for (QScreen *screen : QGuiApplication::screens()) {
            QPixmap frozen;
            if (!translucent)
                frozen = screen->grabWindow(0);
            auto window = std::make_unique<SelectorWindow>(screen, std::move(frozen));
            window->onCancel = [this] { handleCancel(); };
            window->onSelection = [this](QScreen *s, QRectF rect) { handleSelection(s, rect); };
            m_overlay.push_back(std::move(window));
        }
        if (m_overlay.empty())
            return;
        m_visible = true;
        for (const auto &window : m_overlay)
            window->show();
        SelectorWindow *first = m_overlay.front().get();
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
        // Deleting the window whose event handler is running is left to the event loop.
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
        for (auto &window : m_overlay) {
            window->onCancel = nullptr;
            window->onSelection = nullptr;
            window->setKeyboardGrabEnabled(false);
            window->hide();
            window.release()->deleteLater();
        }
        m_overlay.clear();
        m_visible = false;
        m_previous.reset();
    }

    ScreenshotService *m_screenshots;
    WindowService *m_windows;
    Clock &m_clock;
    std::vector<std::unique_ptr<SelectorWindow>> m_overlay;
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
