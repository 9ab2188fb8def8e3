/*
 * Generates the view model's setters from one macro, so that storing a value and announcing it
 * under its own property cannot drift apart from one setter to the next.
 */
#include "companion/CursorCompanionOverlayViewModel.h"

namespace vexlo::companion {

// The store comes before the signal because a directly connected slot runs inside the emit and
// reads the new value back through the getter.
#define VEXLO_PUBLISH(setter, member, type, property)                                                                 \
    void CursorCompanionOverlayViewModel::setter(type value) {                                                        \
        member = value;                                                                                               \
        emit changed(Property::property);                                                                             \
    }

// Each setter signals on its own: after a new position and then new bounds, a slot runs twice, and
// on the first run it still sees the old bounds.
VEXLO_PUBLISH(setCompanionPosition, m_companionPosition, QPointF, companionPosition)
VEXLO_PUBLISH(setVisibleBounds, m_visibleBounds, const QRectF &, visibleBounds)
VEXLO_PUBLISH(setIsCompanionVisible, m_isCompanionVisible, bool, isCompanionVisible)
VEXLO_PUBLISH(setFlowState, m_flowState, const ActiveFlowState &, flowState)
VEXLO_PUBLISH(setRecoveryActionTitle, m_recoveryActionTitle, const std::optional<QString> &, recoveryActionTitle)
VEXLO_PUBLISH(setSecondaryRecoveryActionTitle, m_secondaryRecoveryActionTitle, const std::optional<QString> &,
              secondaryRecoveryActionTitle)
VEXLO_PUBLISH(setPresetPickerState, m_presetPickerState, const std::optional<CompanionPresetPickerState> &,
              presetPickerState)
VEXLO_PUBLISH(setReplyIntentState, m_replyIntentState, const std::optional<CompanionReplyIntentState> &,
              replyIntentState)
VEXLO_PUBLISH(setKeyboardSubmenu, m_keyboardSubmenu, const std::optional<KeyboardSubmenuState> &, keyboardSubmenu)
VEXLO_PUBLISH(setPinnedResultState, m_pinnedResultState, const std::optional<CompanionPinnedResultState> &,
              pinnedResultState)

#undef VEXLO_PUBLISH

} // namespace vexlo::companion
