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
    return secondaryText();
}

QColor secondaryText() { return settings::secondaryText(QApplication::palette()); }

QColor withAlpha(QColor c, qreal alpha) {
    c.setAlphaF(c.alphaF() * alpha);
    return c;
}

void applyTextStyle(QWidget *widget, TextStyle style, bool bold) {
    QFont font = QApplication::font();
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
    font.setWeight(bold ? QFont::DemiBold : weight);
    widget->setFont(font);
}

namespace {

// A label in a text style and colour (the disabled colour kept dimmer).
QLabel *dressed(QLabel *l, TextStyle style, std::optional<QColor> c, bool wrap) {
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(wrap);
    applyTextStyle(l, style);
    if (c) {
        QPalette palette = l->palette();
        palette.setColor(QPalette::Active, QPalette::WindowText, *c);
        palette.setColor(QPalette::Inactive, QPalette::WindowText, *c);
        palette.setColor(QPalette::Disabled, QPalette::WindowText, withAlpha(*c, 0.45));
        l->setPalette(palette);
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
    update();
}

void CardFrame::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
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
        fill = withAlpha(*m_tint, 0.08);
        line = withAlpha(*m_tint, 0.18);
    }
    painter.fillPath(path, fill);
    painter.setPen(QPen(line, 1));
    painter.drawPath(path);
}

Capsule::Capsule(const QString &symbol, const QString &text, const QColor &c, QWidget *parent, int h, int v)
    : QWidget(parent), m_symbol(symbol), m_text(text), m_color(c), m_hPad(h), m_vPad(v) {
    QFont f = QApplication::font();
    f.setPointSizeF((f.pointSizeF() > 0 ? f.pointSizeF() : 10) * 0.9);
    f.setWeight(QFont::Medium);
    setFont(f);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
}

void Capsule::set(const QString &symbol, const QString &text, const QColor &c) {
    m_symbol = symbol;
    m_text = text;
    m_color = c;
    setAccessibleName(text);
    updateGeometry();
    update();
}

QSize Capsule::sizeHint() const {
    const QFontMetrics metrics(font());
    const int symbolWidth = m_symbol.isEmpty() ? 0 : metrics.height() - 2 + 4;
    return QSize(metrics.horizontalAdvance(m_text) + symbolWidth + 2 * m_hPad, metrics.height() + 2 * m_vPad);
}

void Capsule::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    QPainterPath path;
    path.addRoundedRect(r, r.height() / 2, r.height() / 2);
    painter.fillPath(path, withAlpha(m_color, 0.12));
    painter.setPen(QPen(withAlpha(m_color, 0.22), 0.8));
    painter.drawPath(path);
    painter.setPen(m_color);
    painter.setFont(font());
    QRectF content = r.adjusted(m_hPad, 0, -m_hPad, 0);
    if (!m_symbol.isEmpty()) {
        const int side = QFontMetrics(font()).height() - 2;
        painter.drawPixmap(QPointF(content.left(), r.center().y() - side / 2.0),
                           PresetIcons::symbolPixmap(m_symbol, m_color, side, devicePixelRatioF()));
        content.setLeft(content.left() + side + 4);
    }
    painter.drawText(content, Qt::AlignVCenter | Qt::AlignLeft, m_text);
}

void setButtonTitle(QPushButton *b, const QString &symbol, const QString &title) {
    // A button reads "&" as a mnemonic marker; titles such as "Save & Test" show it.
    QString shown = title;
    shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
    b->setText(shown);
    b->setAccessibleName(title);
    const auto kind = ButtonKind(b->property("setupButtonKind").toInt());
    if (symbol.isEmpty()) {
        b->setIcon(QIcon());
        return;
    }
    // The symbol takes the title's colour.
    const QPalette palette = QApplication::palette();
    std::optional<QColor> tint;
    if (kind == ButtonKind::prominent)
        tint = palette.color(QPalette::HighlightedText);
    else if (kind == ButtonKind::borderless)
        tint = settings::readableOn(palette.color(QPalette::Highlight), palette.color(QPalette::Window));
    b->setIcon(PresetIcons::symbolIcon(symbol, b, QPalette::ButtonText, tint));
    b->setIconSize(QSize(14, 14));
}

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
    b->setProperty("setupButtonKind", int(kind));
}

QPushButton *button(const QString &title, const QString &symbol, ButtonKind kind, QWidget *parent) {
    auto *b = new QPushButton(parent);
    styleButton(b, kind);
    setButtonTitle(b, symbol, title);
    return b;
}

QWidget *busyBar(const QColor &tint, QWidget *parent) {
    auto *bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(6);
    bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                                      "QProgressBar::chunk { background: %2; border-radius: 3px; }")
                           .arg(withAlpha(tint, 0.18).name(QColor::HexArgb), tint.name()));
    return bar;
}

} // namespace vexlo::setupstyle
