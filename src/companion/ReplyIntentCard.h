#pragma once

// The reply-intent card: the user says what a reply should say (typed, or a
// suggestion picked), chooses the tone, and submits to generate and paste the
// reply; back returns to the preset actions, close ends the flow. The card is
// a view of the flow's snapshot: every edit leaves through its actions and
// comes back in the next snapshot. Ctrl+Return submits; Escape belongs to the
// flow's key handling.

#include "companion/CompanionController.h"
#include "companion/CompanionWidgets.h"

#include <QPointer>

class QComboBox;
class QLineEdit;

namespace vexlo::companion {

struct ReplyIntentCardActions {
    std::function<void(const QString &text)> onUpdateIntentText;
    std::function<void(const QString &suggestion)> onSelectSuggestion;
    std::function<void(const QString &toneID)> onSelectTone;
    std::function<void()> onGenerateAndPaste;
    std::function<void()> onBack;
    std::function<void()> onClose;
};

class CompanionReplyIntentCard : public SurfacePanel {
    Q_OBJECT
public:
    CompanionReplyIntentCard(ReplyIntentCardActions actions, QWidget *parent, Clock *clock = nullptr);

    // Shows the snapshot at exactly `size`; the field keeps its cursor when
    // the snapshot only echoes what was typed.
    void setState(const CompanionReplyIntentState &state, QSizeF size);
    const CompanionReplyIntentState &state() const { return m_state; }
    QLineEdit *field() const { return m_field; }
    void submit();

private:
    void rebuild();
    void restyle() override;

    ReplyIntentCardActions m_actions;
    Clock *m_clock;
    CompanionReplyIntentState m_state;
    bool m_built = false;
    QSize m_size;
    QPointer<QLineEdit> m_field;
    QPointer<QAbstractButton> m_submit;
    QPointer<QWidget> m_suggestionArea;
    QList<QPointer<QAbstractButton>> m_chips;
};

} // namespace vexlo::companion
