/*
 * Answers a paste with `unavailable` at once, looking at neither target nor token, so a cancelled
 * token raises no CancelledError here.
 */
#include "platform/paste/PasteService.h"

namespace vexlo::platform {

namespace {

class NullPasteService final : public PasteService {
public:
    bool isAvailable() const override { return false; }
    QCoro::Task<PasteOutcome> paste(std::optional<WindowRef>, CancelTokenPtr) override {
        co_return PasteOutcome::unavailable;
    }
};

} // namespace

std::unique_ptr<PasteService> makeNullPasteService() { return std::make_unique<NullPasteService>(); }

} // namespace vexlo::platform
