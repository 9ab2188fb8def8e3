/*
 * Turns a symbol name into a tinted pixmap or into a QIcon that picks its colour when it is drawn.
 * Names are looked up in a fixed table, and unknown ones are replaced by a fallback symbol. The
 * icon engine asks symbolColor for the colour of the current mode and symbolPixmap for the pixels,
 * which are rendered from an SVG resource and kept in a cache for the whole process. That cache
 * has no lock and QPixmap belongs to the GUI thread, so drawing calls must come from there.
 */
#include "generation/PresetIcons.h"

#include "base/Text.h"

#include <QApplication>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QSvgRenderer>
#include <QWidget>

// Resources of a static library are registered by name, outside any namespace.
static void initSymbolResources() {
    // The static initialiser runs once, however often symbolPixmap calls this. Without the
    // registration the linker may drop the resources, and the SVG paths would not be found.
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
    // The Settings window's tabs, the preset list and its toolbar.
    "slider.horizontal.3",
    "square.stack.3d.up",
    "wrench.and.screwdriver",
    "plus",
    "square.and.arrow.down",
    "square.and.arrow.up",
    "ellipsis.circle",
    "line.3.horizontal",
    "eye",
    "eye.slash",
    "trash",
    "chevron.up",
    // The setup windows.
    "arrow.right",
    "arrow.clockwise.circle.fill",
    "checkmark.shield",
    "circle.dashed",
    "desktopcomputer",
    "folder",
    "gearshape",
    "hourglass",
    "key.fill",
    "keyboard.badge.ellipsis",
    "lock.open",
    "play.circle.fill",
    "rectangle.dashed.badge.record",
    "star.circle.fill",
};

// Exact, case-sensitive match after trimming; blank and unknown names give null. The result points
// into kSymbols, so it stays valid and needs no freeing.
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

// Draws a symbol in the colour its palette source gives for each mode.
class SymbolIconEngine : public QIconEngine {
public:
    SymbolIconEngine(QString symbol, const QWidget *source, QPalette::ColorRole role, std::optional<QColor> tint)
        : m_symbol(std::move(symbol)), m_source(source), m_hasSource(source != nullptr), m_role(role),
          m_tint(tint) {}

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State, qreal scale) override {
        // Symbols are square, so the shorter edge decides, and at least one pixel is asked for
        // even when the size is empty. The on/off state has no influence.
        const int side = qMax(1, qMin(size.width(), size.height()));
        return symbolPixmap(m_symbol, symbolColor(palette(), mode, m_role, m_tint), side, qMax<qreal>(1.0, scale));
    }
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const int side = qMax(1, qMin(rect.width(), rect.height()));
        const QPixmap pm = scaledPixmap(QSize(side, side), mode, state, dpr);
        // Centres the square: in a 40 by 24 rectangle the side is 24 and the symbol starts 8 to
        // the right. The source rectangle is in the pixmap's own pixels, 48 by 48 at a ratio of 2,
        // so the whole picture is scaled into the target.
        painter->drawPixmap(QRectF(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0,
                                   side, side),
                            pm, QRectF(pm.rect()));
    }
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override {
        const int side = qMin(size.width(), size.height());
        return QSize(side, side);
    }
    // QIcon clones its engine when a shared icon is modified; the copy follows the same palette
    // widget.
    QIconEngine *clone() const override { return new SymbolIconEngine(*this); }
    QString key() const override { return QStringLiteral("vexlo-symbol"); }
    QString iconName() override { return m_symbol; }

private:
    QPalette palette() const {
        // Read at each drawing, so an existing icon follows palette changes. If no widget was
        // given, or it has since been destroyed and the QPointer is null, the application palette
        // takes over.
        if (m_hasSource && m_source)
            return m_source->palette();
        return QApplication::palette();
    }

    QString m_symbol;
    QPointer<const QWidget> m_source;
    bool m_hasSource;
    QPalette::ColorRole m_role;
    std::optional<QColor> m_tint;
};

} // namespace

bool contains(const QString &name) { return find(name) != nullptr; }

// Gives the trimmed table name, so the result can be passed back to the other functions and will
// be found.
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

QIcon icon(const QString &name) { return symbolIcon(name); }

QPixmap symbolPixmap(const QString &name, const QColor &color, int logicalSize, qreal dpr) {
    initSymbolResources();
    const char *symbol = find(name);
    if (!symbol)
        symbol = fallbackSymbol;
    const int pixels = qMax(1, qRound(logicalSize * dpr));
    // The key uses the resolved symbol, so all unknown names share the fallback's entry. HexArgb
    // keeps the alpha in the key; otherwise two opacities of one colour would share a picture.
    const QString key = QString::fromLatin1(symbol) + QLatin1Char('|') + color.name(QColor::HexArgb) +
                        QLatin1Char('|') + QString::number(pixels);
    static QHash<QString, QPixmap> cache;
    if (auto it = cache.constFind(key); it != cache.constEnd())
        return *it;

    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the SVG paints only its shapes, so the rest must be
    // cleared first.
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is read below. If the SVG cannot be
        // loaded, nothing is drawn and the result is transparent.
        QSvgRenderer renderer(resourcePath(symbol));
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    }
    // Black becomes the colour, white a knock-out, grey edges in between.
    QImage tinted(pixels, pixels, QImage::Format_ARGB32);
    // Undoes the premultiplied alpha before brightness is measured. Half-transparent white is
    // stored premultiplied as about 128 per channel and would otherwise look grey and leave a
    // tint.
    const QImage source = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < pixels; ++y) {
        const QRgb *in = reinterpret_cast<const QRgb *>(source.constScanLine(y));
        QRgb *out = reinterpret_cast<QRgb *>(tinted.scanLine(y));
        for (int x = 0; x < pixels; ++x) {
            const double alpha = qAlpha(in[x]) / 255.0;
            const double lightness = qGray(in[x]) / 255.0;
            // Opaque black gives full coverage and opaque white none. An opaque grey of 128 gives
            // 127/255, so with an opaque colour the output alpha is 127.
            const double coverage = alpha * (1.0 - lightness) * color.alphaF();
            out[x] = qRgba(color.red(), color.green(), color.blue(), qBound(0, qRound(coverage * 255), 255));
        }
    }
    QPixmap pixmap = QPixmap::fromImage(tinted);
    // Makes 32 pixels at a ratio of 2 draw as 16 logical units.
    pixmap.setDevicePixelRatio(dpr);
    // The check comes before the insertion, so the cache holds at most 513 entries and is then
    // emptied completely. Pixmaps already handed out stay valid because QPixmap shares its data by
    // reference count.
    if (cache.size() > 512)
        cache.clear();
    cache.insert(key, pixmap);
    return pixmap;
}

// Disabled and selected icons ignore the tint, so they stay greyed out or readable on the
// highlight. Selected also ignores the role and uses the highlighted text colour.
QColor symbolColor(const QPalette &palette, QIcon::Mode mode, QPalette::ColorRole role, std::optional<QColor> tint) {
    switch (mode) {
    case QIcon::Disabled:
        return palette.color(QPalette::Disabled, role);
    case QIcon::Selected:
        return palette.color(QPalette::Active, QPalette::HighlightedText);
    case QIcon::Normal:
    case QIcon::Active:
        break;
    }
    return tint ? *tint : palette.color(QPalette::Active, role);
}

QIcon symbolIcon(const QString &name, const QWidget *paletteSource, QPalette::ColorRole role,
                 std::optional<QColor> tint) {
    // QIcon takes ownership of the engine. The name is resolved first, so iconName reports the
    // symbol actually drawn.
    return QIcon(new SymbolIconEngine(displaySymbol(name), paletteSource, role, tint));
}

} // namespace vexlo::PresetIcons
