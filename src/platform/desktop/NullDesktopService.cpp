/*
 * Does nothing and reports failure from each call; startNewInstance() does so by returning a text,
 * since an empty optional would mean success and let the caller quit.
 */
#include "platform/desktop/DesktopService.h"

namespace vexlo::platform {

namespace {

class NullDesktopService final : public DesktopService {
public:
    bool revealInFileManager(const QString &) override { return false; }
    bool openUrl(const QUrl &) override { return false; }
    std::optional<QString> startNewInstance() override {
        return QStringLiteral("Starting a new instance is not available in this session.");
    }
};

} // namespace

std::unique_ptr<DesktopService> makeNullDesktopService() { return std::make_unique<NullDesktopService>(); }

} // namespace vexlo::platform
