#include "platform/clipboard/ClipboardService.h"

#include "base/Logging.h"
#include "platform/x11/Xcb.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

VEXLO_LOGGING_CATEGORY(lcClipboard, "clipboard")

namespace vexlo::platform {

namespace {

// The CLIPBOARD and PRIMARY selections through QClipboard. A copy counts only
// when this process owns the selection afterwards and reads the same text
// back; the text stays available while the application runs (or a clipboard
// manager takes it over), or, for PRIMARY, until something else is selected.
class X11ClipboardService final : public ClipboardService {
public:
    bool setText(const QString &text) override { return put(text, QClipboard::Clipboard); }

    bool setSelectionText(const QString &text) override { return put(text, QClipboard::Selection); }

    std::optional<QString> text() const override {
        QClipboard *clipboard = QGuiApplication::clipboard();
        if (!clipboard)
            return std::nullopt;
        const QMimeData *data = clipboard->mimeData(QClipboard::Clipboard);
        if (!data || !data->hasText())
            return std::nullopt;
        return data->text();
    }

private:
    static bool put(const QString &text, QClipboard::Mode mode) {
        QClipboard *clipboard = QGuiApplication::clipboard();
        if (!clipboard)
            return false;
        clipboard->setText(text, mode);
        const bool owned = mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
        if (!owned) {
            qCWarning(lcClipboard, mode == QClipboard::Selection ? "the primary selection was not taken over"
                                                                 : "the clipboard was not taken over");
            return false;
        }
        return clipboard->text(mode) == text;
    }
};

} // namespace

std::unique_ptr<ClipboardService> makeX11ClipboardService() {
    if (!x11::connection())
        return nullptr;
    return std::make_unique<X11ClipboardService>();
}

} // namespace vexlo::platform
