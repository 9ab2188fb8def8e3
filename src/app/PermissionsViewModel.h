#pragma once

// The two permissions the flow needs (capturing the screen, pasting into
// another application) and the first-run setup steps. On X11 "Screen
// Recording" is granted when a screenshot works and "Accessibility" when
// keystrokes can be synthesized; both are probed through the platform's
// permission probe. The model keeps the onboarding flags in the preferences
// and asks for the onboarding window (onboardingRequested) 250 ms after start
// unless setup is complete or deferred. GUI thread only.

#include "capture/FlowTypes.h"

#include <QObject>

namespace vexlo {

class AppState;

enum class CapturePermissionState { granted, missing, unknown };
enum class AccessibilityPermissionState { granted, missing };

class PermissionsViewModel : public QObject {
    Q_OBJECT
public:
    static inline const QString onboardingCompletedKey = QStringLiteral("permissions.onboardingCompleted");
    static inline const QString onboardingDeferredKey = QStringLiteral("permissions.onboardingDeferred");
    static inline const QString firstWorkflowSuccessKey = QStringLiteral("permissions.firstWorkflowSuccessCompleted");
    static inline const QString accessibilityPromptShownKey = QStringLiteral("permissions.accessibilityPromptShown");
    // What the privacy-pane actions show: X11 has no such panes.
    static inline const QString screenRecordingHelp = QStringLiteral(
        "Vexlo captures the screen through the X server. If capturing fails, make sure Vexlo runs in an X11 session "
        "(or with X access under Wayland), then relaunch Vexlo.");
    static inline const QString accessibilityHelp = QStringLiteral(
        "Vexlo pastes by sending the paste keys through the X server's XTEST extension: Ctrl+V, Ctrl+Shift+V in "
        "terminals, Shift+Insert in xterm and rxvt. If pasting is blocked, make sure the X server offers XTEST, then "
        "relaunch Vexlo.");

    explicit PermissionsViewModel(AppState &app, QObject *parent = nullptr);
    ~PermissionsViewModel() override;

    CapturePermissionState capturePermissionState() const { return m_captureState; }
    AccessibilityPermissionState accessibilityPermissionState() const { return m_accessibilityState; }
    bool screenCaptureNeedsRelaunch() const { return m_needsRelaunch; }
    void setScreenCaptureNeedsRelaunch(bool needed);
    bool generationStepComplete() const { return m_generationStep; }
    bool screenRecordingStepComplete() const { return m_screenRecordingStep; }
    bool accessibilityStepComplete() const { return m_accessibilityStep; }
    bool firstWorkflowSuccessComplete() const { return m_firstSuccess; }
    bool onboardingDeferred() const { return m_deferred; }

    bool firstRunPrerequisitesComplete() const;
    bool allStepsComplete() const;
    bool allRequiredStepsComplete() const { return allStepsComplete(); }
    int completedStepCount() const;
    int currentStep() const;

    // Start-up hooks, in this order, once every sibling exists.
    void observeProviderSettings();
    void observeAppActivation();
    void presentOnboardingIfNeeded();

    void refreshScreenRecordingState();
    void refreshAccessibilityState();
    void recomputeStepFlags();
    void noteFirstWorkflowSuccess(const ActiveFlowState &state, const QString &draft);
    void requestScreenRecording();
    void requestAccessibility();
    // Makes the platform's request (X11 has no prompt: only a re-probe).
    void requestScreenCaptureAccess();
    void openScreenRecordingSettings();
    void openAccessibilitySettings();
    void revealAppInFinder();
    // Starts a new instance and quits this one only when that worked;
    // otherwise reports the reason in the settings error.
    void relaunchApp();
    void showOnboarding(bool clearDeferral);
    void deferOnboarding();
    void finishOnboardingIfComplete();
    void startFirstCapture();
    void resetOnboarding();

signals:
    void changed();
    // The onboarding window should show (or come forward).
    void onboardingRequested();
    // The onboarding window should close.
    void onboardingDismissed();
    // A permission's help text should be shown (X11 has no settings pane).
    void permissionHelpRequested(const QString &text);
    // Relaunch: the new instance runs; this process should quit.
    void quitRequested();

private:
    void setDeferred(bool deferred);

    AppState &m_app;
    CapturePermissionState m_captureState = CapturePermissionState::unknown;
    AccessibilityPermissionState m_accessibilityState = AccessibilityPermissionState::missing;
    bool m_needsRelaunch = false;
    bool m_generationStep = false;
    bool m_screenRecordingStep = false;
    bool m_accessibilityStep = false;
    bool m_firstSuccess = false;
    bool m_deferred = false;
    QMetaObject::Connection m_providerConnection;
    QMetaObject::Connection m_activationConnection;
};

} // namespace vexlo
