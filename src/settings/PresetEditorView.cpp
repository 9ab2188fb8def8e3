/*
 * Edits one preset through a working copy, m_working, and writes it to the preset store after a
 * short delay. A control calls a setter, which changes m_working and ends in editedWorking(): that
 * redraws, restarts the save timer and announces the change. m_base remembers what the store last
 * held, so storeChanged() can take over outside changes to fields the user has not touched. Each
 * tone has a ToneCard, kept by tone id across redraws, which reports edits and drags back to the
 * editor. Hiding, destroying or quitting writes a waiting save at once.
 */
#include "settings/PresetEditorView.h"

#include "app/AppState.h"
#include "base/Text.h"
#include "generation/InstructionComposer.h"
#include "generation/PresetIcons.h"
#include "generation/PresetStore.h"
#include "generation/UserProfile.h"
#include "capture/CaptureCoordinator.h"
#include "settings/SettingsStyle.h"
#include "settings/ShortcutRecorder.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDrag>
#include <QDragEnterEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

namespace vexlo::settings {

// The candidates for the icon grid, in display order. symbolChoices() leaves out names that cannot
// be drawn and puts the preset's current symbol in front, so the grid may start with a name that
// is not listed here.
const QStringList PresetEditorView::builtInSymbols = {
    QStringLiteral("sparkles"),       QStringLiteral("arrowshape.turn.up.left"),
    QStringLiteral("text.alignleft"), QStringLiteral("character.bubble"),
    QStringLiteral("list.bullet.rectangle"), QStringLiteral("lightbulb"),
    QStringLiteral("wand.and.stars"), QStringLiteral("quote.bubble"),
    QStringLiteral("envelope"),       QStringLiteral("bubble.left.and.bubble.right"),
    QStringLiteral("pencil.line"),    QStringLiteral("text.bubble"),
    QStringLiteral("doc.text"),       QStringLiteral("checklist"),
    QStringLiteral("scissors"),       QStringLiteral("globe"),
};

// Used for the wording of the warning only. Which placeholders count as unknown is decided by
// composeInstructions(), so changing this list alone does not make a name work.
const QStringList PresetEditorView::supportedPlaceholderNames = {
    QStringLiteral("my_name"), QStringLiteral("my_role"), QStringLiteral("my_signoff"),
    QStringLiteral("date"),    QStringLiteral("time"),
};

namespace {

// The setters for the preset's name, label, detail and template pass their input through this.
// Text within the limit is returned unchanged, and longer text keeps its beginning.
QString capped(const QString &value, int limit) {
    return text::characterCount(value) > limit ? text::prefixCharacters(value, limit) : value;
}

// Adds an "s" for every number but one: 0 gives "0 samples", 1 gives "1 sample", 3 gives "3
// samples".
QString plural(qsizetype n, const QString &word) {
    return QString::number(n) + QLatin1Char(' ') + word + (n == 1 ? QString() : QStringLiteral("s"));
}

// The stored form of a working copy: hidden while its name is blank.
PresetOption savedForm(PresetOption preset) {
    // The argument is a copy, so the working preset keeps the user's own visibility choice. A
    // visible preset whose name is cleared is stored as hidden, and stored as visible again once a
    // name is typed.
    if (text::isBlank(preset.name))
        preset.isVisible = false;
    return preset;
}

// Leaves an equal text alone, which preserves caret and selection while the user types, since a
// redraw follows each keystroke. A null field is ignored.
void setLineText(QLineEdit *field, const QString &value) {
    if (field && field->text() != value) {
        const QSignalBlocker blocker(field);
        field->setText(value);
        // A field the user is not typing in shows its text from the start.
        if (!field->hasFocus())
            field->setCursorPosition(0);
    }
}

void setPlainText(QPlainTextEdit *editor, const QString &value) {
    if (editor && editor->toPlainText() != value) {
        // Needed because setPlainText() emits textChanged even for changes made by the program;
        // the handlers would take the new text for a user's edit.
        const QSignalBlocker blocker(editor);
        editor->setPlainText(value);
        // Replacing the text resets the caret to the start. At the end it is where a user who has
        // just reached the length limit was most likely typing.
        editor->moveCursor(QTextCursor::End);
    }
}

// A multi-line editor on a rounded text background.
QPlainTextEdit *makeTextEditor(QWidget *parent, int minHeight, int maxHeight) {
    auto *editor = new QPlainTextEdit(parent);
    outlineField(editor);
    // Tab leaves the editor for the next control, so the form can be walked through with the
    // keyboard.
    editor->setTabChangesFocus(true);
    editor->setMinimumHeight(minHeight);
    editor->setMaximumHeight(maxHeight);
    // A default name; the callers in this file replace it with a more specific one.
    editor->setObjectName(QStringLiteral("vexloTextBox"));
    return editor;
}

// A flat tool button: its title, with a leading symbol when one is given (a
// symbol alone when the title is empty; the help text then names it).
QToolButton *smallButton(const QString &title, const QString &help, QWidget *parent, const QString &symbolName = {},
                         std::optional<QColor> tint = std::nullopt) {
    auto *button = new QToolButton(parent);
    button->setText(title);
    button->setToolTip(help);
    button->setAutoRaise(true);
    if (!symbolName.isEmpty()) {
        button->setIcon(PresetIcons::symbolIcon(symbolName, button, QPalette::ButtonText, tint));
        button->setIconSize(QSize(14, 14));
        button->setToolButtonStyle(title.isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
        if (title.isEmpty())
            button->setAccessibleName(help);
    }
    return button;
}


// A cell of the icon grid: the symbol on a rounded cell; the chosen one is
// filled with the accent colour and shows its symbol in the highlighted text
// colour.
class SymbolCell : public QToolButton {
public:
    SymbolCell(const QString &name, QWidget *parent) : QToolButton(parent), m_name(name) {
        // A click toggles the cell by itself, even the one already chosen. The click handler in
        // rebuildIconGrid() therefore sets the checked states again.
        setCheckable(true);
        // Makes Qt repaint the cell when the pointer enters or leaves, which paintEvent() needs
        // because it reads underMouse().
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(name);
    }

protected:
    // Paints the whole cell without the style's button. Checked wins over pressed and pressed over
    // hovered, so the chosen cell looks the same under the pointer.
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette &pal = palette();
        // The half-pixel inset centres the one-pixel outline on the pixel grid and keeps it inside
        // the widget.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QColor line = pal.color(QPalette::WindowText);
        line.setAlphaF(0.14);
        QColor fill = Qt::transparent;
        QColor symbolColour = pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
        if (isChecked()) {
            fill = accentFillFor(pal.color(QPalette::Highlight), pal.color(QPalette::HighlightedText));
            line = fill;
            symbolColour = pal.color(QPalette::HighlightedText);
        } else if (isDown() || underMouse()) {
            fill = pal.color(QPalette::WindowText);
            // The text colour serves as a veil: 12 percent while pressed, 6 percent while hovered.
            fill.setAlphaF(isDown() ? 0.12 : 0.06);
        }
        painter.setPen(QPen(line, 1));
        painter.setBrush(fill);
        painter.drawRoundedRect(r, 7, 7);
        // The focus ring is drawn after the fill and one pixel further in, so it also shows on a
        // checked cell.
        if (hasFocus()) {
            painter.setPen(QPen(pal.color(QPalette::Highlight), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(r.adjusted(1, 1, -1, -1), 6, 6);
        }
        constexpr int side = 22;
        // Centres the 22-pixel symbol: in a cell of 60 by 40 it starts at 19, 9. The device pixel
        // ratio is passed along so the pixmap is rendered for the screen's real resolution.
        painter.drawPixmap(QPointF((width() - side) / 2.0, (height() - side) / 2.0),
                           PresetIcons::symbolPixmap(m_name, symbolColour, side, devicePixelRatioF()));
    }

private:
    QString m_name;
};

} // namespace

// --- the card of one tone ----------------------------------------------------------

class ToneHeader : public QWidget {
public:
    // One mouse gesture on this header means either a click, which opens or closes the tone, or a
    // drag, which moves it. m_pressed is true while that is still open and is cleared as soon as
    // one of the two is settled.
    ToneHeader(PresetEditorView *editor, QWidget *parent) : QWidget(parent), m_editor(editor) {
        setCursor(Qt::PointingHandCursor);
    }
    QString toneID;

protected:
    void mousePressEvent(QMouseEvent *event) override {
        if (event->button() == Qt::LeftButton) {
            m_pressPos = event->position().toPoint();
            m_pressed = true;
        }
        QWidget::mousePressEvent(event);
    }
    void mouseMoveEvent(QMouseEvent *event) override {
        // Until the pointer has travelled Qt's drag distance the gesture still counts as a click,
        // so a slightly unsteady hand does not start a drag.
        if (!m_pressed || (event->position().toPoint() - m_pressPos).manhattanLength() < QApplication::startDragDistance())
            return;
        // The gesture is a drag from here on; with the flag cleared, a later release does not also
        // toggle the card.
        m_pressed = false;
        // exec() below runs its own event loop, in which the editor can be destroyed. The local
        // guarded pointer can be tested afterwards, whereas m_editor is a raw pointer and this
        // header may be gone along with it.
        QPointer<PresetEditorView> editor = m_editor;
        auto *drag = new QDrag(this);
        auto *mime = new QMimeData;
        mime->setData(PresetEditorView::toneMimeType, toneID.toUtf8());
        drag->setMimeData(mime);
        // Must precede exec(): cards are entered during the drag, and moveDraggedTone() ignores an
        // id that has not been recorded as the dragged one.
        editor->beginToneDrag(toneID);
        drag->exec(Qt::MoveAction);
        // Dropped on a card or abandoned anywhere else: the drag is over.
        if (editor)
            editor->endToneDrag();
    }
    void mouseReleaseEvent(QMouseEvent *event) override {
        // Releasing outside the header cancels the click, as with an ordinary button.
        if (m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_editor->toggleToneExpansion(toneID);
        m_pressed = false;
    }

private:
    PresetEditorView *m_editor;
    QPoint m_pressPos;
    bool m_pressed = false;
};

// Shows one tone: a header that stays visible and a body shown when the tone is expanded. The card
// belongs to a tone id for its whole life, while its position can change. It changes no preset
// data itself; edits go to the editor by index, and the result comes back through update().
class ToneCard : public QFrame {
public:
    ToneCard(PresetEditorView *editor, const QString &toneID, QWidget *parent)
        : QFrame(parent), m_editor(editor), m_toneID(toneID) {
        setObjectName(QStringLiteral("vexloToneCard"));
        setAttribute(Qt::WA_StyledBackground, true);
        setAcceptDrops(true);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(8, 8, 8, 8);
        layout->setSpacing(6);

        m_header = new ToneHeader(editor, this);
        m_header->toneID = toneID;
        auto *headerRow = new QHBoxLayout(m_header);
        headerRow->setContentsMargins(0, 0, 0, 0);
        headerRow->setSpacing(8);
        auto *handle = new SymbolLabel(QStringLiteral("line.3.horizontal"), 12, m_header);
        handle->setToolTip(QStringLiteral("Drag to reorder"));
        m_chevron = new DisclosureChevron(m_header);
        m_title = plainLabel(QString(), m_header);
        QFont titleFont = m_title->font();
        titleFont.setWeight(QFont::Medium);
        m_title->setFont(titleFont);
        m_summary = new ElidedLabel(m_header);
        setCaptionTone(m_summary, Tone::secondary);
        m_count = footnote(QString(), m_header);
        // Trash: red while the tone can go, the disabled grey while it is the last.
        m_delete = new QToolButton(m_header);
        m_delete->setObjectName(QStringLiteral("deleteTone"));
        m_delete->setAutoRaise(true);
        m_delete->setIconSize(QSize(15, 15));
        m_delete->setIcon(PresetIcons::symbolIcon(QStringLiteral("trash"), m_delete, QPalette::ButtonText,
                                                  statusColor(StatusColor::red, m_delete->palette())));
        m_delete->setAccessibleName(QStringLiteral("Delete tone"));
        headerRow->addWidget(handle);
        headerRow->addWidget(m_chevron);
        headerRow->addWidget(m_title);
        // The summary's stretch of 100 against 1 for the spacer gives it nearly all the free
        // width, so long instructions are elided as late as possible.
        headerRow->addWidget(m_summary, 100, Qt::AlignVCenter);
        headerRow->addStretch(1); // holds the right side in place while the summary is hidden
        headerRow->addWidget(m_count);
        headerRow->addWidget(m_delete);
        layout->addWidget(m_header);
        // The index is read at the moment of the click, not when the connection is made, so the
        // right tone is deleted after a reorder.
        QObject::connect(m_delete, &QToolButton::clicked, this, [this] { m_editor->deleteTone(m_index); });

        m_body = new QWidget(this);
        auto *body = new QVBoxLayout(m_body);
        body->setContentsMargins(0, 2, 0, 0);
        body->setSpacing(6);
        m_nameField = new QLineEdit(m_body);
        outlineField(m_nameField);
        m_nameField->setObjectName(QStringLiteral("toneName"));
        m_nameField->setPlaceholderText(QStringLiteral("Tone name"));
        body->addWidget(m_nameField);
        m_instruction = makeTextEditor(m_body, 48, 120);
        m_instruction->setObjectName(QStringLiteral("toneInstruction"));
        body->addWidget(m_instruction);
        auto *languageRow = new QHBoxLayout;
        languageRow->setSpacing(4);
        languageRow->setSpacing(8);
        languageRow->addWidget(caption(QStringLiteral("Language"), m_body));
        m_language = new QLineEdit(m_body);
        outlineField(m_language);
        m_language->setObjectName(QStringLiteral("toneLanguage"));
        m_language->setPlaceholderText(QStringLiteral("Optional (e.g. English)"));
        // Room for the whole placeholder and a language name.
        m_language->setMinimumWidth(
            m_language->fontMetrics().horizontalAdvance(m_language->placeholderText()) + 28);
        m_language->setMaximumWidth(320);
        languageRow->addWidget(m_language, 1);
        languageRow->addStretch(1);
        body->addLayout(languageRow);

        m_samplesToggle = new QToolButton(m_body);
        m_samplesToggle->setObjectName(QStringLiteral("examplesToggle"));
        m_samplesToggle->setAutoRaise(true);
        m_samplesToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        m_samplesToggle->setIconSize(QSize(11, 11));
        body->addWidget(m_samplesToggle);
        m_samplesBox = new QWidget(m_body);
        m_samplesLayout = new QVBoxLayout(m_samplesBox);
        m_samplesLayout->setContentsMargins(0, 4, 0, 0);
        m_samplesLayout->setSpacing(8);
        body->addWidget(m_samplesBox);
        layout->addWidget(m_body);

        // Whether the examples are open is known to this card alone. It outlasts redraws because
        // the card does, and it is neither saved nor passed to the editor.
        QObject::connect(m_samplesToggle, &QToolButton::clicked, this, [this] {
            m_samplesExpanded = !m_samplesExpanded;
            m_samplesBox->setVisible(m_samplesExpanded);
            updateSamplesTitle();
        });
        QObject::connect(m_nameField, &QLineEdit::textEdited, this,
                         [this](const QString &value) { m_editor->setToneLabel(m_index, value); });
        // QPlainTextEdit offers no signal limited to the user's edits. update() therefore fills
        // this editor with signals blocked, and setToneInstruction() ignores an unchanged text.
        QObject::connect(m_instruction, &QPlainTextEdit::textChanged, this,
                         [this] { m_editor->setToneInstruction(m_index, m_instruction->toPlainText()); });
        QObject::connect(m_language, &QLineEdit::textEdited, this,
                         [this](const QString &value) { m_editor->setToneLanguage(m_index, value); });
    }

    // Brings the card in line with the tone, its position and the editor's expansion and drag
    // state. It runs on each redraw of the tones, so fields being typed in are changed only when
    // their text differs. The name hides QWidget::update(), which has to be called with its class
    // name here.
    void update(const PresetTone &tone, int index, int count, bool expanded, bool dragged) {
        m_index = index;
        m_tone = tone;
        // The veil in paintEvent() depends on this flag, so a change of it asks for a repaint; the
        // child widgets repaint themselves.
        if (m_dragged != dragged) {
            m_dragged = dragged;
            QFrame::update();
        }
        m_chevron->setExpanded(expanded);
        m_title->setText(tone.label.isEmpty() ? QStringLiteral("Untitled") : tone.label);
        m_summary->setVisible(!expanded);
        m_summary->setFullText(QStringLiteral("\u00B7 ") +
                           (tone.promptInstruction.isEmpty() ? QStringLiteral("No instruction") : tone.promptInstruction));
        const auto samples = tone.writingSamples.size();
        m_count->setVisible(samples > 0);
        m_count->setText(plural(samples, QStringLiteral("sample")));
        // The last tone cannot be deleted. deleteTone() enforces the same rule, and the tooltip
        // gives the reason.
        const bool canDelete = count > 1;
        m_delete->setEnabled(canDelete);
        m_delete->setToolTip(canDelete ? QStringLiteral("Delete tone") : QStringLiteral("Each preset needs at least one tone"));
        m_body->setVisible(expanded);
        setLineText(m_nameField, tone.label);
        setPlainText(m_instruction, tone.promptInstruction);
        // A field holding only spaces is stored as no language. Writing that back would wipe a
        // space just typed, so a blank field is left alone while no language is stored. A field
        // with visible text is still cleared when the language goes away.
        if (!(text::isBlank(m_language->text()) && !tone.language))
            setLineText(m_language, tone.language.value_or(QString()));
        m_samplesBox->setVisible(m_samplesExpanded);
        updateSamples();
        updateSamplesTitle();
    }

    bool isDragged() const { return m_dragged; }

protected:
    void dragEnterEvent(QDragEnterEvent *event) override {
        // Only a tone card of this editor moves a tone; plain text from another
        // application is refused.
        if (!event->mimeData()->hasFormat(PresetEditorView::toneMimeType)) {
            event->ignore();
            return;
        }
        const QString dragged = QString::fromUtf8(event->mimeData()->data(PresetEditorView::toneMimeType));
        event->setDropAction(Qt::MoveAction);
        event->accept();
        // The list is reordered as soon as the drag enters a card, not on the drop, so the user
        // sees the new order while dragging. The id comes from the drag data, and the editor
        // checks it against its own record.
        m_editor->moveDraggedTone(dragged, m_toneID);
    }
    // Keeps accepting the drag while it moves over the card, so that it can be dropped here; other
    // data is refused, as on entry.
    void dragMoveEvent(QDragMoveEvent *event) override {
        if (event->mimeData()->hasFormat(PresetEditorView::toneMimeType)) {
            event->setDropAction(Qt::MoveAction);
            event->accept();
        } else {
            event->ignore();
        }
    }
    void dropEvent(QDropEvent *event) override {
        if (!event->mimeData()->hasFormat(PresetEditorView::toneMimeType)) {
            event->ignore();
            return;
        }
        // The order was already changed on entering, so a drop only ends the drag. The header
        // calls endToneDrag() again once exec() returns, and that second call finds nothing to do.
        m_editor->endToneDrag();
        event->setDropAction(Qt::MoveAction);
        event->accept();
    }
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        paintPanel(painter, this, 8, true);
        // Covers the card's panel with the window colour at 45 percent, so the dragged tone looks
        // faded at its place in the list. Child widgets paint on top of this.
        if (m_dragged) {
            QColor veil = palette().color(QPalette::Window);
            veil.setAlphaF(0.45);
            painter.fillRect(rect(), veil);
        }
    }

private:
    // The count is added only when there are samples: "Examples" for none, "Examples  (3)" for
    // three. It is visible while the box is closed too.
    void updateSamplesTitle() {
        const auto n = m_tone.writingSamples.size();
        m_samplesToggle->setIcon(symbol(m_samplesExpanded ? QStringLiteral("chevron.down")
                                                           : QStringLiteral("chevron.right"),
                                        m_samplesToggle));
        QString title = QStringLiteral("Examples");
        if (n > 0)
            title += QStringLiteral("  (%1)").arg(n);
        m_samplesToggle->setText(title);
    }

    // Rebuilds the example cards only when the list of sample ids changes, that is on adding,
    // deleting or reordering. A mere text change keeps the cards, because a rebuild would destroy
    // the very editor the user is typing in.
    void updateSamples() {
        QStringList ids;
        for (const auto &sample : m_tone.writingSamples)
            ids.append(sample.id);
        if (ids == m_sampleIDs && m_samplesBuilt) {
            // Same cards: only counts and notes follow the texts.
            for (int i = 0; i < m_sampleCards.size(); ++i)
                refreshSampleCard(i);
            return;
        }
        m_sampleIDs = ids;
        // Marks that a first build took place. Without it a tone with no samples would match the
        // initially empty id list, and the hint and the "Add Example" row would never be created.
        m_samplesBuilt = true;
        // takeAt() hands over the layout item but not its widget, so both are disposed of. The
        // widget is hidden now and deleted later because the rebuild can start from a click on one
        // of its own buttons, whose signal is still being delivered.
        while (QLayoutItem *item = m_samplesLayout->takeAt(0)) {
            if (item->widget()) {
                item->widget()->hide();
                item->widget()->deleteLater();
            }
            delete item;
        }
        // Emptied before the new cards are made, since makeSampleCard() appends its labels and the
        // position in this list has to equal the sample index.
        m_sampleCards.clear();
        const int n = int(m_tone.writingSamples.size());
        for (int i = 0; i < n; ++i)
            m_samplesLayout->addWidget(makeSampleCard(i, n));
        if (n == 0)
            m_samplesLayout->addWidget(caption(QStringLiteral("Paste 2-5 of your own past responses so generations imitate your style."), m_samplesBox));
        auto *addRow = new QWidget(m_samplesBox);
        auto *row = new QHBoxLayout(addRow);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto *add = smallButton(QStringLiteral("Add Example"), QString(), addRow, QStringLiteral("plus"));
        add->setObjectName(QStringLiteral("addExample"));
        // At the limit the button stays visible but disabled, with the reason in its tooltip.
        // addWritingSample() checks the limit again.
        const bool atLimit = n >= PresetEditorView::sampleLimit;
        add->setEnabled(!atLimit);
        add->setToolTip(atLimit ? QStringLiteral("Limit is %1 examples per tone").arg(PresetEditorView::sampleLimit)
                                : QStringLiteral("Append a new example pair"));
        QObject::connect(add, &QToolButton::clicked, this, [this] { m_editor->addWritingSample(m_index); });
        row->addWidget(add);
        row->addStretch(1);
        auto *counter = footnote(QStringLiteral("%1/%2").arg(n).arg(PresetEditorView::sampleLimit), addRow);
        counter->setObjectName(QStringLiteral("exampleCounter"));
        row->addWidget(counter);
        m_samplesLayout->addWidget(addRow);
    }

    // The labels of one example card that follow its texts. The card widget owns them; these
    // pointers are dropped when the cards are rebuilt.
    struct SampleCard {
        QLabel *sourceCount = nullptr;
        QLabel *sourceNote = nullptr;
        QLabel *outputCount = nullptr;
        QLabel *outputNote = nullptr;
    };

    // Builds the card for one sample. The callbacks may keep the sample index they were created
    // with, because a change in the order of the samples rebuilds all the cards; the tone's index
    // can change without a rebuild and is read from m_index when they run.
    QWidget *makeSampleCard(int index, int count) {
        auto *card = new SectionPanel(m_samplesBox, 6);
        card->setObjectName(QStringLiteral("vexloPanel"));
        auto *header = new QHBoxLayout;
        header->setSpacing(4);
        auto *title = caption(QStringLiteral("Example %1").arg(index + 1), card);
        QFont font = title->font();
        font.setWeight(QFont::DemiBold);
        title->setFont(font);
        header->addWidget(title);
        header->addStretch(1);
        auto *up = smallButton(QString(), QStringLiteral("Move example up"), card, QStringLiteral("chevron.up"));
        // The first example cannot move up and the last cannot move down; a single example has
        // both buttons disabled.
        up->setEnabled(index > 0);
        auto *down = smallButton(QString(), QStringLiteral("Move example down"), card, QStringLiteral("chevron.down"));
        down->setEnabled(index < count - 1);
        auto *remove = smallButton(QString(), QStringLiteral("Delete example"), card, QStringLiteral("trash"),
                                   statusColor(StatusColor::red, card->palette()));
        header->addWidget(up);
        header->addWidget(down);
        header->addWidget(remove);
        card->body()->addLayout(header);
        QObject::connect(up, &QToolButton::clicked, this, [this, index] { m_editor->moveWritingSample(m_index, index, index - 1); });
        QObject::connect(down, &QToolButton::clicked, this, [this, index] { m_editor->moveWritingSample(m_index, index, index + 1); });
        QObject::connect(remove, &QToolButton::clicked, this, [this, index] { m_editor->deleteWritingSample(m_index, index); });

        SampleCard parts;
        // The two passes build the source and the output block in the same way and differ only in
        // caption, object name and the labels they store.
        for (auto which : {PresetEditorView::SampleText::source, PresetEditorView::SampleText::output}) {
            const bool isSource = which == PresetEditorView::SampleText::source;
            auto *blockHeader = new QHBoxLayout;
            blockHeader->setSpacing(4);
            blockHeader->addWidget(footnote(isSource ? QStringLiteral("Source") : QStringLiteral("Output"), card));
            blockHeader->addStretch(1);
            auto *note = caption(QStringLiteral("Truncated to %1 chars in prompt").arg(PresetEditorView::samplePromptChars), card);
            setCaptionTone(note, Tone::warning);
            note->setWordWrap(false);
            auto *counter = footnote(QString(), card);
            blockHeader->addWidget(note);
            blockHeader->addWidget(counter);
            card->body()->addLayout(blockHeader);
            auto *editor = makeTextEditor(card, 44, 120);
            editor->setObjectName(isSource ? QStringLiteral("sampleSource") : QStringLiteral("sampleOutput"));
            // Filled before textChanged is connected, so the initial text is not reported as an
            // edit.
            editor->setPlainText(m_editor->writingSampleText(m_index, index, which));
            QObject::connect(editor, &QPlainTextEdit::textChanged, this, [this, index, which, editor] {
                m_editor->setWritingSampleText(m_index, index, which, editor->toPlainText());
            });
            card->body()->addWidget(editor);
            (isSource ? parts.sourceCount : parts.outputCount) = counter;
            (isSource ? parts.sourceNote : parts.outputNote) = note;
        }
        // Has to come before refreshSampleCard(), which returns without doing anything for an
        // index beyond the end of this list.
        m_sampleCards.append(parts);
        refreshSampleCard(index);
        return card;
    }

    // Updates counts and truncation notes from m_tone without touching the text editors. The
    // bounds test covers both lists.
    void refreshSampleCard(int index) {
        if (index >= m_sampleCards.size() || index >= m_tone.writingSamples.size())
            return;
        const auto &sample = m_tone.writingSamples[index];
        const auto &card = m_sampleCards[index];
        const auto sourceChars = text::characterCount(sample.source);
        const auto outputChars = text::characterCount(sample.output);
        card.sourceCount->setText(QString::number(sourceChars));
        card.outputCount->setText(QString::number(outputChars));
        // The note appears only above the limit; a text of exactly samplePromptChars characters is
        // shown without it.
        card.sourceNote->setVisible(sourceChars > PresetEditorView::samplePromptChars);
        card.outputNote->setVisible(outputChars > PresetEditorView::samplePromptChars);
    }

    PresetEditorView *m_editor;
    QString m_toneID;
    // A copy from the last update(), used for the sample cards; edits go to the editor's working
    // preset and not to this.
    PresetTone m_tone;
    // The tone's place in the list at the last update(). The callbacks read it when they run, so
    // it must be refreshed after a reorder before the user can act on the card again.
    int m_index = 0;
    bool m_dragged = false;
    ToneHeader *m_header;
    DisclosureChevron *m_chevron;
    QLabel *m_title;
    ElidedLabel *m_summary;
    QLabel *m_count;
    QToolButton *m_delete;
    QWidget *m_body;
    QLineEdit *m_nameField;
    QPlainTextEdit *m_instruction;
    QLineEdit *m_language;
    QToolButton *m_samplesToggle;
    QWidget *m_samplesBox;
    QVBoxLayout *m_samplesLayout;
    bool m_samplesExpanded = false;
    bool m_samplesBuilt = false;
    QStringList m_sampleIDs;
    QList<SampleCard> m_sampleCards;
};

// --- the editor ----------------------------------------------------------------------

PresetEditorView::PresetEditorView(PresetStore &store, UserProfileStore &profiles, AppState *appState,
                                   const PresetOption &preset, Clock &clock, QWidget *parent)
    : QScrollArea(parent), m_store(store), m_profiles(profiles), m_appState(appState), m_clock(clock),
      m_presetID(preset.presetID), m_working(preset), m_base(preset) {
    setObjectName(QStringLiteral("presetEditor"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // Comes before refresh(), which writes to the widgets without null checks. The signals are
    // connected after both, so no notice can reach a half-built editor.
    buildUi();
    refresh();
    connect(&m_store, &PresetStore::presetsChanged, this, &PresetEditorView::storeChanged);
    connect(&m_profiles, &UserProfileStore::profileChanged, this, &PresetEditorView::refresh);
    if (m_appState)
        // Registration failures and the global shortcuts show in the hot-key section.
        connect(m_appState, &AppState::changed, this, [this] {
            if (m_hotkeyWarning)
                setWarningText(m_hotkeyWarning, hotkeyWarning());
        });
    // Quitting never loses the last edits.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &PresetEditorView::flushPendingSave);
}

// Writes the last edits while the members still exist. The store, the profiles and the clock are
// references and must therefore outlive the editor.
PresetEditorView::~PresetEditorView() { flushPendingSave(); }

// An editor that is hidden has nothing left to save. If it is destroyed afterwards, the flush in
// the destructor finds no timer and returns.
void PresetEditorView::hideEvent(QHideEvent *event) {
    flushPendingSave();
    QScrollArea::hideEvent(event);
}

// --- saving ----------------------------------------------------------------------------

PresetOption PresetEditorView::presetForSaving() const { return savedForm(m_working); }

// Each call cancels the waiting save and starts the delay anew, so a burst of keystrokes ends in
// one write, saveDelay after the last of them. A timer id of zero means that no save is waiting.
void PresetEditorView::schedulePresetSave() {
    if (m_pendingTimer)
        m_clock.cancelScheduled(m_pendingTimer);
    // The clock holds the callback, which could run after the editor is gone; the guarded pointer
    // turns that case into a plain return.
    QPointer<PresetEditorView> self = this;
    // The copy is taken when the save runs, so a field that followed the store
    // in the meantime is written with its newer value.
    m_pendingTimer = m_clock.schedule(saveDelay, [self] {
        if (!self)
            return;
        // Cleared before the save, so the rest of the class no longer sees a save as waiting and a
        // flush right afterwards does not write a second time.
        self->m_pendingTimer = 0;
        self->saveNow();
    });
}

// Writes now what the timer would have written later. With no timer set there are no unsaved edits
// and the store is not touched, so callers may flush as often as they like.
void PresetEditorView::flushPendingSave() {
    if (!m_pendingTimer)
        return;
    m_clock.cancelScheduled(m_pendingTimer);
    m_pendingTimer = 0;
    saveNow();
}

// Drops the waiting save without writing it. The working copy keeps its edits, but they reach the
// store only if a later edit schedules a save.
void PresetEditorView::discardPendingSave() {
    if (m_pendingTimer)
        m_clock.cancelScheduled(m_pendingTimer);
    m_pendingTimer = 0;
}

void PresetEditorView::saveNow() {
    // Updating the store can raise presetsChanged while the call is still running. The flag makes
    // storeChanged() ignore that echo, which would otherwise be compared with a base that is not
    // yet up to date.
    m_saving = true;
    m_store.updatePreset(presetForSaving());
    m_saving = false;
    // The working copy becomes the new base, so a later difference between the two is an edit made
    // after this save. The base keeps the visibility chosen by the user, not the stored form;
    // storeChanged() allows for that.
    m_base = m_working;
}

// Merges a change from elsewhere into the editor field by field. If base and working name are both
// "Reply" and the store now says "Answer", the editor shows "Answer". If the user had already
// typed "Reply 2", that stays and overwrites "Answer" at the next save. In both cases the base
// moves on to "Answer".
void PresetEditorView::storeChanged() {
    if (m_saving)
        return;
    const PresetOption *stored = nullptr;
    for (const auto &preset : m_store.presets()) {
        if (preset.presetID == m_presetID) {
            stored = &preset;
            break;
        }
    }
    if (!stored)
        return; // deleted: the tab discards this editor
    bool changed = false;
    // A field the editor has not edited (its working value is still the one
    // last known from the store) follows the store.
#define VEXLO_FOLLOW(field)                                                                                            \
    if (stored->field != m_base.field) {                                                                               \
        if (m_working.field == m_base.field) {                                                                         \
            m_working.field = stored->field;                                                                           \
            changed = true;                                                                                            \
        }                                                                                                              \
        m_base.field = stored->field;                                                                                  \
    }
    // Each field is compared as a whole. That matters for toneOptions: one edited tone makes the
    // entire list count as edited, and the working list then stays as it is until it is saved. A
    // new preset field needs a line here to follow the store.
    VEXLO_FOLLOW(kind)
    VEXLO_FOLLOW(name)
    VEXLO_FOLLOW(label)
    VEXLO_FOLLOW(detail)
    VEXLO_FOLLOW(symbol)
    VEXLO_FOLLOW(promptTemplate)
    VEXLO_FOLLOW(toneOptions)
    VEXLO_FOLLOW(defaultToneBehavior)
    VEXLO_FOLLOW(languageBehavior)
    VEXLO_FOLLOW(outputFormat)
    VEXLO_FOLLOW(resultBehavior)
    VEXLO_FOLLOW(hotkey)
#undef VEXLO_FOLLOW
    // Visibility is stored hidden while the name is blank; only a change of
    // the stored value against that stored form is a change from elsewhere.
    if (stored->isVisible != savedForm(m_base).isVisible) {
        // Take a visible preset whose name is blank: base and working say visible and the store
        // says hidden. The base's stored form is hidden too, so the test above sees no change and
        // the user's choice survives until a name is entered.
        if (m_working.isVisible == m_base.isVisible) {
            m_working.isVisible = stored->isVisible;
            changed = true;
        }
        m_base.isVisible = stored->isVisible;
    }
    // The editor redraws and tells its listeners but schedules no save, because the values just
    // taken over are in the store already.
    if (changed) {
        refresh();
        emit workingChanged();
    }
}

// The common end of the edits to the working copy. The redraw puts capped values back into their
// fields, the save is delayed, and listeners such as the open hot-key sheet are told last, when
// editor and timer are up to date.
void PresetEditorView::editedWorking() {
    refresh();
    schedulePresetSave();
    emit workingChanged();
}

// --- identity, icon, behaviour -----------------------------------------------------------

void PresetEditorView::setName(const QString &value) {
    // A name that is too long is cut here, and the redraw in editedWorking() shortens the field to
    // match. A blank name is accepted in the working copy and only affects how the preset is
    // stored.
    m_working.name = capped(value, nameLimit);
    editedWorking();
}

void PresetEditorView::setLabel(const QString &value) {
    m_working.label = capped(value, labelLimit);
    editedWorking();
}

void PresetEditorView::setDetail(const QString &value) {
    m_working.detail = capped(value, detailLimit);
    editedWorking();
}

void PresetEditorView::setPromptTemplate(const QString &value) {
    m_working.promptTemplate = capped(value, promptTemplateLimit);
    editedWorking();
}

void PresetEditorView::setOutputFormat(PresetOutputFormat format) {
    m_working.outputFormat = format;
    editedWorking();
}

void PresetEditorView::setResultBehavior(PresetResultBehavior behavior) {
    m_working.resultBehavior = behavior;
    editedWorking();
}

void PresetEditorView::setLanguageBehavior(PresetLanguageBehavior behavior) {
    m_working.languageBehavior = behavior;
    editedWorking();
}

// The current symbol comes first if its name is valid, even when the application cannot draw it,
// so the preset's own choice is always on offer. With "globe" chosen the list begins "globe",
// "sparkles" and leaves out the later "globe".
QStringList PresetEditorView::symbolChoices() const {
    QStringList choices;
    if (isValidSymbolName(m_working.symbol))
        choices.append(text::trimmed(m_working.symbol));
    for (const auto &name : builtInSymbols) {
        // Only names the application can draw are offered.
        if (!choices.contains(name) && PresetIcons::contains(name))
            choices.append(name);
    }
    return choices;
}

void PresetEditorView::selectSymbol(const QString &symbol) {
    // Choosing the same symbol again is no edit and starts no save.
    if (symbol == m_working.symbol)
        return;
    m_working.symbol = symbol;
    editedWorking();
}

// --- direct hot key ------------------------------------------------------------------------

void PresetEditorView::setHotkey(const std::optional<VexloShortcut> &hotkey) {
    // Stores the combination even if it clashes with another one; hotkeyWarning() then points it
    // out. No value removes the hot key.
    m_working.hotkey = hotkey;
    editedWorking();
}

// Returns a message for the first clash found: the capture shortcut, then the recall shortcut,
// then the other presets in store order. Without a hot key or without an AppState there is nothing
// to compare and no message.
std::optional<QString> PresetEditorView::hotkeyConflictMessage() const {
    if (!m_working.hotkey || !m_appState)
        return std::nullopt;
    const VexloShortcut &key = *m_working.hotkey;
    auto same = [&](const VexloShortcut &other) {
        // Two shortcuts are the same if both key code and modifiers agree; other parts of the
        // shortcut do not count.
        return other.keyCode == key.keyCode && other.carbonModifiers == key.carbonModifiers;
    };
    const CaptureCoordinator &capture = m_appState->captureCoordinator();
    if (same(capture.shortcut()))
        return QStringLiteral("Duplicates the capture shortcut (%1). Pick a different combination.")
            .arg(capture.shortcut().nativeText());
    if (capture.recallShortcut() && same(*capture.recallShortcut()))
        return QStringLiteral("Duplicates the recall shortcut (%1). Pick a different combination.")
            .arg(capture.recallShortcut()->nativeText());
    for (const auto &preset : m_store.presets()) {
        // The preset's own stored entry is skipped, since it would usually match the working copy
        // and report a clash with itself.
        if (preset.presetID == m_presetID || !preset.hotkey)
            continue;
        if (same(*preset.hotkey))
            return QStringLiteral("Duplicates the hotkey assigned to %1. Pick a different combination.")
                .arg(preset.name.isEmpty() ? QStringLiteral("another preset") : preset.name);
    }
    return std::nullopt;
}

// Gives a single message, with a clash before a failed registration because it names the cause the
// user can act on. An empty string means that there is nothing to warn about.
QString PresetEditorView::hotkeyWarning() const {
    if (auto conflict = hotkeyConflictMessage())
        return *conflict;
    if (m_working.hotkey && m_appState &&
        m_appState->captureCoordinator().presetHotkeyRegistrationFailures().contains(m_presetID))
        return QStringLiteral("Hotkey could not be registered. Another app may own it \u2014 pick a different combination.");
    return {};
}

// Opens the sheet for recording or clearing the hot key and returns without waiting for it.
// Changes go through setHotkey() at once, so there is nothing to confirm and closing the sheet
// does not undo them.
QDialog *PresetEditorView::showHotkeySheet() {
    // While a sheet is open, a second request returns that one instead of stacking another on top.
    if (m_hotkeySheet)
        return m_hotkeySheet;
    auto *sheet = new QDialog(this);
    m_hotkeySheet = sheet;
    sheet->setObjectName(QStringLiteral("presetHotkeySheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowTitle(QStringLiteral("Direct hotkey"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedSize(380, 220);
    auto *column = new QVBoxLayout(sheet);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    column->addWidget(sectionTitle(QStringLiteral("Direct hotkey"), sheet));
    column->addWidget(caption(
        QStringLiteral("Bind a global shortcut to capture and run this preset directly. Skips the picker."), sheet));
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    auto *recorder = new ShortcutRecorder(sheet);
    recorder->setFixedSize(160, 28);
    auto *record = new QPushButton(QStringLiteral("Record"), sheet);
    record->setObjectName(QStringLiteral("recordHotkey"));
    // A click on Record does not take the keyboard focus away from the recorder; the same holds
    // for Clear.
    record->setFocusPolicy(Qt::NoFocus);
    auto *clear = new QPushButton(QStringLiteral("Clear"), sheet);
    clear->setObjectName(QStringLiteral("clearHotkey"));
    clear->setToolTip(QStringLiteral("Remove the direct hotkey"));
    clear->setFocusPolicy(Qt::NoFocus);
    row->addWidget(recorder);
    row->addWidget(record);
    row->addWidget(clear);
    row->addStretch(1);
    column->addLayout(row);
    auto *warning = warningLabel(QString(), sheet);
    warning->setObjectName(QStringLiteral("sheetWarning"));
    column->addWidget(warning);
    column->addStretch(1);
    auto *doneRow = new QHBoxLayout;
    doneRow->addStretch(1);
    auto *done = new QPushButton(QStringLiteral("Done"), sheet);
    done->setObjectName(QStringLiteral("doneHotkey"));
    done->setDefault(true);
    doneRow->addWidget(done);
    column->addLayout(doneRow);

    // Derives the whole sheet from the working preset and the recorder's state. The widget
    // pointers are captured by value because the lambda is called long after this method has
    // returned.
    auto update = [this, recorder, record, clear, warning] {
        recorder->setCurrent(m_working.hotkey.value_or(VexloShortcut{}));
        record->setText(recorder->isRecording() ? QStringLiteral("Cancel") : QStringLiteral("Record"));
        record->setToolTip(recorder->isRecording() ? QStringLiteral("Cancel recording the shortcut")
                                                   : QStringLiteral("Record a new shortcut"));
        clear->setEnabled(m_working.hotkey.has_value());
        setWarningText(warning, hotkeyWarning());
    };
    update();
    connect(record, &QPushButton::clicked, sheet, [recorder, update] {
        recorder->setRecording(!recorder->isRecording());
        update();
    });
    // Recording is stopped first, so clearing does not leave the recorder waiting for a new
    // combination.
    connect(clear, &QPushButton::clicked, sheet, [this, recorder, update] {
        recorder->setRecording(false);
        setHotkey(std::nullopt);
        update();
    });
    // Needs no update() of its own: setHotkey() ends in workingChanged, which is connected to it
    // below.
    connect(recorder, &ShortcutRecorder::recorded, sheet, [this](const VexloShortcut &key) { setHotkey(key); });
    connect(recorder, &ShortcutRecorder::stopped, sheet, update);
    // Also covers changes that did not start in this sheet, such as a hot key taken over from the
    // store while it is open.
    connect(this, &PresetEditorView::workingChanged, sheet, update);
    // Ends a running recording before the sheet closes, so none is left active behind a closed
    // window.
    connect(done, &QPushButton::clicked, sheet, [recorder, sheet] {
        recorder->setRecording(false);
        sheet->accept();
    });
    // However the sheet closes, the preset is written at once.
    connect(sheet, &QDialog::finished, this, &PresetEditorView::flushPendingSave);
    sheet->open();
    return sheet;
}

// --- tones ---------------------------------------------------------------------------------

void PresetEditorView::addTone() {
    // Takes the first eight hex digits of a random UUID, which gives ids of the form
    // "tone_3f2a9c01". Cards, expansion, dragging and the default tone all refer to tones by this
    // id, so it must be unique within the preset.
    const QString id = QStringLiteral("tone_") +
                       QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toLower();
    m_working.toneOptions.append(PresetTone{id, QStringLiteral("New Tone"), QString(), std::nullopt, {}});
    // Done before the redraw, so the new card appears already open and ready to be filled in.
    m_expandedToneIDs.insert(id);
    editedWorking();
}

// Removes a tone and repairs what refers to it. An index out of range is ignored, and so is the
// attempt to delete the last tone.
void PresetEditorView::deleteTone(int index) {
    auto &tones = m_working.toneOptions;
    if (tones.size() <= 1 || index < 0 || index >= tones.size())
        return;
    // A copy, not a reference, because the element it comes from is gone after removeAt().
    const QString removed = tones[index].id;
    tones.removeAt(index);
    m_expandedToneIDs.remove(removed);
    auto &behavior = m_working.defaultToneBehavior;
    // A remembered tone that is deleted is simply forgotten, while a fixed default has to name a
    // tone and moves to the first one left. With tones A, B and C fixed to B, deleting B fixes the
    // default to A. Defaults that name another tone are not changed.
    if (behavior.remembersLastUsed() && behavior.toneID() == removed)
        behavior = DefaultToneBehavior::rememberLastUsed();
    else if (behavior.isFixed() && behavior.toneID() == removed)
        behavior = DefaultToneBehavior::fixed(tones.first().id);
    editedWorking();
}

void PresetEditorView::toggleToneExpansion(const QString &toneID) {
    // QSet::remove() reports whether the id was present, so this one test closes an open tone and
    // opens a closed one. Expansion is not part of the preset, hence a redraw of the tones and no
    // save.
    if (!m_expandedToneIDs.remove(toneID))
        m_expandedToneIDs.insert(toneID);
    refreshTones();
}

void PresetEditorView::setToneLabel(int index, const QString &value) {
    if (index < 0 || index >= m_working.toneOptions.size())
        return;
    m_working.toneOptions[index].label = value;
    editedWorking();
}

void PresetEditorView::setToneInstruction(int index, const QString &value) {
    if (index < 0 || index >= m_working.toneOptions.size())
        return;
    // The text editor also reports changes that leave the text as it was; those must not start a
    // save.
    if (m_working.toneOptions[index].promptInstruction == value)
        return;
    m_working.toneOptions[index].promptInstruction = value;
    editedWorking();
}

void PresetEditorView::setToneLanguage(int index, const QString &value) {
    if (index < 0 || index >= m_working.toneOptions.size())
        return;
    // Empty or blank input is stored as no language at all. Other text is kept exactly as typed,
    // including outer spaces, so the field does not change under the user's hands.
    m_working.toneOptions[index].language = text::isBlank(value) ? std::nullopt : std::optional<QString>(value);
    editedWorking();
}

// Records which tone is being moved and redraws, so that its card is shown faded. The record is
// also what allows moveDraggedTone() to act.
void PresetEditorView::beginToneDrag(const QString &toneID) {
    m_draggedToneID = toneID;
    refreshTones();
}

// Can be called twice for one drag, by the card it was dropped on and by the header it started
// from. The second call returns at once.
void PresetEditorView::endToneDrag() {
    if (!m_draggedToneID)
        return;
    m_draggedToneID.reset();
    refreshTones();
}

void PresetEditorView::moveDraggedTone(const QString &draggedID, const QString &targetID) {
    // Only the drag this editor started moves a tone.
    if (!m_draggedToneID || *m_draggedToneID != draggedID || draggedID == targetID)
        return;
    auto &tones = m_working.toneOptions;
    int from = -1;
    int to = -1;
    // Looks up both positions by id on each call, because earlier moves within the same drag have
    // already changed the order.
    for (int i = 0; i < tones.size(); ++i) {
        if (from < 0 && tones[i].id == draggedID)
            from = i;
        if (to < 0 && tones[i].id == targetID)
            to = i;
    }
    if (from < 0 || to < 0 || tones[to].id == draggedID)
        return;
    // The dragged tone takes the target's index. In A, B, C, dragging A onto C gives B, C, A, and
    // dragging C onto A gives C, A, B.
    tones.move(from, to);
    editedWorking();
}

// --- default tone --------------------------------------------------------------------------

void PresetEditorView::applyDefaultToneKind(DefaultToneBehavior::Kind kind) {
    // Choosing the kind already in force changes nothing (no tone is pinned
    // or remembered by it).
    if (kind == m_working.defaultToneBehavior.kind())
        return;
    // The tone that is the default at this moment is carried over, so switching the kind does not
    // switch the tone. Changing from fixed on B to remembering starts with B as the last used
    // tone.
    const QString id = m_working.resolvedDefaultToneID();
    m_working.defaultToneBehavior = kind == DefaultToneBehavior::Kind::fixed
                                        ? DefaultToneBehavior::fixed(id)
                                        : DefaultToneBehavior::rememberLastUsed(id);
    editedWorking();
}

void PresetEditorView::setFixedDefaultTone(const QString &toneID) {
    m_working.defaultToneBehavior = DefaultToneBehavior::fixed(toneID);
    editedWorking();
}

void PresetEditorView::resetLastUsedTone() {
    // Keeps the remembering kind but names no tone, unlike the switch of kind above, which brings
    // one along.
    m_working.defaultToneBehavior = DefaultToneBehavior::rememberLastUsed();
    editedWorking();
}

// Shows a dash both when no tone is remembered and when the remembered id no longer belongs to a
// tone of this preset.
QString PresetEditorView::lastUsedToneLabel() const {
    const auto &remembered = m_working.defaultToneBehavior.toneID();
    if (!remembered)
        return QStringLiteral("\u2014");
    if (auto tone = m_working.toneWithID(*remembered))
        return tone->label;
    return QStringLiteral("\u2014");
}

// --- writing samples -------------------------------------------------------------------------

void PresetEditorView::addWritingSample(int toneIndex) {
    if (toneIndex < 0 || toneIndex >= m_working.toneOptions.size())
        return;
    auto &samples = m_working.toneOptions[toneIndex].writingSamples;
    // Adding stops at the limit even if the call does not come from the button, which is disabled
    // by then.
    if (samples.size() >= sampleLimit)
        return;
    // The new sample starts with empty texts. Its fresh id is what makes the tone card notice a
    // changed list and build a card for it.
    samples.append(WritingSample{QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), QString(), QString()});
    editedWorking();
}

void PresetEditorView::moveWritingSample(int toneIndex, int from, int to) {
    if (toneIndex < 0 || toneIndex >= m_working.toneOptions.size())
        return;
    auto &samples = m_working.toneOptions[toneIndex].writingSamples;
    // Rejects moves beyond either end as well as moves to the same place, so neither one counts as
    // an edit or starts a save.
    if (from < 0 || to < 0 || from >= samples.size() || to >= samples.size() || from == to)
        return;
    samples.move(from, to);
    editedWorking();
}

void PresetEditorView::deleteWritingSample(int toneIndex, int sampleIndex) {
    if (toneIndex < 0 || toneIndex >= m_working.toneOptions.size())
        return;
    auto &samples = m_working.toneOptions[toneIndex].writingSamples;
    if (sampleIndex < 0 || sampleIndex >= samples.size())
        return;
    samples.removeAt(sampleIndex);
    editedWorking();
}

// Returns an empty text if either index is out of range, so a card can ask without checking first.
QString PresetEditorView::writingSampleText(int toneIndex, int sampleIndex, SampleText which) const {
    if (toneIndex < 0 || toneIndex >= m_working.toneOptions.size())
        return {};
    const auto &samples = m_working.toneOptions[toneIndex].writingSamples;
    if (sampleIndex < 0 || sampleIndex >= samples.size())
        return {};
    return which == SampleText::source ? samples[sampleIndex].source : samples[sampleIndex].output;
}

void PresetEditorView::setWritingSampleText(int toneIndex, int sampleIndex, SampleText which, const QString &value) {
    if (toneIndex < 0 || toneIndex >= m_working.toneOptions.size())
        return;
    auto &samples = m_working.toneOptions[toneIndex].writingSamples;
    if (sampleIndex < 0 || sampleIndex >= samples.size())
        return;
    QString &target = which == SampleText::source ? samples[sampleIndex].source : samples[sampleIndex].output;
    // An unchanged text is no edit, so it causes neither a redraw nor a save.
    if (target == value)
        return;
    target = value;
    editedWorking();
}

// --- preview -----------------------------------------------------------------------------------

std::optional<PresetTone> PresetEditorView::previewTone() const {
    // The preview uses the tone that is the default at present. If its id matches no tone, the
    // first one stands in; only a preset without tones has no preview tone.
    if (m_working.toneOptions.isEmpty())
        return std::nullopt;
    if (auto tone = m_working.toneWithID(m_working.resolvedDefaultToneID()))
        return tone;
    return m_working.toneOptions.first();
}

QString PresetEditorView::previewComposedText() const {
    const auto tone = previewTone();
    if (!tone)
        return QStringLiteral("Add at least one tone to preview the composed prompt.");
    // Composed from the working copy, so edits that are not saved yet are included. The time is
    // taken from m_clock like the save delay, not from the system directly.
    return composeInstructions(m_working, *tone, m_profiles.profile(), m_clock.now()).text;
}

// Composes the same prompt again and keeps only the names it could not resolve. Without a tone
// there is no prompt, and so there are no unknown names.
QStringList PresetEditorView::previewUnknownPlaceholders() const {
    const auto tone = previewTone();
    if (!tone)
        return {};
    return composeInstructions(m_working, *tone, m_profiles.profile(), m_clock.now()).unknownPlaceholders;
}

QString PresetEditorView::unknownPlaceholderWarning(const QStringList &names) {
    // Puts the braces back around bare names and joins them: foo and bar become "{{foo}},
    // {{bar}}". Used for the unknown and the supported names alike.
    auto wrap = [](const QStringList &list) {
        QStringList wrapped;
        for (const auto &name : list)
            wrapped.append(QStringLiteral("{{") + name + QStringLiteral("}}"));
        return wrapped.join(QStringLiteral(", "));
    };
    return QStringLiteral("Unknown placeholder(s) left as-is: ") + wrap(names) + QStringLiteral(". Supported: ") +
           wrap(supportedPlaceholderNames) + QStringLiteral(".");
}

// Shows a snapshot: text, tone and warning are computed once, before exec() blocks until the sheet
// is closed. The dialog can therefore live on the stack, together with the widgets it owns.
void PresetEditorView::showPreviewSheet() {
    QDialog sheet(this);
    sheet.setObjectName(QStringLiteral("presetPreviewSheet"));
    sheet.setWindowTitle(QStringLiteral("Composed prompt preview"));
    sheet.setWindowModality(Qt::WindowModal);
    sheet.setFixedSize(480, 380);
    auto *layout = new QVBoxLayout(&sheet);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    QFont headline = sheet.font();
    headline.setWeight(QFont::DemiBold);
    auto *title = plainLabel(QStringLiteral("Composed prompt preview"), &sheet);
    title->setFont(headline);
    layout->addWidget(title);
    const auto tone = previewTone();
    layout->addWidget(caption(QStringLiteral("Using tone: ") + (tone ? tone->label : QStringLiteral("\u2014")), &sheet));
    auto *textView = new QPlainTextEdit(&sheet);
    outlineField(textView);
    textView->setReadOnly(true);
    textView->setPlainText(previewComposedText());
    layout->addWidget(textView, 1);
    const auto unknown = previewUnknownPlaceholders();
    if (!unknown.isEmpty())
        layout->addWidget(warningLabel(unknownPlaceholderWarning(unknown), &sheet));
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *done = new QPushButton(QStringLiteral("Done"), &sheet);
    done->setDefault(true);
    connect(done, &QPushButton::clicked, &sheet, &QDialog::accept);
    row->addWidget(done);
    layout->addLayout(row);
    sheet.exec();
}

// --- layout --------------------------------------------------------------------------------------

void PresetEditorView::buildUi() {
    // The widgets are created once and left without content; the values come from refresh(). Icon
    // cells, tone cards and the default tone block are not made here but by their own methods, in
    // the layouts prepared for them.
    auto *content = new QWidget(this);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);

    // Header
    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    m_headerIcon = new SymbolLabel(QStringLiteral("sparkles"), 24, content);
    // One line, cut with an ellipsis: a long name never widens the editor.
    m_headerName = new ElidedLabel(content);
    m_headerName->setObjectName(QStringLiteral("editorHeaderName"));
    QFont big = content->font();
    big.setPointSizeF(big.pointSizeF() * 1.35);
    big.setWeight(QFont::DemiBold);
    m_headerName->setFont(big);
    header->addWidget(m_headerIcon);
    header->addWidget(m_headerName, 1);
    column->addLayout(header);

    // Identity
    auto *identity = new SectionPanel(content);
    identity->body()->addWidget(sectionTitle(QStringLiteral("Identity"), identity));
    // The field is passed as a reference to a pointer, so the helper assigns the member itself.
    // The object name can be set only after the call, when the widget exists.
    auto addBlock = [&](const QString &title, bool required, QLineEdit *&field, const QString &placeholder,
                        const QString &help) {
        auto *line = new QHBoxLayout;
        line->setSpacing(4);
        auto *label = caption(title, identity);
        line->addWidget(label);
        if (required) {
            auto *mark = caption(QStringLiteral("*"), identity);
            setCaptionTone(mark, Tone::warning);
            line->addWidget(mark);
        }
        line->addStretch(1);
        identity->body()->addLayout(line);
        field = new QLineEdit(identity);
        outlineField(field);
        field->setPlaceholderText(placeholder);
        identity->body()->addWidget(field);
        if (!help.isEmpty())
            identity->body()->addWidget(footnote(help, identity));
    };
    addBlock(QStringLiteral("Name"), true, m_nameField, QStringLiteral("Required"), QString());
    m_nameField->setObjectName(QStringLiteral("presetName"));
    m_nameWarning = warningLabel(
        QStringLiteral("Name is required. The preset stays hidden from the picker until you give it a name."), identity);
    m_nameWarning->setObjectName(QStringLiteral("nameWarning"));
    identity->body()->addWidget(m_nameWarning);
    addBlock(QStringLiteral("Label"), false, m_labelField, QStringLiteral("Label"), QStringLiteral("Shown in the picker"));
    m_labelField->setObjectName(QStringLiteral("presetLabel"));
    addBlock(QStringLiteral("Detail"), false, m_detailField, QStringLiteral("Short description"),
             QStringLiteral("One-line description"));
    m_detailField->setObjectName(QStringLiteral("presetDetail"));
    column->addWidget(identity);
    // textEdited leaves out text set by the program, so values written by refresh() do not return
    // as edits.
    connect(m_nameField, &QLineEdit::textEdited, this, &PresetEditorView::setName);
    connect(m_labelField, &QLineEdit::textEdited, this, &PresetEditorView::setLabel);
    connect(m_detailField, &QLineEdit::textEdited, this, &PresetEditorView::setDetail);

    // Icon
    auto *iconPanel = new SectionPanel(content);
    iconPanel->body()->addWidget(sectionTitle(QStringLiteral("Icon"), iconPanel));
    m_iconGrid = new QWidget(iconPanel);
    m_iconGridLayout = new QGridLayout(m_iconGrid);
    m_iconGridLayout->setContentsMargins(0, 0, 0, 0);
    m_iconGridLayout->setSpacing(8);
    iconPanel->body()->addWidget(m_iconGrid);
    column->addWidget(iconPanel);

    // Prompt template
    auto *templatePanel = new SectionPanel(content);
    auto *templateHeader = new QHBoxLayout;
    templateHeader->addWidget(sectionTitle(QStringLiteral("Prompt template"), templatePanel));
    templateHeader->addStretch(1);
    m_templateCounter = footnote(QString(), templatePanel);
    m_templateCounter->setObjectName(QStringLiteral("templateCounter"));
    templateHeader->addWidget(m_templateCounter);
    templatePanel->body()->addLayout(templateHeader);
    m_templateEditor = makeTextEditor(templatePanel, 96, 200);
    m_templateEditor->setObjectName(QStringLiteral("promptTemplate"));
    templatePanel->body()->addWidget(m_templateEditor);
    templatePanel->body()->addWidget(
        caption(QStringLiteral("Describe what this preset should do. Tone instructions are appended automatically."),
                templatePanel));
    column->addWidget(templatePanel);
    connect(m_templateEditor, &QPlainTextEdit::textChanged, this, [this] {
        const QString typed = m_templateEditor->toPlainText();
        // Typed text longer than the limit differs from the stored template, goes through the
        // setter and is cut by the redraw. Equal text is no edit and stops here.
        if (typed == m_working.promptTemplate)
            return;
        setPromptTemplate(typed);
    });

    // Output format, result behaviour, language behaviour
    auto *behaviour = new SectionPanel(content);
    behaviour->body()->addWidget(sectionTitle(QStringLiteral("Output format"), behaviour));
    m_outputFormat = new SegmentedControl({QStringLiteral("Draft"), QStringLiteral("Paragraph"), QStringLiteral("Bullets"),
                                           QStringLiteral("Fields"), QStringLiteral("Translate")},
                                          behaviour);
    m_outputFormat->setObjectName(QStringLiteral("outputFormat"));
    behaviour->body()->addWidget(m_outputFormat);
    behaviour->body()->addWidget(sectionTitle(QStringLiteral("After generation"), behaviour));
    m_resultBehavior = new SegmentedControl({QStringLiteral("Paste"), QStringLiteral("Show Card")}, behaviour);
    m_resultBehavior->setObjectName(QStringLiteral("resultBehavior"));
    behaviour->body()->addWidget(m_resultBehavior);
    behaviour->body()->addWidget(sectionTitle(QStringLiteral("Language behavior"), behaviour));
    m_languageBehavior = new SegmentedControl({QStringLiteral("Source"), QStringLiteral("English"), QStringLiteral("User")},
                                              behaviour);
    m_languageBehavior->setObjectName(QStringLiteral("languageBehavior"));
    behaviour->body()->addWidget(m_languageBehavior);
    column->addWidget(behaviour);
    // The segment's index is cast straight to the enum value, and refresh() casts back. The order
    // of the captions has to match the order of the enumerators in all three controls.
    connect(m_outputFormat, &SegmentedControl::activated, this,
            [this](int i) { setOutputFormat(PresetOutputFormat(i)); });
    connect(m_resultBehavior, &SegmentedControl::activated, this,
            [this](int i) { setResultBehavior(PresetResultBehavior(i)); });
    connect(m_languageBehavior, &SegmentedControl::activated, this,
            [this](int i) { setLanguageBehavior(PresetLanguageBehavior(i)); });

    // Direct hot key
    auto *hotkey = new SectionPanel(content);
    auto *hotkeyRow = new QHBoxLayout;
    hotkeyRow->setSpacing(8);
    hotkeyRow->addWidget(sectionTitle(QStringLiteral("Direct hotkey"), hotkey));
    hotkeyRow->addStretch(1);
    m_hotkeyText = plainLabel(QString(), hotkey);
    m_hotkeyText->setObjectName(QStringLiteral("hotkeyText"));
    hotkeyRow->addWidget(m_hotkeyText);
    auto *editHotkey = new QPushButton(QStringLiteral("Edit\u2026"), hotkey);
    editHotkey->setObjectName(QStringLiteral("editHotkey"));
    editHotkey->setToolTip(QStringLiteral("Bind, change, or clear the direct hotkey"));
    connect(editHotkey, &QPushButton::clicked, this, &PresetEditorView::showHotkeySheet);
    hotkeyRow->addWidget(editHotkey);
    hotkey->body()->addLayout(hotkeyRow);
    m_hotkeyWarning = warningLabel(QString(), hotkey);
    m_hotkeyWarning->setObjectName(QStringLiteral("hotkeyWarning"));
    hotkey->body()->addWidget(m_hotkeyWarning);
    column->addWidget(hotkey);
    // Without an AppState there are no global shortcuts to check against or to register with, so
    // the section is hidden. Its widgets still exist, which spares refresh() a special case.
    hotkey->setVisible(m_appState != nullptr);

    // Tones
    auto *tones = new QWidget(content);
    auto *tonesColumn = new QVBoxLayout(tones);
    tonesColumn->setContentsMargins(0, 0, 0, 0);
    tonesColumn->setSpacing(8);
    auto *tonesHeader = new QHBoxLayout;
    tonesHeader->addWidget(sectionTitle(QStringLiteral("Tones"), tones));
    tonesHeader->addStretch(1);
    auto *addTone = smallButton(QStringLiteral("Add Tone"), QStringLiteral("Append a new tone"), tones,
                                QStringLiteral("plus"));
    addTone->setObjectName(QStringLiteral("addTone"));
    connect(addTone, &QToolButton::clicked, this, &PresetEditorView::addTone);
    tonesHeader->addWidget(addTone);
    tonesColumn->addLayout(tonesHeader);
    m_toneCardsLayout = new QVBoxLayout;
    m_toneCardsLayout->setSpacing(8);
    tonesColumn->addLayout(m_toneCardsLayout);
    // Holds a single block, which rebuildDefaultToneBlock() replaces on each redraw of the tones.
    m_defaultToneHost = new QVBoxLayout;
    m_defaultToneHost->setContentsMargins(0, 8, 0, 0);
    tonesColumn->addLayout(m_defaultToneHost);
    column->addWidget(tones);

    // Composed prompt preview
    auto *preview = new QWidget(content);
    auto *previewColumn = new QVBoxLayout(preview);
    previewColumn->setContentsMargins(0, 0, 0, 0);
    previewColumn->setSpacing(4);
    auto *previewRow = new QHBoxLayout;
    previewRow->setSpacing(8);
    previewRow->addWidget(sectionTitle(QStringLiteral("Composed prompt preview"), preview));
    previewRow->addStretch(1);
    m_previewToneLabel = caption(QString(), preview);
    m_previewToneLabel->setObjectName(QStringLiteral("previewTone"));
    m_previewToneLabel->setWordWrap(false);
    previewRow->addWidget(m_previewToneLabel);
    auto *show = new QPushButton(QStringLiteral("Show\u2026"), preview);
    show->setToolTip(QStringLiteral("Preview the composed prompt for the default tone"));
    connect(show, &QPushButton::clicked, this, &PresetEditorView::showPreviewSheet);
    previewRow->addWidget(show);
    previewColumn->addLayout(previewRow);
    m_previewWarning = warningLabel(QString(), preview);
    m_previewWarning->setObjectName(QStringLiteral("previewWarning"));
    previewColumn->addWidget(m_previewWarning);
    column->addWidget(preview);
    column->addStretch(1);
    // From here on widget() returns this content. refreshTones() and rebuildDefaultToneBlock() use
    // it as parent for new widgets, so neither may run before this line.
    setWidget(content);
}

// Shows the working copy in all the sections. It is called after each edit, so the text setters
// skip equal values and the icon cells and tone cards are reused where possible; otherwise the
// user would lose caret and focus while typing.
void PresetEditorView::refresh() {
    const bool blankName = text::isBlank(m_working.name);
    m_headerIcon->setSymbol(PresetIcons::displaySymbol(m_working.symbol));
    m_headerName->setFullText(m_working.name.isEmpty() ? QStringLiteral("Untitled") : m_working.name);
    setLineText(m_nameField, m_working.name);
    m_nameWarning->setVisible(blankName);
    setLineText(m_labelField, m_working.label);
    // An empty label field shows the preset's name as a hint, and the plain word only when there
    // is no name either.
    m_labelField->setPlaceholderText(m_working.name.isEmpty() ? QStringLiteral("Label") : m_working.name);
    setLineText(m_detailField, m_working.detail);
    setPlainText(m_templateEditor, m_working.promptTemplate);
    m_templateCounter->setText(
        QStringLiteral("%1/%2").arg(text::characterCount(m_working.promptTemplate)).arg(promptTemplateLimit));
    m_outputFormat->setCurrent(int(m_working.outputFormat));
    m_resultBehavior->setCurrent(int(m_working.resultBehavior));
    m_languageBehavior->setCurrent(int(m_working.languageBehavior));
    rebuildIconGrid();
    refreshTones();

    m_hotkeyText->setText(m_working.hotkey ? m_working.hotkey->nativeText() : QStringLiteral("Not set"));
    setCaptionTone(m_hotkeyText, m_working.hotkey ? Tone::primary : Tone::secondary);
    setWarningText(m_hotkeyWarning, hotkeyWarning());

    const auto tone = previewTone();
    m_previewToneLabel->setText(QStringLiteral("Tone: ") + (tone ? tone->label : QStringLiteral("\u2014")));
    // The preview warning depends on the profile as well as on the preset, which is why a change
    // of the profile is connected to this method too.
    const auto unknown = previewUnknownPlaceholders();
    setWarningText(m_previewWarning, unknown.isEmpty() ? QString() : unknownPlaceholderWarning(unknown));
}

// Makes the grid match symbolChoices(). The tooltips double as the record of which symbols are on
// display and in what order, so a cell's tooltip must stay the bare symbol name.
void PresetEditorView::rebuildIconGrid() {
    const QStringList choices = symbolChoices();
    QStringList shown;
    for (int i = 0; i < m_iconGridLayout->count(); ++i)
        if (auto *w = m_iconGridLayout->itemAt(i)->widget())
            shown.append(w->toolTip());
    // With the same names in the same order it is enough to move the check mark, and the cells
    // keep their focus. Choosing a symbol that is not in front changes the order and leads to a
    // full rebuild below.
    if (shown == choices) {
        for (int i = 0; i < m_iconGridLayout->count(); ++i)
            if (auto *b = qobject_cast<QToolButton *>(m_iconGridLayout->itemAt(i)->widget()))
                b->setChecked(b->toolTip() == m_working.symbol);
        return;
    }
    // The cells are deleted later, not at once, because this can run inside the clicked signal of
    // one of them.
    while (QLayoutItem *item = m_iconGridLayout->takeAt(0)) {
        if (item->widget()) {
            item->widget()->hide();
            item->widget()->deleteLater();
        }
        delete item;
    }
    for (int i = 0; i < choices.size(); ++i) {
        const QString name = choices[i];
        auto *cell = new SymbolCell(name, m_iconGrid);
        cell->setToolTip(name);
        cell->setChecked(name == m_working.symbol);
        cell->setMinimumHeight(40);
        cell->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        cell->setObjectName(QStringLiteral("symbol:") + name);
        // If the chosen symbol is clicked again, selectSymbol() returns early, although the click
        // has just unchecked the cell. The extra rebuildIconGrid() call checks it again.
        connect(cell, &QToolButton::clicked, this, [this, name] {
            selectSymbol(name);
            rebuildIconGrid();
        });
        // Four cells to a row: index 6 lands in row 1, column 2, both counted from zero.
        m_iconGridLayout->addWidget(cell, i / 4, i % 4);
    }
}

// Matches the cards to the tone list by id: creates missing cards, updates and reorders the rest
// and removes those whose tone is gone. Existing cards are never recreated, which preserves their
// focus, their open examples and a drag in progress.
void PresetEditorView::refreshTones() {
    const auto &tones = m_working.toneOptions;
    QSet<QString> present;
    for (int i = 0; i < tones.size(); ++i) {
        const QString &id = tones[i].id;
        if (present.contains(id))
            continue; // a duplicate id from a stored list keeps one card
        present.insert(id);
        ToneCard *card = m_toneCards.value(id);
        if (!card) {
            card = new ToneCard(this, id, widget());
            m_toneCards.insert(id, card);
        }
        card->update(tones[i], i, int(tones.size()), m_expandedToneIDs.contains(id), m_draggedToneID == id);
        // Cards follow the list order without being rebuilt (a drag may be
        // running from one of them).
        const int at = m_toneCardsLayout->indexOf(card);
        // The position counts the distinct ids seen so far, not the list index. For ids A, A, B
        // the card of B belongs at position 1 although its tone has index 2.
        const int wanted = int(present.size()) - 1;
        if (at != wanted) {
            // Taking the card out of the layout does not delete it; it keeps its parent and is put
            // back in at the wanted place.
            if (at >= 0)
                m_toneCardsLayout->removeWidget(card);
            m_toneCardsLayout->insertWidget(wanted, card);
        }
        card->show();
    }
    for (auto it = m_toneCards.begin(); it != m_toneCards.end();) {
        if (!present.contains(it.key())) {
            m_toneCardsLayout->removeWidget(it.value());
            it.value()->hide();
            // Deleted later because the removal may come from the delete button on this very card.
            // erase() returns the next entry, so the loop does not step past it.
            it.value()->deleteLater();
            it = m_toneCards.erase(it);
        } else {
            ++it;
        }
    }
    // The default tone block lists the tones by label, so it has to follow each change of the
    // list.
    rebuildDefaultToneBlock();
}

// Replaces the block entirely instead of updating it, since its make-up depends on the number of
// tones and on the kind of default. No state is lost by this, because what it shows comes from the
// working copy.
void PresetEditorView::rebuildDefaultToneBlock() {
    if (m_defaultToneBlock) {
        // The old block is hidden at once so the two are not seen together, and deleted later
        // because the change often starts from a control inside it.
        m_defaultToneBlock->hide();
        m_defaultToneBlock->deleteLater();
    }
    auto *block = new QWidget(widget());
    block->setObjectName(QStringLiteral("defaultToneBlock"));
    m_defaultToneBlock = block;
    auto *column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(sectionTitle(QStringLiteral("Default tone behavior"), block));
    const auto &tones = m_working.toneOptions;
    const auto &behavior = m_working.defaultToneBehavior;
    // A choice of default makes sense only with two or more tones; with one or none the block
    // merely states the default.
    if (tones.size() >= 2) {
        auto *kind = new SegmentedControl({QStringLiteral("Always"), QStringLiteral("Remember last used")}, block);
        kind->setObjectName(QStringLiteral("defaultToneKind"));
        kind->setCurrent(behavior.remembersLastUsed() ? 1 : 0);
        connect(kind, &SegmentedControl::activated, this, [this](int i) {
            // Segment 0 is the fixed kind and segment 1 the remembering one, in line with
            // setCurrent() above.
            applyDefaultToneKind(i == 0 ? DefaultToneBehavior::Kind::fixed : DefaultToneBehavior::Kind::rememberLastUsed);
        });
        column->addWidget(kind);
        if (behavior.isFixed()) {
            auto *menu = new QComboBox(block);
            menu->setObjectName(QStringLiteral("fixedDefaultTone"));
            for (const auto &tone : tones)
                menu->addItem(tone.label, tone.id);
            // The entries are found by tone id, so equal labels cause no mix-up. If the id is
            // missing, findData() returns -1 and the box shows no selection.
            menu->setCurrentIndex(menu->findData(behavior.toneID().value_or(QString())));
            // activated is emitted when the user picks an entry and not by setCurrentIndex(), so
            // building the box does not count as an edit.
            connect(menu, &QComboBox::activated, this,
                    [this, menu](int i) { setFixedDefaultTone(menu->itemData(i).toString()); });
            column->addWidget(menu);
        } else {
            auto *row = new QHBoxLayout;
            row->setSpacing(8);
            auto *last = caption(QStringLiteral("Last used: ") + lastUsedToneLabel(), block);
            last->setObjectName(QStringLiteral("lastUsedTone"));
            row->addWidget(last);
            row->addStretch(1);
            auto *reset = new QPushButton(QStringLiteral("Reset"), block);
            reset->setObjectName(QStringLiteral("resetLastUsedTone"));
            reset->setToolTip(QStringLiteral("Clear the remembered tone so the first tone is used until a generation runs."));
            // With no tone remembered there is nothing to clear, so the button is disabled.
            reset->setEnabled(behavior.toneID().has_value());
            connect(reset, &QPushButton::clicked, this, &PresetEditorView::resetLastUsedTone);
            row->addWidget(reset);
            column->addLayout(row);
        }
    } else {
        auto *only = caption(QStringLiteral("Default: ") + (tones.isEmpty() ? QStringLiteral("\u2014") : tones.first().label),
                             block);
        only->setObjectName(QStringLiteral("singleDefaultTone"));
        column->addWidget(only);
    }
    m_defaultToneHost->addWidget(block);
}

} // namespace vexlo::settings
