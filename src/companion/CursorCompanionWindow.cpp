/*
 * Puts the overlay on a display and gives the controller its screens, pointer position and
 * tracking ticks. The desktop creates a window for a screen index and returns a handle, through
 * which the controller reaches the view model, orders the window front and switches it between
 * passive and interactive. The overlay's region signals come back to the window, which turns them
 * into the input shape and, without a compositor, the mask. Screen indices follow the current
 * order of QGuiApplication::screens(), and positions are converted against the bottom of the
 * primary screen.
 */
#include "companion/CursorCompanionWindow.h"

#include "companion/CursorCompanionOverlayView.h"
#include "companion/CursorCompanionOverlayViewModel.h"
#include "companion/X11WindowTraits.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QInputEvent>
#include <QScreen>
#include <QWindow>

namespace vexlo::companion {

// ---- window

CursorCompanionWindow::CursorCompanionWindow(QScreen *screen, std::optional<quint32> displayID,
                                             std::function<quint32()> userTimestamp)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint),
      m_screen(screen), m_displayID(displayID), m_userTimestamp(std::move(userTimestamp)) {
    setObjectName(QStringLiteral("cursorCompanionWindow"));
    setWindowTitle(QStringLiteral("Vexlo"));
    // Read once for the window's whole life: the translucency, the mask connection and the
    // watching of child widgets all follow it. Translucency has to be set before winId() below,
    // because the native window's format is chosen when it is created.
    m_composited = appearance().composited;
    setAttribute(Qt::WA_ShowWithoutActivating);
    if (m_composited)
        setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    m_viewModel = new CursorCompanionOverlayViewModel(this);
    m_overlay = new CursorCompanionOverlayView(m_viewModel, this);
    if (screen)
        setGeometry(screen->geometry());
    // The native window exists from here on, unmapped: its window-manager
    // state, focus hint and (empty) input shape are in place before it maps.
    winId();
    if (screen && windowHandle())
        windowHandle()->setScreen(screen);
    x11::applyCompanionWindowState(this);
    x11::setAcceptsFocus(this, false);
    // Called directly because m_ignoresMouse already starts out true, so
    // setIgnoresMouseEvents(true) would return without setting a shape.
    applyInputRegion();
    connect(m_overlay, &CursorCompanionOverlayView::interactiveRegionChanged, this,
            &CursorCompanionWindow::applyInputRegion);
    // A panel that replaces another in a window that takes keys (the reply
    // card after the picker) gets the keyboard at once: the window is already
    // active, so no activation would bring the focus to it.
    connect(m_overlay, &CursorCompanionOverlayView::shownPanelChanged, this, [this] {
        if (!m_ignoresMouse)
            m_overlay->focusPanel();
    });
    if (!m_composited) {
        connect(m_overlay, &CursorCompanionOverlayView::paintedRegionChanged, this,
                &CursorCompanionWindow::applyShapeWithoutCompositor);
        // The signal reports only later changes, so the first mask is set by hand.
        applyShapeWithoutCompositor();
    }
}

CursorCompanionWindow::~CursorCompanionWindow() = default;

void CursorCompanionWindow::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // No layout manages the overlay. Keeping it equal to the window's rectangle also makes both
    // coordinate systems the same, so its regions serve as input shape and mask without
    // conversion.
    m_overlay->setGeometry(rect());
}

void CursorCompanionWindow::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // Losing the activation sends the same event type, hence the test for being active now.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && !m_ignoresMouse)
        m_overlay->focusPanel();
}

void CursorCompanionWindow::setIgnoresMouseEvents(bool ignores) {
    if (m_ignoresMouse == ignores)
        return;
    m_ignoresMouse = ignores;
    // The new value is stored first because applyInputRegion() reads it to choose between an empty
    // region and the overlay's.
    x11::setAcceptsFocus(this, !ignores);
    applyInputRegion();
}

void CursorCompanionWindow::applyInputRegion() {
    m_inputRegion = m_ignoresMouse ? QRegion() : m_overlay->interactiveRegion();
    x11::setInputRegion(this, m_inputRegion);
}

void CursorCompanionWindow::childEvent(QChildEvent *event) {
    QWidget::childEvent(event);
    if (m_composited || !m_overlay)
        return;
    // Widgets added straight to the window are watched, so that the mask follows when they show,
    // hide, move or resize. A removed one is no longer found among the children, so recomputing
    // drops its area.
    if (event->type() == QEvent::ChildAdded && event->child() != m_overlay && event->child()->isWidgetType())
        event->child()->installEventFilter(this);
    else if (event->type() == QEvent::ChildRemoved)
        applyShapeWithoutCompositor();
}

bool CursorCompanionWindow::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Move:
    case QEvent::Resize:
        // A widget that has moved to another parent may still carry this filter, but its geometry
        // no longer concerns this window.
        if (watched->parent() == this)
            applyShapeWithoutCompositor();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

// The mask is the union of the overlay's painted region and the visible direct children. A card
// from y 100 down with a tooltip at y 80 gives a mask starting at y 80.
void CursorCompanionWindow::applyShapeWithoutCompositor() {
    QRegion painted = m_overlay->paintedRegion();
    // Without a compositor the shape is all that shows: a tooltip drawn above
    // a card's edge would otherwise be cut to the card.
    for (QWidget *child : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (child != m_overlay && child->isVisible())
            painted += child->geometry();
    if (painted.isEmpty())
        painted = QRegion(0, 0, 1, 1); // an empty mask would show the whole window
    // Setting a mask reaches the window system, so an unchanged region is skipped.
    if (painted != mask())
        setMask(painted);
}

void CursorCompanionWindow::activateCompanion() {
    // The panel becomes the window's focus widget now; the window manager
    // answers the activation later, and Qt then hands the keys to it.
    m_overlay->focusPanel();
    // The time is asked for at each activation, not stored with the window, so it covers input
    // that came after the window was made. Without a source it is 0.
    const quint32 timestamp = m_userTimestamp ? m_userTimestamp() : 0;
    if (x11::available())
        x11::activate(this, timestamp);
    else
        activateWindow();
}

// ---- user time

LatestUserTime::LatestUserTime(QObject *parent) : QObject(parent) {
    // A filter on the application sees the events of all objects in its thread. It needs the
    // application to exist already; otherwise only note() supplies times.
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(this);
}

LatestUserTime::~LatestUserTime() = default;

void LatestUserTime::note(quint32 timestamp) {
    // A zero means no time is known and must not replace a real one: 5000 followed by 0 stays
    // 5000.
    if (timestamp != 0)
        m_time = timestamp;
}

// Only events from the window system count, since those the program sends itself carry no server
// time. The filter just listens and passes each event on to the base class.
bool LatestUserTime::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
        // On X11 an input event's timestamp is the server's time of it.
        if (event->spontaneous())
            note(quint32(static_cast<QInputEvent *>(event)->timestamp()));
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

// ---- desktop

namespace {

// Numbers a screen on first sight and keeps the number on the QScreen object: the first asked
// about gets 1, the next 2, and asking again gives the same answer. Unlike a list index, it does
// not shift when another screen goes.
quint32 displayNumberOf(QScreen *screen) {
    static quint32 next = 1;
    QVariant id = screen->property("vexloDisplayID");
    if (!id.isValid()) {
        id = next++;
        screen->setProperty("vexloDisplayID", id);
    }
    return id.toUInt();
}

// Owns its window, yet tolerates losing it early: the QPointer turns null when the window is
// deleted, and the calls then do nothing or give passive defaults.
class WindowHandle : public CompanionWindowHandle {
public:
    explicit WindowHandle(CursorCompanionWindow *window) : m_window(window) {}
    ~WindowHandle() override { close(); }
    // Without a window, callers still get a valid model; what they write there reaches no view.
    CursorCompanionOverlayViewModel *viewModel() override { return m_window ? m_window->viewModel() : &m_orphan; }
    std::optional<quint32> displayID() const override { return m_window ? m_window->displayID() : std::nullopt; }
    bool ignoresMouseEvents() const override { return !m_window || m_window->ignoresMouseEvents(); }
    void setIgnoresMouseEvents(bool ignores) override {
        if (m_window)
            m_window->setIgnoresMouseEvents(ignores);
    }
    void activate() override {
        if (m_window)
            m_window->activateCompanion();
    }
    void orderFront() override {
        if (!m_window)
            return;
        m_window->show();
        m_window->raise();
        x11::applyCompanionWindowState(m_window);
    }
    void close() override {
        // Later: the click that closes the companion may still be running in it.
        if (m_window) {
            m_window->hide();
            m_window->deleteLater();
            // Cleared at once, so the handle counts as closed before the deferred deletion runs,
            // and the close() in the destructor finds nothing left to do.
            m_window = nullptr;
        }
    }

private:
    QPointer<CursorCompanionWindow> m_window;
    CursorCompanionOverlayViewModel m_orphan;
};

} // namespace

QtCompanionDesktop::QtCompanionDesktop(std::function<quint32()> userTimestamp)
    : m_userTimestamp(std::move(userTimestamp)) {
    // 16 ms gives about 62 ticks a second; a coarse timer would be allowed to drift by some 5
    // percent.
    m_timer.setInterval(16);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_tick)
            m_tick();
    });
}

QtCompanionDesktop::~QtCompanionDesktop() { setObservingScreens(false); }

qreal QtCompanionDesktop::primaryBottom() const {
    QScreen *primary = QGuiApplication::primaryScreen();
    if (!primary)
        return 0;
    const QRect g = primary->geometry();
    // Not QRect::bottom(), which is one less than the edge: a screen with top 0 and height 1080
    // has its edge at 1080, while bottom() says 1079.
    return g.top() + g.height();
}

QList<geometry::ScreenFrame> QtCompanionDesktop::screens() const {
    QList<geometry::ScreenFrame> out;
    // The primary's edge converts every screen, which keeps them all in one coordinate space.
    const qreal bottom = primaryBottom();
    for (QScreen *screen : QGuiApplication::screens()) {
        out.append(geometry::ScreenFrame{geometry::toGlobal(QRectF(screen->geometry()), bottom),
                                         geometry::toGlobal(QRectF(screen->availableGeometry()), bottom)});
    }
    return out;
}

std::optional<int> QtCompanionDesktop::mainScreen() const {
    // Without a primary screen indexOf() finds nothing and gives -1, which becomes an empty
    // result.
    const int index = QGuiApplication::screens().indexOf(QGuiApplication::primaryScreen());
    return index >= 0 ? std::optional<int>(index) : std::nullopt;
}

std::optional<quint32> QtCompanionDesktop::displayID(int screen) const {
    const QList<QScreen *> all = QGuiApplication::screens();
    if (screen < 0 || screen >= all.size())
        return std::nullopt;
    return displayNumberOf(all[screen]);
}

QPointF QtCompanionDesktop::pointerLocation() const { return geometry::toGlobal(QPointF(QCursor::pos()), primaryBottom()); }

std::unique_ptr<CompanionWindowHandle> QtCompanionDesktop::createWindow(int screen) {
    const QList<QScreen *> all = QGuiApplication::screens();
    if (screen < 0 || screen >= all.size())
        return nullptr;
    // The window has no parent, so the returned handle alone is responsible for deleting it;
    // m_current merely observes it.
    auto *window = new CursorCompanionWindow(all[screen], displayID(screen), m_userTimestamp);
    m_current = window;
    return std::make_unique<WindowHandle>(window);
}

void QtCompanionDesktop::startTracking(std::function<void()> tick) {
    m_tick = std::move(tick);
    m_timer.start();
}

void QtCompanionDesktop::stopTracking() {
    m_timer.stop();
    m_tick = nullptr;
}

void QtCompanionDesktop::setObservingScreens(bool observing) {
    if (observing == m_observing)
        return;
    m_observing = observing;
    for (const auto &connection : m_connections)
        disconnect(connection);
    m_connections.clear();
    if (!observing)
        return;
    auto notify = [this] { emit screensChanged(); };
    // A new screen is watched before the notice goes out, so its own later changes are reported
    // too.
    m_connections << connect(qGuiApp, &QGuiApplication::screenAdded, this, [this, notify](QScreen *screen) {
        watchScreen(screen);
        notify();
    });
    m_connections << connect(qGuiApp, &QGuiApplication::screenRemoved, this, notify);
    // A new primary screen can move the edge that all conversions use, even when no screen changed
    // its size.
    m_connections << connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, notify);
    for (QScreen *screen : QGuiApplication::screens())
        watchScreen(screen);
}

void QtCompanionDesktop::watchScreen(QScreen *screen) {
    auto notify = [this] { emit screensChanged(); };
    m_connections << connect(screen, &QScreen::geometryChanged, this, notify);
    // The available area can change alone, as when a desktop panel appears, and screens() reports
    // it too.
    m_connections << connect(screen, &QScreen::availableGeometryChanged, this, notify);
}

std::unique_ptr<CompanionController> makeCursorCompanion(std::function<quint32()> userTimestamp) {
    return std::make_unique<CursorCompanionOverlayController>(
        std::make_unique<QtCompanionDesktop>(std::move(userTimestamp)));
}

} // namespace vexlo::companion
