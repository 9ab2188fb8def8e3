/*
 * Supplies the colours, labels, buttons and self-painted controls of the Settings window, taken
 * from the current palette so that they follow a switch between light and dark. Controls that
 * paint themselves work out their colours while painting; colours stored in a palette or style
 * sheet go through followScheme(), which applies them at once and keeps one SchemeFollower per key
 * on the widget. A follower runs again when its widget's palette or style changes, and, by way of
 * the shared SchemeWatcher, one event-loop turn after the application's or a window's palette
 * does. Stored colours start from the window's palette, because the widget's own may already hold
 * an earlier result.
 */
#include "settings/SettingsStyle.h"

#include "companion/VisualKit.h"
#include "generation/PresetIcons.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace vexlo::settings {

namespace {

// The palette the label would have by itself (its own palette may carry an
// earlier tone).
QPalette basePalette(const QWidget *widget) { return schemePalette(widget); }

QColor baseText(const QWidget *widget) { return basePalette(widget).color(QPalette::WindowText); }

QColor secondaryColor(const QWidget *widget) { return secondaryText(basePalette(widget)); }

// Judged by the window colour of the palette passed in: a lightness below one half counts as dark.
bool isDark(const QPalette &palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

// Sets a colour in every group, the disabled group at reduced strength.
void setToneColor(QPalette &palette, QPalette::ColorRole role, const QColor &colour) {
    palette.setColor(QPalette::Active, role, colour);
    palette.setColor(QPalette::Inactive, role, colour);
    // The alpha replaces the colour's own and is not multiplied with it: a colour that comes in at
    // 0.66 leaves at 0.45, not at 0.3.
    QColor disabled = colour;
    disabled.setAlphaF(0.45);
    palette.setColor(QPalette::Disabled, role, disabled);
}

class SchemeFollower;

// Hears the application's change of palette, and each window's, once for
// all followers and lets each of them look again one event-loop turn later,
// when the widgets have the new palette (it reaches them in no set order, the
// windows last).
class SchemeWatcher : public QObject {
public:
    // None once the application is gone.
    static SchemeWatcher *instance() {
        // The watcher is a child of the application, and the QPointer turns null when it is
        // deleted. The closingDown() test keeps a new one from being made during teardown, so
        // callers have to expect null.
        static QPointer<SchemeWatcher> watcher;
        if (!watcher && QCoreApplication::instance() && !QCoreApplication::closingDown())
            watcher = new SchemeWatcher(QCoreApplication::instance());
        return watcher;
    }
    // The set holds bare pointers. Each follower enters itself in its constructor and leaves in
    // its destructor, so an entry does not outlive its object.
    void add(SchemeFollower *follower) { m_followers.insert(follower); }
    void remove(SchemeFollower *follower) { m_followers.remove(follower); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit SchemeWatcher(QObject *app) : QObject(app) { app->installEventFilter(this); }
    void runAll();
    QSet<SchemeFollower *> m_followers;
    // True from the first palette event until runAll() starts, so a burst of events from many
    // windows queues a single pass.
    bool m_queued = false;
};

// Calls its function when the watched widget's palette or style changes, or
// the application's palette, once at a time: the function's own palette or
// style sheet change is not followed again.
class SchemeFollower : public QObject {
public:
    // The follower is a child of the widget and is deleted with it, so its function may use the
    // widget's bare pointer. The constructor does not call the function; followScheme() does that
    // next.
    SchemeFollower(QWidget *widget, const QString &key, std::function<void()> apply)
        : QObject(widget), m_apply(std::move(apply)) {
        setObjectName(key);
        widget->installEventFilter(this);
        if (auto *watcher = SchemeWatcher::instance())
            watcher->add(this);
    }
    ~SchemeFollower() override {
        if (auto *watcher = SchemeWatcher::instance())
            watcher->remove(this);
    }
    void setFunction(std::function<void()> apply) { m_apply = std::move(apply); }
    // The flag breaks a loop: m_apply usually sets a palette or style sheet, which sends the
    // widget a change event, which eventFilter() turns into another run() before the first has
    // ended. The function must not delete its own widget, because m_running is written after it.
    void run() {
        if (m_running)
            return;
        m_running = true;
        m_apply();
        m_running = false;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        // The filter sees the event before the widget does; returning false lets the widget handle
        // it as well.
        if (watched == parent() && (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange))
            run();
        return false;
    }

private:
    std::function<void()> m_apply;
    bool m_running = false;
};

bool SchemeWatcher::eventFilter(QObject *watched, QEvent *event) {
    // Installed on the application, this filter sees every object's events:
    // the application's own change of palette, and a window's, which comes
    // later.
    const bool changed =
        (event->type() == QEvent::ApplicationPaletteChange && watched == QCoreApplication::instance()) ||
        (event->type() == QEvent::PaletteChange && watched->isWidgetType() &&
         static_cast<QWidget *>(watched)->isWindow());
    if (changed && !m_queued) {
        m_queued = true;
        QMetaObject::invokeMethod(this, &SchemeWatcher::runAll, Qt::QueuedConnection);
    }
    return false;
}

void SchemeWatcher::runAll() {
    // Cleared before the loop, so a window palette change set off by a follower queues another
    // pass instead of being lost.
    m_queued = false;
    // A follower's function may remove widgets, and their followers with them.
    const QSet<SchemeFollower *> followers = m_followers;
    // Going over a copy keeps the loop valid while the set changes; the test against the live set
    // skips followers deleted earlier in this pass.
    for (SchemeFollower *follower : followers)
        if (m_followers.contains(follower))
            follower->run();
}

// The colour comes from the window's palette, but it is written into a copy of the label's own, so
// the label's other roles are kept.
void paintTone(QLabel *label, Tone tone) {
    QPalette palette = label->palette();
    QColor colour;
    switch (tone) {
    case Tone::primary:
        colour = baseText(label);
        break;
    case Tone::secondary:
        colour = secondaryColor(label);
        break;
    case Tone::warning:
        colour = statusColor(StatusColor::orange, basePalette(label));
        break;
    case Tone::failure:
        colour = statusColor(StatusColor::red, basePalette(label));
        break;
    case Tone::info: colour = statusColor(StatusColor::blue, basePalette(label)); break;
    }
    setToneColor(palette, QPalette::WindowText, colour);
    setToneColor(palette, QPalette::Text, colour);
    label->setPalette(palette);
}

// The tones share one key, so a new tone replaces the label's earlier one instead of competing
// with it at the next palette change.
void applyTone(QLabel *label, Tone tone) {
    followScheme(label, QStringLiteral("tone"), [label, tone] { paintTone(label, tone); });
}

// A font set in pixels reports a point size of -1; it keeps its size and changes only in weight.
// The factor applies to the current font, so repeated calls add up: 0.9 twice gives 0.81.
void scaleFont(QLabel *label, double factor, QFont::Weight weight = QFont::Normal) {
    QFont font = label->font();
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    label->setFont(font);
}

} // namespace

// For a label inside a window, a tone set on the label does not alter this palette, so working out
// the colour again starts from the same input.
QPalette schemePalette(const QWidget *widget) { return widget->window()->palette(); }

// Applies the function now and on later changes. A second call with the same key swaps the
// function of the existing follower, while different keys on one widget live side by side. Looking
// at direct children only keeps a nested widget's follower from being taken for this one's.
void followScheme(QWidget *widget, const QString &key, std::function<void()> apply) {
    // SchemeFollower declares no Q_OBJECT, so findChild() would accept any direct child of this
    // name; the prefix sets the followers' names apart.
    const QString name = QStringLiteral("vexloScheme:") + key;
    auto *follower = widget->findChild<SchemeFollower *>(name, Qt::FindDirectChildrenOnly);
    if (follower)
        follower->setFunction(std::move(apply));
    else
        follower = new SchemeFollower(widget, name, std::move(apply));
    follower->run();
}

double contrastRatio(const QColor &a, const QColor &b) { return companion::colors::contrastRatio(a, b); }

QColor readableOn(const QColor &color, const QColor &background, double ratio) {
    return companion::colors::readableOn(color, background, ratio);
}

// Takes a lighter shade for dark windows and a deeper one for light windows, then passes it
// through readableOn() with the actual window colour. Orange, for example, starts from (255, 159,
// 10) on dark and from (201, 100, 0) on light.
QColor statusColor(StatusColor status, const QPalette &palette) {
    const bool dark = isDark(palette);
    QColor base;
    switch (status) {
    case StatusColor::orange:
        base = dark ? QColor(255, 159, 10) : QColor(201, 100, 0);
        break;
    case StatusColor::red:
        base = dark ? QColor(255, 105, 97) : QColor(200, 30, 30);
        break;
    case StatusColor::green:
        base = dark ? QColor(48, 209, 88) : QColor(30, 125, 52);
        break;
    case StatusColor::blue:
        base = dark ? QColor(100, 170, 255) : QColor(0, 100, 210);
        break;
    }
    return readableOn(base, palette.color(QPalette::Window));
}

// An accent that already has a contrast of 4.5 with the title is returned unchanged. Otherwise the
// title is passed as the background, so it is the fill that gives way and the title keeps its
// colour.
QColor accentFillFor(const QColor &accent, const QColor &title) {
    return contrastRatio(title, accent) >= 4.5 ? accent : readableOn(accent, title);
}

// The alpha weakens the text colour first; readableOn() then gets the weakened colour, so its
// contrast is judged as faded and not at full strength.
QColor secondaryText(const QPalette &palette) {
    QColor text = palette.color(QPalette::WindowText);
    text.setAlphaF(0.66);
    return readableOn(text, palette.color(QPalette::Window));
}

namespace {

// Lets the field paint itself, then draws its border over the frame.
class FieldOutline : public QObject {
public:
    // A child of the field, deleted with it. The object name is how outlineField() recognises a
    // field that has one.
    explicit FieldOutline(QWidget *field) : QObject(field) {
        setObjectName(QStringLiteral("vexloFieldOutline"));
        field->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        auto *field = qobject_cast<QWidget *>(parent());
        if (watched != field || event->type() != QEvent::Paint)
            return false;
        // The widget's own handling (filters do not run again for it).
        static_cast<QObject *>(field)->event(event);
        // A field with the focus keeps the frame its style draws, with no outline on top.
        if (field->hasFocus() && field->isEnabled())
            return true;
        QColor border = fieldBorder(field->palette());
        if (!field->isEnabled())
            border.setAlphaF(0.45);
        QPainter painter(field);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(border, 1));
        painter.setBrush(Qt::NoBrush);
        // Half a pixel inwards puts the one-pixel pen on the middle of the pixels, so the line is
        // not smeared over two rows.
        painter.drawRoundedRect(QRectF(field->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 2.5, 2.5);
        return true;
    }
};

} // namespace

// Reads the Active group, so the colour stays the same when the window loses focus or the field is
// disabled; FieldOutline adds the disabled fade itself. The contrast asked for is 3.0, measured
// against the field's own Base colour.
QColor fieldBorder(const QPalette &palette) {
    QColor line = palette.color(QPalette::Active, QPalette::WindowText);
    line.setAlphaF(0.3);
    return readableOn(line, palette.color(QPalette::Active, QPalette::Base), 3.0);
}

// Can be called again for the same field: a second outline would paint the field and the border
// twice over.
void outlineField(QWidget *field) {
    if (field->findChild<FieldOutline *>(QStringLiteral("vexloFieldOutline"), Qt::FindDirectChildrenOnly))
        return;
    new FieldOutline(field);
    // The text a little away from the border.
    if (auto *line = qobject_cast<QLineEdit *>(field))
        line->setTextMargins(3, 0, 3, 0);
}

QIcon symbol(const QString &name, const QWidget *widget, QPalette::ColorRole role) {
    return PresetIcons::symbolIcon(name, widget, role);
}

QToolButton *symbolButton(const QString &symbolName, const QString &name, const QString &help, QWidget *parent) {
    auto *button = new QToolButton(parent);
    button->setIcon(symbol(symbolName, button));
    button->setIconSize(QSize(16, 16));
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    if (!name.isEmpty())
        button->setObjectName(name);
    button->setToolTip(help);
    // The button shows an icon and no text, so the help also gives screen readers something to
    // announce.
    button->setAccessibleName(help);
    return button;
}

QLabel *plainLabel(const QString &text, QWidget *parent) {
    auto *label = new QLabel(parent);
    // Text that looks like markup, such as "<b>", is shown as typed.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QPushButton *smallButton(const QString &title, const QString &name, const QString &help, QWidget *parent) {
    auto *button = new QPushButton(title, parent);
    if (!name.isEmpty())
        button->setObjectName(name);
    if (!help.isEmpty())
        button->setToolTip(help);
    // As in scaleFont(), a font sized in pixels is left alone; 10 points become 9.2.
    QFont font = button->font();
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 0.92);
    button->setFont(font);
    return button;
}

namespace {

// Works from the window's palette, because the style sheet set here changes what the button's own
// palette reports.
void paintProminent(QPushButton *button) {
    // A flat accent fill: the style's gradient would lighten the accent under
    // the white title.
    const QPalette palette = schemePalette(button);
    // Naming the Active group keeps the accent while the window is in the background.
    const QColor accent = palette.color(QPalette::Active, QPalette::Highlight);
    const QColor title = palette.color(QPalette::Active, QPalette::HighlightedText);
    const QColor fill = accentFillFor(accent, title);
    QColor disabledFill = palette.color(QPalette::Active, QPalette::WindowText);
    disabledFill.setAlphaF(0.12);
    // %1 is the fill and %2 the title; %3, a darker fill, serves as both border and pressed state,
    // and %4, a lighter one, as hover. %5 and %6 are the disabled colours and carry alpha, which
    // name() without HexArgb would drop.
    const QString sheet =
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 5px; "
                       "padding: 3px 12px; font-weight: 600; }"
                       "QPushButton:hover { background: %4; }"
                       "QPushButton:pressed { background: %3; }"
                       "QPushButton:focus { border: 1px solid %2; }"
                       "QPushButton:disabled { background: %5; color: %6; border-color: transparent; }")
            .arg(fill.name(), title.name(), fill.darker(115).name(), fill.lighter(108).name(),
                 disabledFill.name(QColor::HexArgb),
                 palette.color(QPalette::Disabled, QPalette::ButtonText).name(QColor::HexArgb));
    // Setting a style sheet makes Qt style the button again even if the text is the same, so an
    // unchanged sheet is skipped.
    if (button->styleSheet() != sheet)
        button->setStyleSheet(sheet);
}

} // namespace

// Look and behaviour change together: the prominent button is also its dialog's default for
// Return. Turning it off uses the same key, so the follower that painted the accent is replaced
// and cannot bring it back.
void setProminent(QPushButton *button, bool prominent) {
    button->setDefault(prominent);
    followScheme(button, QStringLiteral("prominent"), [button, prominent] {
        if (!prominent)
            button->setStyleSheet(QString());
        else
            paintProminent(button);
    });
}

QLabel *sectionTitle(const QString &text, QWidget *parent) {
    auto *label = plainLabel(text, parent);
    // A factor of 1.0 leaves the size alone and changes the weight.
    scaleFont(label, 1.0, QFont::DemiBold);
    return label;
}

QLabel *caption(const QString &text, QWidget *parent) {
    auto *label = plainLabel(text, parent);
    label->setWordWrap(true);
    scaleFont(label, 0.9);
    applyTone(label, Tone::secondary);
    return label;
}

QLabel *footnote(const QString &text, QWidget *parent) {
    auto *label = plainLabel(text, parent);
    scaleFont(label, 0.82);
    applyTone(label, Tone::secondary);
    return label;
}

QLabel *warningLabel(const QString &text, QWidget *parent) {
    // Made without text and filled last, because setWarningText() also decides whether the label
    // shows. With an empty text it starts hidden.
    auto *label = new SymbolTextLabel(QStringLiteral("exclamationmark.triangle.fill"), QString(), parent);
    label->setWordWrap(true);
    scaleFont(label, 0.9);
    applyTone(label, Tone::warning);
    setWarningText(label, text);
    return label;
}

// Hiding the empty label also frees its space in the layout. The label needs a parent by now:
// showing one without a parent would open it as a window of its own.
void setWarningText(QLabel *label, const QString &text) {
    label->setText(text);
    label->setVisible(!text.isEmpty());
}

void setCaptionTone(QLabel *label, Tone tone) { applyTone(label, tone); }

// Fill and border are the text colour at low strength, so they darken a light window and lighten a
// dark one. raised picks the stronger pair: on dark, a fill of 0.08 instead of 0.06. save() and
// restore() hand the caller's painter back as it was.
void paintPanel(QPainter &painter, const QWidget *widget, int radius, bool raised) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette &pal = widget->palette();
    const bool dark = isDark(pal);
    QColor fill = pal.color(QPalette::WindowText);
    fill.setAlphaF(raised ? (dark ? 0.08 : 0.05) : (dark ? 0.06 : 0.035));
    QColor border = pal.color(QPalette::WindowText);
    border.setAlphaF(raised ? (dark ? 0.2 : 0.17) : (dark ? 0.16 : 0.14));
    painter.setPen(QPen(border, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter.restore();
}

namespace {

class Divider : public QWidget {
public:
    // The thickness is fixed at one pixel while the length takes whatever the layout gives.
    Divider(Qt::Orientation orientation, QWidget *parent) : QWidget(parent) {
        if (orientation == Qt::Horizontal) {
            setFixedHeight(1);
            setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        } else {
            setFixedWidth(1);
            setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
        }
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        // Read from the palette at paint time, so a scheme change needs no follower here.
        QColor line = palette().color(QPalette::WindowText);
        line.setAlphaF(isDark(palette()) ? 0.16 : 0.14);
        painter.fillRect(rect(), line);
    }
};

} // namespace

QWidget *divider(Qt::Orientation orientation, QWidget *parent) { return new Divider(orientation, parent); }

SymbolLabel::SymbolLabel(const QString &symbolName, int size, QWidget *parent)
    : QWidget(parent), m_symbol(symbolName), m_size(size) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolLabel::setSymbol(const QString &symbolName) {
    if (m_symbol == symbolName)
        return;
    m_symbol = symbolName;
    update();
}

void SymbolLabel::setTint(std::optional<QColor> tint) {
    // An empty tint returns the symbol to its palette colour.
    m_tint = tint;
    update();
}

void SymbolLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QColor colour = PresetIcons::symbolColor(palette(), isEnabled() ? QIcon::Normal : QIcon::Disabled,
                                                   QPalette::WindowText, m_tint);
    // Asking for the pixmap at the screen's pixel ratio keeps the symbol sharp on scaled displays.
    // It is then centred: at size 16 in a widget 20 wide it starts at x = 2.
    const QPixmap pm = PresetIcons::symbolPixmap(m_symbol, colour, m_size, devicePixelRatioF());
    painter.drawPixmap(QPointF((width() - m_size) / 2.0, (height() - m_size) / 2.0), pm);
}

SymbolTextLabel::SymbolTextLabel(const QString &symbol, const QString &text, QWidget *parent)
    : QLabel(text, parent), m_symbol(symbol) {
    setTextFormat(Qt::PlainText);
    updateIndent();
}

void SymbolTextLabel::setSymbol(const QString &symbol) {
    m_symbol = symbol;
    updateIndent();
    update();
}

void SymbolTextLabel::updateIndent() {
    // The text starts after the symbol (one line high) and a gap.
    const int side = fontMetrics().height();
    setContentsMargins(m_symbol.isEmpty() ? 0 : side + 6, 0, 0, 0);
}

void SymbolTextLabel::changeEvent(QEvent *event) {
    // The symbol is as high as the font, so a new font, such as the one scaleFont() sets in
    // warningLabel(), needs a new margin to keep symbol and text apart.
    if (event->type() == QEvent::FontChange)
        updateIndent();
    QLabel::changeEvent(event);
}

void SymbolTextLabel::paintEvent(QPaintEvent *event) {
    QLabel::paintEvent(event);
    if (m_symbol.isEmpty())
        return;
    QPainter painter(this);
    const int side = fontMetrics().height();
    // This is the role paintTone() writes, so the symbol takes the tone of the text beside it.
    const QColor colour = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
    // Beside the first line of the text.
    const bool severalLines = height() > fontMetrics().lineSpacing() * 3 / 2;
    const int top = (alignment() & Qt::AlignTop) || severalLines ? 0 : (height() - side) / 2;
    painter.drawPixmap(QPoint(0, top), PresetIcons::symbolPixmap(m_symbol, colour, side, devicePixelRatioF()));
}

DisclosureChevron::DisclosureChevron(QWidget *parent) : QWidget(parent), m_turn(new QVariantAnimation(this)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_turn->setDuration(140);
    m_turn->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        // The angle is kept between frames because setExpanded() starts its next turn from it.
        m_angle = value.toReal();
        update();
    });
}

// A hidden chevron jumps to its end angle, so it is right when first shown. A visible one starts
// from the angle it has: toggled at 40 degrees, it turns back from 40 instead of leaping to 90
// first.
void DisclosureChevron::setExpanded(bool expanded) {
    if (m_expanded == expanded)
        return;
    m_expanded = expanded;
    const qreal target = expanded ? 90 : 0;
    m_turn->stop();
    if (isVisible()) {
        m_turn->setStartValue(m_angle);
        m_turn->setEndValue(target);
        m_turn->start();
    } else {
        m_angle = target;
        update();
    }
}

void DisclosureChevron::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const int side = qMin(width(), height());
    QColor colour = secondaryText(palette());
    if (!isEnabled())
        colour = palette().color(QPalette::Disabled, QPalette::WindowText);
    const QPixmap pm = PresetIcons::symbolPixmap(QStringLiteral("chevron.right"), colour, side, devicePixelRatioF());
    // Moving the origin to the centre before rotating makes the arrow turn in place. At 90 degrees
    // the right-pointing chevron points down.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(m_angle);
    painter.drawPixmap(QPointF(-side / 2.0, -side / 2.0), pm);
}

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Ignored lets the layout make the label narrower or wider than its hint; refit() then cuts
    // the text to the width it got.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont f = font();
    if (f.pointSizeF() > 0)
        f.setPointSizeF(f.pointSizeF() * 0.9);
    setFont(f);
}

// The way to set this label's text: anything given to setText() directly is overwritten at the
// next refit().
void ElidedLabel::setFullText(const QString &text) {
    m_fullText = text;
    refit();
}

// A minimum width of zero lets the label shrink; QLabel's own hint would hold it open for the text
// it shows.
QSize ElidedLabel::minimumSizeHint() const { return QSize(0, fontMetrics().height()); }

// Measured from the full text and not from the cut one, or a label once squeezed would go on
// asking for too little room.
QSize ElidedLabel::sizeHint() const {
    return QSize(fontMetrics().horizontalAdvance(m_fullText), fontMetrics().height());
}

void ElidedLabel::changeEvent(QEvent *event) {
    QLabel::changeEvent(event);
    // A new font changes both the size hint and the place where the text is cut.
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        refit();
    }
}

void ElidedLabel::resizeEvent(QResizeEvent *event) {
    QLabel::resizeEvent(event);
    refit();
}

void ElidedLabel::refit() {
    QString oneLine = m_fullText;
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // The label has one line, so line breaks were turned into spaces first. A width of 0 is a
    // valid limit.
    const QString shown = fontMetrics().elidedText(oneLine, Qt::ElideRight, qMax(0, width()));
    // QLabel::setText() can set off a new layout pass, and with it a resize that leads back here,
    // so unchanged text is not set again.
    if (text() != shown)
        QLabel::setText(shown);
    // The tooltip appears when the line was cut, and shows the text with its line breaks. A text
    // of two short lines that fits after joining gets none.
    setToolTip(shown == oneLine ? QString() : m_fullText);
}

// The checked state and its signals come from QCheckBox; paintEvent() replaces its drawing
// entirely and does not call it.
SwitchControl::SwitchControl(QWidget *parent) : QCheckBox(parent) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SwitchControl::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette &pal = palette();
    const bool enabled = isEnabled();
    const bool dark = isDark(pal);
    const QRectF track = QRectF(rect()).adjusted(2, 2, -2, -2);
    const qreal radius = track.height() / 2;
    QColor fill;
    if (isChecked()) {
        fill = pal.color(QPalette::Active, QPalette::Highlight);
    } else {
        fill = pal.color(QPalette::WindowText);
        fill.setAlphaF(dark ? 0.28 : 0.22);
    }
    // Multiplied here rather than replaced, so the faint track of a switch that is off fades
    // further: 0.22 becomes 0.099.
    if (!enabled)
        fill.setAlphaF(fill.alphaF() * 0.45);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    // The knob, white in both schemes, with a faint edge.
    const qreal knob = track.height() - 4;
    // The knob keeps a gap of 2 to the track. In a widget of 40 by 24 the track runs from x = 2 to
    // 38, the knob is 16 wide, and x is 4 when off and 20 when on.
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    QColor knobColour = Qt::white;
    if (!enabled)
        knobColour = dark ? QColor(0x8a, 0x8a, 0x8e) : QColor(0xf4, 0xf4, 0xf4);
    QColor edge = Qt::black;
    edge.setAlphaF(0.18);
    painter.setPen(QPen(edge, 0.6));
    painter.setBrush(knobColour);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        painter.setPen(QPen(pal.color(QPalette::Active, QPalette::Highlight), 1.6));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.8, 0.8, -0.8, -0.8), radius + 1, radius + 1);
    }
}

SectionPanel::SectionPanel(QWidget *parent, int radius) : QFrame(parent), m_radius(radius) {
    setObjectName(QStringLiteral("vexloPanel"));
    m_body = new QVBoxLayout(this);
    m_body->setContentsMargins(10, 8, 10, 8);
    m_body->setSpacing(6);
}

void SectionPanel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    // QFrame's own painting is not called, so the panel has this border and no style frame.
    paintPanel(painter, this, m_radius);
}

// The stretch pushes the label to the left and the control to the right. Adding the row to the
// body makes the panel the control's parent, whatever parent it had. The row is returned for
// further additions and stays owned by the body.
QHBoxLayout *SectionPanel::addRow(const QString &label, QWidget *control) {
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(plainLabel(label, this));
    row->addStretch(1);
    row->addWidget(control);
    m_body->addLayout(row);
    return row;
}

namespace {

// One clickable segment; the control paints it.
class Segment : public QAbstractButton {
public:
    Segment(const QString &title, QWidget *parent) : QAbstractButton(parent) {
        setText(title);
        setAccessibleName(title);
        // Without focus on the segments, Tab stops once, at the control, whose keyPressEvent()
        // moves the choice.
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // QAbstractButton leaves this method pure virtual, so even a button that draws nothing has to
    // define it.
    void paintEvent(QPaintEvent *) override {}
    bool event(QEvent *e) override {
        // The control reads underMouse() while it paints, so it has to be repainted when the
        // pointer enters or leaves a segment.
        if (e->type() == QEvent::HoverEnter || e->type() == QEvent::HoverLeave)
            parentWidget()->update();
        return QAbstractButton::event(e);
    }
};

// Room on each side of a title when segmentWidth() measures; paintEvent() sets aside half of it,
// so a tight title can use the rest.
constexpr int kSegmentPadding = 14;
constexpr int kSymbolSize = 14;

} // namespace

SegmentedControl::SegmentedControl(const QStringList &titles, QWidget *parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    for (int i = 0; i < titles.size(); ++i) {
        auto *segment = new Segment(titles[i], this);
        // The index is captured when the segment is made, so it has to stay the segment's place in
        // m_segments.
        connect(segment, &QAbstractButton::clicked, this, [this, i] { choose(i); });
        connect(segment, &QAbstractButton::pressed, this, qOverload<>(&QWidget::update));
        connect(segment, &QAbstractButton::released, this, qOverload<>(&QWidget::update));
        m_segments << segment;
        // Kept parallel to m_segments: both lists are read with the same index.
        m_symbols << QString();
    }
}

// The way to set the choice from code: it emits nothing, while choose() does. An index out of
// range becomes -1, which means no segment is chosen.
void SegmentedControl::setCurrent(int index) {
    if (index < -1 || index >= count())
        index = -1;
    if (m_current == index)
        return;
    m_current = index;
    for (int i = 0; i < count(); ++i) {
        // setChecked() has no effect on a button that is not checkable, so this comes first.
        // Painting goes by m_current and not by the checked state.
        m_segments[i]->setCheckable(true);
        m_segments[i]->setChecked(i == index);
    }
    update();
}

QAbstractButton *SegmentedControl::button(int index) const {
    return index >= 0 && index < count() ? m_segments[index] : nullptr;
}

void SegmentedControl::setSymbol(int index, const QString &symbolName) {
    if (index < 0 || index >= count())
        return;
    m_symbols[index] = symbolName;
    // A symbol makes its segment 20 wider. The layout is told of the new hint, and the segments
    // are placed again at once in case the control's size does not change.
    updateGeometry();
    layoutSegments();
    update();
}

// The path for clicks and keys. Choosing the current segment again is silent, so activated stands
// for a real change, and it is emitted after m_current is set, so a slot already sees the new
// choice.
void SegmentedControl::choose(int index) {
    if (!isEnabled() || index < 0 || index >= count() || index == m_current)
        return;
    setCurrent(index);
    emit activated(index);
}

int SegmentedControl::segmentWidth(int index) const {
    // Room for the title in the chosen segment's semibold weight.
    QFont bold = font();
    bold.setWeight(QFont::DemiBold);
    const QFontMetrics metrics(bold);
    // A title 40 wide gives a segment of 68, or 88 with a symbol. Measuring each one as if chosen
    // keeps the widths steady when the choice moves.
    int width = metrics.horizontalAdvance(m_segments[index]->text()) + 2 * kSegmentPadding;
    if (!m_symbols[index].isEmpty())
        width += kSymbolSize + 6;
    return width;
}

QSize SegmentedControl::sizeHint() const {
    int width = 0;
    for (int i = 0; i < count(); ++i)
        width += segmentWidth(i);
    // The 2 extra pixels leave one at either end for the outline, which is why layoutSegments()
    // starts at x = 1.
    return QSize(width + 2, QFontMetrics(font()).height() + 12);
}

void SegmentedControl::layoutSegments() {
    // Extra width (a stretched control) is shared evenly.
    const int natural = sizeHint().width();
    // Whole pixels only: 10 spare pixels over 3 segments give 3 each, and the last one stays free
    // at the right. A control narrower than its hint gets no extra, and the segments keep their
    // measured widths.
    const int extra = count() > 0 ? qMax(0, width() - natural) / count() : 0;
    int x = 1;
    for (int i = 0; i < count(); ++i) {
        const int w = segmentWidth(i) + extra;
        m_segments[i]->setGeometry(x, 0, w, height());
        x += w;
    }
}

void SegmentedControl::resizeEvent(QResizeEvent *) { layoutSegments(); }

void SegmentedControl::changeEvent(QEvent *event) {
    // The widths are measured from the font, so they are stale after this event.
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        layoutSegments();
    }
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange)
        update();
    QWidget::changeEvent(event);
}

void SegmentedControl::focusInEvent(QFocusEvent *event) {
    // The ring marks focus reached from the keyboard, not a click.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
                      event->reason() == Qt::ShortcutFocusReason;
    update();
    QWidget::focusInEvent(event);
}

// m_keyboardFocus is left as it is: paintEvent() also asks for the focus, and the next
// focusInEvent() sets the flag anew.
void SegmentedControl::focusOutEvent(QFocusEvent *event) {
    update();
    QWidget::focusOutEvent(event);
}

void SegmentedControl::keyPressEvent(QKeyEvent *event) {
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    int next = m_current;
    switch (event->key()) {
    case Qt::Key_Left:
        // With no choice yet (-1), either arrow picks the first segment.
        next = m_current < 0 ? 0 : m_current + (rtl ? 1 : -1);
        break;
    case Qt::Key_Right:
        next = m_current < 0 ? 0 : m_current + (rtl ? -1 : 1);
        break;
    case Qt::Key_Home:
        next = 0;
        break;
    case Qt::Key_End:
        next = count() - 1;
        break;
    default:
        // Unused keys go to the base class, which passes them on to the parent; the return keeps
        // them from being accepted below.
        QWidget::keyPressEvent(event);
        return;
    }
    // Using the keys after a click brings the focus ring back.
    m_keyboardFocus = true;
    // The choice stops at the ends and does not wrap: Left on segment 0 asks for -1, is held at 0,
    // and choose() ignores it as the current one.
    choose(qBound(0, next, count() - 1));
    event->accept();
}

// Paints from back to front: the track, each segment's fill, divider, symbol and title, then the
// outline and the focus ring. The segments themselves draw nothing, so their geometry, hover and
// pressed state are read here.
void SegmentedControl::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette pal = palette();
    const bool enabled = isEnabled();
    const QPalette::ColorGroup group = enabled ? QPalette::Active : QPalette::Disabled;
    const bool dark = isDark(pal);
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    constexpr qreal radius = 6;

    // The track: the button colour with one outline around all segments.
    QColor outline = pal.color(QPalette::WindowText);
    outline.setAlphaF(enabled ? (dark ? 0.28 : 0.24) : 0.14);
    QPainterPath track;
    track.addRoundedRect(frame, radius, radius);
    QColor fill = pal.color(group, QPalette::Button);
    painter.fillPath(track, fill);

    // The fill is adjusted to the title colour, so the chosen title stays readable on a pale
    // accent.
    const QColor accent = enabled ? accentFillFor(pal.color(QPalette::Active, QPalette::Highlight),
                                                  pal.color(QPalette::Active, QPalette::HighlightedText))
                                  : pal.color(QPalette::Disabled, QPalette::Highlight);
    for (int i = 0; i < count(); ++i) {
        const QRectF r = QRectF(m_segments[i]->geometry()).intersected(frame);
        const bool chosen = i == m_current;
        const bool hovered = enabled && m_segments[i]->underMouse();
        const bool down = m_segments[i]->isDown();
        if (chosen || hovered || down) {
            QPainterPath cell;
            cell.addRect(r);
            QColor c = chosen ? accent : pal.color(QPalette::WindowText);
            if (chosen && !enabled)
                c.setAlphaF(0.45);
            if (!chosen)
                c.setAlphaF(down ? 0.14 : 0.07);
            // Cells are plain rectangles; cutting them with the track rounds the outer corners of
            // the first and last ones.
            painter.fillPath(cell.intersected(track), c);
        }
        // Divider between two unchosen segments.
        if (i > 0 && i != m_current && i - 1 != m_current) {
            // With four segments and segment 1 chosen, only the border between 2 and 3 gets a
            // line; the accent's edges mark the others.
            painter.setPen(QPen(outline, 1));
            painter.drawLine(QPointF(r.left(), r.top() + 5), QPointF(r.left(), r.bottom() - 5));
        }
        QColor text = chosen ? pal.color(QPalette::Active, QPalette::HighlightedText)
                             : pal.color(group, QPalette::ButtonText);
        if (chosen && !enabled)
            text.setAlphaF(0.8);
        QRectF content = r.adjusted(kSegmentPadding / 2.0, 0, -kSegmentPadding / 2.0, 0);
        const QString title = m_segments[i]->text();
        QFont f = font();
        if (chosen)
            f.setWeight(QFont::DemiBold);
        const QFontMetrics metrics(f);
        const int textWidth = metrics.horizontalAdvance(title);
        const bool withSymbol = !m_symbols[i].isEmpty();
        const qreal total = textWidth + (withSymbol ? kSymbolSize + 6 : 0);
        // Symbol and title are centred as one block. If they need more room than there is, qMax
        // holds them at the left, so the title loses its end and not its start.
        qreal x = content.left() + qMax<qreal>(0, (content.width() - total) / 2);
        if (withSymbol) {
            const QPixmap pm = PresetIcons::symbolPixmap(m_symbols[i], text, kSymbolSize, devicePixelRatioF());
            painter.drawPixmap(QPointF(x, r.center().y() - kSymbolSize / 2.0), pm);
            x += kSymbolSize + 6;
        }
        painter.setPen(text);
        painter.setFont(f);
        // int() drops the fraction of the width; the 2 added keep a title that just fits from
        // being shortened.
        painter.drawText(QRectF(x, r.top(), content.right() - x + kSegmentPadding / 2.0, r.height()),
                         Qt::AlignVCenter | Qt::AlignLeft, metrics.elidedText(title, Qt::ElideRight, int(content.right() - x + kSegmentPadding / 2.0) + 2));
    }

    // Drawn after the cells, whose fills would otherwise cover the inner half of the line.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(outline, 1));
    painter.drawPath(track);
    if (hasFocus() && m_keyboardFocus) {
        QColor ring = pal.color(QPalette::Active, QPalette::Highlight);
        ring.setAlphaF(0.85);
        painter.setPen(QPen(ring, 2));
        // Set in by one pixel, so the two-pixel pen stays within the widget and is not clipped.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius, radius);
    }
}

} // namespace vexlo::settings
