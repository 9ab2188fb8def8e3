/*
 * Refuses writes and reads back no text; setSelectionText() is not overridden because the base
 * class already returns false for it.
 */
#include "platform/clipboard/ClipboardService.h"

namespace vexlo::platform {

namespace {

class NullClipboardService final : public ClipboardService {
public:
    bool setText(const QString &) override { return false; }
    std::optional<QString> text() const override { return std::nullopt; }
};

} // namespace

std::unique_ptr<ClipboardService> makeNullClipboardService() { return std::make_unique<NullClipboardService>(); }

} // namespace vexlo::platform
