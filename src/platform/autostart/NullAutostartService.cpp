/*
 * Serves sessions without start at login: status() reports notRegistered, and setEnabled() throws
 * for false as well as true, so callers must be ready to catch MessageError.
 */
#include "platform/autostart/AutostartService.h"

#include "base/Error.h"

namespace vexlo::platform {

namespace {

class NullAutostartService final : public AutostartService {
public:
    Status status() const override { return Status::notRegistered; }
    void setEnabled(bool) override {
        throw MessageError(QStringLiteral("Starting at login is not available in this session."));
    }
};

} // namespace

std::unique_ptr<AutostartService> makeNullAutostartService() { return std::make_unique<NullAutostartService>(); }

} // namespace vexlo::platform
