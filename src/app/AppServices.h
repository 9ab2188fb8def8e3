#pragma once

// What AppState reaches outside the application's own logic: the platform
// services, the local model runtime and its downloader, the HTTP client, the
// clock and the companion's controller factory. The application fills it from
// the environment (forApplication); tests build one with fakes at the edges.

#include "base/Clock.h"
#include "companion/CompanionController.h"
#include "localmodels/ModelManaging.h"
#include "platform/services/PlatformServices.h"

#include <QString>

#include <memory>

class QNetworkAccessManager;

namespace vexlo {

class LocalModelDownloader;

struct AppServices {
    std::unique_ptr<platform::PlatformServices> platform;
    std::unique_ptr<LocalModelRuntime> localModels;
    // The model downloader; none means the process-wide shared one.
    LocalModelDownloader *downloader = nullptr;
    // The HTTP client of the providers; none means the shared one.
    QNetworkAccessManager *network = nullptr;
    Clock *clock = &Clock::system();
    // Makes the companion's controller; none means a headless controller.
    CompanionControllerFactory companionFactory;
    // Where this application lives (what "Find Vexlo" shows in the file manager).
    QString applicationPath;

    // The platform chosen from the environment, the null local runtime (until
    // a real one is installed), the real clock.
    static std::shared_ptr<AppServices> forApplication();
    // Every service null; tests replace the members they fake.
    static std::shared_ptr<AppServices> null();

    LocalModelDownloader &modelDownloader() const;
};

} // namespace vexlo
