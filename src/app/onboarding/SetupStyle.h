#pragma once

// The small look shared by the setup windows (onboarding, first-launch model
// download): rounded card panels, capsule badges and chips, text styles and
// symbols. Colours follow the application palette, so light and dark desktops
// both read well. Labels made here are plain text: nothing shown in these
// windows is ever read as rich text.

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "settings/SettingsStyle.h"

#include <functional>
#include <optional>

namespace vexlo::setupstyle {

enum class Tint { green, blue, orange, red, accent, secondary };

QColor color(Tint tint);
QColor secondaryText();
QColor withAlpha(QColor color, qreal alpha);
// Which of the colours above `color` is, in the current palette; none for
// any other colour. What this file styles with one of them takes that
// colour again from the new palette when the desktop changes it.
std::optional<Tint> tintOf(const QColor &color);

enum class TextStyle { title2, title3, headline, subheadline, callout, caption, caption2 };

// A plain-text label in a text style and colour; wraps when asked.
QLabel *label(const QString &text, TextStyle style, std::optional<QColor> color = std::nullopt, bool wrap = false,
              QWidget *parent = nullptr);
using settings::SymbolTextLabel;

// A SymbolTextLabel in a text style and colour.
QLabel *symbolLabel(const QString &symbol, const QString &text, TextStyle style, std::optional<QColor> color = {},
                    bool wrap = false, QWidget *parent = nullptr);
void applyTextStyle(QWidget *widget, TextStyle style, bool bold = false);

// The rounded panel every card sits on: control background, radius 10, a
// hairline of the secondary colour at 15 %; with a tint, the fill and the
// hairline take that colour instead (the first-launch card).
class CardFrame : public QFrame {
    Q_OBJECT
public:
    explicit CardFrame(QWidget *parent = nullptr);
    void setTint(std::optional<QColor> tint);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<QColor> m_tint;
    std::optional<Tint> m_named;
};

// A capsule: symbol and text in a colour on the same colour at 12 %.
class Capsule : public QWidget {
    Q_OBJECT
public:
    Capsule(const QString &symbol, const QString &text, const QColor &color, QWidget *parent = nullptr,
            int horizontalPadding = 8, int verticalPadding = 3);
    void set(const QString &symbol, const QString &text, const QColor &color);
    QString text() const { return m_text; }
    QString symbol() const { return m_symbol; }
    QColor color() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    QString m_text;
    QColor m_color;
    std::optional<Tint> m_named;
    int m_hPad;
    int m_vPad;
};

enum class ButtonKind { prominent, bordered, borderless };

// A push button in one of the three setup styles; the symbol leads the title,
// in the title's colour.
QPushButton *button(const QString &title, const QString &symbol, ButtonKind kind, QWidget *parent = nullptr);
void styleButton(QPushButton *button, ButtonKind kind);
// Sets a setup button's title (shown with "&" as written) and leading symbol.
void setButtonTitle(QPushButton *button, const QString &symbol, const QString &title);

// An indeterminate progress bar.
QWidget *busyBar(const QColor &tint, QWidget *parent = nullptr);

// Calls `restyle` a turn after the application's palette changed under
// `view` (once per new palette), for what a view colours by itself.
void onPaletteChange(QWidget *view, std::function<void()> restyle);

} // namespace vexlo::setupstyle
