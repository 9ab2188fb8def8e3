#pragma once

// The small drawing pieces of the companion: the 12-point activity ring, the
// base of every floating panel (a widget that draws the companion surface in
// its own rectangle; the overlay draws its shadow), and the status bubble.

#include "companion/CompanionPresentation.h"
#include "companion/VisualKit.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;

namespace vexlo::companion {

// Calls an action when it is set; an empty action does nothing. It calls a
// copy: the action may lead to a push that replaces the stored one.
template <typename Fn, typename... Args>
void raiseAction(const Fn &action, Args &&...args) {
    if (!action)
        return;
    Fn copy = action;
    copy(std::forward<Args>(args)...);
}

// Rebuilding a panel: the old controls are hidden and deleted later, never
// at once, because the control whose action led to the rebuild may still be
// on the stack. showChildren shows the new ones.
void retireChildren(QWidget *parent);
void showChildren(QWidget *parent);

// A 70 % arc fading in along its length, turning once every 0.8 s while it
// is on screen; its timer runs only while the ring is visible.
class VexloCursorSpinnerView : public QWidget {
    Q_OBJECT
public:
    explicit VexloCursorSpinnerView(const QColor &tint, QWidget *parent = nullptr);
    void setTint(const QColor &tint);
    bool isSpinning() const { return m_timer.isActive(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor m_tint;
    QTimer m_timer;
    QElapsedTimer m_clock;
};

// A panel that draws the companion surface in its whole rectangle.
class SurfacePanel : public QWidget {
    Q_OBJECT
public:
    SurfacePanel(qreal radius, QWidget *parent = nullptr);
    void setSurfaceTint(std::optional<QColor> tint); // none: the accent colour
    QColor surfaceTint() const;
    qreal radius() const { return m_radius; }
    // A surface that floats over another companion surface (a tone menu or
    // submenu) is filled opaquely, so the text below does not show through.
    void setSolid(bool solid) { m_solid = solid; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
    // Draws the content again in the current colours; called a turn after
    // the application's palette changed (the desktop switched its scheme).
    virtual void restyle() { update(); }

private:
    qreal m_radius;
    bool m_solid = false;
    bool m_restylePending = false;
    std::optional<QColor> m_tint;
};

// The status bubble: a spinner or symbol and the label; an error bubble adds
// its recovery buttons. It takes its content's size.
class StatusBubbleWidget : public SurfacePanel {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onRecoveryAction;
        std::function<void()> onSecondaryRecoveryAction;
    };
    explicit StatusBubbleWidget(Actions actions, QWidget *parent = nullptr);
    // Rebuilds only when the model or a title changed.
    void setModel(const StatusBubbleModel &model, const std::optional<QString> &primaryTitle,
                  const std::optional<QString> &secondaryTitle);

private:
    void rebuild();
    void restyle() override;
    Actions m_actions;
    std::optional<StatusBubbleModel> m_model;
    std::optional<QString> m_primary;
    std::optional<QString> m_secondary;
};

} // namespace vexlo::companion
