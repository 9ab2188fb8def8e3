/*
 * Draws the companion's spinner, tinted surface and status bubble, and replaces a panel's content
 * in place. A new model or a palette change makes StatusBubbleWidget retire its old children,
 * build a new layout, show the new children and then fit its size. SurfacePanel supplies the
 * background and the delayed restyle call. Old children survive until the event loop deletes them,
 * so code that walks the children must skip those marked vexloRetired.
 */
#include "companion/CompanionWidgets.h"

#include <QBoxLayout>
#include <QConicalGradient>
#include <QPainter>
#include <QPainterPath>

namespace vexlo::companion {

// Empties a widget so that new content can be built at once. Deletion is deferred because a
// rebuild may start from a signal of one of these children, and deleting the sender inside its own
// signal would crash.
void retireChildren(QWidget *parent) {
    for (QWidget *child : parent->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        // An earlier rebuild may have left children waiting for deletion; they are already hidden
        // and scheduled.
        if (child->property("vexloRetired").toBool())
            continue;
        child->setProperty("vexloRetired", true);
        // Clearing the name keeps findChild from returning the old widget when its replacement
        // carries the same name.
        child->setObjectName(QString());
        child->hide();
        child->deleteLater();
    }
    // The layout must go now, because Qt does not install a second layout on a widget that still
    // has one. Deleting it leaves the widgets alive, and a null layout is harmless.
    delete parent->layout();
}

// Qt does not show a child created under an already visible parent by itself, so rebuilt content
// needs this call. Retired children stay hidden.
void showChildren(QWidget *parent) {
    for (QWidget *child : parent->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!child->property("vexloRetired").toBool())
            child->show();
    }
}

// ---- spinner

VexloCursorSpinnerView::VexloCursorSpinnerView(const QColor &tint, QWidget *parent) : QWidget(parent), m_tint(tint) {
    setFixedSize(12, 12);
    // Lets clicks on the spinner reach the widget beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // About 60 repaints a second. The timer only asks for repaints; the angle comes from the
    // clock, so late ticks do not slow the rotation.
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void VexloCursorSpinnerView::setTint(const QColor &tint) {
    m_tint = tint;
    update();
}

void VexloCursorSpinnerView::showEvent(QShowEvent *event) {
    // Restarting the clock makes each showing begin at angle zero, and the timer runs only between
    // show and hide, so a hidden spinner causes no wakeups.
    m_clock.start();
    m_timer.start();
    QWidget::showEvent(event);
}

void VexloCursorSpinnerView::hideEvent(QHideEvent *event) {
    m_timer.stop();
    QWidget::hideEvent(event);
}

void VexloCursorSpinnerView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // One turn takes 800 ms: at 200 ms elapsed the fraction is 0.25 and the ring stands at 90
    // degrees. Before the first showing the clock is not valid and the angle is zero.
    const qreal turn = m_clock.isValid() ? (m_clock.elapsed() % 800) / 800.0 : 0.0;
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(turn * 360.0);
    const QRectF circle(-5, -5, 10, 10); // 12 points less the 2-point line
    // Clockwise from 3 o'clock the ring fades in from the transparent tint to
    // the full tint; Qt's conical gradient runs counter-clockwise.
    QConicalGradient gradient(QPointF(0, 0), 0);
    gradient.setColorAt(0, m_tint);
    gradient.setColorAt(1, colors::withAlpha(m_tint, 0));
    QPen pen(QBrush(gradient), 2, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    // Trimmed to 0.15 ... 0.85 of the outline: start 54° clockwise from
    // 3 o'clock, span 252° clockwise (Qt angles run counter-clockwise).
    painter.drawArc(circle, int(-54 * 16), int(-252 * 16));
}

// ---- surface panel

SurfacePanel::SurfacePanel(qreal radius, QWidget *parent) : QWidget(parent), m_radius(radius) {
    // Keeps Qt from filling the background before painting, so the area outside the rounded
    // corners is not covered by a plain rectangle.
    setAttribute(Qt::WA_NoSystemBackground);
}

bool SurfacePanel::event(QEvent *event) {
    // The notice travels through the widget tree; the content is built again
    // after that round, not inside it.
    const bool paletteChanged =
        event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange;
    // One theme change can deliver several notices; the flag merges them into one queued restyle.
    // It is cleared before restyle runs, so a change arriving during that call can queue another.
    // With this as the context object, Qt drops the queued call if the panel is destroyed first.
    if (paletteChanged && !m_restylePending) {
        m_restylePending = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_restylePending = false;
                restyle();
            },
            Qt::QueuedConnection);
    }
    return QWidget::event(event);
}

void SurfacePanel::setSurfaceTint(std::optional<QColor> tint) {
    m_tint = tint;
    update();
}

// The accent is looked up at each call rather than stored, so a panel without its own tint picks
// up a changed accent at the next paint.
QColor SurfacePanel::surfaceTint() const { return m_tint.value_or(colors::accent()); }

void SurfacePanel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    // The opaque base has the same radius as the surface painted over it, so both share one
    // outline.
    if (m_solid) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(appearance().dark ? QColor(30, 30, 32) : QColor(250, 250, 251));
        painter.drawRoundedRect(QRectF(rect()), m_radius, m_radius);
    }
    paintCompanionSurface(painter, QRectF(rect()), surfaceTint(), m_radius, false);
}

// ---- status bubble

StatusBubbleWidget::StatusBubbleWidget(Actions actions, QWidget *parent)
    : SurfacePanel(10, parent), m_actions(std::move(actions)) {
    setObjectName(QStringLiteral("statusBubble"));
}

void StatusBubbleWidget::setModel(const StatusBubbleModel &model, const std::optional<QString> &primaryTitle,
                                  const std::optional<QString> &secondaryTitle) {
    // Titles count only for errors. Dropping them here means that a title change during a progress
    // state compares equal below and causes no rebuild.
    const auto primary = model.isError ? primaryTitle : std::nullopt;
    const auto secondary = model.isError ? secondaryTitle : std::nullopt;
    // Skipping equal input matters because the flow pushes often: a rebuild would restart the
    // spinner at angle zero and replace a button while it is being pressed.
    if (m_model == model && m_primary == primary && m_secondary == secondary)
        return;
    m_model = model;
    m_primary = primary;
    m_secondary = secondary;
    rebuild();
}

void StatusBubbleWidget::restyle() {
    // A palette change can arrive before the first setModel, and rebuild dereferences m_model.
    if (m_model)
        rebuild();
}

void StatusBubbleWidget::rebuild() {
    // Must precede the new layout, and colours are read again below, which is how a restyle takes
    // effect.
    retireChildren(this);
    const StatusBubbleModel &model = *m_model;
    const QColor tint = colors::tint(model.tint);
    setSurfaceTint(tint);

    auto *column = new QVBoxLayout(this);
    // Ties the widget's size to the layout's size hint, so the bubble follows its text instead of
    // a size set from outside.
    column->setSizeConstraint(QLayout::SetFixedSize);
    column->setContentsMargins(10, model.isError ? 8 : 7, 10, model.isError ? 8 : 7);
    column->setSpacing(model.isError ? 8 : 0);

    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    if (model.showsProgress) {
        auto *spinner = new VexloCursorSpinnerView(tint, this);
        spinner->setObjectName(QStringLiteral("spinner"));
        row->addWidget(spinner, 0, Qt::AlignVCenter);
    } else {
        auto *symbol = new SymbolView(model.symbol, tint, 13, this);
        symbol->setObjectName(QStringLiteral("symbol"));
        // An error text may take two lines, so its symbol stays beside the first line instead of
        // the middle.
        row->addWidget(symbol, 0, model.isError ? Qt::AlignTop : Qt::AlignVCenter);
    }
    auto *label = new PlainLabel(model.label, this);
    label->setObjectName(QStringLiteral("label"));
    label->setFont(fonts::caption(model.isError ? QFont::DemiBold : QFont::Medium));
    label->setColor(colors::primary());
    label->setMaximumLines(model.isError ? 2 : 1);
    // A message cut at two lines stays readable whole: as the tooltip and
    // for assistive technologies.
    setToolTip(model.isError ? model.label : QString());
    setAccessibleDescription(model.isError ? model.label : QString());
    label->setAccessibleDescription(model.isError ? model.label : QString());
    if (model.isError) {
        // The text gets what the margins (20), symbol (13) and spacing (6) leave of 250, which is
        // 211, or 247 with a secondary button; these match the 250 and 286 widths of
        // statusBubbleSize.
        label->setFixedWidth(250 - 20 - 13 - 6 + (m_secondary ? 36 : 0));
        // The height depends on the wrapping, so the width has to be fixed first.
        label->setFixedHeight(label->heightForWidth(label->width()));
    } else {
        // A limit of 132 + 60 = 192, so a long label can widen the bubble beyond the nominal 170.
        label->setMaximumWidth(170 - 20 - 12 - 6 + 60);
    }
    row->addWidget(label, 1);
    column->addLayout(row);

    if (model.isError && (m_primary || m_secondary)) {
        auto *buttons = new QHBoxLayout;
        buttons->setSpacing(6);
        if (m_primary) {
            auto *button = new PillButton(*m_primary, PillButton::Style::prominent, PillButton::Size::mini, this);
            button->setObjectName(QStringLiteral("primaryRecovery"));
            button->setTint(tint);
            // The callback is read from m_actions at the click, not copied when the button is
            // made.
            connect(button, &QAbstractButton::clicked, this,
                    [this] { raiseAction(m_actions.onRecoveryAction); });
            buttons->addWidget(button);
        }
        if (m_secondary) {
            auto *button = new PillButton(*m_secondary, PillButton::Style::bordered, PillButton::Size::mini, this);
            button->setObjectName(QStringLiteral("secondaryRecovery"));
            connect(button, &QAbstractButton::clicked, this,
                    [this] { raiseAction(m_actions.onSecondaryRecoveryAction); });
            buttons->addWidget(button);
        }
        buttons->addStretch(1);
        column->addLayout(buttons);
    }
    // Showing comes before sizing, because layouts leave hidden widgets out of their size.
    showChildren(this);
    adjustSize();
    update();
}

} // namespace vexlo::companion
