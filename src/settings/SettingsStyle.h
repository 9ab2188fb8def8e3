#pragma once

// The Settings window's small visual vocabulary, in one place: rounded panels
// with label-left/control-right rows, section titles, captions in the secondary
// colour, orange warnings, red failures, symbol icons and a segmented control.
// Colours come from the widget palette when painting, so light and dark schemes
// both work, and every text colour made here keeps a contrast of at least
// 4.5:1 with the window behind it. Every label
// made here shows plain text: much of what the window shows comes from outside
// (preset names from files, tone labels, server messages).

#include <QCheckBox>
#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QPushButton;
class QToolButton;
class QButtonGroup;
class QHBoxLayout;
class QVBoxLayout;
class QPainter;
class QVariantAnimation;

namespace vexlo::settings {

// The contrast ratio of two opaque colours (1 to 21), as accessibility
// guidelines define it.
double contrastRatio(const QColor &a, const QColor &b);
// `color` blended over `background`, then made lighter or darker as little as
// needed to reach `ratio` against it.
QColor readableOn(const QColor &color, const QColor &background, double ratio = 4.5);
// The status colours of the window's scheme, readable on its window colour.
enum class StatusColor { orange, red, green, blue };
QColor statusColor(StatusColor status, const QPalette &palette);
// A fill of the accent colour that keeps `title` readable (4.5:1) on it.
QColor accentFillFor(const QColor &accent, const QColor &title);
// Secondary text: the window text at reduced strength, still readable.
QColor secondaryText(const QPalette &palette);

// Runs `apply` now and again each time the widget's palette or style changes
// (the desktop switched its scheme), so colours and style sheets computed from
// the palette follow. A later call with the same `key` replaces the earlier
// function; `apply` may set the widget's palette or style sheet itself.
void followScheme(QWidget *widget, const QString &key, std::function<void()> apply);

// Draws a text field's border (a framed line edit, a plain text editor) in a
// colour that reads at 3:1 on the field's fill, over the style's own, which
// under Fusion's dark scheme is as dark as the fill. Drawn from the palette at
// each paint; the style's accent border shows while the field has focus.
void outlineField(QWidget *field);
// The colour of that border: the window text, faint, made to read at 3:1 on
// the palette's base colour.
QColor fieldBorder(const QPalette &palette);

// The palette of the widget's window: the scheme's colours. A function run by
// followScheme reads this one: when the application's palette changes, a
// widget's parents can still hold the old one while it runs.
QPalette schemePalette(const QWidget *widget);

// A symbol icon coloured from the widget's palette (see PresetIcons::symbolIcon).
QIcon symbol(const QString &name, const QWidget *widget, QPalette::ColorRole role = QPalette::ButtonText);
// A tool button showing only a symbol, with its help text as tooltip and
// accessible name.
QToolButton *symbolButton(const QString &symbol, const QString &name, const QString &help, QWidget *parent);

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

// Makes a push button prominent (filled with the accent colour, its title in
// the highlighted text colour) or plain again; a disabled one keeps the
// style's disabled look.
void setProminent(QPushButton *button, bool prominent);

// A warning line: a triangle and the text, orange, wrapping.
QLabel *warningLabel(const QString &text, QWidget *parent = nullptr);
void setWarningText(QLabel *label, const QString &text);
// Colours a caption: secondary (default), orange (warning), red (failure) or
// blue (information); the colour follows a change of scheme.
enum class Tone { primary, secondary, warning, failure, info };
void setCaptionTone(QLabel *label, Tone tone);

// A hairline between parts of a view, horizontal or vertical, in the window
// text colour at low strength (as faint as a panel's border).
QWidget *divider(Qt::Orientation orientation, QWidget *parent);

// Paints the rounded panel look (a light fill and a thin border from the
// widget's window text colour) over the whole widget.
void paintPanel(QPainter &painter, const QWidget *widget, int radius, bool raised = false);

// A symbol in the widget's window text colour (or a fixed tint), drawn at
// each paint so it follows the palette and the enabled state.
class SymbolLabel : public QWidget {
    Q_OBJECT
public:
    SymbolLabel(const QString &symbol, int size, QWidget *parent = nullptr);
    void setSymbol(const QString &symbol);
    void setTint(std::optional<QColor> tint);
    QString symbol() const { return m_symbol; }
    QSize sizeHint() const override { return QSize(m_size, m_size); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    int m_size;
    std::optional<QColor> m_tint;
};

// A label showing a symbol of the project's set before its text, both in the
// label's text colour; it wraps beside the symbol when asked.
class SymbolTextLabel : public QLabel {
    Q_OBJECT
public:
    SymbolTextLabel(const QString &symbol, const QString &text, QWidget *parent = nullptr);
    void setSymbol(const QString &symbol);
    QString symbol() const { return m_symbol; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void updateIndent();
    QString m_symbol;
};

// The chevron of a disclosure: pointing right when closed, turning down
// (over a short animation) when open.
class DisclosureChevron : public QWidget {
    Q_OBJECT
public:
    explicit DisclosureChevron(QWidget *parent = nullptr);
    void setExpanded(bool expanded);
    bool isExpanded() const { return m_expanded; }
    QSize sizeHint() const override { return QSize(12, 12); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_expanded = false;
    qreal m_angle = 0;
    QVariantAnimation *m_turn;
};

// One line of text cut at the end with an ellipsis when it does not fit; the
// whole text is its tooltip then.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    void setFullText(const QString &text);
    QString fullText() const { return m_fullText; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refit();
    QString m_fullText;
};

// An on/off switch: a check box drawn as a capsule track (the accent colour
// when on) with a round knob, readable on a light and a dark panel; it dims
// when disabled and shows a ring while it has keyboard focus.
class SwitchControl : public QCheckBox {
    Q_OBJECT
public:
    explicit SwitchControl(QWidget *parent = nullptr);
    QSize sizeHint() const override { return QSize(38, 22); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

// A rounded panel with a light fill and a thin inner border, painted from
// the palette at each paint.
class SectionPanel : public QFrame {
    Q_OBJECT
public:
    explicit SectionPanel(QWidget *parent = nullptr, int radius = 8);
    QVBoxLayout *body() const { return m_body; }
    // A row: the label on the left, the control on the right.
    QHBoxLayout *addRow(const QString &label, QWidget *control);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *m_body;
    int m_radius;
};

// Mutually exclusive choices drawn as one rounded control of joined segments;
// the chosen segment is filled with the accent colour. The control takes
// keyboard focus as a whole: Left and Right (and Home, End) choose the
// neighbouring segment. activated() reports a user's new choice; clicking the
// segment that is already chosen reports nothing.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(const QStringList &titles, QWidget *parent = nullptr);
    int current() const { return m_current; }
    // Shows the choice without reporting it (-1: none chosen).
    void setCurrent(int index);
    // The clickable segment at `index` (for accessibility and tests).
    QAbstractButton *button(int index) const;
    int count() const { return int(m_segments.size()); }
    // A symbol before a segment's title.
    void setSymbol(int index, const QString &symbol);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void activated(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void choose(int index);
    void layoutSegments();
    int segmentWidth(int index) const;

    QList<QAbstractButton *> m_segments;
    QStringList m_symbols;
    int m_current = -1;
    bool m_keyboardFocus = false;
};

} // namespace vexlo::settings
