#pragma once

// The Settings window's small visual vocabulary, in one place: rounded panels
// with label-left/control-right rows, section titles, captions in the secondary
// colour, orange warnings, red failures, and a segmented control. Colours come
// from the widget palette, so light and dark schemes both work. Every label
// made here shows plain text: much of what the window shows comes from outside
// (preset names from files, tone labels, server messages).

#include <QFrame>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

class QAbstractButton;
class QPushButton;
class QButtonGroup;
class QHBoxLayout;
class QVBoxLayout;

namespace vexlo::settings {

// A label that never interprets its text as markup.
QLabel *plainLabel(const QString &text, QWidget *parent = nullptr);
// Semibold title of a section ("Identity", "Tones", ...).
QLabel *sectionTitle(const QString &text, QWidget *parent = nullptr);
// Small explanatory text in the secondary colour, wrapping.
QLabel *caption(const QString &text, QWidget *parent = nullptr);
// Even smaller, dimmer text (counters, help lines).
QLabel *footnote(const QString &text, QWidget *parent = nullptr);
// A push button at the small control size, with an object name and help
// text when given.
QPushButton *smallButton(const QString &title, const QString &name, const QString &help, QWidget *parent);

// A warning line: a triangle and the text, orange, wrapping.
QLabel *warningLabel(const QString &text, QWidget *parent = nullptr);
void setWarningText(QLabel *label, const QString &text);
// Colours a caption: secondary (default), orange (warning) or red (failure).
enum class Tone { primary, secondary, warning, failure };
void setCaptionTone(QLabel *label, Tone tone);

// A rounded panel with a light fill and a thin inner border.
class SectionPanel : public QFrame {
    Q_OBJECT
public:
    explicit SectionPanel(QWidget *parent = nullptr, int radius = 8);
    QVBoxLayout *body() const { return m_body; }
    // A row: the label on the left, the control on the right.
    QHBoxLayout *addRow(const QString &label, QWidget *control);

private:
    QVBoxLayout *m_body;
};

// A row of mutually exclusive buttons; activated() reports a user's choice.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(const QStringList &titles, QWidget *parent = nullptr);
    int current() const;
    // Shows the choice without reporting it.
    void setCurrent(int index);
    QAbstractButton *button(int index) const;
    int count() const;

signals:
    void activated(int index);

private:
    QButtonGroup *m_group;
};

} // namespace vexlo::settings
