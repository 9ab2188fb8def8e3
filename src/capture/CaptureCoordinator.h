#pragma once

// Starts every capture and carries it to the point where text recognition or
// the preset picker takes over: checks the screen-capture permission, resets
// what is left of the previous flow, probes that screenshots work, opens the
// region selector and, once a rectangle is captured, records its timing and
// hands the image to text recognition or, in vision mode, to the image preset
// picker (running at once a preset whose own hot key started the capture).
//
// It also owns the global hot keys: the capture and recall shortcuts (stored
// under "settings.shortcut" and "settings.recallShortcutV1") and each preset's
// own hot key, re-registered whenever the preset list changes.
//
// One capture at a time: from the start of its preparation until the selector
// has reported back (captured, failed or cancelled) the coordinator is busy,
// also in the gap after the selector closed its windows and before the
// screenshot arrives. Each opening is numbered, and a report of an older
// opening is dropped. A new capture takes the flow over from the previous
// one: a run or refine still in progress is cancelled (nothing of it is
// copied, pasted or pinned afterwards) and a recognition still running is
// void. GUI thread only.

#include "base/Async.h"
#include "base/Logging.h"
#include "base/Preferences.h"
#include "capture/GlobalShortcutManager.h"
#include "capture/VexloShortcut.h"
#include "generation/GenerationTypes.h"
#include "generation/PresetOption.h"
#include "platform/selector/RegionSelector.h"
#include "platform/window/WindowService.h"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>

#include <memory>
#include <optional>

namespace vexlo {

class AppState;

class CaptureCoordinator : public QObject {
    Q_OBJECT
public:
    static inline const QString shortcutKey = QStringLiteral("settings.shortcut");
    static inline const QString recallShortcutKey = QStringLiteral("settings.recallShortcutV1");

    static VexloShortcut defaultCaptureShortcut();
    static VexloShortcut defaultRecallShortcut();

    explicit CaptureCoordinator(AppState &app, QObject *parent = nullptr);
    ~CaptureCoordinator() override;

    // --- shortcuts -------------------------------------------------------
    const VexloShortcut &shortcut() const { return m_shortcut; }
    void setShortcut(const VexloShortcut &shortcut);
    const QString &shortcutStatusTitle() const { return m_statusTitle; }
    const QString &shortcutStatusDetail() const { return m_statusDetail; }
    bool shortcutRegistrationFailed() const { return m_registrationFailed; }
    const std::optional<VexloShortcut> &recallShortcut() const { return m_recallShortcut; }
    void setRecallShortcut(const std::optional<VexloShortcut> &shortcut);
    bool recallShortcutRegistrationFailed() const { return m_recallRegistrationFailed; }
    const QSet<QString> &presetHotkeyRegistrationFailures() const { return m_presetFailures; }
    const QHash<QString, VexloShortcut> &registeredPresetHotkeys() const { return m_registeredPresetHotkeys; }
    GlobalShortcutManager &shortcutManager() { return *m_shortcutManager; }

    static VexloShortcut loadShortcut(const Preferences &preferences);
    static std::optional<VexloShortcut> loadRecallShortcut(const Preferences &preferences);
    void saveShortcut();
    void saveRecallShortcut();
    void registerCaptureShortcut();
    void registerRecallShortcut();
    void registerPresetHotkeys();
    void observePresetChanges();

    // --- capture ---------------------------------------------------------
    const std::optional<QImage> &latestCapturedImage() const { return m_latestImage; }
    void clearLatestCapturedImage();
    const std::optional<GenerationImagePayload> &latestVisionImagePayload() const { return m_latestPayload; }
    void setLatestVisionImagePayload(std::optional<GenerationImagePayload> payload);
    const std::optional<QString> &captureErrorMessage() const { return m_captureError; }
    void setCaptureErrorMessage(std::optional<QString> message);
    const std::optional<platform::WindowRef> &previouslyFocusedApp() const { return m_previousApp; }
    void setPreviouslyFocusedApp(std::optional<platform::WindowRef> window) { m_previousApp = std::move(window); }
    const std::optional<QString> &pendingDirectPresetID() const { return m_pendingPresetID; }
    void clearPendingDirectPreset() { m_pendingPresetID.reset(); }
    // Preparing, or the selector open, or its report still outstanding.
    bool isCaptureBusy() const;

    void beginCapture();
    void onCaptureHotKey();
    void onRecallHotKey();
    void beginDirectPresetCapture(const QString &presetID);
    void presentCaptureOverlay();
    void handleCapturedRegion(const platform::CapturedRegion &region);
    void failCapture(const platform::CaptureOverlayError &error);
    void cancelCapture();
    std::optional<PresetOption> takePendingDirectPreset();
    void rememberFrontmostApp();
    void resetShortcutsAndState();

signals:
    void changed();

private:
    void installSelectorCallbacks();
    void activateThisApplication();
    // A new capture stops the run or refine of the previous flow and voids its
    // recognition, so that nothing of it lands in this capture's flow.
    void takeOverFromPreviousFlow();
    void setPreparation(TaskHandle handle) { m_preparationTask = std::move(handle); }

    AppState &m_app;
    VexloShortcut m_shortcut;
    QString m_statusTitle = QStringLiteral("Shortcut Ready");
    QString m_statusDetail = QStringLiteral("Press the shortcut from any app to start capture.");
    bool m_registrationFailed = false;
    std::optional<VexloShortcut> m_recallShortcut;
    bool m_recallRegistrationFailed = false;
    QSet<QString> m_presetFailures;
    std::optional<QImage> m_latestImage;
    std::optional<GenerationImagePayload> m_latestPayload;
    std::optional<QString> m_captureError;
    std::optional<platform::WindowRef> m_previousApp;
    std::unique_ptr<GlobalShortcutManager> m_shortcutManager;
    std::optional<QString> m_pendingPresetID;
    QHash<QString, VexloShortcut> m_registeredPresetHotkeys;
    QMetaObject::Connection m_presetConnection;
    std::optional<qint64> m_captureStartedAtMs;
    TaskHandle m_preparationTask;
    // The number of the selector opening whose report is awaited; 0 for none.
    quint64 m_openingAwaited = 0;
    quint64 m_openings = 0;
};

} // namespace vexlo
