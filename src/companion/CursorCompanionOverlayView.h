#pragma once

// The root view of a companion window: it fills the display, draws the
// pointer triangle at the anchor and at most one panel beside it (the preset
// picker, the reply-intent card, the pinned result card or the status bubble),
// placed by the geometry functions, and the shadows of its floating surfaces.
// It keeps the view-local state that lives as long as the window: the tone
// submenu hover, the manual-entry draft. Cards start fresh each time they are
// shown anew.
//
// Every control's action is forwarded to the view model's callback of the
// same role, read at the moment of the action (nothing is cached). A view model
// notification that changes nothing the view shows re-lays out nothing.

#include "companion/CompanionPresentation.h"
#include "companion/CursorCompanionOverlayViewModel.h"
#include "companion/PinnedResultCard.h"
#include "companion/PresetPickerPanel.h"
#include "companion/ReplyIntentCard.h"

#include <QPointer>
#include <QRegion>
#include <QVariantAnimation>
#include <QWidget>

namespace vexlo::companion {

class CursorCompanionOverlayView : public QWidget {
    Q_OBJECT
public:
    CursorCompanionOverlayView(CursorCompanionOverlayViewModel *viewModel, QWidget *parent = nullptr,
                               Clock *clock = nullptr);
    ~CursorCompanionOverlayView() override;

    CursorCompanionOverlayViewModel *viewModel() const { return m_viewModel; }
    PanelKind shownPanel() const { return m_shown; }
    // Where the pointer and keys must reach: the panel and the surfaces
    // beside it (submenus, the tone menu).
    QRegion interactiveRegion() const;
    // Everything drawn: the surfaces, their tooltips and the triangle (a
    // window without a compositor shapes itself to it).
    QRegion paintedRegion() const;
    // Number of times the panels were laid out (a push that changes nothing
    // must not add to it).
    int layoutCount() const { return m_layoutCount; }
    QPointF drawnTrianglePosition() const { return m_trianglePosition; }

    PresetPickerPanel *picker() const { return m_picker; }
    StatusBubbleWidget *bubble() const { return m_bubble; }
    CompanionPinnedResultCard *pinnedCard() const { return m_pinned; }
    CompanionReplyIntentCard *replyCard() const { return m_reply; }
    SubmenuHoverModel *hoverModel() const { return m_hover; }

    // Moves the keyboard focus to what the shown panel wants focused (the
    // manual-entry editor, the reply field, the pinned card).
    void focusPanel();

    // Tests: how the pinned card checks a copy.
    void setCopyCheck(std::function<bool(const QString &)> check) { m_copyCheck = std::move(check); }

public slots:
    // A surface beside the panel appeared or went.
    void layoutChanged();

signals:
    void interactiveRegionChanged();
    void paintedRegionChanged();
    // Another panel is shown (or none); emitted once it is laid out and visible.
    void shownPanelChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void sync();
    void placeTriangle(QPointF position);
    QRect triangleRect(QPointF centre) const;
    QList<QWidget *> surfaces() const;

    QPointer<CursorCompanionOverlayViewModel> m_viewModel;
    Clock *m_clock;
    SubmenuHoverModel *m_hover;
    QPointer<PresetPickerPanel> m_picker;
    QPointer<StatusBubbleWidget> m_bubble;
    QPointer<CompanionPinnedResultCard> m_pinned;
    QPointer<CompanionReplyIntentCard> m_reply;
    std::function<bool(const QString &)> m_copyCheck;
    PanelKind m_shown = PanelKind::none;
    bool m_manualEntryActive = false;
    bool m_triangleShown = false;
    QPointF m_trianglePosition;
    QVariantAnimation m_triangleAnimation;
    int m_layoutCount = 0;
    QRect m_lastPanelGeometry;
    QRegion m_lastRegion;
};

} // namespace vexlo::companion
