#pragma once

// The pinned result card: a finished draft kept beside the pointer, with copy,
// regenerate and close, the tone menu, undo and redo of refines, five canned
// refines, a free instruction (Return refines and stays pinned, Ctrl+Return
// refines and pastes), the refine error row and the permission row. The card
// is a view of the flow's snapshot: every action leaves through its actions
// and the flow answers with a new snapshot. Its own state is view-local: the
// copy confirmation, the instruction being typed and that field's focus.
//
// The copy confirmation follows what really happened: after the copy action
// the card checks that the clipboard now holds the draft and shows "Copied"
// only then; otherwise it shows that the copy failed.

#include "companion/CompanionController.h"
#include "companion/CompanionWidgets.h"

#include <QLineEdit>
#include <QPointer>

class QPlainTextEdit;
class QVBoxLayout;

namespace vexlo::companion {

// What the card's actions reach (the overlay forwards each to the view model).
struct PinnedResultCardActions {
    std::function<void()> onCopy;
    std::function<void()> onRegenerate;
    std::function<void()> onClose;
    std::function<void(RefineAction)> onRefine;
    std::function<void()> onRetryRefine;
    std::function<void()> onDismissRefineError;
    std::function<void(const QString &instruction, bool pasteAfterRefine)> onFreeFormRefine;
    std::function<void()> onUndoRefine;
    std::function<void()> onRedoRefine;
    std::function<void(const QString &toneID)> onSelectTone;
    std::function<void(bool presented)> onSetToneMenuPresented;
    std::function<void()> onPermissionPrimaryAction;
    std::function<void()> onPermissionSecondaryAction;
};

// The free instruction field: Return submits, Ctrl+Return submits and pastes.
class RefineField : public QLineEdit {
    Q_OBJECT
public:
    explicit RefineField(QWidget *parent = nullptr);
signals:
    void submitRequested(bool pasteAfterRefine);
    void focusChanged(bool focused);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
};

class CompanionPinnedResultCard : public SurfacePanel {
    Q_OBJECT
public:
    static constexpr int copiedFeedbackMs = 1400;
    enum class CopyFeedback { none, copied, failed };

    // `overlay` hosts the tone menu; `copyCheck` tells whether the copy
    // reached the clipboard (by default: the clipboard's text is the draft).
    CompanionPinnedResultCard(PinnedResultCardActions actions, QWidget *overlay, Clock *clock = nullptr,
                              std::function<bool(const QString &draft)> copyCheck = {});
    ~CompanionPinnedResultCard() override;

    // Shows the snapshot at exactly `size`; rebuilds only what changed.
    void setState(const CompanionPinnedResultState &state, QSizeF size);
    const CompanionPinnedResultState &state() const { return m_state; }

    void copyResult();
    void submitFreeForm(bool pasteAfterRefine);
    CopyFeedback copyFeedback() const { return m_feedback; }
    QString freeFormInstruction() const;
    QWidget *toneMenu() const { return m_toneMenu; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();
    void restyle() override;
    void updateToneMenu();
    void setFeedback(CopyFeedback feedback);
    void updateApplyButton();

    PinnedResultCardActions m_actions;
    QPointer<QWidget> m_overlay;
    Clock *m_clock;
    std::function<bool(const QString &)> m_copyCheck;
    CompanionPinnedResultState m_state;
    bool m_built = false;
    QSize m_size;
    CopyFeedback m_feedback = CopyFeedback::none;
    std::optional<Clock::TimerId> m_feedbackTask;
    QString m_instruction;
    bool m_instructionFocused = false;
    QPointer<IconButton> m_copyButton;
    QPointer<QAbstractButton> m_toneButton;
    QPointer<IconButton> m_applyButton;
    QPointer<RefineField> m_field;
    QPointer<QPlainTextEdit> m_result;
    QPointer<QWidget> m_toneMenu;
};

} // namespace vexlo::companion
