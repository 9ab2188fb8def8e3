/*
 * Builds the two stock sets of services, one around the loaded platform and one around the null
 * platform, and picks the model downloader in use.
 */
#include "app/AppServices.h"

#include "localmodels/LocalModelDownloader.h"

#include <QCoreApplication>

namespace vexlo {

std::shared_ptr<AppServices> AppServices::forApplication() {
    auto services = std::make_shared<AppServices>();
    services->platform = platform::PlatformServices::load();
    services->localModels = makeNullLocalModelRuntime();
    // Qt knows this path only once the QCoreApplication exists, so forApplication has to be called
    // after that.
    services->applicationPath = QCoreApplication::applicationFilePath();
    return services;
}

std::shared_ptr<AppServices> AppServices::null() {
    auto services = std::make_shared<AppServices>();
    services->platform = platform::PlatformServices::null();
    services->localModels = makeNullLocalModelRuntime();
    return services;
}

LocalModelDownloader &AppServices::modelDownloader() const {
    return downloader ? *downloader : LocalModelDownloader::shared();
}

} // namespace vexlo
