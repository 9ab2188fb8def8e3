/*
 * Draws the companion inside its window and places the one panel that fits the current state. The
 * view model's changed signal and a resize both lead to sync, which asks choosePanel for the kind,
 * removes or hides the other panels, creates the chosen one on demand, places it by the anchor and
 * feeds it its state. User actions travel back through the callbacks stored in the view model. The
 * view itself paints the panels' shadows and the pointer triangle, and it signals changes of two
 * regions: the one that takes input and the one that is painted.
 */
#include "companion/CursorCompanionOverlayView.h"

#include "companion/CompanionGeometry.h"
#include "companion/PinnedResultCard.h"
#include "companion/PresetPickerPanel.h"
#include "companion/ReplyIntentCard.h"

#include <QPainter>
#include <QPainterPath>

namespace vexlo::companion {


// Without a clock the system clock is used. The hover model, the picker and the cards all get the
// same one, so they share a time source. m_hover is built from m_clock, so m_clock has to be
// declared before it in the class.
CursorCompanionOverlayView::CursorCompanionOverlayView(CursorCompanionOverlayViewModel *viewModel, QWidget *parent,
                                                       Clock *clock)
    : QWidget(parent), m_viewModel(viewModel), m_clock(clock ? clock : &Clock::system()),
      m_hover(new SubmenuHoverModel(m_clock, this)) {
    setObjectName(QStringLiteral("overlayView"));
    setAttribute(Qt::WA_NoSystemBackground);
    m_triangleAnimation.setDuration(200);
    // OutBack runs a little past its end value and returns, so the triangle can briefly lie beyond
    // the target.
    m_triangleAnimation.setEasingCurve(QEasingCurve(QEasingCurve::OutBack));
    connect(&m_triangleAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        // Taken before the position changes: the old place must be repainted along with the new
        // one, or the triangle would leave a trail.
        const QRect old = triangleRect(m_trianglePosition);
        m_trianglePosition = value.toPointF();
        update(old.united(triangleRect(m_trianglePosition)));
        emit paintedRegionChanged();
    });
    connect(viewModel, &CursorCompanionOverlayViewModel::changed, this, [this] { sync(); });
    // The view model may already hold state set before the connection was made.
    sync();
}

CursorCompanionOverlayView::~CursorCompanionOverlayView() = default;

QRect CursorCompanionOverlayView::triangleRect(QPointF centre) const {
    // A centre of (100.6, 50.2) gives x 80 to 120 and y 30 to 70. A corner of the 16 × 16 box is
    // about 11.3 from the centre and the widest glow pen adds 5, so a margin of 20 covers the
    // triangle at any turn.
    return QRect(qFloor(centre.x()) - 20, qFloor(centre.y()) - 20, 41, 41);
}

void CursorCompanionOverlayView::placeTriangle(QPointF position) {
    // The first appearance goes straight to its place. Only later moves are animated, so the
    // triangle does not fly in from where it was last hidden.
    if (!m_triangleShown) {
        m_triangleShown = true;
        m_trianglePosition = position;
        update(triangleRect(position));
        emit paintedRegionChanged();
        return;
    }
    // sync often comes with an unchanged position. Restarting a move already heading there would
    // begin its 200 ms anew each time, and the triangle would lag behind for as long as syncs keep
    // coming.
    if (m_triangleAnimation.state() == QAbstractAnimation::Running &&
        m_triangleAnimation.endValue().toPointF() == position)
        return;
    if (m_triangleAnimation.state() != QAbstractAnimation::Running && m_trianglePosition == position)
        return;
    m_triangleAnimation.stop();
    // A move in flight continues from where the triangle is now. On its way from x 100 to 200 and
    // currently at 160, a new target of 300 runs from 160 to 300 without a jump.
    m_triangleAnimation.setStartValue(m_trianglePosition);
    m_triangleAnimation.setEndValue(position);
    m_triangleAnimation.start();
}

void CursorCompanionOverlayView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The usable bounds and the card sizes depend on the size of the view.
    sync();
}

void CursorCompanionOverlayView::sync() {
    if (!m_viewModel)
        return;
    const CursorCompanionOverlayViewModel &vm = *m_viewModel;
    const auto &pickerState = vm.presetPickerState();
    // Stays none while the companion is invisible, so the steps below clear the panels away just
    // as they do for a state without a panel.
    PanelKind kind = PanelKind::none;
    if (vm.isCompanionVisible())
        kind = choosePanel(vm.flowState(), pickerState.has_value(), vm.replyIntentState().has_value(),
                           vm.pinnedResultState().has_value());

    // Triangle.
    if (vm.isCompanionVisible()) {
        placeTriangle(vm.companionPosition());
    } else if (m_triangleShown) {
        // m_trianglePosition is left as it is for the repaint that erases the triangle; the next
        // placeTriangle overwrites it.
        m_triangleShown = false;
        m_triangleAnimation.stop();
        update(triangleRect(m_trianglePosition));
        emit paintedRegionChanged();
    }

    const QPointF anchor = vm.companionPosition();
    const QSizeF viewSize(width(), height());
    const QRectF usable = geometry::usableBounds(vm.visibleBounds(), viewSize);
    // Panel actions capture this guarded pointer, so an action raised after the view model is gone
    // does nothing. They look the callback up when raised, so the ones syncViewModel assigns later
    // take effect without a new panel.
    QPointer<CursorCompanionOverlayViewModel> model(m_viewModel);

    // Cards not shown go (a card shown anew starts fresh); the picker and the
    // bubble stay with the window and are only hidden.
    if (kind != PanelKind::pinnedResult && m_pinned) {
        m_pinned->hide();
        // Deleted later because this sync may have been started by an action of this very card.
        // The member is cleared at once, so the next sync that needs a card makes a new one.
        m_pinned->deleteLater();
        m_pinned = nullptr;
    }
    if (kind != PanelKind::replyIntent && m_reply) {
        m_reply->hide();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    if (kind != PanelKind::presetPicker && m_picker) {
        m_picker->hide();
        m_picker->hideSubmenus();
    }
    if (kind != PanelKind::statusBubble && m_bubble)
        m_bubble->hide();

    QWidget *panel = nullptr;
    QRect target;
    switch (kind) {
    case PanelKind::presetPicker: {
        if (!m_picker) {
            PresetPickerCallbacks actions;
            actions.onSelectPreset = [model](const PresetOption &preset, const std::optional<QString> &tone) {
                if (model)
                    raiseAction(model->picker.onSelectPreset, preset, tone);
            };
            actions.onRetryCapture = [model] { if (model) raiseAction(model->picker.onRetryCapture); };
            actions.onEditText = [model] { if (model) raiseAction(model->picker.onEditText); };
            actions.onSubmitManualText = [model](const QString &text) {
                if (model)
                    raiseAction(model->picker.onSubmitManualText, text);
            };
            actions.onCancelManualEntry = [model] { if (model) raiseAction(model->picker.onCancelManualEntry); };
            actions.onClose = [model] { if (model) raiseAction(model->picker.onClose); };
            actions.onOpenContextDefaults = [model] { if (model) raiseAction(model->picker.onOpenContextDefaults); };
            m_picker = new PresetPickerPanel(std::move(actions), m_hover, this, m_clock);
        }
        // The corner is worked out from an estimated height that depends only on low confidence
        // and on an OCR source. With the same anchor and bounds the picker therefore does not
        // shift when its real height changes.
        const QSizeF estimate(geometry::pickerWidth,
                              geometry::pickerEstimatedHeight(pickerState->isLowConfidence,
                                                              pickerState->sourceMode ==
                                                                  GenerationRequestSourceMode::ocrText));
        const QPointF centre = geometry::panelCenter(anchor, estimate, usable);
        const QRectF box = geometry::panelBox(centre, estimate);
        target = QRect(box.topLeft().toPoint(), m_picker->sizeHint());
        // Rounding to whole pixels absorbs tiny anchor changes: 120.2 and 120.4 both give 120, and
        // the picker is not moved.
        if (m_picker->isHidden() || m_picker->pos() != box.topLeft().toPoint()) {
            m_picker->move(box.topLeft().toPoint());
        }
        // Read before show, which ends the hidden state. The property stays set afterwards, so
        // this is true only at a picker's first showing.
        const bool fresh = m_picker->isHidden() && !m_picker->property("vexloSeeded").toBool();
        m_picker->show();
        m_picker->setState(*pickerState, vm.keyboardSubmenu(), geometry::submenuOpensLeft(centre, usable));
        if (fresh) {
            // Made after manual entry turned on: seed it now.
            m_picker->setProperty("vexloSeeded", true);
            // If manual entry turns on in this same sync, m_manualEntryActive is still false here
            // and the block after the switch does the seeding, so it happens once.
            if (m_manualEntryActive)
                m_picker->setManualEntryActive(true, pickerState->editableSourceText);
        }
        panel = m_picker;
        break;
    }
    case PanelKind::replyIntent: {
        // Unlike the picker, the card gets a size fixed from the usable area, so the same size
        // serves for placing it and for laying out its content in setState.
        const QSizeF size = geometry::replyIntentCardSize(usable);
        if (!m_reply) {
            ReplyIntentCardActions actions;
            actions.onUpdateIntentText = [model](const QString &text) {
                if (model)
                    raiseAction(model->reply.onUpdateReplyIntentText, text);
            };
            actions.onSelectSuggestion = [model](const QString &text) {
                if (model)
                    raiseAction(model->reply.onSelectReplySuggestion, text);
            };
            actions.onSelectTone = [model](const QString &id) {
                if (model)
                    raiseAction(model->reply.onSelectReplyTone, id);
            };
            actions.onGenerateAndPaste = [model] { if (model) raiseAction(model->reply.onGenerateReplyAndPaste); };
            actions.onBack = [model] { if (model) raiseAction(model->reply.onBackReplyIntent); };
            actions.onClose = [model] { if (model) raiseAction(model->reply.onCloseReplyIntent); };
            m_reply = new CompanionReplyIntentCard(std::move(actions), this, m_clock);
        }
        const QRectF box = geometry::panelBox(geometry::panelCenter(anchor, size, usable), size);
        m_reply->move(box.topLeft().toPoint());
        m_reply->setState(*vm.replyIntentState(), size);
        m_reply->show();
        panel = m_reply;
        target = QRect(box.topLeft().toPoint(), size.toSize());
        break;
    }
    case PanelKind::pinnedResult: {
        const QSizeF size = geometry::pinnedResultCardSize(usable);
        if (!m_pinned) {
            PinnedResultCardActions actions;
            actions.onCopy = [model] { if (model) raiseAction(model->pinned.onCopyPinnedResult); };
            actions.onRegenerate = [model] { if (model) raiseAction(model->pinned.onRegeneratePinnedResult); };
            actions.onClose = [model] { if (model) raiseAction(model->pinned.onClosePinnedResult); };
            actions.onRefine = [model](RefineAction action) {
                if (model)
                    raiseAction(model->pinned.onRefinePinnedResult, action);
            };
            actions.onRetryRefine = [model] { if (model) raiseAction(model->pinned.onRetryRefinePinnedResult); };
            actions.onDismissRefineError = [model] {
                if (model)
                    raiseAction(model->pinned.onDismissRefineErrorPinnedResult);
            };
            actions.onFreeFormRefine = [model](const QString &instruction, bool paste) {
                if (model)
                    raiseAction(model->pinned.onFreeFormRefinePinnedResult, instruction, paste);
            };
            actions.onUndoRefine = [model] { if (model) raiseAction(model->pinned.onUndoRefinePinnedResult); };
            actions.onRedoRefine = [model] { if (model) raiseAction(model->pinned.onRedoRefinePinnedResult); };
            actions.onSelectTone = [model](const QString &id) {
                if (model)
                    raiseAction(model->pinned.onSelectPinnedTone, id);
            };
            actions.onSetToneMenuPresented = [model](bool presented) {
                if (model)
                    raiseAction(model->pinned.onSetPinnedToneMenuPresented, presented);
            };
            actions.onPermissionPrimaryAction = [model] {
                if (model)
                    raiseAction(model->pinned.onPinnedPermissionPrimaryAction);
            };
            actions.onPermissionSecondaryAction = [model] {
                if (model)
                    raiseAction(model->pinned.onPinnedPermissionSecondaryAction);
            };
            m_pinned = new CompanionPinnedResultCard(std::move(actions), this, m_clock, m_copyCheck);
        }
        const QRectF box = geometry::panelBox(geometry::panelCenter(anchor, size, usable), size);
        m_pinned->move(box.topLeft().toPoint());
        m_pinned->show();
        m_pinned->setState(*vm.pinnedResultState(), size);
        panel = m_pinned;
        target = QRect(box.topLeft().toPoint(), size.toSize());
        break;
    }
    case PanelKind::statusBubble: {
        // Dereferenced unchecked, which relies on choosePanel returning statusBubble only for flow
        // states that have a bubble model. Keep the two in step when a flow state is added.
        const StatusBubbleModel model = *statusBubbleModel(vm.flowState());
        if (!m_bubble) {
            StatusBubbleWidget::Actions actions;
            // A pointer with a name of its own, because the bubble's model hides the outer guarded
            // pointer here.
            QPointer<CursorCompanionOverlayViewModel> vmPointer(m_viewModel);
            actions.onRecoveryAction = [vmPointer] { if (vmPointer) raiseAction(vmPointer->onRecoveryAction); };
            actions.onSecondaryRecoveryAction = [vmPointer] {
                if (vmPointer)
                    raiseAction(vmPointer->onSecondaryRecoveryAction);
            };
            m_bubble = new StatusBubbleWidget(std::move(actions), this);
        }
        m_bubble->setModel(model, vm.recoveryActionTitle(), vm.secondaryRecoveryActionTitle());
        // This size only places the bubble; the widget keeps the size its content gives it. A
        // secondary title counts only for an error, so one left over beside a progress state does
        // not shift the bubble.
        const QSizeF size =
            geometry::statusBubbleSize(model.isError, model.isError && vm.secondaryRecoveryActionTitle().has_value());
        const QRectF box = geometry::panelBox(geometry::panelCenter(anchor, size, usable), size);
        m_bubble->move(box.topLeft().toPoint());
        m_bubble->show();
        panel = m_bubble;
        target = QRect(box.topLeft().toPoint(), m_bubble->size());
        break;
    }
    case PanelKind::none:
        break;
    }

    // Manual-entry seeding reacts to changes of "the picker is in manual entry" only.
    const bool manual = pickerState && pickerState->isManualEntryActive;
    // Checked on each sync, also while the picker is not shown. The flag is stored even without a
    // picker, and one made later reads it at its first showing. When manual entry ends, an empty
    // text is passed.
    if (manual != m_manualEntryActive) {
        m_manualEntryActive = manual;
        if (m_picker)
            m_picker->setManualEntryActive(manual, manual ? pickerState->editableSourceText : QString());
    }

    // Taken after the panel was moved and given its state, both of which can change its rectangle.
    // Only another kind or another rectangle repaints the view and reports a new layout, so a
    // change of content alone leaves the shadows as they are.
    const QRect geometryNow = panel ? panel->geometry() : QRect();
    if (kind != m_shown || geometryNow != m_lastPanelGeometry) {
        const bool otherPanel = kind != m_shown;
        ++m_layoutCount;
        m_shown = kind;
        m_lastPanelGeometry = geometryNow;
        update();
        layoutChanged();
        // Sent last, after the region signals, and also when the last panel goes and the kind
        // becomes none.
        if (otherPanel)
            emit shownPanelChanged();
    }
    Q_UNUSED(target);
}

QList<QWidget *> CursorCompanionOverlayView::surfaces() const {
    QList<QWidget *> out;
    // Asking the widget tree and not the panel members also brings in any other surface parented
    // directly to the view. isVisible is false for children of a hidden window too, so the list is
    // then empty.
    for (QWidget *child : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->isVisible() && qobject_cast<SurfacePanel *>(child) && !child->property("vexloRetired").toBool())
            out << child;
    }
    return out;
}

QRegion CursorCompanionOverlayView::interactiveRegion() const {
    // Whole rectangles, rounded corners included. The triangle is left out, so it takes no input.
    QRegion region;
    for (QWidget *surface : surfaces())
        region += surface->geometry();
    return region;
}

QRegion CursorCompanionOverlayView::paintedRegion() const {
    QRegion region;
    // Wider than surfaces(): visible children that are not surfaces count as well, with their full
    // rectangle.
    for (QWidget *child : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!child->isVisible() || child->property("vexloRetired").toBool())
            continue;
        if (auto *surface = qobject_cast<SurfacePanel *>(child)) {
            // Rounded, so the corners outside the surface stay see-through.
            QPainterPath path;
            path.addRoundedRect(QRectF(child->geometry()), surface->radius(), surface->radius());
            // QRegion works in whole pixels, so the curved outline becomes a polygon whose points
            // are rounded.
            region += QRegion(path.toFillPolygon().toPolygon());
        } else {
            region += child->geometry();
        }
    }
    if (m_triangleShown) {
        // The same shift, turn and 16 × 16 box as in paintEvent; change them in both places, or
        // the region no longer matches what is drawn. The glow around the triangle is not counted.
        QTransform turn;
        turn.translate(m_trianglePosition.x(), m_trianglePosition.y());
        turn.rotate(-35);
        const geometry::Triangle t = geometry::cursorTriangle(QRectF(-8, -8, 16, 16));
        region += QRegion(turn.map(QPolygonF({t.apex, t.left, t.right})).toPolygon());
    }
    return region;
}

void CursorCompanionOverlayView::layoutChanged() {
    const QRegion region = interactiveRegion();
    if (region != m_lastRegion) {
        m_lastRegion = region;
        update();
        emit interactiveRegionChanged();
    }
    // Sent even when the interactive region is unchanged, because the painted region also depends
    // on children and corners that the interactive one does not show.
    emit paintedRegionChanged();
}

void CursorCompanionOverlayView::focusPanel() {
    // The order matters: the editor gets the keyboard only during manual entry, and otherwise the
    // picker falls through to the last branch and takes it itself. With a status bubble or no
    // panel the focus stays where it is.
    if (m_shown == PanelKind::presetPicker && m_picker && m_picker->editor() && m_manualEntryActive)
        m_picker->editor()->setFocus(Qt::ActiveWindowFocusReason);
    else if (m_shown == PanelKind::replyIntent && m_reply && m_reply->field())
        m_reply->field()->setFocus(Qt::ActiveWindowFocusReason);
    else if (m_shown == PanelKind::pinnedResult && m_pinned)
        m_pinned->setFocus(Qt::ActiveWindowFocusReason);
    else if (m_shown == PanelKind::presetPicker && m_picker)
        m_picker->setFocus(Qt::ActiveWindowFocusReason);
}

void CursorCompanionOverlayView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Shadows of the floating surfaces, under them.
    for (QWidget *surface : surfaces()) {
        // A child cannot paint outside its own rectangle, so the parent casts the shadow, and the
        // child is painted over it afterwards. The cast holds because surfaces() returns only
        // widgets that passed qobject_cast to SurfacePanel.
        auto *panel = static_cast<SurfacePanel *>(surface);
        if (panel->property("vexloOwnShadow").toBool())
            continue; // it floats over another surface and casts its own
        paintCompanionShadow(painter, QRectF(panel->geometry()), panel->surfaceTint(), panel->radius());
    }
    if (!m_triangleShown)
        return;
    // The pointer triangle: 16 × 16, turned by −35°, with an accent glow.
    const QColor accent = colors::accent();
    painter.save();
    // Shifted first, then turned, so the triangle turns about its own centre. The other order
    // would swing its position around the view's origin.
    painter.translate(m_trianglePosition);
    painter.rotate(-35);
    const geometry::Triangle t = geometry::cursorTriangle(QRectF(-8, -8, 16, 16));
    QPainterPath path;
    path.moveTo(t.apex);
    path.lineTo(t.left);
    path.lineTo(t.right);
    path.closeSubpath();
    if (appearance().composited) {
        // Four strokes, 10, 7.5, 5 and 2.5 pixels wide, each with an alpha of 0.096. They overlap,
        // so the glow fades outward: 4 pixels from the outline only the widest one reaches, within
        // 1.25 pixels all four do. Without compositing only the solid triangle is drawn.
        for (int i = 4; i >= 1; --i) {
            painter.setPen(QPen(colors::withAlpha(accent, 0.8 * 0.12), i * 2.5, Qt::SolidLine, Qt::RoundCap,
                                Qt::RoundJoin));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(path);
        }
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(accent);
    painter.drawPath(path);
    painter.restore();
}

} // namespace vexlo::companion
