/*
 * Draws the companion's shared look: colours, fonts, painted surfaces and the small widgets built
 * from them. Most of it depends on appearance(), which is asked afresh on each call, so whatever
 * is resolved while painting follows a desktop change at the next repaint. Colours already stored
 * in a palette, a style sheet string or a widget stay as they are until set again. The public
 * paint functions save and restore the painter and stack translucent layers, so their drawing
 * order matters. Tooltips run on events instead: a filter on the control starts a delay on a
 * Clock, which then puts a bubble inside the control's window.
 */
#include "companion/VisualKit.h"

#include "companion/X11WindowTraits.h"
#include "generation/PresetIcons.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStyleHints>
#include <QTextLayout>

#include <cmath>

namespace vexlo::companion {

namespace {

// Hands out a reference to one static slot, so the same call serves for reading and for assigning.
// Being local to the function, it is created on first use.
std::optional<Appearance> &overrideSlot() {
    static std::optional<Appearance> slot;
    return slot;
}

// Asks the platform's colour scheme where Qt offers it. If that is unknown, or Qt is older than
// 6.5, a window colour of less than half lightness counts as dark.
bool desktopIsDark() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    const Qt::ColorScheme scheme = QGuiApplication::styleHints()->colorScheme();
    if (scheme != Qt::ColorScheme::Unknown)
        return scheme == Qt::ColorScheme::Dark;
#endif
    return QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
}

QPainterPath roundedPath(const QRectF &rect, qreal radius) {
    QPainterPath path;
    // Half the shorter side is the largest radius that makes sense: for a 20 by 10 rectangle a
    // radius of 8 becomes 5, which gives a pill.
    const qreal r = qMin(radius, qMin(rect.width(), rect.height()) / 2);
    path.addRoundedRect(rect, r, r);
    return path;
}

// An inner stroke: the line lies wholly inside the shape's edge.
void innerStroke(QPainter &painter, const QRectF &rect, qreal radius, const QColor &color, qreal width) {
    // A pen is centred on its path, so the path moves in by half the width and the radius shrinks
    // with it. A 0.7 line on a radius of 12 runs on a path inset by 0.35 with a radius of 11.65.
    const qreal half = width / 2;
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, width));
    painter.drawPath(roundedPath(rect.adjusted(half, half, -half, -half), qMax<qreal>(0, radius - half)));
}

// A soft shadow: stacked rounded rectangles growing outward, so the alpha
// falls off linearly from the shape's edge over `blur` points.
void softShadow(QPainter &painter, const QRectF &rect, qreal radius, const QColor &color, qreal blur, qreal dy) {
    const int steps = 9;
    painter.setPen(Qt::NoPen);
    for (int i = steps; i >= 1; --i) {
        // For a blur of 18 the growth goes from 12 in the first layer down to -4 in the last, so
        // the largest layer reaches 12 px past the shape and the smallest lie under it.
        const qreal grow = blur * i / steps - blur / 3;
        QColor c = color;
        // Each of the nine layers gets about 0.18 of the colour's alpha; the shadow darkens inward
        // because more layers overlap there.
        c.setAlphaF(color.alphaF() / steps * 1.6);
        painter.setBrush(c);
        painter.drawPath(roundedPath(rect.adjusted(-grow, -grow + dy, grow, grow + dy), radius + qMax<qreal>(0, grow)));
    }
}

} // namespace

// An override replaces both answers, dark and composited, together. Nothing is cached, so without
// one the desktop is asked on each call.
Appearance appearance() {
    if (overrideSlot())
        return *overrideSlot();
    return Appearance{desktopIsDark(), compositorRunning()};
}

// An empty value returns to the desktop's own look. Widgets already on screen are not repainted
// from here.
void setAppearanceOverride(std::optional<Appearance> appearance) { overrideSlot() = appearance; }

// Where X11 is not available a compositor is taken for granted, and the surfaces are drawn
// translucent.
bool compositorRunning() {
    if (!x11::available())
        return true;
    return x11::compositorRunning();
}

namespace colors {

// Scales the colour's own alpha and does not replace it: 0.4 on a colour of alpha 150 gives 60.
QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(qBound<qreal>(0, color.alphaF() * alpha, 1));
    return color;
}

// Follows the desktop's highlight colour. A highlight with too little saturation falls back to the
// same blue that blue() returns, in its dark or light variant.
QColor accent() {
    const bool dark = appearance().dark;
    QColor highlight = QGuiApplication::palette().color(QPalette::Highlight);
    // A palette without a real accent (grey highlight) gets the system blue.
    if (highlight.hslSaturationF() < 0.25)
        return dark ? QColor(10, 132, 255) : QColor(0, 122, 255);
    return highlight;
}
QColor blue() { return appearance().dark ? QColor(10, 132, 255) : QColor(0, 122, 255); }
QColor green() { return appearance().dark ? QColor(48, 209, 88) : QColor(40, 180, 70); }
QColor orange() { return appearance().dark ? QColor(255, 159, 10) : QColor(240, 140, 0); }
QColor red() { return appearance().dark ? QColor(255, 69, 58) : QColor(230, 50, 40); }
// Text colours are slightly translucent, so they pick up some of the surface below. Code that
// scales them with withAlpha starts from this alpha, not from full opacity.
QColor primary() { return appearance().dark ? QColor(255, 255, 255, 235) : QColor(0, 0, 0, 222); }
QColor secondary() { return appearance().dark ? QColor(235, 235, 245, 150) : QColor(60, 60, 67, 158); }

namespace {

// Relative luminance as WCAG defines it, from 0 for black to 1 for white. Alpha plays no part, so
// translucent colours have to be blended onto their background first.
double luminance(const QColor &c) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// Lays one colour over another and returns an opaque result. The lower colour's alpha is ignored:
// half-transparent black over white gives mid grey.
QColor blend(const QColor &over, const QColor &under) {
    const double a = over.alphaF();
    return QColor::fromRgbF(float(over.redF() * a + under.redF() * (1 - a)),
                            float(over.greenF() * a + under.greenF() * (1 - a)),
                            float(over.blueF() * a + under.blueF() * (1 - a)));
}

} // namespace

// The order of the arguments does not matter. The ratio runs from 1 for equal luminance to 21 for
// black and white, which is 1.05 / 0.05.
double contrastRatio(const QColor &a, const QColor &b) {
    const double la = luminance(a), lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

// Returns an opaque colour, moved step by step away from the background until the ratio is met. A
// colour that already meets it comes back merely blended.
QColor readableOn(const QColor &color, const QColor &background, double ratio) {
    // Contrast needs an opaque background, so a translucent one is taken as lying on white.
    // Callers with another surface behind it should blend first, as readableText does.
    const QColor under = background.alpha() == 255 ? background : blend(background, Qt::white);
    QColor result = blend(color, under);
    // Towards white on a dark background, towards black on a light one.
    const bool lighten = luminance(under) < 0.18;
    // Each step covers 8% of the distance still left to white or black. The limit of 40 steps ends
    // the loop when the ratio cannot be reached; by then less than 4% of the distance remains.
    for (int step = 0; step < 40 && contrastRatio(result, under) < ratio; ++step) {
        result = lighten ? blend(QColor::fromRgbF(1, 1, 1, 0.08f), result)
                         : blend(QColor::fromRgbF(0, 0, 0, 0.08f), result);
    }
    return result;
}

// Contrast works both ways, so treating white as the background darkens the fill until white text
// can be read on it.
QColor fillUnderWhiteText(const QColor &color) { return readableOn(color, QColor(Qt::white)); }

// The translucent fill is first blended onto a typical surface colour, so the text is measured
// against what the user sees behind it.
QColor readableText(const QColor &color, const QColor &fill) {
    // The surfaces' flat colour as it reads over a desktop.
    const QColor surface = appearance().dark ? QColor(44, 44, 46) : QColor(242, 242, 244);
    return readableOn(color, blend(fill, surface));
}

QColor tint(VexloStatusTint tint) {
    switch (tint) {
    case VexloStatusTint::neutral:
        return secondary();
    case VexloStatusTint::info:
        return blue();
    case VexloStatusTint::success:
        return green();
    case VexloStatusTint::warning:
        return orange();
    case VexloStatusTint::danger:
        return red();
    case VexloStatusTint::accent:
        return accent();
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new tint is not handled.
    return accent();
}

} // namespace colors

namespace fonts {

// Starts from the application's font and replaces the size with one in pixels, to match the pixel
// measures in the widgets' layouts. The font is copied at the call, so a widget that stored it
// keeps it when the application's font changes.
QFont caption(QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(12);
    font.setWeight(weight);
    return font;
}
QFont caption2(QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(11);
    font.setWeight(weight);
    return font;
}
QFont callout() {
    QFont font = QApplication::font();
    font.setPixelSize(13);
    return font;
}
QFont monoDigits(QFont font) {
    // The interface fonts draw digits of equal width already; keep the hint
    // so a font that does not is at least not kerned.
    font.setKerning(false);
    return font;
}

} // namespace fonts

// Paints a panel from the bottom up: shadow, base fill, diagonal sheen, then the edge lines. Later
// layers are translucent and count on the ones below.
void paintCompanionSurface(QPainter &painter, const QRectF &rect, const QColor &tint, qreal radius, bool elevated) {
    const Appearance look = appearance();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = roundedPath(rect, radius);
    // The shadow also covers the area under the panel, so it has to be painted before the fill.
    if (elevated)
        paintCompanionShadow(painter, rect, tint, radius);
    painter.setPen(Qt::NoPen);
    // The two fills add up: alphas of 150 and 173 cover about 87% in dark mode, and 150 and 230
    // about 96% in light mode. The rest lets the desktop show through.
    if (look.composited) {
        // The material: what lies behind, dimmed toward the appearance's base.
        painter.setBrush(look.dark ? QColor(36, 36, 38, 150) : QColor(246, 246, 248, 150));
        painter.drawPath(shape);
        painter.setBrush(look.dark ? QColor(0, 0, 0, 173) : QColor(255, 255, 255, 230));
        painter.drawPath(shape);
    } else {
        // No compositor: the window cannot be translucent, so the fill is opaque.
        painter.setBrush(look.dark ? QColor(28, 28, 30) : QColor(250, 250, 251));
        painter.drawPath(shape);
    }
    // Runs from the top left corner to the bottom right, from a white sheen to a trace of the
    // tint.
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    if (look.dark) {
        gradient.setColorAt(0, QColor(255, 255, 255, 36));
        gradient.setColorAt(0.5, QColor(255, 255, 255, 8));
        gradient.setColorAt(1, colors::withAlpha(tint, 0.08));
    } else {
        gradient.setColorAt(0, QColor(255, 255, 255, 184));
        gradient.setColorAt(0.5, QColor(255, 255, 255, 66));
        gradient.setColorAt(1, colors::withAlpha(tint, 0.05));
    }
    painter.setBrush(gradient);
    painter.drawPath(shape);
    if (!look.dark)
        innerStroke(painter, rect, radius, QColor(0, 0, 0, 30), 0.7); // keeps a light panel apart from light windows
    // The white line is the panel's bright rim; the tinted one goes on last, slightly wider, and
    // colours it.
    innerStroke(painter, rect, radius, look.dark ? QColor(255, 255, 255, 41) : QColor(255, 255, 255, 209), 0.7);
    innerStroke(painter, rect, radius, colors::withAlpha(tint, look.dark ? 0.34 : 0.26), 0.9);
    painter.restore();
}

// Draws nothing without a compositor, as the area around the panel could not be see-through. The
// caller has to leave room around rect: the layers grow by 12 px, so the black shadow, moved down
// by 10, reaches 22 px below, and the tinted one, moved down by 4, reaches 8 px above.
void paintCompanionShadow(QPainter &painter, const QRectF &rect, const QColor &tint, qreal radius) {
    const Appearance look = appearance();
    if (!look.composited)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    softShadow(painter, rect, radius, QColor(0, 0, 0, look.dark ? 92 : 46), 18, 10);
    softShadow(painter, rect, radius, colors::withAlpha(tint, look.dark ? 0.20 : 0.12), 18, 4);
    painter.restore();
}

// The common look of chips, fields and similar controls. An active control takes the tint for fill
// and edge; an idle one uses faint neutral colours and ignores the tint.
void paintControlSurface(QPainter &painter, const QRectF &rect, const QColor &tint, qreal radius, bool active) {
    const bool dark = appearance().dark;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = roundedPath(rect, radius);
    painter.setPen(Qt::NoPen);
    if (active)
        painter.setBrush(colors::withAlpha(tint, dark ? 0.24 : 0.14));
    else
        painter.setBrush(dark ? QColor(255, 255, 255, 26) : QColor(0, 0, 0, 11));
    painter.drawPath(shape);
    // A highlight from the top edge that fades to nothing at the bottom, laid over both the active
    // and the idle fill.
    QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
    gradient.setColorAt(0, dark ? QColor(255, 255, 255, 20) : QColor(255, 255, 255, 140));
    gradient.setColorAt(1, QColor(255, 255, 255, 0));
    painter.setBrush(gradient);
    painter.drawPath(shape);
    if (active)
        innerStroke(painter, rect, radius, colors::withAlpha(tint, dark ? 0.72 : 0.58), 0.9);
    else
        innerStroke(painter, rect, radius, colors::withAlpha(colors::primary(), dark ? 0.18 : 0.12), 0.7);
    painter.restore();
}

// A flat tinted card without sheen or shadow, for use inside a panel that already has them.
void paintCardBackground(QPainter &painter, const QRectF &rect, const QColor &tint, qreal radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors::withAlpha(tint, 0.08));
    painter.drawPath(roundedPath(rect, radius));
    innerStroke(painter, rect, radius, colors::withAlpha(tint, 0.18), 0.5);
    painter.restore();
}

// Works on a copy of the control's palette, so roles not named here keep their values. It stores
// fixed colours, and a change of appearance needs another call.
void setTextControlColors(QWidget *control, const QColor &text, const QColor &placeholder) {
    QPalette p = control->palette();
    // Both groups get the same colours, so the text does not change when the window loses
    // activation.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::PlaceholderText, placeholder);
    }
    // Disabled text keeps 40% of its alpha, the same dimming the buttons here use.
    p.setColor(QPalette::Disabled, QPalette::Text, colors::withAlpha(text, 0.4));
    p.setColor(QPalette::Disabled, QPalette::PlaceholderText, colors::withAlpha(placeholder, 0.4));
    control->setPalette(p);
}

// The string begins with a space so that it can be appended to other rules. Its colours are those
// of the moment, so the caller has to ask again after an appearance change. ReplyIntentCard counts
// on the width of 7 px when it sets its grid margin.
QString slimScrollBars() {
    const bool dark = appearance().dark;
    const QString handle = dark ? QStringLiteral("rgba(255,255,255,70)") : QStringLiteral("rgba(0,0,0,60)");
    return QStringLiteral(
               " QScrollBar:vertical { width: 7px; background: transparent; margin: 0; }"
               " QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; margin: 0 1px; }"
               " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
               " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
        .arg(handle);
}

// Like slimScrollBars, this fixes the present colours in a string that has to be made again for a
// new appearance.
QString companionComboBoxStyle() {
    const bool dark = appearance().dark;
    const QColor text = colors::primary();
    // Qt style sheets accept alpha as a whole number up to 255, so the colour's own value goes in
    // unchanged.
    const QString textColor = QStringLiteral("rgba(%1,%2,%3,%4)").arg(text.red()).arg(text.green()).arg(text.blue()).arg(text.alpha());
    const QString fill = dark ? QStringLiteral("rgba(255,255,255,26)") : QStringLiteral("rgba(0,0,0,11)");
    const QString border = dark ? QStringLiteral("rgba(255,255,255,46)") : QStringLiteral("rgba(0,0,0,30)");
    const QString popup = dark ? QStringLiteral("#2c2c2e") : QStringLiteral("#fbfbfc");
    const QColor accent = colors::accent();
    // All five values are filled in by one arg call; %1 and %3 appear twice, so the box and its
    // popup share text and border colours. accent.name() carries no alpha, which makes the
    // selection opaque.
    return QStringLiteral(
               "QComboBox { color: %1; background: %2; border: 0.7px solid %3; border-radius: 6px; padding: 2px 22px 2px 8px; min-height: 18px; }"
               " QComboBox::drop-down { border: none; width: 18px; }"
               " QComboBox::down-arrow { image: url(:/vexlo/symbols/chevron.down.svg); width: 8px; height: 8px; }"
               " QComboBox QAbstractItemView { color: %1; background: %4; border: 0.7px solid %3; border-radius: 6px; padding: 4px; outline: none;"
               " selection-background-color: %5; selection-color: white; }")
        .arg(textColor, fill, border, popup, accent.name());
}

// ---- PlainLabel

PlainLabel::PlainLabel(const QString &text, QWidget *parent) : QLabel(parent) {
    // Texts can come from outside, such as a message preview, so markup in them is shown as typed
    // and not interpreted.
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setText(text);
}

// paintEvent takes its pen from WindowText, so that role is the one that counts for the drawing.
void PlainLabel::setColor(const QColor &color) {
    QPalette p = palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    setPalette(p);
}

// 1 means a single elided line, a larger number wraps and elides the last line, and 0 or less
// wraps without limit. The size hints depend on this, so the layout is told as well.
void PlainLabel::setMaximumLines(int lines) {
    m_maxLines = lines;
    setWordWrap(lines != 1);
    updateGeometry();
    update();
}

// QLabel::setText is not virtual. Setting the text through a QLabel pointer would leave m_fullText
// behind, and measuring and painting both use m_fullText.
void PlainLabel::setText(const QString &text) {
    m_fullText = text;
    QLabel::setText(text);
    updateGeometry();
}

namespace {

// The text broken into lines of at most `width` pixels, as the label draws it.
QStringList layoutLines(const QString &text, const QFont &font, int width) {
    // Breaks each paragraph by itself. An empty one still gives a line, so "a", a blank line and
    // "b" come out as three.
    QStringList lines;
    for (const QString &paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font);
        QTextOption option;
        // Breaks at words where possible and inside a word where not, so a long address does not
        // run past the edge.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        bool any = false;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // A width of zero or less, as before the first layout, is raised to 1.
            line.setLineWidth(qMax(1, width));
            lines << paragraph.mid(line.textStart(), line.textLength());
            any = true;
        }
        layout.endLayout();
        if (!any)
            lines << QString();
    }
    return lines;
}

} // namespace

// Returns the text with its line breaks settled for this width. paintEvent draws the result as it
// is, and heightForWidth counts lines with the same layoutLines, so measuring and drawing agree.
QString PlainLabel::elidedFor(int width) const {
    const QFontMetrics metrics(font());
    // A one-line label turns newlines into spaces, so the later paragraphs are kept as far as they
    // fit.
    if (m_maxLines == 1)
        return metrics.elidedText(QString(m_fullText).replace(QLatin1Char('\n'), QLatin1Char(' ')), Qt::ElideRight, width);
    QStringList lines = layoutLines(m_fullText, font(), width);
    if (m_maxLines > 0 && lines.size() > m_maxLines) {
        QString rest = lines.mid(m_maxLines - 1).join(QLatin1Char(' ')).simplified();
        lines = lines.mid(0, m_maxLines - 1);
        lines << metrics.elidedText(rest, Qt::ElideRight, width);
    }
    // A wrapped line keeps the space it was broken at, which would shift centred or right-aligned
    // text.
    for (QString &line : lines) {
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
    }
    return lines.join(QLatin1Char('\n'));
}

// A single line asks for its full text width and 3 px to spare. Wrapped text has no natural width,
// so it offers 200 with the height that goes with it.
QSize PlainLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    if (m_maxLines == 1)
        return QSize(metrics.horizontalAdvance(m_fullText) + 3, metrics.height());
    return QSize(200, heightForWidth(200));
}

// Lets a layout squeeze a line down to 40 px, where eliding takes over. A text narrower than that
// does not ask for more than its own width.
QSize PlainLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    if (m_maxLines == 1)
        return QSize(qMin(40, metrics.horizontalAdvance(m_fullText) + 3), metrics.height());
    return QSize(40, metrics.height());
}

// Five lines with a limit of 3 and a spacing of 15 give 45. Even an empty label is one line high.
int PlainLabel::heightForWidth(int width) const {
    const QFontMetrics metrics(font());
    int lines = int(layoutLines(m_fullText, font(), width).size());
    if (m_maxLines > 0)
        lines = qMin(lines, m_maxLines);
    return qMax(1, lines) * metrics.lineSpacing();
}

// Wrapped text is pinned to the top whatever the alignment says; a single line keeps its vertical
// alignment. Word wrap is not among the flags, since elidedFor has already put the breaks in.
void PlainLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = contentsRect();
    int flags = int(alignment());
    if (m_maxLines != 1)
        flags = (flags & ~Qt::AlignVertical_Mask) | Qt::AlignTop;
    painter.drawText(area, flags, elidedFor(area.width()));
}

// ---- SymbolView

SymbolView::SymbolView(const QString &symbol, const QColor &color, int size, QWidget *parent)
    : QWidget(parent), m_symbol(symbol), m_color(color), m_size(size) {
    // A fixed square that lets the mouse through, so an icon lying on a control does not swallow
    // its clicks.
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SymbolView::setSymbol(const QString &symbol, const QColor &color) {
    m_symbol = symbol;
    m_color = color;
    update();
}

void SymbolView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    // The pixmap is asked for at the screen's pixel ratio, to stay sharp on scaled displays.
    painter.drawPixmap(0, 0, PresetIcons::symbolPixmap(m_symbol, m_color, m_size, devicePixelRatioF()));
}

// ---- IconButton

IconButton::IconButton(const QString &symbol, QWidget *parent, QSize frame, int symbolSize)
    : QAbstractButton(parent), m_symbol(symbol), m_frame(frame), m_symbolSize(symbolSize) {
    // The button stays out of the keyboard focus, so a click does not take it from a text field.
    // The symbol's name serves as accessible name until the caller sets a better one.
    setFixedSize(frame);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(symbol);
}

void IconButton::setSymbol(const QString &symbol) {
    m_symbol = symbol;
    update();
}
// An empty value returns to the primary colour, which is looked up at each paint and so follows
// the appearance.
void IconButton::setColor(std::optional<QColor> color) {
    m_color = color;
    update();
}
void IconButton::setOpacityOverride(std::optional<qreal> opacity) {
    m_opacity = opacity;
    update();
}

// Only the inscribed circle takes clicks, the same circle that paintEvent highlights. In a 28 by
// 28 button the radius is 14; a corner has a squared distance of 392, more than 196, and misses.
bool IconButton::hitButton(const QPoint &pos) const {
    const QPointF centre = QRectF(rect()).center();
    const qreal r = qMin(width(), height()) / 2.0;
    const QPointF d = QPointF(pos) - centre;
    return d.x() * d.x() + d.y() * d.y() <= r * r;
}

void IconButton::enterEvent(QEnterEvent *event) {
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}
void IconButton::leaveEvent(QEvent *event) {
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void IconButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // An override counts for a disabled button too; without one, disabled means 40%.
    painter.setOpacity(m_opacity.value_or(isEnabled() ? 1.0 : 0.4));
    if (isEnabled() && (m_hovered || isDown())) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors::withAlpha(colors::primary(), isDown() ? 0.16 : 0.08));
        const qreal d = qMin(width(), height());
        painter.drawEllipse(QRectF((width() - d) / 2, (height() - d) / 2, d, d));
    }
    const QColor color = m_color.value_or(colors::primary());
    const QPixmap pixmap = PresetIcons::symbolPixmap(m_symbol, color, m_symbolSize, devicePixelRatioF());
    painter.drawPixmap(QPointF((width() - m_symbolSize) / 2.0, (height() - m_symbolSize) / 2.0), pixmap);
}

// ---- PillButton

PillButton::PillButton(const QString &title, Style style, Size size, QWidget *parent)
    : QAbstractButton(parent), m_style(style), m_size(size) {
    setText(title);
    // The font is set in the constructor because sizeHint measures the title with it. The fixed
    // size policy then keeps the layout from stretching the pill.
    setFont(size == Size::mini ? fonts::caption2(QFont::Medium) : fonts::caption(QFont::Medium));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PillButton::setTint(const QColor &tint) {
    m_tint = tint;
    update();
}

// A title 40 px wide makes a small pill of 60 by 22 and a mini one of 56 by 18.
QSize PillButton::sizeHint() const {
    const QFontMetrics metrics(font());
    const int height = m_size == Size::mini ? 18 : 22;
    const int pad = m_size == Size::mini ? 8 : 10;
    return QSize(metrics.horizontalAdvance(text()) + 2 * pad, height);
}

void PillButton::enterEvent(QEnterEvent *event) {
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}
void PillButton::leaveEvent(QEvent *event) {
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void PillButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : 0.4);
    // Half a pixel in on each side leaves room for the outline, which would otherwise be cut at
    // the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // At a height of 22 the box is 21 high and the radius 8.5, so the ends are not quite half
    // circles.
    const qreal radius = box.height() / 2 - 2;
    const QColor tint = m_tint.value_or(colors::accent());
    QColor textColor;
    if (m_style == Style::prominent) {
        // The tint is darkened as far as white text needs. The pressed and hover shades only go
        // darker from there, so they do not lower the contrast.
        QColor fill = colors::fillUnderWhiteText(tint);
        if (isDown())
            fill = fill.darker(115);
        else if (m_hovered && isEnabled())
            fill = fill.darker(108);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(box, radius, radius);
        textColor = Qt::white;
    } else {
        const bool dark = appearance().dark;
        painter.setPen(QPen(colors::withAlpha(colors::primary(), dark ? 0.16 : 0.14), 0.7));
        painter.setBrush(isDown() ? colors::withAlpha(colors::primary(), 0.16)
                                  : colors::withAlpha(colors::primary(), m_hovered ? 0.11 : 0.07));
        painter.drawRoundedRect(box, radius, radius);
        textColor = colors::primary();
    }
    painter.setPen(textColor);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// ---- VexloStatusBadge

VexloStatusBadge::VexloStatusBadge(const QString &label, const QString &symbol, VexloStatusTint tint, QWidget *parent)
    : QWidget(parent), m_label(label), m_symbol(symbol), m_tint(tint) {
    setFont(fonts::caption(QFont::Medium));
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The same status again is ignored, which spares a layout pass and a repaint. On a change the
// accessible name has to follow the label, as the painting does not tell it to assistive tools.
void VexloStatusBadge::setStatus(const QString &label, const QString &symbol, VexloStatusTint tint) {
    if (label == m_label && symbol == m_symbol && tint == m_tint)
        return;
    m_label = label;
    m_symbol = symbol;
    m_tint = tint;
    setAccessibleName(label);
    updateGeometry();
    update();
}

// Left padding 8, symbol 12, gap 4, the label and right padding 8: a label of 50 makes 82.
// paintEvent repeats these numbers.
QSize VexloStatusBadge::sizeHint() const {
    const QFontMetrics metrics(font());
    return QSize(8 + 12 + 4 + metrics.horizontalAdvance(m_label) + 8, metrics.height() + 8);
}

void VexloStatusBadge::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = colors::tint(m_tint);
    const QRectF box = QRectF(rect());
    const qreal radius = box.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors::withAlpha(color, 0.12));
    painter.drawRoundedRect(box, radius, radius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(colors::withAlpha(color, 0.22), 0.5));
    // Moved in by half the 0.5 line, so the outline stays inside the capsule.
    painter.drawRoundedRect(box.adjusted(0.25, 0.25, -0.25, -0.25), radius - 0.25, radius - 0.25);
    // The label reads at 4.5:1 on the capsule over the surface behind it.
    const QColor text = colors::readableText(color, colors::withAlpha(color, 0.12));
    painter.drawPixmap(QPointF(8, (height() - 12) / 2.0),
                       PresetIcons::symbolPixmap(m_symbol, text, 12, devicePixelRatioF()));
    painter.setPen(text);
    painter.setFont(font());
    // Narrower than its label (a long failure reason), the label is cut with
    // an ellipsis; the accessible name keeps all of it.
    const int room = std::max(0, width() - (8 + 12 + 4) - 8);
    const QFontMetrics metrics(font());
    const QString shown =
        metrics.horizontalAdvance(m_label) <= room ? m_label : metrics.elidedText(m_label, Qt::ElideRight, room);
    // The rectangle runs on through the right padding, so a label that just fits is not clipped by
    // its last pixels.
    painter.drawText(QRect(8 + 12 + 4, 0, room + 8, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
}

// ---- VexloTooltip

namespace {

class TooltipBubble : public QWidget {
public:
    TooltipBubble(const QString &text, QWidget *parent) : QWidget(parent), m_text(text) {
        // The bubble can overlap its control. If it took the mouse, the control would get a Leave
        // event and hide the bubble it had just shown.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFont(fonts::caption2());
        const QFontMetrics metrics(font());
        // The size is worked out once from the text, which is why a new text needs a new bubble.
        resize(metrics.horizontalAdvance(text) + 12, metrics.height() + 6);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool dark = appearance().dark;
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setBrush(dark ? QColor(44, 44, 46, 245) : QColor(252, 252, 252, 248));
        painter.setPen(QPen(colors::withAlpha(colors::secondary(), 0.28), 0.5));
        painter.drawRoundedRect(box, 4, 4);
        painter.setPen(colors::primary());
        painter.drawText(rect(), Qt::AlignCenter, m_text);
    }

private:
    QString m_text;
};

} // namespace

// The tooltip is a child of its control and is deleted with it. The clock is not owned and has to
// outlive the tooltip, whose destructor may still cancel on it.
VexloTooltip::VexloTooltip(QWidget *control, const QString &text, Clock *clock)
    : QObject(control), m_control(control), m_text(text), m_clock(clock ? clock : &Clock::system()) {
    control->installEventFilter(this);
    control->setProperty("vexloTooltipText", text);
}

// The scheduled callback holds a bare pointer to this object, so it has to be cancelled before the
// object goes.
VexloTooltip::~VexloTooltip() {
    cancelPending();
    hideNow();
}

// Gives a control one tooltip however often it is called. When one exists, only its text changes;
// it keeps its first clock and the new argument is ignored.
VexloTooltip *VexloTooltip::attach(QWidget *control, const QString &text, Clock *clock) {
    if (VexloTooltip *existing = of(control)) {
        existing->setText(text);
        return existing;
    }
    return new VexloTooltip(control, text, clock);
}

// Looks at direct children only, so asking a container does not return the tooltip of a control
// inside it.
VexloTooltip *VexloTooltip::of(QWidget *control) { return control ? control->findChild<VexloTooltip *>(QString(), Qt::FindDirectChildrenOnly) : nullptr; }

void VexloTooltip::setText(const QString &text) {
    m_text = text;
    if (m_control)
        m_control->setProperty("vexloTooltipText", text);
    // A visible bubble is replaced at once, without a new delay.
    if (isVisible()) {
        hideNow();
        showNow();
    }
}

bool VexloTooltip::isVisible() const { return m_bubble && m_bubble->isVisible(); }

// The handle is dropped along with the cancelling, so a second call does nothing.
void VexloTooltip::cancelPending() {
    if (m_pending) {
        m_clock->cancelScheduled(*m_pending);
        m_pending.reset();
    }
}

// Puts the bubble into the control's window as an ordinary child, so it cannot reach past the
// window's edges and is placed to fit inside.
void VexloTooltip::showNow() {
    if (!m_control || isVisible())
        return;
    QWidget *host = m_control->window();
    hideNow();
    auto *bubble = new TooltipBubble(m_text, host);
    const QPoint top = m_control->mapTo(host, QPoint(m_control->width() / 2, 0));
    int x = top.x() - bubble->width() / 2;
    // A centred bubble 80 wide whose middle is at 290 in a window of 300 would start at 250 and is
    // moved to 220. If the bubble is wider than the window, the upper limit becomes 0, since
    // qBound needs it not to lie below the lower one.
    x = qBound(0, x, qMax(0, host->width() - bubble->width()));
    // The bubble starts 22 px above the control, or at the window's top edge when there is less
    // room.
    bubble->move(x, qMax(0, top.y() - 22));
    bubble->show();
    bubble->raise();
    m_bubble = bubble;
}

void VexloTooltip::hideNow() {
    // Later: this runs while the host hides or deletes its children.
    if (m_bubble) {
        m_bubble->hide();
        m_bubble->deleteLater();
        m_bubble = nullptr;
    }
}

bool VexloTooltip::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_control) {
        switch (event->type()) {
        case QEvent::Enter:
            // Entering again drops the earlier timer, so at most one is pending.
            cancelPending();
            m_hovering = true;
            m_pending = m_clock->schedule(std::chrono::milliseconds(showDelayMs), [this] {
                // The timer has fired, so its handle is forgotten first; cancelPending would
                // otherwise try to cancel a finished one.
                m_pending.reset();
                if (m_hovering)
                    showNow();
            });
            break;
        case QEvent::Leave:
        // Hiding the control ends the hover just as leaving it does, whether the bubble is showing
        // or still waiting.
        case QEvent::Hide:
            cancelPending();
            m_hovering = false;
            hideNow();
            break;
        default:
            break;
        }
    }
    // The events are only watched, so the control still handles them itself.
    return QObject::eventFilter(watched, event);
}

} // namespace vexlo::companion
