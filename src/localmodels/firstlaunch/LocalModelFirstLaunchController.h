#pragma once

// The one-time local model setup window, "Local Model Setup": it offers the
// download of the default model of the needed category (text, or vision in
// vision capture mode), follows the download in the shared downloader, and
// reports success or failure. The owner (the local model selection) decides
// when to show and close it and learns through onWindowClosed when the user
// closed it; a close by the program (close()) does not call it.
//
// The window's content reads its category through the context at every
// redraw and redraws on every change of the downloader's states (refresh()
// redraws on demand, for a change of the capture mode). GUI thread only.

#include "localmodels/LocalModelDescriptor.h"
#include "localmodels/LocalModelDownloader.h"

#include <QObject>
#include <QPointer>
#include <QSize>

#include "app/onboarding/SetupWindow.h"

#include <functional>

namespace vexlo {



struct LocalModelFirstLaunchContext {
    LocalModelDownloader *downloader = nullptr;
    std::function<LocalModelCategory()> category;
    // "Download default model" and "Retry ...": start the default model's download.
    std::function<void()> downloadDefaultModel;
    // "Browse all models in Settings".
    std::function<void()> browseAllModels;
    // "Not now": the owner records the dismissal and closes the window.
    std::function<void()> notNow;
};

// What the card shows, decided from the downloader's states over the
// category's models in catalogue order.
struct FirstLaunchSetupState {
    enum class Kind { notDownloaded, downloading, completed, failed };
    Kind kind = Kind::notDownloaded;
    QString displayName; // downloading, completed
    QString message;     // failed

    static FirstLaunchSetupState decide(LocalModelCategory category,
                                        const std::function<LocalModelDownloader::DownloadState(const QString &)> &stateOf);
    friend bool operator==(const FirstLaunchSetupState &, const FirstLaunchSetupState &) = default;
};

class LocalModelFirstLaunchController : public QObject {
    Q_OBJECT
public:
    static inline const QSize windowSize{520, 320};

    explicit LocalModelFirstLaunchController(QObject *parent = nullptr);
    ~LocalModelFirstLaunchController() override;

    void show(LocalModelFirstLaunchContext context);
    void close();
    void refresh();
    bool hasWindow() const { return m_window != nullptr; }
    QWidget *window() const;

    std::function<void()> onWindowClosed;

private:
    void handleWindowClosed();

    QPointer<SetupWindow> m_window;
};

// The window's content alone (also rendered by tests).
QWidget *makeLocalModelFirstLaunchView(LocalModelFirstLaunchContext context, QWidget *parent = nullptr);

} // namespace vexlo
