/*
 * Builds the stores and the children, wires them together and holds the small published state that
 * the user interface reads. The constructor fills gaps in the services, creates the stores, then
 * the children, connects their change signals and only then starts them. Setters change a field
 * first and emit changed() afterwards, while notices from children are passed on through the event
 * loop. Work that outlives a call (posted functions, the start-up coroutine, the reset) holds
 * QPointers and checks them again after each wait, because the objects may be gone by then.
 */
#include "app/AppState.h"

#include "app/AppServices.h"
#include "app/KeychainStore.h"
#include "app/LaunchAtLoginViewModel.h"
#include "app/PermissionsViewModel.h"
#include "app/ProviderSettingsViewModel.h"
#include "capture/CaptureCoordinator.h"
#include "capture/FlowStateMachine.h"
#include "capture/OCRCoordinator.h"
#include "generation/ContextDefaults.h"
#include "generation/GenerationCoordinator.h"
#include "generation/PresetStore.h"
#include "generation/UserProfile.h"
#include "localmodels/LocalModelDescriptor.h"
#include "localmodels/LocalModelDownloader.h"

#include <QMetaMethod>
#include <QPointer>

namespace vexlo {

AppState::AppState(Preferences &defaults, std::shared_ptr<KeychainStore> keychain,
                   std::shared_ptr<AppServices> services, QObject *parent)
    : QObject(parent), m_defaults(defaults), m_services(services ? std::move(services) : AppServices::null()) {
    // Gaps are filled in the shared object itself, so a caller that kept its pointer sees the null
    // services too. The platform has to be there before the default keyring store below takes its
    // secrets.
    if (!m_services->platform)
        m_services->platform = platform::PlatformServices::null();
    if (!m_services->localModels)
        m_services->localModels = makeNullLocalModelRuntime();
    m_keychain = keychain ? std::move(keychain)
                          : std::make_shared<KeychainStore>(QString::fromLatin1(KeychainStore::applicationService),
                                                            QString::fromLatin1(KeychainStore::applicationAPIKeyAccount),
                                                            m_services->platform->secrets);
    // The preset store writes the built-in presets when nothing was stored,
    // never over a stored document it could not read.
    m_presetStore = std::make_unique<PresetStore>(m_defaults);
    m_contextDefaultsStore = std::make_unique<ContextDefaultsStore>(m_defaults);
    m_userProfileStore = std::make_unique<UserProfileStore>(m_defaults);
    // Only the exact text "vision_image" selects images; a missing or unknown value falls back to
    // OCR text.
    m_captureMode = m_defaults.string(captureUnderstandingModeKey) == QStringLiteral("vision_image")
                        ? CaptureUnderstandingMode::visionImage
                        : CaptureUnderstandingMode::ocrText;

    // Each constructor receives an AppState that is still incomplete. It may use the stores and
    // the children built above it, but the accessors of later children would dereference a null
    // pointer.
    m_permissions = std::make_unique<PermissionsViewModel>(*this);
    m_providerSettings = std::make_unique<ProviderSettingsViewModel>(*this);
    m_launchAtLogin = std::make_unique<LaunchAtLoginViewModel>(*this);
    m_capture = std::make_unique<CaptureCoordinator>(*this);
    m_ocr = std::make_unique<OCRCoordinator>(*this);
    m_flow = std::make_unique<FlowStateMachine>(*this, m_services->companionFactory);
    m_generation = std::make_unique<GenerationCoordinator>(*this);

    for (QObject *child : std::initializer_list<QObject *>{m_permissions.get(), m_providerSettings.get(),
                                                           m_launchAtLogin.get(), m_capture.get(), m_ocr.get(),
                                                           m_flow.get(), m_generation.get()})
        forwardChanges(child);
    // Comes last because starting calls into several children and reads the provider settings, and
    // because change notices are forwarded from here on.
    startChildren();
}

AppState::~AppState() {
    // Children go first (they reach their siblings through this object).
    m_generation.reset();
    // The reverse of the build order, so a child being destroyed still finds the siblings that
    // were built before it.
    m_flow.reset();
    m_ocr.reset();
    m_capture.reset();
    m_launchAtLogin.reset();
    m_providerSettings.reset();
    m_permissions.reset();
}

platform::PlatformServices &AppState::platform() const { return *m_services->platform; }

Clock &AppState::clock() const { return *m_services->clock; }

void AppState::forwardChanges(QObject *child) {
    // Every child announces its changes through a signal named changed().
    const int index = child->metaObject()->indexOfSignal("changed()");
    // A child without a signal of exactly this signature is skipped silently, and its changes
    // never reach the listeners of AppState.
    if (index < 0)
        return;
    // Signal and slot are looked up by name at run time. Renaming forwardChildChange or taking it
    // out of the slots section still compiles but breaks the forwarding.
    QObject::connect(child, child->metaObject()->method(index), this,
                     metaObject()->method(metaObject()->indexOfSlot("forwardChildChange()")));
}

void AppState::forwardChildChange() {
    // The posted function can run after AppState is destroyed, hence the weak pointer. Notices are
    // not merged: three child changes in one turn give three changed() signals.
    QPointer<AppState> self(this);
    postToEventLoop([self] {
        if (self)
            emit self->changed();
    });
}

void AppState::startChildren() {
    m_capture->registerCaptureShortcut();
    m_capture->registerRecallShortcut();
    m_capture->registerPresetHotkeys();
    m_capture->observePresetChanges();

    QPointer<ProviderSettingsViewModel> settings(m_providerSettings.get());
    // The view model is the context object of this connection, so the connection ends when the
    // view model is destroyed.
    connect(&m_services->modelDownloader(), &LocalModelDownloader::downloadStateChanged, m_providerSettings.get(),
            [settings] {
                if (settings)
                    settings->refreshSelectedModelDownloadFlags();
            });
    m_launchAtLogin->observeAppActivation();
    m_launchAtLogin->refreshStatus();

    m_permissions->observeProviderSettings();
    m_permissions->observeAppActivation();
    // Whether setup is complete is known only once the stored key (read from
    // the keyring, which may take a while) and, for a local model, the model
    // files on disk have been looked at; deciding earlier would show the
    // onboarding at every start to a user who finished it long ago.
    QPointer<PermissionsViewModel> permissions(m_permissions.get());
    QPointer<LocalModelDownloader> downloader(&m_services->modelDownloader());
    // The coroutine captures weak pointers instead of this, since each co_await may resume after
    // AppState and its children are gone.
    spawn([settings, permissions, downloader](CancelTokenPtr) -> QCoro::Task<> {
        if (settings) {
            auto keyState = settings->loadAPIKeyState();
            co_await std::move(keyState);
        }
        // Settings are checked again after the first wait. The model files are looked at only when
        // the local provider is selected.
        if (settings && downloader && settings->selectedProvider() == ProviderOption::mlxLocal) {
            // Each state it finds refreshes the settings' download flags.
            auto refresh = downloader->refreshDownloadStates();
            co_await std::move(refresh);
        }
        if (!permissions)
            co_return;
        // The flags have to be brought up to date before the onboarding decision, which comes
        // after both waits.
        permissions->recomputeStepFlags();
        permissions->presentOnboardingIfNeeded();
    });
}

void AppState::setLatestActionTitle(QString title) {
    m_latestActionTitle = std::move(title);
    emit changed();
}

void AppState::setLatestActionDescription(QString description) {
    m_latestActionDescription = std::move(description);
    emit changed();
}

void AppState::setLatestAction(QString title, QString description) {
    // Sends changed() twice; at the first notice the new title still stands beside the old
    // description.
    setLatestActionTitle(std::move(title));
    setLatestActionDescription(std::move(description));
}

void AppState::setPipelineTimingsStore(const PipelineTimings &timings) {
    m_pipelineTimings = timings;
    emit changed();
}

void AppState::setCaptureUnderstandingMode(CaptureUnderstandingMode mode) {
    m_captureMode = mode;
    emit changed();
    persistCaptureUnderstandingMode();
}

void AppState::persistCaptureUnderstandingMode() {
    m_defaults.setValue(captureUnderstandingModeKey, rawValue(m_captureMode));
    // The refresh is posted, so it runs after the current call has returned, and is dropped if the
    // view model is gone by then.
    QPointer<ProviderSettingsViewModel> settings(m_providerSettings.get());
    postToEventLoop([settings] {
        if (settings)
            settings->refreshSelectedModelDownloadFlags();
    });
}

void AppState::setSettingsNotice(std::optional<QString> notice) {
    m_settingsNotice = std::move(notice);
    emit changed();
}

void AppState::setSettingsError(std::optional<QString> error) {
    m_settingsError = std::move(error);
    emit changed();
}

void AppState::setPendingSettingsTab(std::optional<SettingsTab> tab) {
    m_pendingSettingsTab = tab;
    emit changed();
}

QList<PresetOption> AppState::visiblePresets() const { return visiblePresetsOf(m_presetStore->presets()); }

void AppState::openSettings(SettingsTab tab) {
    // The tab is stored before the signal, so a directly connected slot already finds it when it
    // opens the window.
    setPendingSettingsTab(tab);
    emit settingsRequested();
}

void AppState::showSettingsWindow() { emit settingsRequested(); }

// Runs in a fixed order: keyring, loaded models, model files, preferences, stores, then the
// children. A failure in the keyring or in a model's files is recorded and the reset goes on; only
// the destruction of AppState ends it early.
QCoro::Task<> AppState::resetAllAppData() {
    QPointer<AppState> self(this);
    // Both are cleared first because the error field is read at the end: an old error left in it
    // would suppress the success notice.
    setSettingsNotice(std::nullopt);
    setSettingsError(std::nullopt);
    try {
        co_await m_keychain->deleteAllKeychainItems();
    } catch (const Error &error) {
        if (self)
            setSettingsError(QStringLiteral("Some keyring data could not be reset: ") + error.description());
    }
    if (!self)
        co_return;
    // Models are unloaded before their files are deleted, so none stays loaded while its files are
    // being removed.
    m_services->localModels->textModels().unload();
    m_services->localModels->visionModels().unload();
    LocalModelDownloader &downloader = m_services->modelDownloader();
    QPointer<LocalModelDownloader> watchedDownloader(&downloader);
    QStringList deletionFailures;
    for (const auto &model : LocalModelDescriptor::catalog()) {
        // A downloader that disappears during a wait ends only the deletion of models; the rest of
        // the reset still runs.
        if (!watchedDownloader)
            break;
        co_await watchedDownloader->deleteModel(model.id);
        if (!self)
            co_return;
        if (watchedDownloader) {
            const auto state = watchedDownloader->stateOf(model.id);
            // A failure without a description is listed by the model's id, so it is not lost from
            // the message.
            if (state.isFailed())
                deletionFailures.append(state.errorDescription().isEmpty() ? model.id : state.errorDescription());
        }
    }
    // Has to precede the steps below: the capture mode, for one, is written back into these
    // preferences, and clearing them afterwards would erase it. No co_await follows, so self needs
    // no further check.
    m_defaults.removeAll();
    m_defaults.sync();
    m_presetStore->setPresets(PresetStore::seedPresets());
    m_presetStore->savePresets();
    m_contextDefaultsStore->clear();
    m_userProfileStore->resetProfile();
    setPipelineTimingsStore(PipelineTimings{});
    setLatestAction(QStringLiteral("Ready"),
                    QStringLiteral("App data reset. Open onboarding to verify setup again."));
    setPendingSettingsTab(SettingsTab::advanced);
    setCaptureUnderstandingMode(CaptureUnderstandingMode::ocrText);
    m_flow->dismissFlow();
    m_generation->resetAll();
    m_ocr->reset();
    m_capture->resetShortcutsAndState();
    m_providerSettings->resetToDefaults();
    m_permissions->resetOnboarding();
    // Sent once the stores and children are reset, so listeners read the defaults. The final
    // notice or error is set only after this signal.
    emit appDataReset();
    // A model whose files could not all be removed is no success.
    if (!deletionFailures.isEmpty()) {
        const QString message = QStringLiteral("Some local model files could not be deleted: ") +
                                deletionFailures.join(QStringLiteral("; "));
        // Appended to an error already present, so a keyring failure and a model failure are both
        // shown.
        setSettingsError(m_settingsError ? *m_settingsError + QLatin1Char(' ') + message : message);
    }
    // The success notice appears only if no step left an error.
    if (!m_settingsError)
        setSettingsNotice(QStringLiteral("App data reset. System permissions were not changed; remove them in "
                                         "system settings for a fully fresh permission prompt."));
}

} // namespace vexlo
