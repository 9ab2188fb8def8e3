/*
 * Draws a preset picker, or a text editor in its place, and turns pointer and keyboard input into
 * callbacks. setState compares the incoming state with the stored one, then rebuilds the whole
 * panel or just the tone submenus. Pointer events on rows and submenus feed the hover model, whose
 * timers decide which preset kind is open; its change signal leads back to updateSubmenus, which
 * recreates the submenus on the overlay. The editor's text passes through m_draft whenever its
 * widget is replaced, so a rebuild has to read the old editor before it retires the children.
 */
#include "companion/PresetPickerPanel.h"

#include "base/Text.h"
#include "generation/PresetIcons.h"

#include <QBoxLayout>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QPainter>

namespace vexlo::companion {

// ---- hover model

SubmenuHoverModel::SubmenuHoverModel(Clock *clock, QObject *parent)
    : QObject(parent), m_clock(clock ? clock : &Clock::system()) {}

// Both scheduled callbacks capture this, so neither may be left pending once the model is gone.
SubmenuHoverModel::~SubmenuHoverModel() {
    cancelOpen();
    cancelClose();
}

// An unchanged value emits nothing. That matters because the panel answers the signal by deleting
// and recreating its submenus, which would otherwise happen under a resting pointer.
void SubmenuHoverModel::setOpen(std::optional<PresetOption::Kind> kind) {
    if (m_open == kind)
        return;
    m_open = kind;
    emit openSubmenuChanged();
}

// m_openTask holds an id just while the open callback is pending: the callback clears it when it
// fires and this clears it on cancel. A call with nothing pending is harmless.
void SubmenuHoverModel::cancelOpen() {
    if (m_openTask)
        m_clock->cancelScheduled(*m_openTask);
    m_openTask.reset();
}

void SubmenuHoverModel::cancelClose() {
    if (m_closeTask)
        m_clock->cancelScheduled(*m_closeTask);
    m_closeTask.reset();
}

// Restarts the close delay, so repeated leaves leave one pending close. The hover flags are read
// when the timer fires, not now, which gives the pointer time to cross the gap between a row and
// its submenu.
void SubmenuHoverModel::scheduleClose() {
    cancelClose();
    m_closeTask = m_clock->schedule(std::chrono::milliseconds(closeDelayMs), [this] {
        // The id is dropped before setOpen, because that emits synchronously and a listener may
        // call back into the model.
        m_closeTask.reset();
        if (!m_hoveringRow && !m_hoveringSubmenu)
            setOpen(std::nullopt);
    });
}

// Works with the 200 ms open and 150 ms close delays. Example: submenu A is open and the pointer
// moves to row B, which has tones too. Leaving A starts the close timer, entering B cancels it and
// starts the open timer, so A stays up until B replaces it 200 ms later, with no empty moment
// between them.
void SubmenuHoverModel::setHoveringRow(PresetOption::Kind kind, bool hasSubmenu, bool hovering) {
    if (hovering) {
        m_hoveringRow = kind;
        cancelClose();
        // A row without tones closes an open submenu at once; the close delay serves just the way
        // to a submenu or back.
        if (!hasSubmenu) {
            if (m_open) {
                cancelOpen();
                setOpen(std::nullopt);
            }
            return;
        }
        // Coming back from the submenu to its own row: the close was cancelled above and there is
        // nothing new to open.
        if (m_open == kind)
            return;
        cancelOpen();
        m_openTask = m_clock->schedule(std::chrono::milliseconds(openDelayMs), [this, kind] {
            m_openTask.reset();
            setOpen(kind);
        });
        return;
    }
    // A leave for one row must not erase the hover of another that has since been recorded, hence
    // the comparison.
    if (m_hoveringRow == kind)
        m_hoveringRow.reset();
    // Leaving before the open delay has passed means the submenu does not appear: a pointer that
    // rests on a row for 120 ms and moves off opens nothing.
    cancelOpen();
    scheduleClose();
}

// Entering the submenu within 150 ms of leaving the row cancels the pending close and keeps it
// open. Leaving it starts the same delay again, so the pointer can return to the row.
void SubmenuHoverModel::setHoveringSubmenu(bool hovering) {
    m_hoveringSubmenu = hovering;
    if (hovering)
        cancelClose();
    else
        scheduleClose();
}

// Timers and hover flags are cleared before setOpen, so a listener that runs during the signal
// already sees the model at rest and no old timer can reopen a submenu.
void SubmenuHoverModel::reset() {
    cancelOpen();
    cancelClose();
    m_hoveringRow.reset();
    m_hoveringSubmenu = false;
    setOpen(std::nullopt);
}

// ---- manual entry editor

ManualEntryEditor::ManualEntryEditor(QWidget *parent) : QPlainTextEdit(parent) {
    setObjectName(QStringLiteral("manualEntryEditor"));
    setFrameShape(QFrame::NoFrame);
    setFont(fonts::caption());
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The viewport, the widget and the style sheet all give up their background, so that the
    // surface painted by EditorFrame shows through.
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    // Tab moves the focus on instead of inserting a tab character into the text.
    setTabChangesFocus(true);
}

void ManualEntryEditor::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Shift is the one modifier tested, so Ctrl+Return and the keypad's Enter submit as well.
        if (!(event->modifiers() & Qt::ShiftModifier)) {
            emit submitRequested();
            event->accept();
            return;
        }
        // Shift+Return: a line break, as the editor does it.
        QKeyEvent plain(event->type(), event->key(), Qt::NoModifier, event->text(), event->isAutoRepeat());
        // With Shift held, Qt's editor would insert a line separator inside the current block; the
        // event without modifiers starts a new block.
        QPlainTextEdit::keyPressEvent(&plain);
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        emit cancelRequested();
        // Accepting the event keeps Escape from travelling on to the parent widgets.
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// The border belongs to the parent, whose paintEvent asks hasFocus(). The parent gets no focus
// event of its own, so it has to be told to repaint here and in focusOutEvent.
void ManualEntryEditor::focusInEvent(QFocusEvent *event) {
    QPlainTextEdit::focusInEvent(event);
    if (parentWidget())
        parentWidget()->update();
}

void ManualEntryEditor::focusOutEvent(QFocusEvent *event) {
    QPlainTextEdit::focusOutEvent(event);
    if (parentWidget())
        parentWidget()->update();
}

namespace {

// The editor's frame: the control surface, active while the editor has focus.
class EditorFrame : public QWidget {
public:
    explicit EditorFrame(QWidget *parent) : QWidget(parent) {}
    // Filled in by buildManualEntry after both widgets exist; until then the frame paints as
    // inactive. The editor is a child of the frame, so the pointer stays valid for as long as the
    // frame paints.
    ManualEntryEditor *editor = nullptr;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        paintControlSurface(painter, QRectF(rect()), colors::accent(), 6, editor && editor->hasFocus());
    }
};

// The context-defaults chip: white text on an accent capsule.
class ChipButton : public QAbstractButton {
public:
    ChipButton(const QString &text, QWidget *parent) : QAbstractButton(parent) {
        setText(text);
        setFont(fonts::caption2(QFont::DemiBold));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // The text is painted with 7 px on each side, 14 in all, and the other 3 px are slack so that
    // a fitting text is not elided. A text 60 px wide gives a chip of 77 px with 63 px for the
    // text. At 150 px the sum of 167 is capped to 160, and the text is elided to 146 px.
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return QSize(qMin(160, metrics.horizontalAdvance(text()) + 17), metrics.height() + 4);
    }
    QSize minimumSizeHint() const override { return QSize(30, sizeHint().height()); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half the height as the corner radius makes the ends full semicircles.
        const qreal r = height() / 2.0;
        painter.setPen(Qt::NoPen);
        const QColor fill = colors::fillUnderWhiteText(colors::accent());
        painter.setBrush(isDown() ? fill.darker(112) : fill);
        painter.drawRoundedRect(QRectF(rect()), r, r);
        painter.setPen(Qt::white);
        painter.setFont(font());
        const QFontMetrics metrics(font());
        painter.drawText(rect().adjusted(7, 0, -7, 0), Qt::AlignVCenter | Qt::AlignLeft,
                         metrics.elidedText(text(), Qt::ElideRight, width() - 14));
    }
};

// One numbered preset row.
class PresetRowButton : public QAbstractButton {
public:
    PresetRowButton(int number, const QString &symbol, const QString &label, const QString &subtitle,
                    bool hasSubmenu, bool recommended, QWidget *parent)
        : QAbstractButton(parent), m_number(number), m_symbol(symbol), m_label(label), m_subtitle(subtitle),
          m_hasSubmenu(hasSubmenu), m_recommended(recommended) {
        setCursor(Qt::PointingHandCursor);
        // Clicking a row leaves the keyboard focus where it is.
        setFocusPolicy(Qt::NoFocus);
        // The label is painted by hand and never set as the button's text, so assistive tools need
        // it as the accessible name.
        setAccessibleName(label);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Told about enter and leave; buildPicker binds it to the hover model. m_hovered is kept apart
    // from it and affects just the row's own painting.
    std::function<void(bool)> onHover;
    bool recommended() const { return m_recommended; }
    QString subtitle() const { return m_subtitle; }
    // The height adds up to 37: 4 px padding, a 15 px label line, a 1 px gap, a 13 px subtitle
    // line and 4 px padding.
    QSize sizeHint() const override { return QSize(280, 4 + 15 + 1 + 13 + 4); }

protected:
    void enterEvent(QEnterEvent *event) override {
        m_hovered = true;
        update();
        if (onHover)
            onHover(true);
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent *event) override {
        m_hovered = false;
        update();
        if (onHover)
            onHover(false);
        QAbstractButton::leaveEvent(event);
    }
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset leaves room for the outer half of the 0.7 px outline, which would
        // be clipped at the widget's edge.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const bool dark = appearance().dark;
        QColor text = colors::primary();
        QColor secondary = colors::secondary();
        if (m_recommended) {
            // White text (the subtitle too) reads at 4.5:1 on the fill.
            QColor fill = colors::readableOn(colors::accent(), Qt::white, 5.4);
            if (isDown())
                fill = fill.darker(112);
            else if (m_hovered)
                fill = fill.darker(106);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawRoundedRect(box, 6, 6);
            text = Qt::white;
            secondary = QColor(255, 255, 255, 225);
        } else {
            const qreal base = isDown() ? 0.16 : (m_hovered ? 0.11 : (dark ? 0.07 : 0.045));
            painter.setBrush(colors::withAlpha(colors::primary(), base));
            painter.setPen(QPen(colors::withAlpha(colors::primary(), dark ? 0.10 : 0.08), 0.7));
            painter.drawRoundedRect(box, 6, 6);
        }
        // x walks across the columns. In a row 300 px wide the number starts at 6, the icon at 28
        // and the text at 50. The text ends at 294, or at 276 when the chevron and its 8 px gap
        // need room, which leaves 244 or 226 px before eliding.
        int x = 6;
        const int midY = height() / 2;
        painter.setFont(fonts::monoDigits(fonts::caption2(QFont::DemiBold)));
        painter.setPen(secondary);
        painter.drawText(QRect(x, 0, 14, height()), Qt::AlignVCenter | Qt::AlignLeft, QString::number(m_number));
        x += 14 + 8;
        painter.drawPixmap(QPointF(x, midY - 7), PresetIcons::symbolPixmap(m_symbol, text, 14, devicePixelRatioF()));
        x += 14 + 8;
        const int right = width() - 6 - (m_hasSubmenu ? 10 + 8 : 0);
        const QFont labelFont = fonts::caption(QFont::DemiBold);
        const QFont subtitleFont = fonts::caption2();
        painter.setFont(labelFont);
        painter.setPen(text);
        const QFontMetrics lm(labelFont), sm(subtitleFont);
        // Centres the two lines as one block with a 1 px gap. With line heights of 15 and 13 in a
        // 37 px row the block is 29 px high and starts at 4.
        const int top = (height() - (lm.height() + 1 + sm.height())) / 2;
        painter.drawText(QRect(x, top, right - x, lm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         lm.elidedText(m_label, Qt::ElideRight, right - x));
        painter.setFont(subtitleFont);
        painter.setPen(secondary);
        painter.drawText(QRect(x, top + lm.height() + 1, right - x, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         sm.elidedText(m_subtitle, Qt::ElideRight, right - x));
        if (m_hasSubmenu) {
            painter.drawPixmap(QPointF(width() - 6 - 10, midY - 5),
                               PresetIcons::symbolPixmap(QStringLiteral("chevron.right"), secondary, 10,
                                                         devicePixelRatioF()));
        }
    }

private:
    int m_number;
    QString m_symbol, m_label, m_subtitle;
    bool m_hasSubmenu, m_recommended;
    bool m_hovered = false;
};

// One tone row of a submenu.
class ToneRowButton : public QAbstractButton {
public:
    // The highlight is fixed at construction, so moving it to another tone means building new
    // rows, as updateSubmenus does.
    ToneRowButton(const QString &label, bool isDefault, bool highlighted, QWidget *parent)
        : QAbstractButton(parent), m_label(label), m_default(isDefault), m_highlighted(highlighted) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setAccessibleName(label);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    bool highlighted() const { return m_highlighted; }
    QSize sizeHint() const override { return QSize(152, 4 + 15 + 4); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The inset is half of the 1.2 px highlight outline, which therefore just fits inside the
        // widget.
        const QRectF box = QRectF(rect()).adjusted(0.6, 0.6, -0.6, -0.6);
        // The highlight takes precedence over the pressed look, so pressing a highlighted row does
        // not change its painting.
        if (m_highlighted) {
            painter.setBrush(colors::withAlpha(colors::accent(), 0.18));
            painter.setPen(QPen(colors::withAlpha(colors::accent(), 0.7), 1.2));
            painter.drawRoundedRect(box, 6, 6);
        } else if (isDown()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colors::withAlpha(colors::primary(), 0.10));
            painter.drawRoundedRect(box, 6, 6);
        }
        const QFont labelFont = fonts::caption(QFont::Medium);
        const QFontMetrics lm(labelFont);
        int x = 8;
        // Room for the word "default" is reserved first and the label gets the rest. In a 152 px
        // row with a 36 px word, defaultWidth is 42 and the label may take 94. The word then runs
        // from 108 to 144 and keeps the 8 px right margin.
        const int defaultWidth = m_default ? QFontMetrics(fonts::caption2()).horizontalAdvance(QStringLiteral("default")) + 6 : 0;
        const int labelWidth = qMin(lm.horizontalAdvance(m_label) + 3, width() - 16 - defaultWidth);
        painter.setFont(labelFont);
        painter.setPen(colors::primary());
        painter.drawText(QRect(x, 0, labelWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         lm.elidedText(m_label, Qt::ElideRight, labelWidth));
        if (m_default) {
            painter.setFont(fonts::caption2());
            painter.setPen(colors::secondary());
            painter.drawText(QRect(x + labelWidth + 6, 0, defaultWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
                             QStringLiteral("default"));
        }
    }

private:
    QString m_label;
    bool m_default, m_highlighted;
};

// A tone submenu: a small surface of tone rows beside a preset row.
class ToneSubmenu : public SurfacePanel {
public:
    ToneSubmenu(QWidget *parent) : SurfacePanel(10, parent) {
        setObjectName(QStringLiteral("toneSubmenu"));
        setSolid(true);
    }
    // Reports enter and leave for the submenu as a whole. Qt sends a parent no leave event when
    // the pointer moves onto its child, so going from tone row to tone row does not start the
    // close timer.
    std::function<void(bool)> onHover;

protected:
    void enterEvent(QEnterEvent *event) override {
        if (onHover)
            onHover(true);
        SurfacePanel::enterEvent(event);
    }
    void leaveEvent(QEvent *event) override {
        if (onHover)
            onHover(false);
        SurfacePanel::leaveEvent(event);
    }
};

// The parent owns the returned button; callers still have to connect it and add it to a layout.
IconButton *footerButton(const QString &symbol, const QString &tip, const char *name, QWidget *parent, Clock *clock) {
    auto *button = new IconButton(symbol, parent);
    button->setObjectName(QString::fromLatin1(name));
    VexloTooltip::attach(button, tip, clock);
    return button;
}

} // namespace

// ---- panel

PresetPickerPanel::PresetPickerPanel(PresetPickerCallbacks actions, SubmenuHoverModel *hover, QWidget *overlay,
                                     Clock *clock)
    : SurfacePanel(10, overlay), m_actions(std::move(actions)), m_hover(hover), m_overlay(overlay),
      m_clock(clock ? clock : &Clock::system()) {
    setObjectName(QStringLiteral("presetPicker"));
    setFixedWidth(320);
    // The model is not owned and is used without a null check here and later, so it has to exist
    // for the whole life of the panel.
    connect(m_hover, &SubmenuHoverModel::openSubmenuChanged, this, &PresetPickerPanel::updateSubmenus);
}

PresetPickerPanel::~PresetPickerPanel() {
    // Submenus are children of the overlay, so destroying the panel would not remove them. The
    // guarded pointers cover the case where the overlay has already deleted them.
    for (const auto &submenu : m_submenus) {
        if (submenu) {
            submenu->hide();
            submenu->deleteLater();
        }
    }
}

// 274 stands in for the height until the first rebuild installs a layout.
QSize PresetPickerPanel::sizeHint() const { return QSize(320, layout() ? layout()->sizeHint().height() : 274); }

void PresetPickerPanel::setState(const CompanionPresetPickerState &state,
                                 const std::optional<KeyboardSubmenuState> &keyboard, bool submenuOpensLeft) {
    // A change of content needs new rows or a new editor. A change of the keyboard selection or of
    // the opening side needs just new submenus, which spares the rows under the pointer. If
    // nothing differs, no widget is touched.
    const bool contentChanged = !m_state || *m_state != state || m_manualEntry != state.isManualEntryActive;
    const bool menusChanged = m_keyboard != keyboard || m_opensLeft != submenuOpensLeft;
    // Stored before either branch, because rebuild also ends in updateSubmenus and that reads both
    // values.
    m_keyboard = keyboard;
    m_opensLeft = submenuOpensLeft;
    if (contentChanged) {
        m_state = state;
        m_manualEntry = state.isManualEntryActive;
        rebuild();
    } else if (menusChanged) {
        updateSubmenus();
    }
}

// Does not switch the panel's mode; setState does that through isManualEntryActive. If no editor
// exists yet, the seed waits in m_draft until buildManualEntry loads it.
void PresetPickerPanel::setManualEntryActive(bool active, const QString &seed) {
    m_draft = active ? seed : QString();
    if (m_editor) {
        // The widget has to be changed along with m_draft, since the next rebuild copies the
        // editor's text back over the draft.
        m_editor->setPlainText(m_draft);
        m_editor->moveCursor(QTextCursor::End);
        if (active)
            m_editor->setFocus(Qt::OtherFocusReason);
        else
            m_editor->clearFocus();
        updateUseTextButton();
    }
}

QList<QWidget *> PresetPickerPanel::submenus() const {
    QList<QWidget *> out;
    for (const auto &submenu : m_submenus) {
        // hideSubmenus leaves its widgets in the list, so hidden ones must be skipped for the
        // result to match what is on screen.
        if (submenu && submenu->isVisible())
            out << submenu.data();
    }
    return out;
}

// Hides without deleting or changing the hover model; the next updateSubmenus clears the hidden
// widgets away and decides afresh.
void PresetPickerPanel::hideSubmenus() {
    for (const auto &submenu : m_submenus) {
        if (submenu)
            submenu->hide();
    }
}

// Colours and fonts are handed to the child widgets when they are built, so a new style needs new
// children. Before the first setState there is nothing to build from.
void PresetPickerPanel::restyle() {
    if (m_state)
        rebuild();
}

// Requires m_state to be set, since buildPicker dereferences it. Text and focus are saved first,
// because retiring the children takes the old editor with it.
void PresetPickerPanel::rebuild() {
    if (m_editor)
        m_draft = m_editor->toPlainText();
    const bool editorHadFocus = m_editor && m_editor->hasFocus();
    for (const auto &submenu : m_submenus) {
        if (submenu) {
            submenu->hide();
            submenu->deleteLater();
        }
    }
    m_submenus.clear();
    m_rows.clear();
    retireChildren(this);

    // A QWidget refuses a second layout, so this has to come after the old content has been
    // retired.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(10, 9, 10, 9);
    column->setSpacing(8);
    // Ties the panel's size to the layout's hint, so it grows and shrinks with the number of rows
    // and the optional note.
    column->setSizeConstraint(QLayout::SetFixedSize);
    if (m_manualEntry)
        buildManualEntry(column);
    else
        buildPicker(column);
    showChildren(this);
    adjustSize();
    // Lets typing go on when a restyle or a new state replaces the editor in mid-entry.
    if (m_editor && editorHadFocus)
        m_editor->setFocus(Qt::OtherFocusReason);
    // Has to follow adjustSize: submenus are placed by the rows' geometry, which is not settled
    // before then.
    updateSubmenus();
    update();
}

void PresetPickerPanel::buildPicker(QVBoxLayout *column) {
    const CompanionPresetPickerState &state = *m_state;
    // The 320 px panel width less the 10 px margins on both sides.
    const int contentWidth = 300;

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    auto *sparkle = new SymbolView(QStringLiteral("sparkles"), colors::primary(), 13, this);
    auto *title = new PlainLabel(QStringLiteral("Choose Action"), this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(fonts::caption(QFont::DemiBold));
    title->setColor(colors::primary());
    title->setMaximumLines(1);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(5);
    titleRow->addWidget(sparkle);
    titleRow->addWidget(title);
    header->addLayout(titleRow);
    if (auto chipText = contextDefaultsLabel(state)) {
        auto *chip = new ChipButton(*chipText, this);
        chip->setObjectName(QStringLiteral("contextDefaultsChip"));
        VexloTooltip::attach(chip, QStringLiteral("Configure per-context defaults"), m_clock);
        connect(chip, &QAbstractButton::clicked, this, [this] { raiseAction(m_actions.onOpenContextDefaults); });
        header->addWidget(chip);
    }
    header->addStretch(1);
    auto *hint = new PlainLabel(digitHint(state), this);
    hint->setObjectName(QStringLiteral("digitHint"));
    hint->setFont(fonts::monoDigits(fonts::caption2()));
    hint->setColor(colors::secondary());
    hint->setMaximumLines(1);
    header->addSpacing(4);
    header->addWidget(hint);
    column->addLayout(header);

    auto *preview = new PlainLabel(state.sourcePreview, this);
    preview->setObjectName(QStringLiteral("sourcePreview"));
    preview->setFont(fonts::caption());
    preview->setColor(colors::secondary());
    preview->setMaximumLines(2);
    preview->setFixedWidth(contentWidth);
    column->addWidget(preview);

    // The note speaks of OCR, so low confidence from another source mode does not show it.
    if (state.isLowConfidence && state.sourceMode == GenerationRequestSourceMode::ocrText) {
        auto *note = new QHBoxLayout;
        note->setSpacing(5);
        note->addWidget(new SymbolView(QStringLiteral("exclamationmark.bubble"), colors::orange(), 12, this));
        auto *text = new PlainLabel(QStringLiteral("Low confidence OCR. Edit text if needed."), this);
        text->setObjectName(QStringLiteral("lowConfidenceNote"));
        text->setFont(fonts::caption2());
        text->setColor(colors::readableText(colors::orange()));
        text->setMaximumLines(1);
        note->addWidget(text);
        note->addStretch(1);
        column->addLayout(note);
    }

    auto *rows = new QVBoxLayout;
    rows->setSpacing(6);
    const QList<PresetOption> presets = pickerRows(state);
    for (int i = 0; i < presets.size(); ++i) {
        const PresetOption &preset = presets[i];
        auto *row = new PresetRowButton(i + 1, rowSymbol(preset), preset.label, rowSubtitle(preset, state),
                                        hasToneSubmenu(preset), isRecommended(preset, state), this);
        row->setObjectName(QStringLiteral("presetRow%1").arg(i + 1));
        row->setFixedWidth(contentWidth);
        const PresetOption::Kind kind = preset.kind;
        const bool submenu = hasToneSubmenu(preset);
        // Captures the plain kind and flag, so the handler does not depend on the local preset
        // list.
        row->onHover = [this, kind, submenu](bool hovering) { m_hover->setHoveringRow(kind, submenu, hovering); };
        // The preset is copied into the handler because the list ends with this method. The tone
        // is worked out at the click, from the state the panel holds then.
        connect(row, &QAbstractButton::clicked, this, [this, preset] {
            raiseAction(m_actions.onSelectPreset, preset, actionToneID(preset, *m_state));
        });
        rows->addWidget(row);
        // updateSubmenus walks this list to match each preset with the widget its submenu stands
        // beside.
        m_rows.append({preset, row});
    }
    column->addLayout(rows);

    auto *footer = new QHBoxLayout;
    footer->setSpacing(8);
    auto *retry = footerButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Retry capture"), "retryCapture",
                               this, m_clock);
    connect(retry, &QAbstractButton::clicked, this, [this] { raiseAction(m_actions.onRetryCapture); });
    footer->addWidget(retry);
    if (state.sourceMode == GenerationRequestSourceMode::ocrText) {
        auto *edit = footerButton(QStringLiteral("square.and.pencil"), QStringLiteral("Type / edit text"), "editText",
                                  this, m_clock);
        connect(edit, &QAbstractButton::clicked, this, [this] { raiseAction(m_actions.onEditText); });
        footer->addWidget(edit);
    }
    auto *close = footerButton(QStringLiteral("xmark"), QStringLiteral("Close"), "close", this, m_clock);
    connect(close, &QAbstractButton::clicked, this, [this] { raiseAction(m_actions.onClose); });
    footer->addWidget(close);
    footer->addStretch(1);
    column->addLayout(footer);
}

void PresetPickerPanel::buildManualEntry(QVBoxLayout *column) {
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(5);
    titleRow->addWidget(new SymbolView(QStringLiteral("keyboard"), colors::primary(), 14, this));
    auto *title = new PlainLabel(QStringLiteral("Type / Edit Text"), this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(fonts::caption(QFont::DemiBold));
    title->setColor(colors::primary());
    title->setMaximumLines(1);
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    column->addLayout(titleRow);

    auto *frame = new EditorFrame(this);
    // The 6 px layout margins leave 288 by 92 px for the editor itself.
    frame->setFixedSize(300, 92 + 12);
    auto *frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(6, 6, 6, 6);
    auto *editor = new ManualEntryEditor(frame);
    setTextControlColors(editor, colors::primary(), colors::secondary());
    editor->document()->setDocumentMargin(0);
    frameLayout->addWidget(editor);
    frame->editor = editor;
    // The draft is loaded before textChanged is connected, so updateUseTextButton does not run
    // while this panel's new button has yet to be made. The call at the end of the method sets the
    // button's first state.
    editor->setPlainText(m_draft);
    m_editor = editor;
    connect(editor, &ManualEntryEditor::submitRequested, this, &PresetPickerPanel::submitManualEntry);
    connect(editor, &ManualEntryEditor::cancelRequested, this, &PresetPickerPanel::cancelManualEntry);
    connect(editor, &QPlainTextEdit::textChanged, this, &PresetPickerPanel::updateUseTextButton);
    column->addWidget(frame);

    auto *hintRow = new QHBoxLayout;
    hintRow->setSpacing(8);
    auto *hint = new PlainLabel(QStringLiteral("Return to use \u00B7 Esc to cancel"), this);
    hint->setObjectName(QStringLiteral("hint"));
    hint->setFont(fonts::caption2());
    hint->setColor(colors::secondary());
    hint->setMaximumLines(1);
    hintRow->addWidget(hint);
    hintRow->addStretch(1);
    auto *use = new PillButton(QStringLiteral("Use Text"), PillButton::Style::prominent, PillButton::Size::small, this);
    use->setObjectName(QStringLiteral("useText"));
    connect(use, &QAbstractButton::clicked, this, &PresetPickerPanel::submitManualEntry);
    m_useText = use;
    hintRow->addWidget(use);
    column->addLayout(hintRow);
    updateUseTextButton();
}

// Text of nothing but whitespace counts as empty, by the same trimming that submitManualEntry
// applies.
void PresetPickerPanel::updateUseTextButton() {
    if (m_useText && m_editor)
        m_useText->setEnabled(!text::trimmed(m_editor->toPlainText()).isEmpty());
}

// Reached from the button and from Return. Return does not pass through the button's enabled
// state, so blank text has to be turned away here too.
void PresetPickerPanel::submitManualEntry() {
    if (!m_editor)
        return;
    const QString trimmed = text::trimmed(m_editor->toPlainText());
    if (trimmed.isEmpty())
        return;
    // Focus is dropped before the callback: if that leads to a rebuild, editorHadFocus is false
    // and the focus is not handed to a new editor.
    m_editor->clearFocus();
    raiseAction(m_actions.onSubmitManualText, trimmed);
}

void PresetPickerPanel::cancelManualEntry() {
    if (m_editor)
        m_editor->clearFocus();
    raiseAction(m_actions.onCancelManualEntry);
}

// Recreates the submenus from scratch on each call. The old ones go through deleteLater because a
// click on a tone row can lead here while that row is still emitting its signal.
void PresetPickerPanel::updateSubmenus() {
    for (const auto &submenu : m_submenus) {
        if (submenu) {
            submenu->hide();
            submenu->deleteLater();
        }
    }
    m_submenus.clear();
    // These checks come after the clean-up, so switching to manual entry still removes submenus
    // left from the picker.
    if (!m_state || m_manualEntry || !m_overlay || !isVisible())
        return;
    // Each row is asked in turn whether its submenu shows, given both the pointer's open kind and
    // the keyboard state.
    for (const auto &[preset, row] : m_rows) {
        const SubmenuPresentation look = submenuPresentation(preset, m_hover->openSubmenuKind(), m_keyboard);
        if (!look.shown)
            continue;
        auto *submenu = new ToneSubmenu(m_overlay);
        submenu->onHover = [this](bool hovering) { m_hover->setHoveringSubmenu(hovering); };
        auto *list = new QVBoxLayout(submenu);
        list->setContentsMargins(4, 6, 4, 6);
        list->setSpacing(4);
        const QString defaultTone = preset.resolvedDefaultToneID();
        for (int i = 0; i < preset.toneOptions.size(); ++i) {
            const PresetTone &tone = preset.toneOptions[i];
            auto *toneRow = new ToneRowButton(tone.label, tone.id == defaultTone, look.highlightedToneIndex == i,
                                              submenu);
            toneRow->setObjectName(QStringLiteral("toneRow%1").arg(i + 1));
            connect(toneRow, &QAbstractButton::clicked, this, [this, preset, toneID = tone.id] {
                // Closes a submenu the pointer opened before the choice is reported. The reset
                // runs updateSubmenus synchronously, and the handler's copies of preset and tone
                // id stay valid because this row is deleted later.
                m_hover->reset();
                raiseAction(m_actions.onSelectPreset, preset, std::optional<QString>(toneID));
            });
            list->addWidget(toneRow);
        }
        // Width first, then adjustSize for the height. The 4 px side margins leave 152 px for each
        // tone row.
        submenu->setFixedWidth(160);
        submenu->adjustSize();
        const QRect rowRect(row->mapTo(m_overlay, QPoint(0, 0)), row->size());
        // Both sides keep an 8 px gap between the row and the 160 px submenu. For a row spanning x
        // = 200 to 499, the submenu starts at 32 and ends before 192 on the left, or starts at 508
        // on the right; the + 1 makes up for QRect::right() being the last pixel inside.
        const int x = m_opensLeft ? rowRect.left() - 168 : rowRect.right() + 1 - 160 + 168;
        submenu->move(x, rowRect.top());
        submenu->setProperty("presetKind", int(preset.kind));
        submenu->show();
        submenu->raise();
        m_submenus.append(submenu);
    }
    // The overlay is known here just as a QWidget, so the method is called by name. It runs at
    // once, and also when no submenu was shown, so the overlay hears of closing as well as
    // opening.
    if (m_overlay)
        QMetaObject::invokeMethod(m_overlay, "layoutChanged", Qt::DirectConnection);
}

} // namespace vexlo::companion
