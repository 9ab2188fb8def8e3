/*
 * Builds the reply card's widgets from a snapshot and sends the user's edits out through
 * callbacks. setState compares the new snapshot and size with the ones it holds: no difference
 * does nothing, a change of intent text alone is patched into the live widgets, and the rest goes
 * through rebuild, which retires the children and makes new ones. The text field survives a patch
 * but not a rebuild, so its cursor and focus are carried over by hand. rebuild ends with a second
 * pass over the suggestion box, whose real height is known only after layout.
 */
#include "companion/ReplyIntentCard.h"

#include "base/Text.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QScrollArea>
#include <QShortcut>
#include <QStyledItemDelegate>

namespace vexlo::companion {

namespace {

// A suggestion chip: up to two lines on the control surface, lit when it is
// the intent.
class SuggestionChip : public QAbstractButton {
public:
    // The chip takes no keyboard focus, so a click on it leaves the cursor in the intent field.
    SuggestionChip(const QString &text, bool selected, QWidget *parent)
        : QAbstractButton(parent), m_selected(selected) {
        setText(text);
        setFont(fonts::caption(QFont::Medium));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setAccessibleName(QStringLiteral("Use suggestion: ") + text);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    bool selected() const { return m_selected; }
    void setSelected(bool selected) {
        if (m_selected == selected)
            return;
        m_selected = selected;
        update();
    }
    bool hasHeightForWidth() const override { return true; }
    // Measures the wrapped text inside the 10 px side padding that paintEvent uses, so the two
    // must change together. The line count is held to 1 or 2, then 12 px of vertical padding is
    // added, with 30 as the floor. With a line spacing of 15, three wrapped lines count as two and
    // give 42; a single line gives 27, raised to 30.
    int heightForWidth(int width) const override {
        const QFontMetrics metrics(font());
        const QRect bounds =
            metrics.boundingRect(QRect(0, 0, qMax(10, width - 20), 1000), Qt::TextWordWrap, text());
        const int lines = qMin(2, qMax(1, qRound(double(bounds.height()) / metrics.lineSpacing())));
        return qMax(30, lines * metrics.lineSpacing() + 12);
    }
    QSize sizeHint() const override { return QSize(130, heightForWidth(150)); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        // A pressed chip is lit like a selected one, so a click shows before the next snapshot
        // marks the choice.
        paintControlSurface(painter, QRectF(rect()), colors::accent(), 9, m_selected || isDown());
        painter.setFont(font());
        painter.setPen(colors::primary());
        const QRect area = rect().adjusted(10, 6, -10, -6);
        const QFontMetrics metrics(font());
        QString shown = text();
        // The area is made 1000 px taller for measuring, so the result is the text's full height
        // and can be compared with two lines.
        if (metrics.boundingRect(area.adjusted(0, 0, 0, 1000), Qt::TextWordWrap, shown).height() >
            2 * metrics.lineSpacing()) {
            // Elides to the length of two lines in a row, less three average characters, because
            // word wrapping leaves unused room at the end of the first line.
            shown = metrics.elidedText(shown, Qt::ElideRight, area.width() * 2 - metrics.averageCharWidth() * 3);
        }
        painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, shown);
    }

private:
    bool m_selected;
};

// The suggestions' scroll box. It can keep its lower edge free, so a box
// squeezed by a tight card still shows whole rows of chips only.
class ChipScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    void setBottomMargin(int margin) { setViewportMargins(0, 0, 0, margin); }
};

// The largest height of whole chip rows (with the grid's padding) that fits
// in `room`; 0 when not even the first row does.
int wholeRowsHeight(const QList<int> &rowHeights, int room) {
    int height = 2; // the padding above and below
    int fits = 0;
    for (int r = 0; r < rowHeights.size(); ++r) {
        // The 8 is the grid's vertical spacing and comes before every row but the first. Rows of
        // 30, 42 and 30 add up to 32, 82 and 120, so a room of 92 gives 82.
        height += rowHeights[r] + (r ? 8 : 0);
        if (height <= room)
            fits = height;
    }
    return fits;
}

// The intent field's frame: the control surface, never lit.
class FieldFrame : public QWidget {
public:
    explicit FieldFrame(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        paintControlSurface(painter, QRectF(rect()), colors::accent(), 8, false);
    }
};

// Makes a small secondary-coloured label that stays on one line and is cut with an ellipsis when
// the row is too narrow.
PlainLabel *caption2Label(const QString &text, QWidget *parent, QFont::Weight weight = QFont::Normal) {
    auto *label = new PlainLabel(text, parent);
    label->setFont(fonts::caption2(weight));
    label->setColor(colors::secondary());
    label->setMaximumLines(1);
    return label;
}

} // namespace

// Only the shortcuts are set up here; the children come with the first setState, which brings the
// size they are laid out for. A null clock means the system clock, which the tooltips use for
// their delay.
CompanionReplyIntentCard::CompanionReplyIntentCard(ReplyIntentCardActions actions, QWidget *parent, Clock *clock)
    : SurfacePanel(12, parent), m_actions(std::move(actions)), m_clock(clock ? clock : &Clock::system()) {
    setObjectName(QStringLiteral("replyIntentCard"));
    auto *submit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    // The field normally has the focus, so the shortcut has to work from the card's children too,
    // yet not from elsewhere in the window.
    submit->setContext(Qt::WidgetWithChildrenShortcut);
    connect(submit, &QShortcut::activated, this, &CompanionReplyIntentCard::submit);
    // Qt tells the main Return key from the keypad's Enter key, so each needs its own shortcut.
    auto *submitEnter = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), this);
    submitEnter->setContext(Qt::WidgetWithChildrenShortcut);
    connect(submitEnter, &QShortcut::activated, this, &CompanionReplyIntentCard::submit);
}

// The shortcuts come here without passing the submit button, so the button's disabled state cannot
// stop them and the text is tested again.
void CompanionReplyIntentCard::submit() {
    if (!canSubmitReplyIntent(m_state.intentText))
        return;
    raiseAction(m_actions.onGenerateAndPaste);
}

// Takes the cheapest way to the new snapshot: nothing, a patch of the live widgets, or a full
// rebuild. m_state is replaced before either kind of update, since rebuild reads from it.
void CompanionReplyIntentCard::setState(const CompanionReplyIntentState &state, QSizeF size) {
    const QSize pixels(qRound(size.width()), qRound(size.height()));
    if (m_built && state == m_state && pixels == m_size)
        return;
    // Only the intent changed and the field already shows it: keep the field
    // (and its cursor); the chips and the submit button follow the text.
    CompanionReplyIntentState withoutIntent = state;
    // With the old intent text put into the copy, a plain comparison tells whether any other part
    // of the snapshot differs.
    withoutIntent.intentText = m_state.intentText;
    const bool onlyIntent = m_built && withoutIntent == m_state && pixels == m_size;
    m_state = state;
    m_size = pixels;
    if (onlyIntent && m_field) {
        // QLineEdit::setText moves the cursor to the end and clears the undo history, so it is
        // skipped when the snapshot only echoes the typing. If the flow changed the text, for
        // example after a suggestion was picked, the field takes the new one.
        if (m_field->text() != state.intentText)
            m_field->setText(state.intentText);
        if (m_submit)
            m_submit->setEnabled(canSubmitReplyIntent(state.intentText));
        // Re-mark the chips in place: the field, its undo history and the
        // input method's composition stay as they are.
        for (const auto &chip : std::as_const(m_chips))
            if (chip)
                static_cast<SuggestionChip *>(chip.data())
                    ->setSelected(isSuggestionSelected(chip->property("suggestion").toString(), state.intentText));
        return;
    }
    // Read before rebuild, which points m_field at a new line edit that has no focus yet.
    const bool hadFocus = m_field && m_field->hasFocus();
    rebuild();
    if ((hadFocus || !m_built) && m_field)
        m_field->setFocus(Qt::OtherFocusReason);
}

// Labels, icons and style sheets receive their colours when they are made, so a new appearance
// needs new children. The snapshot and size are kept, and before the first setState there is
// nothing to restyle.
void CompanionReplyIntentCard::restyle() {
    if (!m_built)
        return;
    const bool hadFocus = m_field && m_field->hasFocus();
    rebuild();
    if (hadFocus && m_field)
        m_field->setFocus(Qt::OtherFocusReason);
}

void CompanionReplyIntentCard::rebuild() {
    // Taken while the old field still exists; -1 means there was none, and the new field then
    // keeps the cursor where setText leaves it.
    const int cursor = m_field ? m_field->cursorPosition() : -1;
    // This has to come before the new QVBoxLayout, because Qt does not install a second layout on
    // a widget that already has one.
    retireChildren(this);
    m_built = true;
    setFixedSize(m_size);
    const CompanionReplyIntentState &s = m_state;
    // The card's width less the column's two side margins of 12.
    const int innerWidth = m_size.width() - 24;

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(10);

    // Header.
    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(5);
    titleRow->addWidget(new SymbolView(QStringLiteral("arrowshape.turn.up.left"), colors::primary(), 13, this));
    auto *title = new PlainLabel(QStringLiteral("Reply"), this);
    title->setFont(fonts::caption(QFont::DemiBold));
    title->setColor(colors::primary());
    title->setMaximumLines(1);
    titleRow->addWidget(title);
    header->addLayout(titleRow);
    header->addStretch(1);
    auto *back = new IconButton(QStringLiteral("chevron.left"), this, QSize(28, 28), 13);
    back->setObjectName(QStringLiteral("back"));
    back->setAccessibleName(QStringLiteral("Back to actions"));
    VexloTooltip::attach(back, QStringLiteral("Back to actions"), m_clock);
    // The callback is looked up in m_actions at the click, and the card as context object ends the
    // connection when the card is destroyed.
    connect(back, &QAbstractButton::clicked, this, [this] { raiseAction(m_actions.onBack); });
    header->addWidget(back);
    auto *close = new IconButton(QStringLiteral("xmark"), this, QSize(28, 28), 13);
    close->setObjectName(QStringLiteral("close"));
    close->setAccessibleName(QStringLiteral("Close"));
    VexloTooltip::attach(close, QStringLiteral("Close (Esc)"), m_clock);
    connect(close, &QAbstractButton::clicked, this, [this] { raiseAction(m_actions.onClose); });
    header->addWidget(close);
    column->addLayout(header);

    // Body.
    auto *preview = new PlainLabel(s.sourcePreview, this);
    preview->setObjectName(QStringLiteral("sourcePreview"));
    preview->setFont(fonts::caption());
    preview->setColor(colors::secondary());
    preview->setMaximumLines(3);
    preview->setFixedWidth(innerWidth);
    // heightForWidth stops at the three lines set above, so a long source text cannot push the
    // field and footer out of the fixed-size card.
    preview->setFixedHeight(preview->heightForWidth(innerWidth));
    column->addWidget(preview);
    column->addWidget(caption2Label(QStringLiteral("What should the reply say?"), this, QFont::DemiBold));

    auto *frame = new FieldFrame(this);
    frame->setFixedHeight(32);
    auto *frameLayout = new QHBoxLayout(frame);
    frameLayout->setContentsMargins(10, 0, 10, 0);
    auto *field = new QLineEdit(frame);
    field->setObjectName(QStringLiteral("intentField"));
    field->setAccessibleName(QStringLiteral("Reply text"));
    field->setFrame(false);
    field->setFont(fonts::caption());
    field->setPlaceholderText(QStringLiteral("Type your reply…"));
    field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    setTextControlColors(field, colors::primary(), colors::secondary());
    field->setText(s.intentText);
    // The new text may be shorter than the old one: a cursor at 8 in a text of 5 characters ends
    // up at 5.
    if (cursor >= 0)
        field->setCursorPosition(qMin(cursor, int(s.intentText.size())));
    // textEdited reports the user's edits only. With textChanged, each setText from a snapshot
    // would go back out as a new edit.
    connect(field, &QLineEdit::textEdited, this,
            [this](const QString &text) { raiseAction(m_actions.onUpdateIntentText, text); });
    frameLayout->addWidget(field);
    m_field = field;
    column->addWidget(frame);

    // Cleared up front, as the loading branch and an empty list make neither an area nor chips,
    // and setState walks m_chips on its next patch.
    m_suggestionArea = nullptr;
    m_chips.clear();
    ChipScrollArea *chipScroll = nullptr;
    QGridLayout *chipGrid = nullptr;
    QList<int> chipRows;
    // Loading comes first: while it is on, suggestions already in the snapshot stay hidden behind
    // the spinner.
    if (s.isLoadingSuggestions) {
        auto *row = new QHBoxLayout;
        row->setSpacing(6);
        row->addWidget(new VexloCursorSpinnerView(colors::accent(), this));
        auto *loading = caption2Label(QStringLiteral("Suggestions…"), this);
        loading->setObjectName(QStringLiteral("suggestionsLoading"));
        row->addWidget(loading);
        row->addStretch(1);
        column->addLayout(row);
    } else if (!s.suggestions.isEmpty()) {
        auto *area = new QWidget(this);
        area->setObjectName(QStringLiteral("suggestions"));
        auto *areaLayout = new QVBoxLayout(area);
        areaLayout->setContentsMargins(0, 0, 0, 0);
        areaLayout->setSpacing(6);
        areaLayout->addWidget(caption2Label(QStringLiteral("Suggestions"), area));
        auto *scroll = new ChipScrollArea(area);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }") + slimScrollBars());
        scroll->viewport()->setAutoFillBackground(false);
        auto *grid = new QWidget;
        grid->setAutoFillBackground(false);
        auto *gridLayout = new QGridLayout(grid);
        gridLayout->setContentsMargins(0, 1, 0, 1);
        gridLayout->setHorizontalSpacing(8);
        gridLayout->setVerticalSpacing(8);
        // Adaptive columns of at least 130 points; room for the scroll bar
        // and a gap before it.
        constexpr int scrollRoom = 12;
        // A row of n columns has n - 1 gaps, so one extra gap of 8 is added before dividing by
        // column plus gap. An inner width of 336 gives 332 / 138 = 2 columns, each (336 - 12 - 8)
        // / 2 = 158 wide. The scroll bar's room is taken off even when no bar shows, so chip
        // heights need no second measuring.
        const int columns = qMax(1, (innerWidth - scrollRoom + 8) / (130 + 8));
        const int chipWidth = (innerWidth - scrollRoom - (columns - 1) * 8) / columns;
        QList<int> rowHeights;
        for (int i = 0; i < s.suggestions.size(); ++i) {
            const QString &suggestion = s.suggestions[i];
            auto *chip = new SuggestionChip(suggestion, isSuggestionSelected(suggestion, s.intentText), grid);
            chip->setObjectName(QStringLiteral("suggestion%1").arg(i + 1));
            // The patch in setState reads this property to decide which chip is lit, since m_chips
            // holds plain buttons.
            chip->setProperty("suggestion", suggestion);
            // Fixed at the computed column width, so the row heights gathered below hold before
            // the grid has been laid out.
            chip->setFixedHeight(chip->heightForWidth(chipWidth));
            // The lambda keeps its own copy of the text; the reference points into m_state, which
            // the next setState overwrites.
            connect(chip, &QAbstractButton::clicked, this,
                    [this, suggestion] { raiseAction(m_actions.onSelectSuggestion, suggestion); });
            gridLayout->addWidget(chip, i / columns, i % columns, Qt::AlignTop);
            // The first chip of a row opens its entry, and the row then grows to its tallest chip.
            if (i % columns == 0)
                rowHeights.append(0);
            rowHeights.last() = qMax(rowHeights.last(), chip->height());
            m_chips.append(chip);
        }
        // rowCount() is the index just past the last row, so this stretches an empty row that
        // takes up spare height and keeps the chips at the top.
        gridLayout->setRowStretch(gridLayout->rowCount(), 1);
        // Between 52 and 92 points, in whole rows: the rows that fit show
        // uncut, the rest scroll. The card may squeeze the box further; that
        // is settled once the card is laid out (below).
        const int shownHeight = qMax(wholeRowsHeight(rowHeights, 92), 2 + rowHeights.value(0));
        scroll->setWidget(grid);
        grid->setAutoFillBackground(false); // the scroll area turns it on
        scroll->setMinimumHeight(52);
        scroll->setMaximumHeight(qBound(52, shownHeight, 92));
        scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        areaLayout->addWidget(scroll);
        column->addWidget(area);
        m_suggestionArea = area;
        chipScroll = scroll;
        chipGrid = gridLayout;
        chipRows = rowHeights;
    }

    auto *toneRow = new QHBoxLayout;
    toneRow->setSpacing(8);
    toneRow->addWidget(caption2Label(QStringLiteral("Tone"), this));
    auto *tones = new QComboBox(this);
    tones->setObjectName(QStringLiteral("tonePicker"));
    tones->setFont(fonts::caption());
    tones->setFocusPolicy(Qt::NoFocus);
    tones->setStyleSheet(companionComboBoxStyle());
    tones->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Stays -1 when no tone has the selected ID, and the picker then shows no choice.
    int current = -1;
    for (int i = 0; i < s.availableTones.size(); ++i) {
        tones->addItem(s.availableTones[i].label, s.availableTones[i].id);
        if (s.availableTones[i].id == s.selectedToneID)
            current = i;
    }
    // Needed for -1 as well, because a combo box selects its first item by itself when it is
    // added.
    tones->setCurrentIndex(current);
    // activated fires for the user's choice only, so setting the index from a snapshot does not
    // send a tone change.
    connect(tones, &QComboBox::activated, this, [this, tones](int index) {
        raiseAction(m_actions.onSelectTone, tones->itemData(index).toString());
    });
    toneRow->addWidget(tones, 1, Qt::AlignLeft);
    column->addLayout(toneRow);

    column->addStretch(1);

    auto *footer = new QHBoxLayout;
    footer->setSpacing(8);
    footer->addWidget(caption2Label(QStringLiteral("Ctrl+Enter to submit"), this));
    footer->addStretch(1);
    auto *submit = new PillButton(QStringLiteral("Submit"), PillButton::Style::prominent,
                                  PillButton::Size::small, this);
    submit->setObjectName(QStringLiteral("submit"));
    submit->setAccessibleName(QStringLiteral("Submit (Ctrl+Enter)"));
    VexloTooltip::attach(submit, QStringLiteral("Submit (Ctrl+Enter)"), m_clock);
    submit->setEnabled(canSubmitReplyIntent(s.intentText));
    connect(submit, &QAbstractButton::clicked, this, &CompanionReplyIntentCard::submit);
    footer->addWidget(submit);
    m_submit = submit;
    column->addLayout(footer);

    // Widgets added to a visible parent start hidden, and a layout gives hidden widgets no room,
    // so this comes before the layout is activated.
    showChildren(this);
    if (chipScroll) {
        // The box's height is known now: the rows that fit in it whole show,
        // the room under them stays empty, and a scroll bar comes only
        // when some rows are left out.
        column->activate();
        const int given = chipScroll->height();
        int content = 2;
        for (int r = 0; r < chipRows.size(); ++r)
            content += chipRows[r] + (r ? 8 : 0);
        // Two rows of 30 make a content of 70. In a box of 60 only the first row fits, so whole is
        // 32 and 28 px are left free below it. When not even one row fits, the margin stays 0 and
        // the cut row fills the box.
        const int whole = wholeRowsHeight(chipRows, given);
        const bool scrolls = content > given;
        chipScroll->setBottomMargin(scrolls && whole > 0 ? given - whole : 0);
        chipScroll->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        // When the bar shows, it takes its 7 px from the viewport, and the grid keeps its chips a
        // little away from it.
        chipGrid->setContentsMargins(0, 1, scrolls ? 12 - 7 + 2 : 0, 1);
    }
    update();
}

} // namespace vexlo::companion
