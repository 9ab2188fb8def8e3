/*
 * Offers the hot-key interface without grabbing any key: each registration is refused as
 * unavailable and no state is kept.
 */
#include "platform/hotkeys/HotKeyService.h"

namespace vexlo::platform {

namespace {

class NullHotKeyService final : public HotKeyService {
public:
    bool isAvailable() const override { return false; }
    HotKeyRegistration registerHotKey(quint32, quint32, quint32) override { return HotKeyRegistration::unavailable; }
    // Nothing to undo, since registerHotKey() never succeeds.
    void unregisterHotKey(quint32) override {}
};

} // namespace

std::unique_ptr<HotKeyService> makeNullHotKeyService() { return std::make_unique<NullHotKeyService>(); }

} // namespace vexlo::platform
