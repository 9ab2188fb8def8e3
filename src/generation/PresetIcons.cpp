#include "generation/PresetIcons.h"

#include "base/Text.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

// Resources of a static library are registered by name, outside any namespace.
static void initSymbolResources() {
    static const bool done = [] {
        Q_INIT_RESOURCE(symbols);
        return true;
    }();
    Q_UNUSED(done);
}

namespace vexlo::PresetIcons {

namespace {

// Every symbol name has a file of the same name in resources/symbols.
constexpr const char *kSymbols[] = {
    // Presets (the first sixteen are the editor's icon choices).
    "sparkles",
    "arrowshape.turn.up.left",
    "text.alignleft",
    "character.bubble",
    "list.bullet.rectangle",
    "lightbulb",
    "wand.and.stars",
    "quote.bubble",
    "envelope",
    "bubble.left.and.bubble.right",
    "pencil.line",
    "text.bubble",
    "doc.text",
    "checklist",
    "scissors",
    "globe",
    "bubble.left",
    "pencil",
    "checkmark.circle",
    "questionmark.circle",
    "list.bullet",
    "magnifyingglass",
    "chevron.left.forwardslash.chevron.right",
    "book",
    "briefcase",
    "person",
    "star",
    "bolt",
    "flag",
    "tag",
    "heart",
    // The cursor companion's controls and status.
    "exclamationmark.triangle.fill",
    "exclamationmark.bubble",
    "selection.pin.in.out",
    "checkmark.circle.fill",
    "checkmark",
    "circle",
    "chevron.right",
    "chevron.left",
    "chevron.down",
    "arrow.clockwise",
    "square.and.pencil",
    "xmark",
    "keyboard",
    "doc.on.doc",
    "hand.raised.fill",
    "arrow.uturn.backward",
    "arrow.uturn.forward",
    "arrow.down.right.and.arrow.up.left",
    "arrow.up.left.and.arrow.down.right",
    "person.crop.square",
    "return",
    // The Settings window's local model badges.
    "arrow.down.circle",
    "arrow.down.circle.fill",
    "checkmark.seal.fill",
};

const char *find(const QString &name) {
    const QString key = text::trimmed(name);
    if (key.isEmpty())
        return nullptr;
    for (const char *symbol : kSymbols) {
        if (key == QLatin1String(symbol))
            return symbol;
    }
    return nullptr;
}

QString resourcePath(const char *symbol) {
    return QStringLiteral(":/vexlo/symbols/") + QLatin1String(symbol) + QStringLiteral(".svg");
}

} // namespace

bool contains(const QString &name) { return find(name) != nullptr; }

QString displaySymbol(const QString &name) {
    const char *symbol = find(name);
    return QString::fromLatin1(symbol ? symbol : fallbackSymbol);
}

QStringList symbolNames() {
    QStringList names;
    for (const char *symbol : kSymbols)
        names << QString::fromLatin1(symbol);
    return names;
}

QIcon icon(const QString &name) {
    initSymbolResources();
    const char *symbol = find(name);
    return QIcon(resourcePath(symbol ? symbol : fallbackSymbol));
}

QPixmap symbolPixmap(const QString &name, const QColor &color, int logicalSize, qreal dpr) {
    initSymbolResources();
    const char *symbol = find(name);
    if (!symbol)
        symbol = fallbackSymbol;
    const int pixels = qMax(1, qRound(logicalSize * dpr));
    const QString key = QString::fromLatin1(symbol) + QLatin1Char('|') + color.name(QColor::HexArgb) +
                        QLatin1Char('|') + QString::number(pixels);
    static QHash<QString, QPixmap> cache;
    if (auto it = cache.constFind(key); it != cache.constEnd())
        return *it;

    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QSvgRenderer renderer(resourcePath(symbol));
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    }
    // Black becomes the colour, white a knock-out, grey edges in between.
    QImage tinted(pixels, pixels, QImage::Format_ARGB32);
    const QImage source = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < pixels; ++y) {
        const QRgb *in = reinterpret_cast<const QRgb *>(source.constScanLine(y));
        QRgb *out = reinterpret_cast<QRgb *>(tinted.scanLine(y));
        for (int x = 0; x < pixels; ++x) {
            const double alpha = qAlpha(in[x]) / 255.0;
            const double lightness = qGray(in[x]) / 255.0;
            const double coverage = alpha * (1.0 - lightness) * color.alphaF();
            out[x] = qRgba(color.red(), color.green(), color.blue(), qBound(0, qRound(coverage * 255), 255));
        }
    }
    QPixmap pixmap = QPixmap::fromImage(tinted);
    pixmap.setDevicePixelRatio(dpr);
    if (cache.size() > 512)
        cache.clear();
    cache.insert(key, pixmap);
    return pixmap;
}

} // namespace vexlo::PresetIcons
