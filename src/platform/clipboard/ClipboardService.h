#pragma once

// The clipboard. setText succeeds only when this application owns the
// clipboard afterwards and reading it back gives the same text, so a failed
// copy is never mistaken for a copied draft.

#include <QString>

#include <memory>
#include <optional>

namespace vexlo::platform {

class ClipboardService {
public:
    virtual ~ClipboardService() = default;
    virtual bool setText(const QString &text) = 0;
    // The clipboard's text now; none when it holds no text or cannot be read.
    virtual std::optional<QString> text() const = 0;
};

std::unique_ptr<ClipboardService> makeNullClipboardService();
std::unique_ptr<ClipboardService> makeX11ClipboardService();

} // namespace vexlo::platform
