#pragma once

// The desktop's small services: showing a file in the file manager, opening an
// address in the user's browser, and starting a new instance of this
// application (the caller quits only when that succeeded).

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace vexlo::platform {

class DesktopService {
public:
    virtual ~DesktopService() = default;
    // Shows the file selected in the file manager (org.freedesktop.FileManager1),
    // else opens its folder. False when neither could be asked.
    virtual bool revealInFileManager(const QString &path) = 0;
    virtual bool openUrl(const QUrl &url) = 0;
    // Starts a new instance of this executable with the same arguments; none
    // on success, else the reason.
    virtual std::optional<QString> startNewInstance() = 0;
};

std::unique_ptr<DesktopService> makeNullDesktopService();
std::unique_ptr<DesktopService> makeFreedesktopService();

} // namespace vexlo::platform
