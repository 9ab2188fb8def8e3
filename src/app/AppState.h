#pragma once

// The root of the running application: created once at start, kept for the
// life of the process. It owns the preferences handle (not the preferences),
// the keyring store, the three stores of the generation core and the seven
// children that do the work, built in this order:
//
//   PermissionsViewModel, ProviderSettingsViewModel, LaunchAtLoginViewModel,
//   CaptureCoordinator, OCRCoordinator, FlowStateMachine, GenerationCoordinator
//
// Each child keeps a reference back to AppState and reaches its siblings only
// through it. A change notice of any child makes AppState send its own notice
// one turn of the event loop later (after the child's value has changed).
//
// The platform (clipboard, paste, windows, permission probes, ...) and the
// local model runtime are reached through AppServices, so tests hand in fakes.
// GUI thread only.

#include "app/SettingsTab.h"
#include "base/Async.h"
#include "base/Clock.h"
#include "base/Preferences.h"
#include "capture/FlowTypes.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace vexlo {

namespace platform {
struct PlatformServices;
}

class KeychainStore;
class PresetStore;
class ContextDefaultsStore;
class UserProfileStore;
class PermissionsViewModel;
class ProviderSettingsViewModel;
class LaunchAtLoginViewModel;
class CaptureCoordinator;
class OCRCoordinator;
class FlowStateMachine;
class GenerationCoordinator;
struct AppServices;

class AppState : public QObject {
    Q_OBJECT
public:
    static inline const QString captureUnderstandingModeKey = QStringLiteral("settings.captureUnderstandingMode");

    // services: the platform, the local runtime, the clock and the companion;
    // none given means the null platform and the real clock.
    AppState(Preferences &defaults, std::shared_ptr<KeychainStore> keychain = {},
             std::shared_ptr<AppServices> services = {}, QObject *parent = nullptr);
    ~AppState() override;

    Preferences &defaults() const { return m_defaults; }
    const std::shared_ptr<KeychainStore> &keychain() const { return m_keychain; }
    PresetStore &presetStore() const { return *m_presetStore; }
    ContextDefaultsStore &contextDefaultsStore() const { return *m_contextDefaultsStore; }
    UserProfileStore &userProfileStore() const { return *m_userProfileStore; }
    AppServices &services() const { return *m_services; }
    platform::PlatformServices &platform() const;
    Clock &clock() const;

    PermissionsViewModel &permissionsViewModel() const { return *m_permissions; }
    ProviderSettingsViewModel &providerSettingsViewModel() const { return *m_providerSettings; }
    // None while AppState is still being built.
    ProviderSettingsViewModel *providerSettingsViewModelIfBuilt() const { return m_providerSettings.get(); }
    LaunchAtLoginViewModel &launchAtLoginViewModel() const { return *m_launchAtLogin; }
    CaptureCoordinator &captureCoordinator() const { return *m_capture; }
    OCRCoordinator &ocrCoordinator() const { return *m_ocr; }
    FlowStateMachine &flowStateMachine() const { return *m_flow; }
    GenerationCoordinator &generationCoordinator() const { return *m_generation; }

    // --- published state ---------------------------------------------------
    const QString &latestActionTitle() const { return m_latestActionTitle; }
    const QString &latestActionDescription() const { return m_latestActionDescription; }
    void setLatestActionTitle(QString title);
    void setLatestActionDescription(QString description);
    // Title, then description.
    void setLatestAction(QString title, QString description);

    const PipelineTimings &pipelineTimingsStore() const { return m_pipelineTimings; }
    void setPipelineTimingsStore(const PipelineTimings &timings);

    CaptureUnderstandingMode captureUnderstandingMode() const { return m_captureMode; }
    // Stores the mode and lets the provider settings follow it.
    void setCaptureUnderstandingMode(CaptureUnderstandingMode mode);
    void persistCaptureUnderstandingMode();

    const std::optional<QString> &settingsNotice() const { return m_settingsNotice; }
    const std::optional<QString> &settingsError() const { return m_settingsError; }
    void setSettingsNotice(std::optional<QString> notice);
    void setSettingsError(std::optional<QString> error);

    const std::optional<SettingsTab> &pendingSettingsTab() const { return m_pendingSettingsTab; }
    void setPendingSettingsTab(std::optional<SettingsTab> tab);

    // The visible presets of the preset store, in store order.
    QList<PresetOption> visiblePresets() const;

    // --- operations --------------------------------------------------------
    // Sets the pending tab and asks for the Settings window (settingsRequested).
    void openSettings(SettingsTab tab);
    // Asks for the Settings window on whatever tab it last showed.
    void showSettingsWindow();
    // The reset of all application data; the operating system's permissions
    // are not touched.
    QCoro::Task<> resetAllAppData();

signals:
    // Own published fields changed at once, or a child changed a turn ago.
    void changed();
    // The Settings window should open or come forward (on the pending tab when
    // one is set).
    void settingsRequested();
    // resetAllAppData() has put the stores and view models back to their
    // defaults; what lives outside AppState (windows, warnings) follows.
    void appDataReset();

private slots:
    void forwardChildChange();

private:
    void startChildren();
    void forwardChanges(QObject *child);

    Preferences &m_defaults;
    std::shared_ptr<AppServices> m_services;
    std::shared_ptr<KeychainStore> m_keychain;
    std::unique_ptr<PresetStore> m_presetStore;
    std::unique_ptr<ContextDefaultsStore> m_contextDefaultsStore;
    std::unique_ptr<UserProfileStore> m_userProfileStore;

    QString m_latestActionTitle = QStringLiteral("Ready");
    QString m_latestActionDescription = QStringLiteral("No actions executed in this session.");
    PipelineTimings m_pipelineTimings;
    CaptureUnderstandingMode m_captureMode = CaptureUnderstandingMode::ocrText;
    std::optional<QString> m_settingsNotice;
    std::optional<QString> m_settingsError;
    std::optional<SettingsTab> m_pendingSettingsTab;

    std::unique_ptr<PermissionsViewModel> m_permissions;
    std::unique_ptr<ProviderSettingsViewModel> m_providerSettings;
    std::unique_ptr<LaunchAtLoginViewModel> m_launchAtLogin;
    std::unique_ptr<CaptureCoordinator> m_capture;
    std::unique_ptr<OCRCoordinator> m_ocr;
    std::unique_ptr<FlowStateMachine> m_flow;
    std::unique_ptr<GenerationCoordinator> m_generation;
};

} // namespace vexlo
