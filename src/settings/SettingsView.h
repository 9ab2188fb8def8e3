#pragma once

// The Settings window's content: an environment banner in development and
// staging builds, and four tabs (General, Hotkeys, Presets, Advanced). It owns
// no data; every tab edits what AppState owns.
//
// It keeps two things in step with AppState: the tab another part of the
// application asks for (AppState::pendingSettingsTab, taken when the view
// comes on screen and at once while it is shown, then cleared), and the
// capture understanding mode, which the Advanced tab edits through a local
// copy handed back one event-loop turn later.
//
// SettingsWindow is the top-level window around it; SettingsWindowController
// opens or raises it whenever AppState asks for the Settings window.

#include "app/AppRuntimeConfig.h"
#include "app/SettingsTab.h"
#include "capture/FlowTypes.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QTabWidget;
class QComboBox;
class QLabel;

namespace vexlo {

class AppState;
class LocalModelSelection;

namespace settings {

class SegmentedControl;

class SettingsDialogs;
class PresetsSettingsView;
class GeneralSettingsTab;
class ProviderSettingsSections;
class PermissionsResetSections;
class LocalModelsSection;

class SettingsView : public QWidget {
    Q_OBJECT
public:
    // selection: the application's local model selection (the one that owns
    // the first-launch window); none gives the view one of its own that
    // watches nothing.
    SettingsView(AppState &app, SettingsDialogs &dialogs,
                 RuntimeEnvironment environment = AppRuntimeConfig::shared().environment, QWidget *parent = nullptr,
                 LocalModelSelection *selection = nullptr);
    ~SettingsView() override;

    SettingsTab selectedTab() const;
    void setSelectedTab(SettingsTab tab);
    QTabWidget *tabs() const { return m_tabs; }
    QWidget *environmentBanner() const { return m_banner; }
    PresetsSettingsView *presetsTab() const { return m_presets; }
    GeneralSettingsTab *generalTab() const { return m_general; }
    ProviderSettingsSections *providerSections() const { return m_providerSections; }
    PermissionsResetSections *permissionsResetSections() const { return m_permissionsReset; }
    // The "Local Model" section (shown while the local provider is chosen).
    QWidget *localModelsBox() const { return m_localModelsBox; }
    LocalModelsSection *localModelsSection() const { return m_localModels; }

    CaptureUnderstandingMode selectedCaptureUnderstandingMode() const { return m_selectedMode; }
    // The Advanced tab's picker: the local copy changes at once, AppState one
    // event-loop turn later.
    void setSelectedCaptureUnderstandingMode(CaptureUnderstandingMode mode);

    void handleAppear();
    void syncPendingTab();
    void syncCaptureUnderstandingMode();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void commitCaptureUnderstandingMode(CaptureUnderstandingMode mode);
    void refreshAdvanced();
    QWidget *buildAdvancedTab();

    AppState &m_app;
    SettingsDialogs &m_dialogs;
    std::unique_ptr<LocalModelSelection> m_ownSelection;
    LocalModelSelection *m_selection;
    QWidget *m_banner = nullptr;
    QWidget *m_localModelsBox = nullptr;
    LocalModelsSection *m_localModels = nullptr;
    QTabWidget *m_tabs = nullptr;
    GeneralSettingsTab *m_general = nullptr;
    PresetsSettingsView *m_presets = nullptr;
    ProviderSettingsSections *m_providerSections = nullptr;
    PermissionsResetSections *m_permissionsReset = nullptr;
    SegmentedControl *m_captureMode = nullptr;
    QLabel *m_notice = nullptr;
    QLabel *m_error = nullptr;
    CaptureUnderstandingMode m_selectedMode = CaptureUnderstandingMode::ocrText;
    CaptureUnderstandingMode m_lastAppMode = CaptureUnderstandingMode::ocrText;
};

// The top-level Settings window.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    SettingsWindow(AppState &app, SettingsDialogs &dialogs,
                   RuntimeEnvironment environment = AppRuntimeConfig::shared().environment,
                   LocalModelSelection *selection = nullptr);
    SettingsView *view() const { return m_view; }

private:
    SettingsView *m_view;
};

// Opens the Settings window when AppState asks for it (AppState::openSettings,
// AppState::showSettingsWindow): built on first use, then shown, raised and
// activated. The window lives until the controller goes.
class SettingsWindowController : public QObject {
    Q_OBJECT
public:
    explicit SettingsWindowController(AppState &app, std::unique_ptr<SettingsDialogs> dialogs = {},
                                      QObject *parent = nullptr, LocalModelSelection *selection = nullptr);
    ~SettingsWindowController() override;
    void show();
    SettingsWindow *window() const { return m_window.get(); }

private:
    AppState &m_app;
    std::unique_ptr<SettingsDialogs> m_dialogs;
    LocalModelSelection *m_selection;
    std::unique_ptr<SettingsWindow> m_window;
};

} // namespace settings
} // namespace vexlo
