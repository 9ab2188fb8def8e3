#pragma once

// A cancellation flag that any thread may set and a generation reads before
// every token (and between prefill chunks). Setting it twice is harmless.
// To follow a vexlo::CancelToken on the GUI thread, register
// CancelToken::onCancel(token, [flag] { flag->cancel(); }).

#include <atomic>
#include <memory>

namespace vexlo::engine {

class CancelFlag {
public:
    void cancel() noexcept { m_cancelled.store(true, std::memory_order_relaxed); }
    bool isCancelled() const noexcept { return m_cancelled.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_cancelled{false};
};

using CancelFlagPtr = std::shared_ptr<CancelFlag>;

inline CancelFlagPtr makeCancelFlag() { return std::make_shared<CancelFlag>(); }

} // namespace vexlo::engine
