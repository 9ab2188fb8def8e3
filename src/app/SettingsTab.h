#pragma once

// The tabs of the Settings window, in order. Any part of the application opens
// Settings on a tab through AppState::openSettings.

#include <QString>

namespace vexlo {

enum class SettingsTab { general, hotkeys, presets, advanced };

inline QString toString(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general:
        return QStringLiteral("general");
    case SettingsTab::hotkeys:
        return QStringLiteral("hotkeys");
    case SettingsTab::presets:
        return QStringLiteral("presets");
    case SettingsTab::advanced:
        return QStringLiteral("advanced");
    }
    return {};
}

} // namespace vexlo
