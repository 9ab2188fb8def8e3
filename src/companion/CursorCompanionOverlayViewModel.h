#pragma once

// The state one companion window shows and the 29 callbacks its controls
// raise. Only the controller writes it; the window's views read it and redraw
// when told. Every assignment notifies, also when the value did not change;
// the views compare with what they show, so a push that changes nothing
// re-lays out nothing.
//
// The callbacks are those of the controller interface (PresetPickerCallbacks,
// ReplyIntentCallbacks, PinnedResultCallbacks) plus the two recovery actions.
// A control reads its callback at the moment of the action and does nothing
// when it is empty.

#include "companion/CompanionController.h"

#include <QObject>
#include <QPointF>
#include <QRectF>

#include <optional>

namespace vexlo::companion {

class CursorCompanionOverlayViewModel : public QObject {
    Q_OBJECT
public:
    enum class Property {
        companionPosition,
        visibleBounds,
        isCompanionVisible,
        flowState,
        recoveryActionTitle,
        secondaryRecoveryActionTitle,
        presetPickerState,
        replyIntentState,
        keyboardSubmenu,
        pinnedResultState,
    };
    Q_ENUM(Property)

    using QObject::QObject;

    QPointF companionPosition() const { return m_companionPosition; }
    QRectF visibleBounds() const { return m_visibleBounds; }
    bool isCompanionVisible() const { return m_isCompanionVisible; }
    const ActiveFlowState &flowState() const { return m_flowState; }
    const std::optional<QString> &recoveryActionTitle() const { return m_recoveryActionTitle; }
    const std::optional<QString> &secondaryRecoveryActionTitle() const { return m_secondaryRecoveryActionTitle; }
    const std::optional<CompanionPresetPickerState> &presetPickerState() const { return m_presetPickerState; }
    const std::optional<CompanionReplyIntentState> &replyIntentState() const { return m_replyIntentState; }
    const std::optional<KeyboardSubmenuState> &keyboardSubmenu() const { return m_keyboardSubmenu; }
    const std::optional<CompanionPinnedResultState> &pinnedResultState() const { return m_pinnedResultState; }

    void setCompanionPosition(QPointF value);
    void setVisibleBounds(const QRectF &value);
    void setIsCompanionVisible(bool value);
    void setFlowState(const ActiveFlowState &value);
    void setRecoveryActionTitle(const std::optional<QString> &value);
    void setSecondaryRecoveryActionTitle(const std::optional<QString> &value);
    void setPresetPickerState(const std::optional<CompanionPresetPickerState> &value);
    void setReplyIntentState(const std::optional<CompanionReplyIntentState> &value);
    void setKeyboardSubmenu(const std::optional<KeyboardSubmenuState> &value);
    void setPinnedResultState(const std::optional<CompanionPinnedResultState> &value);

    // The callbacks, not published.
    std::function<void()> onRecoveryAction;
    std::function<void()> onSecondaryRecoveryAction;
    PresetPickerCallbacks picker;
    ReplyIntentCallbacks reply;
    PinnedResultCallbacks pinned;

    // Calls the callback when it is set, else does nothing.
    template <typename Fn, typename... Args>
    static void raise(const Fn &callback, Args &&...args) {
        if (callback)
            callback(std::forward<Args>(args)...);
    }

signals:
    // Sent after every assignment.
    void changed(vexlo::companion::CursorCompanionOverlayViewModel::Property property);

private:
    QPointF m_companionPosition;
    QRectF m_visibleBounds;
    bool m_isCompanionVisible = false;
    ActiveFlowState m_flowState;
    std::optional<QString> m_recoveryActionTitle;
    std::optional<QString> m_secondaryRecoveryActionTitle;
    std::optional<CompanionPresetPickerState> m_presetPickerState;
    std::optional<CompanionReplyIntentState> m_replyIntentState;
    std::optional<KeyboardSubmenuState> m_keyboardSubmenu;
    std::optional<CompanionPinnedResultState> m_pinnedResultState;
};

} // namespace vexlo::companion
