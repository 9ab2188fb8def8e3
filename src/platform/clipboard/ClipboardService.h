#pragma once

// The clipboard, and the primary selection beside it (what X terminals paste
// with Shift+Insert or the middle button). A write succeeds only when this
// application owns the selection afterwards and reading it back gives the
// same text, so a failed copy is never mistaken for a copied draft.

#include <QString>

#include <memory>
#include <optional>

namespace vexlo::platform {

class ClipboardService {
public:
    virtual ~ClipboardService() = default;
    virtual bool setText(const QString &text) = 0;
    // Puts `text` in the primary selection; the clipboard is left as it is.
    // False where there is no primary selection.
    virtual bool setSelectionText(const QString &) { return false; }
    // The clipboard's text now; none when it holds no text or cannot be read.
    virtual std::optional<QString> text() const = 0;
};

std::unique_ptr<ClipboardService> makeNullClipboardService();
std::unique_ptr<ClipboardService> makeX11ClipboardService();

} // namespace vexlo::platform
