/*
 * A window service that knows no windows: it names no front window, answers no to every question
 * and refuses every activation. A caller that remembers frontWindow() thus gets nothing to
 * re-activate later.
 */
#include "platform/window/WindowService.h"

namespace vexlo::platform {

namespace {

class NullWindowService final : public WindowService {
public:
    bool isAvailable() const override { return false; }
    std::optional<WindowRef> frontWindow() const override { return std::nullopt; }
    bool isAlive(const WindowRef &) const override { return false; }
    bool isActive(const WindowRef &) const override { return false; }
    bool activate(const WindowRef &, quint32) override { return false; }
    bool activateOwnWindow(quint64, quint32) override { return false; }
};

} // namespace

std::unique_ptr<WindowService> makeNullWindowService() { return std::make_unique<NullWindowService>(); }

} // namespace vexlo::platform
