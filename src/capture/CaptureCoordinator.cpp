/*
 * Takes a hot key press through permission check, asynchronous screenshot probe and region
 * selector to either text recognition or the image preset picker. The preparation task and the
 * awaited opening number together guard against a second capture, and the pending preset id
 * travels beside them until it is taken or the capture fails or is cancelled. Deferred callbacks
 * hold a QPointer, because they can run after the coordinator is gone. Shortcuts are changed,
 * saved and registered in separate steps, which the caller has to combine; changed() tells
 * observers to read the state again.
 */
#include "capture/CaptureCoordinator.h"

#include "app/AppServices.h"
#include "app/AppState.h"
#include "app/PermissionsViewModel.h"
#include "base/Json.h"
#include "capture/FlowStateMachine.h"
#include "capture/OCRCoordinator.h"
#include "generation/GenerationCoordinator.h"
#include "generation/PresetStore.h"

#include <QGuiApplication>
#include <QPointer>
#include <QWindow>

#include <cmath>

namespace vexlo {

namespace {

qint64 roundedHalfAway(double value) { return qint64(std::round(value)); }

// Turns an Error from parsing or reading into nullopt, so that callers choose their own substitute
// for a damaged value.
std::optional<VexloShortcut> decodeShortcut(const QByteArray &bytes) {
    try {
        return VexloShortcut::fromJson(json::Reader(json::parseObject(bytes)));
    } catch (const Error &) {
        return std::nullopt;
    }
}

} // namespace

VexloShortcut CaptureCoordinator::defaultCaptureShortcut() {
    return VexloShortcut{40, VexloShortcut::cmdKey | VexloShortcut::shiftKey, QStringLiteral("⌘⇧K")};
}

VexloShortcut CaptureCoordinator::defaultRecallShortcut() {
    return VexloShortcut{40, VexloShortcut::cmdKey | VexloShortcut::optionKey, QStringLiteral("⌥⌘K")};
}

// Loads both shortcuts and installs what they trigger, but registers nothing yet: the register
// methods and observePresetChanges() have to be called separately before keys work and preset
// changes are followed.
CaptureCoordinator::CaptureCoordinator(AppState &app, QObject *parent)
    : QObject(parent), m_app(app),
      m_shortcutManager(std::make_unique<GlobalShortcutManager>(*app.platform().hotKeys)) {
    m_shortcut = loadShortcut(m_app.defaults());
    m_recallShortcut = loadRecallShortcut(m_app.defaults());
    QPointer<CaptureCoordinator> self(this);
    m_shortcutManager->setTrigger(quint32(GlobalShortcutManager::BuiltInHotKey::capture), [self] {
        if (self)
            self->onCaptureHotKey();
    });
    m_shortcutManager->setTrigger(quint32(GlobalShortcutManager::BuiltInHotKey::recall), [self] {
        if (self)
            self->onRecallHotKey();
    });
}

CaptureCoordinator::~CaptureCoordinator() {
    // Stops a preparation that may still be waiting for the screenshot probe.
    m_preparationTask.cancel();
    QObject::disconnect(m_presetConnection);
    // The selector belongs to the platform services, not to this object, so the callbacks
    // installed by presentCaptureOverlay() are taken out of it here.
    if (auto &selector = m_app.platform().regionSelector) {
        selector->onCancel = nullptr;
        selector->onCaptured = nullptr;
        selector->onCaptureFailed = nullptr;
    }
}

// --- shortcuts ------------------------------------------------------------

void CaptureCoordinator::setShortcut(const VexloShortcut &shortcut) {
    // Changes only the value in memory. saveShortcut() makes it last and registerCaptureShortcut()
    // makes the key active.
    m_shortcut = shortcut;
    emit changed();
}

void CaptureCoordinator::setRecallShortcut(const std::optional<VexloShortcut> &shortcut) {
    m_recallShortcut = shortcut;
    emit changed();
}

VexloShortcut CaptureCoordinator::loadShortcut(const Preferences &preferences) {
    // An absent value and one that cannot be decoded both end at the default, so there is always a
    // capture shortcut.
    if (const auto bytes = preferences.bytes(shortcutKey))
        if (const auto shortcut = decodeShortcut(*bytes))
            return *shortcut;
    return defaultCaptureShortcut();
}

std::optional<VexloShortcut> CaptureCoordinator::loadRecallShortcut(const Preferences &preferences) {
    // An absent key and an empty value differ: the first means the user never chose, and gives the
    // default; the second is what saveRecallShortcut() writes when the shortcut was switched off.
    const auto bytes = preferences.bytes(recallShortcutKey);
    if (!bytes)
        return defaultRecallShortcut();
    if (bytes->isEmpty())
        return std::nullopt;
    return decodeShortcut(*bytes);
}

void CaptureCoordinator::saveShortcut() { m_app.defaults().setJson(shortcutKey, json::write(m_shortcut.toJson())); }

void CaptureCoordinator::saveRecallShortcut() {
    // Switching the shortcut off must store an empty value rather than remove the key, or the
    // default would return at the next load.
    m_app.defaults().setJson(recallShortcutKey,
                             m_recallShortcut ? json::write(m_recallShortcut->toJson()) : QByteArray());
}

void CaptureCoordinator::registerCaptureShortcut() {
    const bool registered =
        m_shortcutManager->registerShortcut(m_shortcut, quint32(GlobalShortcutManager::BuiltInHotKey::capture));
    const QString display = m_shortcut.nativeText();
    m_registrationFailed = !registered;
    if (registered) {
        m_statusTitle = QStringLiteral("Shortcut ") + display;
        m_statusDetail = QStringLiteral("Press from any app to open the capture selector.");
    } else {
        m_statusTitle = QStringLiteral("Shortcut Unavailable");
        m_statusDetail = display + QStringLiteral(" is in use by another app. Change it in Settings.");
    }
    emit changed();
}

void CaptureCoordinator::registerRecallShortcut() {
    if (m_recallShortcut) {
        // The result is inverted: registerShortcut() reports success, the member records failure.
        m_recallRegistrationFailed = !m_shortcutManager->registerShortcut(
            *m_recallShortcut, quint32(GlobalShortcutManager::BuiltInHotKey::recall));
    } else {
        // Having no recall shortcut is a valid choice, so the old key is released and an earlier
        // failure is cleared.
        m_shortcutManager->unregisterBuiltIn(GlobalShortcutManager::BuiltInHotKey::recall);
        m_recallRegistrationFailed = false;
    }
    emit changed();
}

void CaptureCoordinator::registerPresetHotkeys() {
    // Brings the registered keys in line with the preset list in two passes: first it releases the
    // keys of presets that no longer have one, then it registers each wanted key.
    QHash<QString, VexloShortcut> wanted;
    for (const auto &preset : m_app.presetStore().presets())
        if (preset.hotkey)
            wanted.insert(preset.presetID, *preset.hotkey);
    // A copy to iterate over, since the loop removes entries from the member.
    const auto registered = m_registeredPresetHotkeys;
    for (auto it = registered.cbegin(); it != registered.cend(); ++it) {
        if (wanted.contains(it.key()))
            continue;
        // Asks hasSlot() first, so that slotID() is only called here for a preset that already has
        // a slot.
        if (m_shortcutManager->hasSlot(it.key()))
            m_shortcutManager->unregisterPresetSlot(m_shortcutManager->slotID(it.key()));
        m_registeredPresetHotkeys.remove(it.key());
        m_presetFailures.remove(it.key());
    }
    QPointer<CaptureCoordinator> self(this);
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        const QString presetID = it.key();
        const quint32 slot = m_shortcutManager->slotID(presetID);
        if (m_shortcutManager->registerShortcut(it.value(), slot)) {
            // The trigger carries the preset's id rather than the preset, so the press looks up
            // the preset as it is then, with any edits made since.
            m_shortcutManager->setTrigger(slot, [self, presetID] {
                if (self)
                    self->beginDirectPresetCapture(presetID);
            });
            m_registeredPresetHotkeys.insert(presetID, it.value());
            m_presetFailures.remove(presetID);
        } else {
            // A key that worked before can fail after a change, so the preset moves from the
            // registered set to the failures.
            m_registeredPresetHotkeys.remove(presetID);
            m_presetFailures.insert(presetID);
        }
    }
    emit changed();
}

void CaptureCoordinator::observePresetChanges() {
    // Dropping the earlier connection lets this be called repeatedly without registering several
    // times per change.
    QObject::disconnect(m_presetConnection);
    QPointer<CaptureCoordinator> self(this);
    m_presetConnection = connect(&m_app.presetStore(), &PresetStore::presetsChanged, this, [self] {
        // Registration is posted to the event loop instead of running inside the store's signal;
        // the inner check covers a coordinator destroyed before the posted call runs.
        postToEventLoop([self] {
            if (self)
                self->registerPresetHotkeys();
        });
    });
}

// --- capture --------------------------------------------------------------

void CaptureCoordinator::clearLatestCapturedImage() {
    m_latestImage.reset();
    emit changed();
}

void CaptureCoordinator::setLatestVisionImagePayload(std::optional<GenerationImagePayload> payload) {
    m_latestPayload = std::move(payload);
    emit changed();
}

void CaptureCoordinator::setCaptureErrorMessage(std::optional<QString> message) {
    m_captureError = std::move(message);
    emit changed();
}

bool CaptureCoordinator::isCaptureBusy() const {
    // Covers the three phases in turn: the probe is running, a report is awaited, or the selector
    // is on screen. The middle one also holds after the selector has hidden itself but before its
    // screenshot arrives.
    return m_preparationTask.isValid() || m_openingAwaited != 0 || m_app.platform().regionSelector->isVisible();
}

void CaptureCoordinator::activateThisApplication() {
    // Activation only matters for our own windows; the selector takes focus itself.
    if (auto *window = QGuiApplication::focusWindow())
        window->requestActivate();
}

void CaptureCoordinator::onCaptureHotKey() {
    // The front window has to be noted before this application asks for activation, and
    // beginCapture() does not note it itself.
    rememberFrontmostApp();
    activateThisApplication();
    beginCapture();
}

void CaptureCoordinator::onRecallHotKey() { m_app.flowStateMachine().recallLastResult(); }

void CaptureCoordinator::beginDirectPresetCapture(const QString &presetID) {
    for (const auto &preset : m_app.presetStore().presets()) {
        if (preset.presetID != presetID)
            continue;
        // Registration does not look at visibility, so the key of a hidden preset can still arrive
        // here and is ignored.
        if (!preset.isVisible)
            return;
        // Set before beginCapture(), which drops it again if the permission is missing.
        m_pendingPresetID = presetID;
        rememberFrontmostApp();
        activateThisApplication();
        beginCapture();
        return;
    }
}

void CaptureCoordinator::rememberFrontmostApp() {
    // When no front window is reported, the previously remembered one stays.
    if (auto front = m_app.platform().windows->frontWindow())
        m_previousApp = *front;
}

void CaptureCoordinator::beginCapture() {
    auto &permissions = m_app.permissionsViewModel();
    auto &flow = m_app.flowStateMachine();
    // The permission can change while the application runs, so it is read afresh for each capture.
    permissions.refreshScreenRecordingState();
    if (permissions.capturePermissionState() != CapturePermissionState::granted) {
        // A preset's hot key that could not capture must not run its preset
        // on a later capture by the plain capture hot key.
        m_pendingPresetID.reset();
        // The previous run is stopped even though no capture follows, because the flow is about to
        // show the permission failure.
        takeOverFromPreviousFlow();
        permissions.requestScreenCaptureAccess();
        permissions.setScreenCaptureNeedsRelaunch(true);
        permissions.recomputeStepFlags();
        permissions.refreshScreenRecordingState();
        const QString description =
            QStringLiteral("Grant Screen Recording in system settings, then relaunch Vexlo to finish the setup.");
        m_app.setLatestAction(QStringLiteral("Screen Recording Needed"), description);
        flow.fail(description, ActiveFlowRecoveryAction::openScreenRecordingSettings, QStringLiteral("Open Settings"));
        return;
    }
    // One capture at a time, also while the selector's report is outstanding.
    if (isCaptureBusy())
        return;
    // Runs only after the busy check, so a repeated key press leaves the capture in progress
    // alone.
    takeOverFromPreviousFlow();
    // A completion still scheduled for the previous flow must not end the new one.
    flow.cancelFlowCompletion();
    if (flow.activeFlowState().is(ActiveFlowState::Kind::idle))
        flow.resetFlowContent();
    flow.clearLastGenerationSnapshot();
    flow.clearRecoveryActions();
    flow.setCompanionPresetPickerState(std::nullopt);
    flow.setPresetPickerKeyboardSubmenuField(std::nullopt);
    flow.removePresetPickerKeyMonitor();
    setCaptureErrorMessage(std::nullopt);
    // Both durations belong to the previous capture and are cleared, so that its figures are not
    // shown for this one.
    PipelineTimings timings = m_app.pipelineTimingsStore();
    timings.captureDurationMS.reset();
    m_app.setPipelineTimingsStore(timings);
    timings.ocrDurationMS.reset();
    m_app.setPipelineTimingsStore(timings);

    QPointer<CaptureCoordinator> self(this);
    // The returned handle marks the coordinator busy while the probe is awaited.
    m_preparationTask = spawn([self](CancelTokenPtr token) -> QCoro::Task<> {
        if (!self)
            co_return;
        // The error is only noted in the handlers; whether it may be reported depends on the
        // checks after the wait.
        std::optional<QString> failure;
        try {
            co_await self->m_app.platform().screenshots->probeShareableContent();
        } catch (const Error &error) {
            failure = error.description();
        } catch (const std::exception &error) {
            failure = QString::fromUtf8(error.what());
        }
        // The coordinator may have been destroyed during the wait, so this check comes before any
        // use of its members.
        if (!self)
            co_return;
        // Only this preparation may clear the guard, and a cancelled one
        // reports nothing.
        const bool mine = TaskHandle::clearIfSame(self->m_preparationTask, token);
        if (token->isCancelled() || !mine)
            co_return;
        if (failure)
            self->failCapture(platform::CaptureOverlayError::captureFailed(*failure));
        else
            self->presentCaptureOverlay();
    });
}

void CaptureCoordinator::takeOverFromPreviousFlow() {
    // The draft of a run still in progress would otherwise be pasted into the
    // window this capture remembered, or replace its selector or picker; and a
    // late recognition of the previous capture would take this capture's preset.
    m_app.generationCoordinator().stopForNewCapture();
    m_app.ocrCoordinator().reset();
}

void CaptureCoordinator::presentCaptureOverlay() {
    auto &selector = *m_app.platform().regionSelector;
    if (selector.isVisible())
        return;
    // Taken before the selector opens, so the capture duration includes the time the user spends
    // dragging.
    m_captureStartedAtMs = m_app.clock().monotonicMs();
    m_app.setLatestAction(QStringLiteral("Capture Selector Open"),
                          QStringLiteral("Drag to select a region. Press Esc to cancel."));
    m_app.flowStateMachine().setActiveFlowState(ActiveFlowState::Kind::capturing);
    // Numbers start at 1, which leaves 0 free for "none". If opening 3 is awaited, a callback made
    // for opening 2 does nothing.
    const quint64 opening = ++m_openings;
    m_openingAwaited = opening;
    QPointer<CaptureCoordinator> self(this);
    auto current = [self, opening] { return self && self->m_openingAwaited == opening; };
    selector.onCancel = [self, current] {
        if (!current())
            return;
        // Cleared before the report is handled: a second report from the same opening is then
        // dropped, and the coordinator no longer counts as awaiting one.
        self->m_openingAwaited = 0;
        self->cancelCapture();
    };
    selector.onCaptured = [self, current](const platform::CapturedRegion &region) {
        if (!current())
            return;
        self->m_openingAwaited = 0;
        self->handleCapturedRegion(region);
    };
    selector.onCaptureFailed = [self, current](const platform::CaptureOverlayError &error) {
        if (!current())
            return;
        self->m_openingAwaited = 0;
        self->failCapture(error);
    };
    // The user drags for half a second or more: time enough to start the
    // text recognition engines beside the selector.
    if (m_app.captureUnderstandingMode() != CaptureUnderstandingMode::visionImage)
        m_app.platform().textRecognizer->warmUp();
    selector.present();
    // present() may already have reported back, which sets the awaited number to 0; comparing it
    // with this opening avoids failing the same capture twice.
    if (!selector.isVisible() && m_openingAwaited == opening) {
        // The selector could not open at all: nothing will report back.
        m_openingAwaited = 0;
        failCapture(platform::CaptureOverlayError::captureFailed(QStringLiteral("The region selector could not open.")));
    }
}

void CaptureCoordinator::handleCapturedRegion(const platform::CapturedRegion &region) {
    // Clears the results of the last capture before storing the new image, so an old payload is
    // never paired with it.
    m_captureError.reset();
    m_latestPayload.reset();
    m_latestImage = region.image;
    emit changed();
    // Used only for the message: 320.5 by 200.4 reads as 321 × 200.
    const qint64 width = roundedHalfAway(region.displayLocalRect.width());
    const qint64 height = roundedHalfAway(region.displayLocalRect.height());
    if (m_captureStartedAtMs) {
        // With a start at 1000 ms and a report at 3500 ms, the duration is 2500 ms.
        const qint64 ms = m_app.clock().monotonicMs() - *m_captureStartedAtMs;
        PipelineTimings timings = m_app.pipelineTimingsStore();
        timings.captureDurationMS = ms;
        m_app.setPipelineTimingsStore(timings);
        qCDebug(lcPipelineTimings, "capture duration: %lld ms", ms);
    }
    m_captureStartedAtMs.reset();
    m_app.setLatestActionTitle(QStringLiteral("Region Captured"));
    const QString size = QString::number(width) + QStringLiteral(" × ") + QString::number(height);

    if (m_app.captureUnderstandingMode() == CaptureUnderstandingMode::visionImage) {
        // Vision mode keeps the prepared payload instead of the image; if it cannot be prepared,
        // the capture ends as a failure that offers a retry.
        const auto payload = GenerationImagePayload::fromImage(region.image);
        if (!payload) {
            m_latestImage.reset();
            failCapture(platform::CaptureOverlayError::captureFailed(
                QStringLiteral("Could not prepare the captured image for Vision mode.")));
            return;
        }
        m_latestPayload = payload;
        m_latestImage.reset();
        emit changed();
        PipelineTimings timings = m_app.pipelineTimingsStore();
        timings.ocrDurationMS.reset();
        m_app.setPipelineTimingsStore(timings);
        m_app.setLatestActionDescription(QStringLiteral("Captured ") + size + QStringLiteral(" pt region. Choose an action."));
        // The picker state is set up first, also for a direct preset, whose run then starts from
        // there without a choice by the user.
        m_app.flowStateMachine().showImagePresetPicker(*payload);
        if (const auto preset = takePendingDirectPreset())
            m_app.generationCoordinator().runPreset(*preset, std::nullopt);
        return;
    }
    // In text mode the pending preset is left in place here, because there is no text to run it on
    // yet.
    m_app.setLatestActionDescription(QStringLiteral("Captured ") + size + QStringLiteral(" pt region. Reading text..."));
    m_app.flowStateMachine().setActiveFlowState(ActiveFlowState::Kind::recognizingText);
    m_app.ocrCoordinator().runOCR(region.image);
}

void CaptureCoordinator::failCapture(const platform::CaptureOverlayError &error) {
    // Without this, the next plain capture would run the preset of the failed one. The image and
    // payload go too, so nothing of the failed attempt is used later.
    m_pendingPresetID.reset();
    m_latestImage.reset();
    m_latestPayload.reset();
    m_captureError = error.description();
    emit changed();
    m_app.setLatestAction(QStringLiteral("Capture Failed"), error.description());
    m_app.flowStateMachine().fail(error.description(), ActiveFlowRecoveryAction::retryCapture,
                                  QStringLiteral("Retry Capture"));
}

void CaptureCoordinator::cancelCapture() {
    m_pendingPresetID.reset();
    m_latestImage.reset();
    m_latestPayload.reset();
    emit changed();
    m_app.setLatestAction(QStringLiteral("Capture Cancelled"), QStringLiteral("Overlay closed without capturing."));
    // Cancelling is the user's choice, so the flow is dismissed rather than failed and no retry is
    // offered.
    m_app.flowStateMachine().dismissFlow();
}

std::optional<PresetOption> CaptureCoordinator::takePendingDirectPreset() {
    if (!m_pendingPresetID)
        return std::nullopt;
    // The id is cleared before the lookup, so it is used up even when the preset has been deleted
    // meanwhile, and a second call gives nullopt.
    const QString id = *m_pendingPresetID;
    m_pendingPresetID.reset();
    for (const auto &preset : m_app.presetStore().presets())
        if (preset.presetID == id)
            return preset;
    return std::nullopt;
}

void CaptureCoordinator::resetShortcutsAndState() {
    // Cancelled first, so that a probe finishing later does not open the selector after the reset.
    TaskHandle::cancelAndClear(m_preparationTask);
    m_pendingPresetID.reset();
    m_previousApp.reset();
    m_latestImage.reset();
    m_latestPayload.reset();
    m_captureError.reset();
    // The defaults have to be in the members before the calls below, which save and register
    // whatever the members hold.
    m_shortcut = defaultCaptureShortcut();
    m_recallShortcut = defaultRecallShortcut();
    emit changed();
    saveShortcut();
    saveRecallShortcut();
    registerCaptureShortcut();
    registerRecallShortcut();
    // Presets keep their own hot keys in the preset store, so these are matched against the
    // store's current list rather than set to a default.
    registerPresetHotkeys();
}

} // namespace vexlo
