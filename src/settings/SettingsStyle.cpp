#include "settings/SettingsStyle.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

namespace vexlo::settings {

namespace {

const QColor warningOrange(0xE0, 0x7B, 0x00);
const QColor failureRed(0xD7, 0x2C, 0x2C);

// The text colour the label would have by itself (its own palette may carry
// an earlier tone).
QColor baseText(const QWidget *widget) {
    return widget->parentWidget() ? widget->parentWidget()->palette().color(QPalette::WindowText)
                                  : QPalette().color(QPalette::WindowText);
}

QColor secondaryColor(const QWidget *widget) {
    QColor text = baseText(widget);
    text.setAlphaF(0.62);
    return text;
}

void applyTone(QLabel *label, Tone tone) {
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
        colour = warningOrange;
        break;
    case Tone::failure:
        colour = failureRed;
        break;
    }
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    label->setPalette(palette);
}

void scaleFont(QLabel *label, double factor, QFont::Weight weight = QFont::Normal) {
    QFont font = label->font();
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    label->setFont(font);
}

} // namespace

QLabel *plainLabel(const QString &text, QWidget *parent) {
    auto *label = new QLabel(parent);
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
    QFont font = button->font();
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 0.92);
    button->setFont(font);
    return button;
}

QLabel *sectionTitle(const QString &text, QWidget *parent) {
    auto *label = plainLabel(text, parent);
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
    QPalette palette = label->palette();
    QColor colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(0.45);
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

QLabel *warningLabel(const QString &text, QWidget *parent) {
    auto *label = caption(QString(), parent);
    applyTone(label, Tone::warning);
    setWarningText(label, text);
    return label;
}

void setWarningText(QLabel *label, const QString &text) {
    label->setText(QStringLiteral("\u26A0 ") + text);
    label->setVisible(!text.isEmpty());
}

void setCaptionTone(QLabel *label, Tone tone) { applyTone(label, tone); }

SectionPanel::SectionPanel(QWidget *parent, int radius) : QFrame(parent) {
    setObjectName(QStringLiteral("vexloPanel"));
    setAttribute(Qt::WA_StyledBackground, true);
    // Fill and border from the palette, so both colour schemes read well.
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(0.05);
    QColor border = palette().color(QPalette::WindowText);
    border.setAlphaF(0.18);
    setStyleSheet(QStringLiteral("QFrame#vexloPanel { background: %1; border: 1px solid %2; border-radius: %3px; }")
                      .arg(fill.name(QColor::HexArgb), border.name(QColor::HexArgb))
                      .arg(radius));
    m_body = new QVBoxLayout(this);
    m_body->setContentsMargins(10, 8, 10, 8);
    m_body->setSpacing(6);
}

QHBoxLayout *SectionPanel::addRow(const QString &label, QWidget *control) {
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(plainLabel(label, this));
    row->addStretch(1);
    row->addWidget(control);
    m_body->addLayout(row);
    return row;
}

SegmentedControl::SegmentedControl(const QStringList &titles, QWidget *parent)
    : QWidget(parent), m_group(new QButtonGroup(this)) {
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_group->setExclusive(true);
    for (int i = 0; i < titles.size(); ++i) {
        auto *button = new QPushButton(titles[i], this);
        button->setCheckable(true);
        button->setFocusPolicy(Qt::TabFocus);
        m_group->addButton(button, i);
        layout->addWidget(button);
    }
    layout->addStretch(1);
    connect(m_group, &QButtonGroup::idClicked, this, &SegmentedControl::activated);
}

int SegmentedControl::current() const { return m_group->checkedId(); }

void SegmentedControl::setCurrent(int index) {
    if (auto *b = m_group->button(index)) {
        const QSignalBlocker blocker(m_group);
        b->setChecked(true);
    }
}

QAbstractButton *SegmentedControl::button(int index) const { return m_group->button(index); }

int SegmentedControl::count() const { return int(m_group->buttons().size()); }

} // namespace vexlo::settings
