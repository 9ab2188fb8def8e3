/*
 * Probes the platform's permissions, combines the results with the provider settings and a
 * remembered first success, and derives which setup steps are done. The refresh methods update the
 * cached permission states and then call recomputeStepFlags, the one place where the step flags
 * are set, so a change to their inputs takes effect only after it runs. Clearing or setting the
 * deferral and completing the steps is written to the preferences, which the constructor reads
 * back. Windows are not touched here: showing, closing, help and quitting are requested through
 * signals.
 */
#include "app/PermissionsViewModel.h"

#include "app/AppServices.h"
#include "app/AppState.h"
#include "app/ProviderSettingsViewModel.h"
#include "capture/CaptureCoordinator.h"

#include <QGuiApplication>
#include <QPointer>

namespace vexlo {

using namespace std::chrono_literals;

// Probes both permissions at once, so the cached states are real before anything asks for them.
// Flags missing from the preferences count as false, and recomputeStepFlags must come last because
// it reads everything loaded above.
PermissionsViewModel::PermissionsViewModel(AppState &app, QObject *parent) : QObject(parent), m_app(app) {
    auto &probe = *m_app.platform().permissions;
    m_captureState = probe.screenCaptureGranted() ? CapturePermissionState::granted : CapturePermissionState::missing;
    m_accessibilityState =
        probe.accessibilityGranted() ? AccessibilityPermissionState::granted : AccessibilityPermissionState::missing;
    m_firstSuccess = m_app.defaults().boolValue(firstWorkflowSuccessKey).value_or(false);
    m_deferred = m_app.defaults().boolValue(onboardingDeferredKey).value_or(false);
    recomputeStepFlags();
}

PermissionsViewModel::~PermissionsViewModel() {
    QObject::disconnect(m_providerConnection);
    QObject::disconnect(m_activationConnection);
}

// Only stores the flag and signals; the screen recording step depends on it too, so callers run
// recomputeStepFlags afterwards.
void PermissionsViewModel::setScreenCaptureNeedsRelaunch(bool needed) {
    m_needsRelaunch = needed;
    emit changed();
}

bool PermissionsViewModel::firstRunPrerequisitesComplete() const {
    return m_generationStep && m_screenRecordingStep && m_accessibilityStep;
}

bool PermissionsViewModel::allStepsComplete() const { return firstRunPrerequisitesComplete() && m_firstSuccess; }

// The last term counts the first success only when the other steps are done as well. With
// generation and screen recording done, accessibility missing and a success recorded, the result
// is 2; granting accessibility then makes it 4.
int PermissionsViewModel::completedStepCount() const {
    return int(m_generationStep) + int(m_screenRecordingStep) + int(m_accessibilityStep) + int(allStepsComplete());
}

// Returns the zero-based step to work on. The first test asks whether generation setup is
// underway, not whether it is complete, so a local model that is still downloading already lets
// the user go on to step 1 while m_generationStep is false.
int PermissionsViewModel::currentStep() const {
    if (!m_app.providerSettingsViewModelIfBuilt() ||
        !m_app.providerSettingsViewModelIfBuilt()->isGenerationSetupUnderway())
        return 0;
    if (!m_screenRecordingStep)
        return 1;
    if (!m_accessibilityStep)
        return 2;
    return 3;
}

void PermissionsViewModel::observeProviderSettings() {
    QPointer<PermissionsViewModel> self(this);
    m_providerConnection = connect(&m_app.providerSettingsViewModel(), &ProviderSettingsViewModel::changed, this,
                                   [self] {
                                       // The settings model emits changed() in the middle of its
                                       // setters, for example before setSelectedProvider has
                                       // refreshed the download flags. Posting the work lets the
                                       // setter finish first, so the flags are computed from
                                       // settled values. The posted call can outlive this object,
                                       // hence the QPointer.
                                       postToEventLoop([self] {
                                           if (self)
                                               self->recomputeStepFlags();
                                       });
                                   });
    recomputeStepFlags();
}

void PermissionsViewModel::observeAppActivation() {
    if (!qGuiApp)
        return;
    // Permissions are usually changed outside the application, so coming back to it is the moment
    // to probe again. Passing this as context ends the connection with the object, which makes the
    // raw capture valid.
    m_activationConnection = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                                     [this](Qt::ApplicationState state) {
                                         if (state != Qt::ApplicationActive)
                                             return;
                                         refreshScreenRecordingState();
                                         refreshAccessibilityState();
                                     });
}

void PermissionsViewModel::presentOnboardingIfNeeded() {
    if (allRequiredStepsComplete() || m_deferred)
        return;
    QPointer<PermissionsViewModel> self(this);
    spawn([self](CancelTokenPtr) -> QCoro::Task<> {
        // The task starts a turn later: the application may be gone by then.
        if (!self)
            co_return;
        // The object may be destroyed during the sleep, so self is tested again before it is used.
        // Both permissions are then probed afresh, so the window opens on current states.
        Clock *clock = &self->m_app.clock();
        co_await clock->sleep(250ms);
        if (!self)
            co_return;
        self->refreshScreenRecordingState();
        self->refreshAccessibilityState();
        emit self->onboardingRequested();
    });
}

void PermissionsViewModel::refreshScreenRecordingState() {
    const auto state = m_app.platform().permissions->screenCaptureGranted() ? CapturePermissionState::granted
                                                                             : CapturePermissionState::missing;
    if (state != m_captureState) {
        m_captureState = state;
        emit changed();
    }
    // A capture that works proves that no relaunch is needed any more. This must come before
    // recomputeStepFlags, which keeps the step open while m_needsRelaunch is set.
    if (m_captureState == CapturePermissionState::granted && m_needsRelaunch)
        setScreenCaptureNeedsRelaunch(false);
    recomputeStepFlags();
}

void PermissionsViewModel::refreshAccessibilityState() {
    const auto state = m_app.platform().permissions->accessibilityGranted() ? AccessibilityPermissionState::granted
                                                                             : AccessibilityPermissionState::missing;
    if (state != m_accessibilityState) {
        m_accessibilityState = state;
        emit changed();
    }
    recomputeStepFlags();
}

// Derives the step flags and stores whether setup is complete. Without a settings model the
// generation step counts as not done; otherwise a local provider needs its model downloaded and
// the API needs a validated configuration. Completion also drops a deferral; setDeferred does not
// call back here, so there is no recursion.
void PermissionsViewModel::recomputeStepFlags() {
    bool ready = false;
    if (const auto *settings = m_app.providerSettingsViewModelIfBuilt())
        ready = settings->selectedProvider() == ProviderOption::mlxLocal ? settings->isSelectedLocalModelDownloaded()
                                                                         : settings->isAPIConfigurationValidated();
    m_generationStep = ready;
    m_screenRecordingStep = m_captureState == CapturePermissionState::granted && !m_needsRelaunch;
    m_accessibilityStep = m_accessibilityState == AccessibilityPermissionState::granted;
    emit changed();
    const bool complete = allRequiredStepsComplete();
    m_app.defaults().setValue(onboardingCompletedKey, complete);
    if (complete)
        setDeferred(false);
}

void PermissionsViewModel::setDeferred(bool deferred) {
    m_deferred = deferred;
    m_app.defaults().setValue(onboardingDeferredKey, deferred);
    emit changed();
}

// Records the first success once; after that only resetOnboarding clears it. A completed flow
// counts by itself, while a pinned result needs a draft with visible text: a draft of blanks trims
// to empty and is ignored.
void PermissionsViewModel::noteFirstWorkflowSuccess(const ActiveFlowState &state, const QString &draft) {
    if (m_firstSuccess)
        return;
    const bool counts = state.is(ActiveFlowState::Kind::completed) ||
                        (state.is(ActiveFlowState::Kind::pinnedResult) && !draft.trimmed().isEmpty());
    if (!counts)
        return;
    m_firstSuccess = true;
    m_app.defaults().setValue(firstWorkflowSuccessKey, true);
    recomputeStepFlags();
}

void PermissionsViewModel::requestScreenCaptureAccess() { m_app.platform().permissions->requestScreenCapture(); }

// Probes before asking, so a permission granted in the meantime causes no request. If the request
// is refused and a second probe still fails, the help text is shown.
void PermissionsViewModel::requestScreenRecording() {
    refreshScreenRecordingState();
    if (m_captureState == CapturePermissionState::granted)
        return;
    const bool granted = m_app.platform().permissions->requestScreenCapture();
    refreshScreenRecordingState();
    if (!granted && m_captureState != CapturePermissionState::granted) {
        openScreenRecordingSettings();
        return;
    }
    // Reached when the request was granted or the second probe succeeded. The step stays open
    // until a later refresh finds the permission granted and clears the flag.
    setScreenCaptureNeedsRelaunch(true);
    recomputeStepFlags();
}

void PermissionsViewModel::requestAccessibility() {
    if (m_accessibilityState == AccessibilityPermissionState::granted)
        return;
    // The platform's request is made once and remembered in the preferences; later calls go to the
    // help text instead.
    if (m_app.defaults().boolValue(accessibilityPromptShownKey).value_or(false)) {
        openAccessibilitySettings();
    } else {
        m_app.platform().permissions->requestAccessibility();
        m_app.defaults().setValue(accessibilityPromptShownKey, true);
    }
    QPointer<PermissionsViewModel> self(this);
    Clock *clock = &m_app.clock();
    spawn([self, clock](CancelTokenPtr) -> QCoro::Task<> {
        // The grant may arrive shortly after the request, so the result is judged by a new probe
        // after 600 ms.
        co_await clock->sleep(600ms);
        if (!self)
            co_return;
        self->refreshAccessibilityState();
        if (self->m_accessibilityState != AccessibilityPermissionState::granted)
            self->openAccessibilitySettings();
    });
}

void PermissionsViewModel::openScreenRecordingSettings() { emit permissionHelpRequested(screenRecordingHelp); }

void PermissionsViewModel::openAccessibilitySettings() { emit permissionHelpRequested(accessibilityHelp); }

void PermissionsViewModel::revealAppInFinder() {
    const QString path = m_app.services().applicationPath;
    if (!path.isEmpty())
        m_app.platform().desktop->revealInFileManager(path);
}

void PermissionsViewModel::relaunchApp() {
    // A returned value is the reason for the failure; an empty result means the new instance was
    // started.
    if (const auto failure = m_app.platform().desktop->startNewInstance()) {
        m_app.setSettingsNotice(std::nullopt);
        m_app.setSettingsError(QStringLiteral("Could not relaunch Vexlo: ") + *failure);
        return;
    }
    emit quitRequested();
}

void PermissionsViewModel::showOnboarding(bool clearDeferral) {
    if (clearDeferral)
        setDeferred(false);
    refreshScreenRecordingState();
    refreshAccessibilityState();
    emit onboardingRequested();
}

void PermissionsViewModel::deferOnboarding() {
    setDeferred(true);
    emit onboardingDismissed();
}

void PermissionsViewModel::finishOnboardingIfComplete() {
    if (!allRequiredStepsComplete())
        return;
    setDeferred(false);
    emit onboardingDismissed();
}

// Needs only the three prerequisites, since the remaining step is the success of this very
// capture, reported later through noteFirstWorkflowSuccess. The window is asked to close before
// the capture begins.
void PermissionsViewModel::startFirstCapture() {
    if (!firstRunPrerequisitesComplete())
        return;
    emit onboardingDismissed();
    m_app.captureCoordinator().beginCapture();
}

// Forgets the deferral, the first success and the relaunch flag, then probes again. The stored
// completion flag needs no write of its own: with m_firstSuccess false, recomputeStepFlags stores
// false.
void PermissionsViewModel::resetOnboarding() {
    m_deferred = false;
    m_firstSuccess = false;
    m_needsRelaunch = false;
    m_app.defaults().setValue(onboardingDeferredKey, false);
    m_app.defaults().setValue(firstWorkflowSuccessKey, false);
    emit changed();
    refreshScreenRecordingState();
    refreshAccessibilityState();
    recomputeStepFlags();
}

} // namespace vexlo
