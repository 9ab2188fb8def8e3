#pragma once

// The companion's look: colours of the light and dark appearance, the status
// tints, the translucent panel surface, the control surface, the flat card
// background, the status badge, the delayed tooltip, the text styles and the
// small controls (icon buttons, pill buttons) every companion panel and card is
// built from. The companion draws in a transparent, borderless window over
// other applications, so its surfaces bring their own fill, hairlines and
// shadow. Without a compositor the window cannot be translucent: surfaces are
// then filled opaquely and cast no shadow.
//
// The appearance (dark or light, composited or not) is read from the desktop
// when painting; tests and the rendering of screenshots can pin it.

#include "base/Clock.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <optional>

class QPainter;

namespace vexlo::companion {

struct Appearance {
    bool dark = false;
    bool composited = true;
};

// The appearance now: the override when one is set, else the desktop's colour
// scheme (QStyleHints::colorScheme where Qt has it, else the palette's window
// lightness) and whether a compositing manager runs.
Appearance appearance();
void setAppearanceOverride(std::optional<Appearance> appearance);
// Whether a compositing manager runs on this display (X11: _NET_WM_CM_S<n> has
// an owner); true on platforms that are not X11 (offscreen draws translucently).
bool compositorRunning();

enum class VexloStatusTint { neutral, info, success, warning, danger, accent };

namespace colors {
QColor accent();
QColor blue();
QColor green();
QColor orange();
QColor red();
QColor primary();   // text
QColor secondary(); // secondary text and icons
QColor tint(VexloStatusTint tint);
QColor withAlpha(QColor color, qreal alpha);
// The contrast ratio of two opaque colours (1 to 21), as accessibility
// guidelines define it.
double contrastRatio(const QColor &a, const QColor &b);
// `color` blended over `background`, then made lighter or darker as little as
// needed to reach `ratio` against it.
QColor readableOn(const QColor &color, const QColor &background, double ratio = 4.5);
// A status colour as text on a companion surface (or a capsule of `fill`
// over it): made darker or lighter as little as needed to read at 4.5:1.
QColor readableText(const QColor &color, const QColor &fill = Qt::transparent);
// A fill of `color` darkened as little as needed for white text on it to read
// at 4.5:1 (the filled buttons).
QColor fillUnderWhiteText(const QColor &color);
} // namespace colors

namespace fonts {
QFont caption(QFont::Weight weight = QFont::Normal);
QFont caption2(QFont::Weight weight = QFont::Normal);
QFont callout();
QFont monoDigits(QFont font);
} // namespace fonts

// Room a surface's shadow needs around it.
inline constexpr int kShadowMargin = 26;

// The floating panel surface (material, flat fill, gradient, two hairlines,
// and when elevated a black drop shadow and a tinted glow).
void paintCompanionSurface(QPainter &painter, const QRectF &rect, const QColor &tint, qreal radius, bool elevated);
// The two shadows of an elevated surface alone (a black drop shadow and a
// tinted glow); nothing without a compositor.
void paintCompanionShadow(QPainter &painter, const QRectF &rect, const QColor &tint, qreal radius);
// The background of an input control, chip or row.
void paintControlSurface(QPainter &painter, const QRectF &rect, const QColor &tint, qreal radius, bool active);
// The flat card background (tint at 0.08, hairline at 0.18).
void paintCardBackground(QPainter &painter, const QRectF &rect, const QColor &tint, qreal radius);

// Gives a text control the companion's text and placeholder colours; its
// disabled colours are the same at 0.4, so a disabled field reads as one.
void setTextControlColors(QWidget *control, const QColor &text, const QColor &placeholder);

// A style sheet for slim, rounded scroll bars that suit the surfaces.
QString slimScrollBars();

// A style sheet for a pop-up list (the reply card's tone picker) on a surface.
QString companionComboBoxStyle();

// A plain-text label: outside text (drafts, recognized text, names from files,
// server messages) is never read as rich text.
class PlainLabel : public QLabel {
    Q_OBJECT
public:
    explicit PlainLabel(const QString &text = {}, QWidget *parent = nullptr);
    void setColor(const QColor &color);
    // At most `lines` lines, cut at the tail with an ellipsis (0: unlimited).
    void setMaximumLines(int lines);
    void setText(const QString &text);
    QString fullText() const { return m_fullText; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return wordWrap(); }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString elidedFor(int width) const;
    QString m_fullText;
    int m_maxLines = 0;
};

// A symbol drawn in a colour.
class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(const QString &symbol, const QColor &color, int size, QWidget *parent = nullptr);
    void setSymbol(const QString &symbol, const QColor &color);
    QString symbol() const { return m_symbol; }
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    QColor m_color;
    int m_size;
};

// A 20 × 20 (or given) borderless icon button with a circular hit area;
// disabled buttons are drawn at 0.4.
class IconButton : public QAbstractButton {
    Q_OBJECT
public:
    IconButton(const QString &symbol, QWidget *parent = nullptr, QSize frame = QSize(20, 20), int symbolSize = 13);
    void setSymbol(const QString &symbol);
    QString symbol() const { return m_symbol; }
    // The symbol's colour; none: the primary colour.
    void setColor(std::optional<QColor> color);
    // The opacity when disabled is 0.4; this forces another drawing opacity
    // (the apply button keeps 1 while a refine runs).
    void setOpacityOverride(std::optional<qreal> opacity);
    QSize sizeHint() const override { return m_frame; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QString m_symbol;
    QSize m_frame;
    int m_symbolSize;
    std::optional<QColor> m_color;
    std::optional<qreal> m_opacity;
    bool m_hovered = false;
};

// A pill-shaped text button: prominent (filled with its tint) or bordered.
class PillButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Style { prominent, bordered };
    enum class Size { mini, small };
    PillButton(const QString &title, Style style, Size size, QWidget *parent = nullptr);
    void setTint(const QColor &tint);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    Style m_style;
    Size m_size;
    std::optional<QColor> m_tint;
    bool m_hovered = false;
};

// The status badge: symbol and label in the tint's colour on a capsule.
class VexloStatusBadge : public QWidget {
    Q_OBJECT
public:
    VexloStatusBadge(const QString &label, const QString &symbol, VexloStatusTint tint, QWidget *parent = nullptr);
    void setStatus(const QString &label, const QString &symbol, VexloStatusTint tint);
    QString label() const { return m_label; }
    QString symbol() const { return m_symbol; }
    VexloStatusTint tint() const { return m_tint; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_label;
    QString m_symbol;
    VexloStatusTint m_tint;
};

// The delayed hover tooltip of a control: shown 0.45 s after the pointer
// entered the control (a new hover restarts the wait), hidden as soon as it
// leaves; drawn above the control on one line, taking no clicks. The bubble
// is a child of the control's top-level widget.
class VexloTooltip : public QObject {
    Q_OBJECT
public:
    static constexpr int showDelayMs = 450;
    // Attaches a tooltip to the control (replacing an earlier one); the clock
    // times the delay (the process clock when none is given).
    static VexloTooltip *attach(QWidget *control, const QString &text, Clock *clock = nullptr);
    static VexloTooltip *of(QWidget *control);

    void setText(const QString &text);
    QString text() const { return m_text; }
    bool isVisible() const;
    // Shows the bubble at once (the copy feedback uses it), or hides it.
    void showNow();
    void hideNow();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

    ~VexloTooltip() override;

private:
    VexloTooltip(QWidget *control, const QString &text, Clock *clock);
    void cancelPending();

    QPointer<QWidget> m_control;
    QPointer<QWidget> m_bubble;
    QString m_text;
    Clock *m_clock;
    bool m_hovering = false;
    std::optional<Clock::TimerId> m_pending;
};

} // namespace vexlo::companion
