#pragma once

// The local-model side of the provider settings: which catalogue model is the
// active one (the vision model in vision capture mode, else the text model),
// picking a model (with a one-time warning when it wants more than half of
// this computer's memory), and the first-launch prompt: the "Local Model
// Setup" window offered to a user who chose the local provider but has no
// model of the needed kind on disk.
//
// It works beside ProviderSettingsViewModel (which holds the model ids and
// the download flags) and reaches it through AppState. It follows the
// downloader, the provider choice and the capture mode by itself once
// start() ran.
//
// Two rules differ from a plain reading of the flags:
// - picking a model warms it only when its snapshot is already on disk: a
//   model is never fetched behind the user's back (downloads belong to the
//   downloader, with its progress and cancel);
// - the first-launch flags follow the category they belong to: "Not now"
//   dismisses the prompt of the active category, and a completed download
//   marks the category of the model that completed.
//
// Preference flags (absent means false): "localModel.firstDownloadCompleted",
// "localVisionModel.firstDownloadCompleted",
// "localModel.firstLaunchPromptDismissed",
// "localVisionModel.firstLaunchPromptDismissed", "localModel.warning.ramShown".
// GUI thread only.

#include "base/Async.h"
#include "localmodels/LocalModelDescriptor.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace vexlo {

class AppState;
class LocalModelDownloader;
class LocalModelFirstLaunchController;
enum class ProviderOption;
enum class CaptureUnderstandingMode;

class LocalModelSelection : public QObject {
    Q_OBJECT
public:
    static inline const QString textDownloadCompletedKey = QStringLiteral("localModel.firstDownloadCompleted");
    static inline const QString visionDownloadCompletedKey = QStringLiteral("localVisionModel.firstDownloadCompleted");
    static inline const QString textPromptDismissedKey = QStringLiteral("localModel.firstLaunchPromptDismissed");
    static inline const QString visionPromptDismissedKey =
        QStringLiteral("localVisionModel.firstLaunchPromptDismissed");
    static inline const QString ramWarningShownKey = QStringLiteral("localModel.warning.ramShown");

    // physicalMemory: this computer's memory in bytes; none reads it from the system.
    explicit LocalModelSelection(AppState &app, std::function<qint64()> physicalMemory = {},
                                 QObject *parent = nullptr);
    ~LocalModelSelection() override;

    // Installed memory in bytes, from the system (0 when it cannot be read).
    static qint64 systemPhysicalMemory();

    // Watches the downloader, the provider, the capture mode and the reset of
    // all data, then runs the start-up evaluation of the first-launch prompt.
    void start();

    LocalModelCategory activeCategory() const;
    LocalModelDescriptor activeLocalModel() const;
    void downloadActiveLocalModel();
    void selectLocalModel(const LocalModelDescriptor &descriptor);
    void updateRAMWarning(const LocalModelDescriptor &descriptor);
    const std::optional<QString> &localModelRAMWarningMessage() const { return m_ramWarning; }
    // "Use it anyway": the warning goes; only a new warning brings it back.
    void dismissRAMWarning();

    void handleDownloadStateChange();
    void evaluateFirstLaunchPrompt(bool force);
    void dismissFirstLaunchPrompt();
    void handleFirstLaunchWindowClosed();
    void handleProviderChange(ProviderOption oldValue, ProviderOption newValue);
    // Marks the category's first download (and dismisses its prompt); closes
    // the window when that is the active category.
    void markFirstDownloadCompleted(LocalModelCategory category);
    bool hasCompletedFirstDownload() const;
    bool isFirstLaunchPromptDismissed() const;
    bool isLocalModelFirstLaunchPromptVisible() const { return m_promptVisible; }
    // Closes the window and forgets the warning (the reset of all data).
    void reset();

    LocalModelFirstLaunchController &firstLaunchController() const { return *m_firstLaunch; }

signals:
    void changed();

private:
    LocalModelDownloader &downloader() const;
    void setPromptVisible(bool visible);
    void showFirstLaunchWindow();

    AppState &m_app;
    std::function<qint64()> m_physicalMemory;
    std::unique_ptr<LocalModelFirstLaunchController> m_firstLaunch;
    std::optional<QString> m_ramWarning;
    bool m_promptVisible = false;
    TaskHandle m_evaluation;
    std::optional<ProviderOption> m_lastProvider;
    std::optional<CaptureUnderstandingMode> m_lastMode;
};

} // namespace vexlo
