/*
 * Turns the application palette into the colours, fonts and style sheets of the setup widgets. A
 * Tint is resolved against the current palette each time it is needed, and tintOf goes the other
 * way, so a widget handed a plain QColor can remember which Tint it was. Labels, buttons and bars
 * keep that choice in dynamic properties, which PaletteFollower reads to style them again after a
 * palette change; CardFrame and Capsule keep it in a member and resolve it while painting.
 * PaletteWatch serves views that colour things themselves, through a callback.
 */
#include "app/onboarding/SetupStyle.h"

#include "generation/PresetIcons.h"
#include "settings/SettingsStyle.h"

#include <QApplication>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProgressBar>

namespace vexlo::setupstyle {

// The result belongs to the palette of this moment; keep the Tint, not the QColor, where the
// colour has to outlive a palette change.
QColor color(Tint tint) {
    using settings::StatusColor;
    const QPalette palette = QApplication::palette();
    switch (tint) {
    case Tint::green:
        return settings::statusColor(StatusColor::green, palette);
    case Tint::blue:
        return settings::statusColor(StatusColor::blue, palette);
    case Tint::orange:
        return settings::statusColor(StatusColor::orange, palette);
    case Tint::red:
        return settings::statusColor(StatusColor::red, palette);
    case Tint::accent:
        return settings::readableOn(palette.color(QPalette::Highlight), palette.color(QPalette::Window));
    case Tint::secondary:
        return secondaryText();
    }
    // Reached only by a value outside the enum, which the casts from stored int properties could
    // produce.
    return secondaryText();
}

QColor secondaryText() { return settings::secondaryText(QApplication::palette()); }

// Scales the alpha the colour already has: 0.5 applied to a colour at 0.5 gives 0.25, not 0.5.
QColor withAlpha(QColor c, qreal alpha) {
    c.setAlphaF(c.alphaF() * alpha);
    return c;
}

// The match is exact and made against the current palette, so it has to run before the palette
// that produced the colour is replaced. When two tints share a colour, the earlier in the list
// wins: an accent equal to blue is remembered as blue and follows blue from then on.
std::optional<Tint> tintOf(const QColor &c) {
    for (const Tint tint : {Tint::secondary, Tint::green, Tint::blue, Tint::orange, Tint::red, Tint::accent}) {
        if (color(tint) == c)
            return tint;
    }
    return std::nullopt;
}

void applyTextStyle(QWidget *widget, TextStyle style, bool bold) {
    QFont font = QApplication::font();
    // pointSizeF() is -1 for a font sized in pixels; 10 then stands in, which makes title2 16
    // points.
    const qreal base = font.pointSizeF() > 0 ? font.pointSizeF() : 10;
    qreal size = base;
    QFont::Weight weight = QFont::Normal;
    switch (style) {
    case TextStyle::title2:
        size = base * 1.6;
        weight = QFont::DemiBold;
        break;
    case TextStyle::title3:
        size = base * 1.35;
        weight = QFont::DemiBold;
        break;
    case TextStyle::headline:
        size = base * 1.08;
        weight = QFont::DemiBold;
        break;
    case TextStyle::subheadline:
        size = base;
        weight = QFont::DemiBold;
        break;
    case TextStyle::callout:
        size = base;
        break;
    case TextStyle::caption:
        size = base * 0.9;
        break;
    case TextStyle::caption2:
        size = base * 0.82;
        break;
    }
    font.setPointSizeF(size);
    // The bold flag changes only callout and the two captions, since the other styles are DemiBold
    // already.
    font.setWeight(bold ? QFont::DemiBold : weight);
    widget->setFont(font);
}

namespace {

// Each colour group is set by itself so that a disabled widget gets the dimmer colour. setPalette
// sends the widget a PaletteChange, which a follower already installed on it will see.
void setTextColor(QWidget *w, const QColor &c) {
    QPalette palette = w->palette();
    palette.setColor(QPalette::Active, QPalette::WindowText, c);
    palette.setColor(QPalette::Inactive, QPalette::WindowText, c);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, withAlpha(c, 0.45));
    w->setPalette(palette);
}

// A fingerprint of the palette: six roles written as #AARRGGBB, 54 characters in all. Two palettes
// that differ only in other roles give the same key and count as unchanged.
QString paletteKey() {
    const QPalette p = QApplication::palette();
    QString key;
    for (const auto role : {QPalette::Window, QPalette::WindowText, QPalette::Button, QPalette::ButtonText,
                            QPalette::Highlight, QPalette::HighlightedText})
        key += p.color(role).name(QColor::HexArgb);
    return key;
}

// Gives labels, buttons and bars styled here their colours again from a new
// application palette (a desktop that switched between light and dark).
// What each one needs is kept in its properties; a widget is styled again
// once per palette.
class PaletteFollower : public QObject {
public:
    // One filter object, made at the first call and owned by the application, serves all followed
    // widgets, so a QApplication has to exist by then. Storing the key marks the widget as styled
    // for the current palette; styleButton comes through here again on each restyle, and
    // setupFollowed keeps the filter from being installed anew.
    static void follow(QWidget *w) {
        static PaletteFollower *follower = new PaletteFollower(qApp);
        w->setProperty("setupPaletteKey", paletteKey());
        if (!w->property("setupFollowed").toBool()) {
            w->setProperty("setupFollowed", true);
            w->installEventFilter(follower);
        }
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::ApplicationPaletteChange && event->type() != QEvent::PaletteChange &&
            event->type() != QEvent::StyleChange)
            return false;
        auto *w = qobject_cast<QWidget *>(watched);
        const QString key = paletteKey();
        if (!w || w->property("setupPaletteKey").toString() == key)
            return false;
        // Stored before the restyling, because setStyleSheet and setPalette send this same widget
        // further change events. Those re-enter the filter, find the key up to date and stop; with
        // the old key still in place they would restyle without end.
        w->setProperty("setupPaletteKey", key);
        const QVariant kind = w->property("setupButtonKind");
        // The title is set again after the style so that the icon is redrawn in the new colour. It
        // comes from the accessible name, which holds it as given; text() already has its
        // ampersands doubled and would have them doubled again.
        if (auto *b = qobject_cast<QPushButton *>(w); b && kind.isValid()) {
            styleButton(b, ButtonKind(kind.toInt()));
            setButtonTitle(b, b->property("setupSymbol").toString(), b->accessibleName());
        } else if (const QVariant tint = w->property("setupTextTint"); tint.isValid()) {
            setTextColor(w, color(Tint(tint.toInt())));
        } else if (const QVariant bar = w->property("setupBarTint"); bar.isValid()) {
            w->setStyleSheet(busyBarSheet(color(Tint(bar.toInt()))));
        }
        // The event is only observed; the widget still has to handle it itself.
        return false;
    }

private:
    using QObject::QObject;

public:
    // The groove is written with its alpha as #AARRGGBB, while the chunk uses name() without a
    // format, which drops alpha and paints it opaque.
    static QString busyBarSheet(const QColor &tint) {
        return QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                              "QProgressBar::chunk { background: %2; border-radius: 3px; }")
            .arg(withAlpha(tint, 0.18).name(QColor::HexArgb), tint.name());
    }
};

// A label in a text style and colour (the disabled colour kept dimmer).
QLabel *dressed(QLabel *l, TextStyle style, std::optional<QColor> c, bool wrap) {
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(wrap);
    applyTextStyle(l, style);
    if (c) {
        setTextColor(l, *c);
        // Only a colour that matches a Tint is followed. Any other stays as given after a palette
        // change, and a label without a colour keeps its inherited one.
        if (const auto tint = tintOf(*c)) {
            l->setProperty("setupTextTint", int(*tint));
            PaletteFollower::follow(l);
        }
    }
    return l;
}

} // namespace

QLabel *label(const QString &text, TextStyle style, std::optional<QColor> c, bool wrap, QWidget *parent) {
    return dressed(new QLabel(text, parent), style, c, wrap);
}

QLabel *symbolLabel(const QString &symbol, const QString &text, TextStyle style, std::optional<QColor> c, bool wrap,
                    QWidget *parent) {
    return dressed(new SymbolTextLabel(symbol, text, parent), style, c, wrap);
}

CardFrame::CardFrame(QWidget *parent) : QFrame(parent) { setAttribute(Qt::WA_StyledBackground, false); }

void CardFrame::setTint(std::optional<QColor> tint) {
    m_tint = tint;
    // Looked up now, while the colour can still be matched against the palette it came from.
    m_named = tint ? tintOf(*tint) : std::nullopt;
    update();
}

void CardFrame::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 1 pixel pen is centred on its path, so the path is inset by half a pixel. In a frame 200
    // wide it runs from 0.5 to 199.5 and the line covers 0 to 1 and 199 to 200; without the inset
    // the outer half would be clipped.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, 10, 10);
    const QPalette palette = QApplication::palette();
    // Light: the base colour; dark: a step above the window, so the dark
    // fields inside still stand out.
    const bool dark = palette.color(QPalette::Window).lightnessF() < 0.5;
    QColor fill = dark ? palette.color(QPalette::Window).lighter(118) : palette.color(QPalette::Base);
    QColor line = withAlpha(palette.color(QPalette::WindowText), dark ? 0.18 : 0.15);
    if (m_tint) {
        // A named tint is resolved at each paint, so a repaint is enough to bring in a new
        // palette.
        const QColor tint = m_named ? color(*m_named) : *m_tint;
        fill = withAlpha(tint, 0.08);
        line = withAlpha(tint, 0.18);
    }
    painter.fillPath(path, fill);
    painter.setPen(QPen(line, 1));
    painter.drawPath(path);
}

Capsule::Capsule(const QString &symbol, const QString &text, const QColor &c, QWidget *parent, int h, int v)
    : QWidget(parent), m_symbol(symbol), m_text(text), m_color(c), m_named(tintOf(c)), m_hPad(h), m_vPad(v) {
    QFont f = QApplication::font();
    f.setPointSizeF((f.pointSizeF() > 0 ? f.pointSizeF() : 10) * 0.9);
    f.setWeight(QFont::Medium);
    setFont(f);
    // Fixed in both directions, so a layout gives the capsule its sizeHint and does not stretch
    // it.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
}

void Capsule::set(const QString &symbol, const QString &text, const QColor &c) {
    m_symbol = symbol;
    m_text = text;
    m_color = c;
    m_named = tintOf(c);
    setAccessibleName(text);
    // The width depends on the text and on whether there is a symbol, so the layout has to ask for
    // the size again; update() covers the case where only the colour changed.
    updateGeometry();
    update();
}

// The free function needs its namespace here, since this member hides it by name.
QColor Capsule::color() const { return m_named ? setupstyle::color(*m_named) : m_color; }

QSize Capsule::sizeHint() const {
    const QFontMetrics metrics(font());
    // The symbol is a square of the font height less 2, followed by a gap of 4; paintEvent uses
    // the same numbers and both have to change together. With a font height of 16, a text 50 wide
    // and padding 8 and 3, the size is 66 by 22 without a symbol and 84 by 22 with one.
    const int symbolWidth = m_symbol.isEmpty() ? 0 : metrics.height() - 2 + 4;
    return QSize(metrics.horizontalAdvance(m_text) + symbolWidth + 2 * m_hPad, metrics.height() + 2 * m_vPad);
}

void Capsule::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    QPainterPath path;
    // A radius of half the height turns the two ends into semicircles.
    path.addRoundedRect(r, r.height() / 2, r.height() / 2);
    const QColor c = color();
    painter.fillPath(path, withAlpha(c, 0.12));
    painter.setPen(QPen(withAlpha(c, 0.22), 0.8));
    painter.drawPath(path);
    painter.setPen(c);
    painter.setFont(font());
    QRectF content = r.adjusted(m_hPad, 0, -m_hPad, 0);
    if (!m_symbol.isEmpty()) {
        const int side = QFontMetrics(font()).height() - 2;
        painter.drawPixmap(QPointF(content.left(), r.center().y() - side / 2.0),
                           PresetIcons::symbolPixmap(m_symbol, c, side, devicePixelRatioF()));
        content.setLeft(content.left() + side + 4);
    }
    painter.drawText(content, Qt::AlignVCenter | Qt::AlignLeft, m_text);
}

// Call it after styleButton: the icon's colour depends on setupButtonKind, and a property not yet
// set reads as 0, which is prominent. The symbol and the unescaped title are stored on the button,
// where PaletteFollower finds them for the next restyle.
void setButtonTitle(QPushButton *b, const QString &symbol, const QString &title) {
    // A button reads "&" as a mnemonic marker; titles such as "Save & Test" show it.
    QString shown = title;
    shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
    b->setText(shown);
    b->setAccessibleName(title);
    b->setProperty("setupSymbol", symbol);
    const auto kind = ButtonKind(b->property("setupButtonKind").toInt());
    if (symbol.isEmpty()) {
        // Removes the icon a former title may have left.
        b->setIcon(QIcon());
        return;
    }
    // The symbol takes the title's colour.
    const QPalette palette = QApplication::palette();
    // Stays empty for a bordered button, whose title has the ButtonText colour passed as the role
    // below. The other two kinds get their title colour from the style sheet, so the icon has to
    // be told.
    std::optional<QColor> tint;
    if (kind == ButtonKind::prominent)
        tint = palette.color(QPalette::HighlightedText);
    else if (kind == ButtonKind::borderless)
        tint = settings::readableOn(palette.color(QPalette::Highlight), palette.color(QPalette::Window));
    b->setIcon(PresetIcons::symbolIcon(symbol, b, QPalette::ButtonText, tint));
    b->setIconSize(QSize(14, 14));
}

// Writes the current palette's colours into the sheet as fixed values, so the whole sheet is built
// again for a new palette. Colours with alpha are written as HexArgb, since plain name() would
// lose the alpha.
void styleButton(QPushButton *b, ButtonKind kind) {
    const QPalette palette = QApplication::palette();
    const QColor accent = palette.color(QPalette::Highlight);
    const QColor onAccent = palette.color(QPalette::HighlightedText);
    // A filled button keeps its title readable on the accent.
    const QColor fill = settings::accentFillFor(accent, onAccent);
    const QColor text = palette.color(QPalette::ButtonText);
    const QColor base = palette.color(QPalette::Button);
    QString sheet;
    switch (kind) {
    case ButtonKind::prominent:
        sheet = QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 6px; "
                               "padding: 5px 14px; font-weight: 600; }"
                               "QPushButton:hover { background: %3; }"
                               "QPushButton:disabled { background: %4; color: %5; }")
                    .arg(fill.name(), onAccent.name(), fill.lighter(110).name(), withAlpha(text, 0.12).name(QColor::HexArgb),
                         withAlpha(text, 0.45).name(QColor::HexArgb));
        break;
    case ButtonKind::bordered:
        // The 4px padding and 1px border add up to the 5px padding of a prominent button, so both
        // kinds add the same height around the title.
        sheet = QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; "
                               "padding: 4px 12px; }"
                               "QPushButton:hover { border-color: %4; }"
                               "QPushButton:disabled { color: %5; }")
                    .arg(base.name(), text.name(), withAlpha(text, 0.22).name(QColor::HexArgb),
                         withAlpha(text, 0.4).name(QColor::HexArgb), withAlpha(text, 0.45).name(QColor::HexArgb));
        break;
    case ButtonKind::borderless:
        sheet = QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 4px 0px; }"
                               "QPushButton:hover { text-decoration: underline; }"
                               "QPushButton:disabled { color: %2; }")
                    .arg(settings::readableOn(accent, palette.color(QPalette::Window)).name(),
                         withAlpha(text, 0.45).name(QColor::HexArgb));
        break;
    }
    b->setStyleSheet(sheet);
    b->setCursor(Qt::PointingHandCursor);
    // PaletteFollower recognises a button by this property and builds the same kind again from it.
    b->setProperty("setupButtonKind", int(kind));
    PaletteFollower::follow(b);
}

QPushButton *button(const QString &title, const QString &symbol, ButtonKind kind, QWidget *parent) {
    auto *b = new QPushButton(parent);
    styleButton(b, kind);
    setButtonTitle(b, symbol, title);
    return b;
}

QWidget *busyBar(const QColor &tint, QWidget *parent) {
    auto *bar = new QProgressBar(parent);
    // An empty range makes QProgressBar show a busy indicator instead of a share done.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(6);
    bar->setStyleSheet(PaletteFollower::busyBarSheet(tint));
    if (const auto named = tintOf(tint)) {
        bar->setProperty("setupBarTint", int(*named));
        PaletteFollower::follow(bar);
    }
    return bar;
}

namespace {

// Being a child of the view, the watcher is deleted with it and needs no other owner.
class PaletteWatch : public QObject {
public:
    PaletteWatch(QWidget *view, std::function<void()> restyle)
        : QObject(view), m_restyle(std::move(restyle)), m_key(paletteKey()) {
        view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if ((event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange) &&
            m_key != paletteKey()) {
            // Updated at once, so the further events that one palette switch sends to the view do
            // not queue a second call.
            m_key = paletteKey();
            // Queued so that the callback runs after the change event has been delivered. With the
            // watcher as context, a call still waiting is dropped if the view is destroyed first.
            QMetaObject::invokeMethod(
                this, [this] { m_restyle(); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    std::function<void()> m_restyle;
    QString m_key;
};

} // namespace

// Each call adds a watcher, so two calls for one view run both callbacks.
void onPaletteChange(QWidget *view, std::function<void()> restyle) { new PaletteWatch(view, std::move(restyle)); }

} // namespace vexlo::setupstyle
