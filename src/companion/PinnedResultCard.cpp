/*
 * Builds and runs the pinned result card from a snapshot of the flow's state. setState stores a
 * snapshot and rebuild turns it into fresh child widgets; clicks and keys go out through the
 * action callbacks, and the card changes its content only when another snapshot arrives. Because a
 * rebuild replaces the children, whatever must outlive them (typed instruction, copy confirmation,
 * current state) is kept in the card's members and applied to the new widgets. The tone menu and
 * its shadow are children of the overlay, not of the card, so the card positions and deletes the
 * menu itself, and the menu deletes its shadow.
 */
#include "companion/PinnedResultCard.h"

#include "base/Text.h"
#include "generation/PresetIcons.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QShortcut>

namespace vexlo::companion {

namespace {

// A new RefineAction needs a case here and in refineTip. Neither switch has a default, so a
// compiler that checks enum switches can point out the missing case; until then the action gets
// the fallback below.
QString refineSymbol(RefineAction action) {
    switch (action) {
    case RefineAction::shorter:
        return QStringLiteral("arrow.down.right.and.arrow.up.left");
    case RefineAction::longer:
        return QStringLiteral("arrow.up.left.and.arrow.down.right");
    case RefineAction::moreFormal:
        return QStringLiteral("person.crop.square");
    case RefineAction::moreCasual:
        return QStringLiteral("bubble.left");
    case RefineAction::bulletize:
        return QStringLiteral("list.bullet");
    }
    return QStringLiteral("sparkles");
}

QString refineTip(RefineAction action) {
    switch (action) {
    case RefineAction::shorter:
        return QStringLiteral("Shorter (Ctrl+S)");
    case RefineAction::longer:
        return QStringLiteral("Longer (Ctrl+L)");
    case RefineAction::moreFormal:
        return QStringLiteral("More formal");
    case RefineAction::moreCasual:
        return QStringLiteral("More casual");
    case RefineAction::bulletize:
        return QStringLiteral("Bullet-ize");
    }
    return {};
}

// The tone button: the current tone and a chevron on an accent capsule.
class ToneButton : public QAbstractButton {
public:
    ToneButton(const QString &label, QWidget *parent) : QAbstractButton(parent) {
        setText(label);
        setFont(fonts::caption2(QFont::Medium));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    // The width is 7 padding, the text, a 3 gap, the 8 wide chevron and 7 padding. The text gets 3
    // spare pixels and is capped at 110: a label 60 wide gives 63 + 25 = 88, one 200 wide gives
    // 110 + 25 = 135 and is elided when painted. paintEvent subtracts the same 25, so change both
    // together.
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return QSize(qMin(110, metrics.horizontalAdvance(text()) + 3) + 7 + 3 + 8 + 7, metrics.height() + 6);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(isEnabled() ? 1 : 0.4);
        // The inset is half the 0.6 pen width, which keeps the outline inside the widget instead
        // of being cut at its edge.
        const QRectF box = QRectF(rect()).adjusted(0.3, 0.3, -0.3, -0.3);
        const qreal r = box.height() / 2;
        painter.setBrush(colors::withAlpha(colors::accent(), isDown() ? 0.2 : 0.12));
        painter.setPen(QPen(colors::withAlpha(colors::accent(), 0.28), 0.6));
        painter.drawRoundedRect(box, r, r);
        const QFontMetrics metrics(font());
        const int textWidth = width() - 7 - 3 - 8 - 7;
        painter.setFont(font());
        painter.setPen(colors::primary());
        painter.drawText(QRect(7, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         metrics.elidedText(text(), Qt::ElideRight, textWidth));
        // Multiplies the opacity set above instead of replacing it, so the chevron of a disabled
        // button fades with the rest: 0.4 * 0.7 = 0.28.
        painter.setOpacity(painter.opacity() * 0.7);
        painter.drawPixmap(QPointF(width() - 7 - 8, (height() - 8) / 2.0),
                           PresetIcons::symbolPixmap(QStringLiteral("chevron.down"), colors::primary(), 8,
                                                     devicePixelRatioF()));
    }
};

// One row of the tone menu: a check mark or circle, then the label.
class ToneMenuRow : public QAbstractButton {
public:
    ToneMenuRow(const QString &label, bool current, QWidget *parent)
        : QAbstractButton(parent), m_label(label), m_current(current) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setAccessibleName(label);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // The first three numbers are the left padding, the marker frame and the gap, so the label
    // starts at 28. The final 8 + 8 leaves room on the right, of which paintEvent keeps 8 clear
    // (28 + 8 = 36). The height comes to 25.
    QSize sizeHint() const override {
        return QSize(8 + 12 + 8 + QFontMetrics(fonts::caption()).horizontalAdvance(m_label) + 8 + 8, 5 + 15 + 5);
    }

protected:
    // Hovering only sets a flag and asks for a repaint; paintEvent picks the highlight from that
    // flag and the pressed state, with pressed giving the stronger tint.
    void enterEvent(QEnterEvent *event) override {
        m_hovered = true;
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent *event) override {
        m_hovered = false;
        update();
        QAbstractButton::leaveEvent(event);
    }
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (m_hovered || isDown()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colors::withAlpha(colors::accent(), isDown() ? 0.22 : 0.12));
            painter.drawRoundedRect(QRectF(rect()).adjusted(3, 0, -3, 0), 5, 5);
        }
        // The current tone's check fills the marker's 12-point frame, so its
        // stroke reads at this size.
        const QColor marker = m_current ? colors::readableText(colors::accent()) : colors::secondary();
        // The circle is one pixel smaller than the check and is centred in the same 12 wide frame:
        // it starts at 8 + 0.5 = 8.5 and the check at 8, so the labels of all rows line up.
        const int side = m_current ? 12 : 11;
        painter.drawPixmap(QPointF(8 + (12 - side) / 2.0, (height() - side) / 2.0),
                           PresetIcons::symbolPixmap(m_current ? QStringLiteral("checkmark") : QStringLiteral("circle"),
                                                     marker, side, devicePixelRatioF()));
        painter.setFont(fonts::caption());
        painter.setPen(colors::primary());
        painter.drawText(QRect(8 + 12 + 8, 0, width() - 36, height()), Qt::AlignVCenter | Qt::AlignLeft, m_label);
    }

private:
    QString m_label;
    bool m_current;
    bool m_hovered = false;
};

// The tone menu: a small surface below the tone button. A press anywhere
// outside it (or the window losing focus) asks to close it.
// The shadow of a surface that floats over another one (the card's own
// shadow lies under the card, so the menu brings its own): a see-through
// sibling just below the surface that takes no clicks.
class SurfaceShadow : public QWidget {
public:
    // The parent must be the surface's own parent: follow copies the surface's geometry
    // unconverted, and stackUnder works only between siblings.
    SurfaceShadow(SurfacePanel *surface, QWidget *parent) : QWidget(parent), m_surface(surface) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setObjectName(QStringLiteral("surfaceShadow"));
    }
    // Covers the surface's rectangle plus kShadowMargin on each side and goes directly beneath it.
    // It must run again after each move or resize of the surface, since nothing here watches the
    // surface.
    void follow() {
        if (!m_surface)
            return;
        setGeometry(m_surface->geometry().adjusted(-kShadowMargin, -kShadowMargin, kShadowMargin, kShadowMargin));
        stackUnder(m_surface);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        if (!m_surface)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The widget starts one margin left of and above the surface, so drawing at
        // (kShadowMargin, kShadowMargin) with the surface's size puts the shape exactly behind it.
        paintCompanionShadow(painter, QRectF(kShadowMargin, kShadowMargin, m_surface->width(), m_surface->height()),
                             m_surface->surfaceTint(), m_surface->radius());
    }

private:
    // Guarded because the shadow is not a child of the surface and does not share its lifetime by
    // itself.
    QPointer<SurfacePanel> m_surface;
};

// The menu does not close itself. It reports a dismissal through onDismiss and stays up until the
// card takes it down on the next snapshot, so what is visible keeps following the flow's state.
class ToneMenu : public SurfacePanel {
public:
    ToneMenu(QWidget *parent, QWidget *button, std::function<void()> onDismiss)
        : SurfacePanel(8, parent), m_button(button), m_onDismiss(std::move(onDismiss)),
          m_shadow(new SurfaceShadow(this, parent)) {
        setObjectName(QStringLiteral("toneMenu"));
        setProperty("vexloOwnShadow", true);
        setSolid(true);
        // Presses outside the menu go to other widgets, so the filter sits on the application,
        // where it sees them all. Qt drops the filter when the menu is destroyed.
        qApp->installEventFilter(this);
    }
    // The shadow belongs to the parent widget, so deleting the menu would otherwise leave it
    // behind. If the parent has already deleted it, the QPointer is null and the delete does
    // nothing.
    ~ToneMenu() override { delete m_shadow.data(); }

protected:
    // The shadow is placed before it is shown, so it does not appear first at a stale position.
    // From then on the move and resize handlers keep it in step.
    void showEvent(QShowEvent *event) override {
        SurfacePanel::showEvent(event);
        if (m_shadow) {
            m_shadow->follow();
            m_shadow->show();
        }
    }
    void hideEvent(QHideEvent *event) override {
        if (m_shadow)
            m_shadow->hide();
        SurfacePanel::hideEvent(event);
    }
    void moveEvent(QMoveEvent *event) override {
        SurfacePanel::moveEvent(event);
        if (m_shadow)
            m_shadow->follow();
    }
    void resizeEvent(QResizeEvent *event) override {
        SurfacePanel::resizeEvent(event);
        if (m_shadow)
            m_shadow->follow();
    }

    // Only watches and does not consume the press itself, so a click outside the menu can still
    // act on the widget it hits. The visibility test keeps a menu that is hidden but not yet
    // deleted from reporting another dismissal.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::MouseButtonPress && isVisible()) {
            const QPoint global = static_cast<QMouseEvent *>(event)->globalPosition().toPoint();
            const bool inMenu = rect().contains(mapFromGlobal(global));
            // A press on the tone button is left to the button's own click, which toggles the
            // menu. Were it also treated as a dismissal, the menu could be closed by the press and
            // opened again by the click.
            const bool onButton = m_button && m_button->rect().contains(m_button->mapFromGlobal(global));
            // Queued, so the callback, which can lead to the menu being torn down, runs after the
            // current event has been handled. With the menu as the context object, Qt discards the
            // call if the menu is deleted first.
            if (!inMenu && !onButton && m_onDismiss)
                QMetaObject::invokeMethod(this, [this] { m_onDismiss(); }, Qt::QueuedConnection);
        } else if (event->type() == QEvent::ApplicationDeactivate && isVisible() && m_onDismiss) {
            QMetaObject::invokeMethod(this, [this] { m_onDismiss(); }, Qt::QueuedConnection);
        }
        return SurfacePanel::eventFilter(watched, event);
    }

private:
    // Guarded because the card replaces its tone button on every rebuild, so the button can go
    // away before the menu does.
    QPointer<QWidget> m_button;
    std::function<void()> m_onDismiss;
    QPointer<SurfaceShadow> m_shadow;
};

// The row behind the free instruction: the control surface, lit while the
// field has focus.
class ControlRow : public QWidget {
public:
    explicit ControlRow(QWidget *parent) : QWidget(parent) {}
    // Set by the card from the field's focusChanged signal. Setting it does not repaint, so the
    // setter must call update().
    bool active = false;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        // A disabled row reads as disabled: drawn faint.
        if (!isEnabled())
            painter.setOpacity(0.45);
        paintControlSurface(painter, QRectF(rect()), colors::accent(), 8, active);
    }
};

// The thin line under the header; the card draws it in the divider's place.
class Divider : public QWidget {
public:
    // Paints nothing itself. It reserves one pixel of height in the layout, and the card's
    // paintEvent finds it by this object name and fills its geometry, so the name must match
    // there.
    explicit Divider(QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("divider"));
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
};

// The caller still has to connect the button and add it to a layout; here it gets only its name
// and its tooltip.
IconButton *headerButton(const QString &symbol, const QString &tip, const char *name, QWidget *parent, Clock *clock) {
    auto *button = new IconButton(symbol, parent);
    button->setObjectName(QString::fromLatin1(name));
    VexloTooltip::attach(button, tip, clock);
    return button;
}

// A row with a symbol, a two-line message and up to two buttons (the
// permission row and the refine error row).
QHBoxLayout *noticeRow(QWidget *parent, const QString &symbol, const QString &message, const char *messageName) {
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    auto *icon = new SymbolView(symbol, colors::orange(), 13, parent);
    auto *iconBox = new QVBoxLayout;
    iconBox->setContentsMargins(0, 2, 0, 0);
    iconBox->addWidget(icon);
    // The stretch pushes the icon to the top, so it stays beside the first line of the message
    // when the text wraps or buttons are added below it.
    iconBox->addStretch(1);
    row->addLayout(iconBox);
    auto *column = new QVBoxLayout;
    column->setSpacing(4);
    auto *label = new PlainLabel(message, parent);
    label->setObjectName(QString::fromLatin1(messageName));
    label->setFont(fonts::caption2());
    label->setColor(colors::secondary());
    label->setMaximumLines(2);
    // A message cut at two lines stays readable whole.
    label->setToolTip(message);
    label->setAccessibleDescription(message);
    column->addWidget(label);
    // The callers fetch this column as item 1 of the row, cast it to QVBoxLayout and append their
    // buttons. Adding something before it or changing its type breaks those casts.
    row->addLayout(column, 1);
    return row;
}

} // namespace

// ---- RefineField

RefineField::RefineField(QWidget *parent) : QLineEdit(parent) {
    setObjectName(QStringLiteral("refineField"));
    setFrame(false);
    setFont(fonts::caption());
    setPlaceholderText(QStringLiteral("Refine…"));
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    setTextControlColors(this, colors::primary(), colors::secondary());
}

// Return and the keypad's Enter stop here and do not reach QLineEdit, so its returnPressed signal
// does not fire; listeners use submitRequested. The Ctrl state becomes the pasteAfterRefine
// argument.
void RefineField::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        emit submitRequested(event->modifiers().testFlag(Qt::ControlModifier));
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

// The base class handles the focus change first, so listeners of focusChanged find the field
// already updated. The card uses the signal to light the row and to decide who gets Ctrl+Z.
void RefineField::focusInEvent(QFocusEvent *event) {
    QLineEdit::focusInEvent(event);
    emit focusChanged(true);
}

void RefineField::focusOutEvent(QFocusEvent *event) {
    QLineEdit::focusOutEvent(event);
    emit focusChanged(false);
}

// ---- card

CompanionPinnedResultCard::CompanionPinnedResultCard(PinnedResultCardActions actions, QWidget *overlay, Clock *clock,
                                                     std::function<bool(const QString &)> copyCheck)
    : SurfacePanel(12, overlay), m_actions(std::move(actions)), m_overlay(overlay),
      m_clock(clock ? clock : &Clock::system()), m_copyCheck(std::move(copyCheck)) {
    setObjectName(QStringLiteral("pinnedResultCard"));
    setFocusPolicy(Qt::StrongFocus);
    // Without a check from the caller, the copy counts as done only if the clipboard's text equals
    // the draft exactly; a missing clipboard counts as a failure.
    if (!m_copyCheck) {
        m_copyCheck = [](const QString &draft) {
            QClipboard *clipboard = QGuiApplication::clipboard();
            return clipboard && clipboard->text() == draft;
        };
    }
    // Return and the keypad's Enter are different keys in Qt, hence two shortcuts. Their context
    // covers the card and its children, so Ctrl+Return also submits while the draft or a button
    // has focus, not just from the field.
    auto *apply = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    apply->setContext(Qt::WidgetWithChildrenShortcut);
    connect(apply, &QShortcut::activated, this, [this] { submitFreeForm(true); });
    auto *applyEnter = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), this);
    applyEnter->setContext(Qt::WidgetWithChildrenShortcut);
    connect(applyEnter, &QShortcut::activated, this, [this] { submitFreeForm(true); });
}

// The pending timer's callback captures this card, so it must be cancelled before the card goes.
// The menu is a child of the overlay and its callback captures the card too, so it is deleted here
// at once.
CompanionPinnedResultCard::~CompanionPinnedResultCard() {
    if (m_feedbackTask)
        m_clock->cancelScheduled(*m_feedbackTask);
    delete m_toneMenu.data();
}

// The field exists only when no refine error is shown; without it, the saved copy of the text
// answers.
QString CompanionPinnedResultCard::freeFormInstruction() const { return m_field ? m_field->text() : m_instruction; }

// Sizes are rounded to whole pixels before the comparison, so 320.4 by 180.6 becomes 320 by 181
// and a change below a pixel does not count. An equal snapshot at the same size returns early,
// which spares the user's text selection and the widgets; anything else rebuilds the whole card.
void CompanionPinnedResultCard::setState(const CompanionPinnedResultState &state, QSizeF size) {
    const QSize pixels(qRound(size.width()), qRound(size.height()));
    if (m_built && state == m_state && pixels == m_size)
        return;
    m_state = state;
    m_size = pixels;
    rebuild();
}

// Fonts and colours are handed to the children as they are created, so a new look needs new
// children. Before the first setState there is nothing to restyle.
void CompanionPinnedResultCard::restyle() {
    if (m_built)
        rebuild();
}

// Works in a fixed order: read what the user has in the old widgets, retire them, build new ones
// from m_state, then put the kept pieces back. Reading any of it after retireChildren would be too
// late.
void CompanionPinnedResultCard::rebuild() {
    if (m_field)
        m_instruction = m_field->text();
    const bool fieldHadFocus = m_field && m_field->hasFocus();
    const int scroll = m_result ? m_result->verticalScrollBar()->value() : 0;
    // m_state already holds the new snapshot here, while the widget still holds the old draft, so
    // this tells whether the draft changed. A scroll offset taken from another text would mean
    // nothing.
    const bool sameText = m_built && m_result && m_result->toPlainText() == m_state.outputText;
    retireChildren(this);
    m_built = true;
    setFixedSize(m_size);
    const CompanionPinnedResultState &s = m_state;

    // A QWidget accepts only one layout, so the previous one must be gone by this point.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(8);

    // Header.
    auto *header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(new SymbolView(QStringLiteral("sparkles"), colors::primary(), 12, this));
    auto *title = new PlainLabel(s.actionLabel.value_or(QStringLiteral("Generated Result")), this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(fonts::caption(QFont::DemiBold));
    title->setColor(colors::primary());
    title->setMaximumLines(1);
    // The Ignored policy keeps a long action label from demanding width; the title takes what the
    // buttons leave over.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    header->addWidget(title, 1);
    if (s.sourceTextWasTruncated) {
        auto *note = new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), colors::orange(), 11, this);
        note->setObjectName(QStringLiteral("truncationNote"));
        // The tooltip depends on hovering, so this symbol must receive mouse events.
        note->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        VexloTooltip::attach(note, QStringLiteral("Source text was truncated to fit model context."), m_clock);
        header->addWidget(note);
    }
    header->addSpacing(4);
    if (!s.availableTones.isEmpty()) {
        auto *tone = new ToneButton(currentToneLabel(s), this);
        tone->setObjectName(QStringLiteral("toneButton"));
        tone->setEnabled(s.canRegenerate && !s.isRefining);
        VexloTooltip::attach(tone, QStringLiteral("Change tone (Ctrl+T)"), m_clock);
        // Reads m_state at the time of the click, not when the button was built, and only asks for
        // the opposite. The menu opens or closes when the answering snapshot arrives.
        connect(tone, &QAbstractButton::clicked, this,
                [this] { raiseAction(m_actions.onSetToneMenuPresented, !m_state.isToneMenuPresented); });
        header->addWidget(tone);
        m_toneButton = tone;
    }
    auto *undo = headerButton(QStringLiteral("arrow.uturn.backward"), QStringLiteral("Undo refine (Ctrl+Z)"), "undo",
                              this, m_clock);
    undo->setEnabled(s.canUndoRefine);
    connect(undo, &QAbstractButton::clicked, this, [this] { raiseAction(m_actions.onUndoRefine); });
    header->addWidget(undo);
    auto *redo = headerButton(QStringLiteral("arrow.uturn.forward"), QStringLiteral("Redo refine (Shift+Ctrl+Z)"),
                              "redo", this, m_clock);
    redo->setEnabled(s.canRedoRefine);
    connect(redo, &QAbstractButton::clicked, this, [this] { raiseAction(m_actions.onRedoRefine); });
    header->addWidget(redo);
    auto *copy = headerButton(QStringLiteral("doc.on.doc"), QStringLiteral("Copy result (Ctrl+C)"), "copy", this,
                              m_clock);
    connect(copy, &QAbstractButton::clicked, this, &CompanionPinnedResultCard::copyResult);
    header->addWidget(copy);
    m_copyButton = copy;
    auto *regenerate = headerButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Regenerate (Ctrl+R)"),
                                    "regenerate", this, m_clock);
    regenerate->setEnabled(s.canRegenerate);
    connect(regenerate, &QAbstractButton::clicked, this, [this] { raiseAction(m_actions.onRegenerate); });
    header->addWidget(regenerate);
    auto *close = headerButton(QStringLiteral("xmark"), QStringLiteral("Close (Esc)"), "close", this, m_clock);
    connect(close, &QAbstractButton::clicked, this, [this] { raiseAction(m_actions.onClose); });
    header->addWidget(close);
    column->addLayout(header);

    column->addWidget(new Divider(this));

    // The draft: plain text, selectable, scrolling.
    auto *result = new QPlainTextEdit(this);
    result->setObjectName(QStringLiteral("result"));
    result->setReadOnly(true);
    result->setFrameShape(QFrame::NoFrame);
    result->setFont(fonts::callout());
    result->setPlainText(s.outputText);
    // Must come after setReadOnly, which sets the interaction flags itself and would remove
    // selection by keyboard.
    result->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    result->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }") + slimScrollBars());
    result->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    result->viewport()->setAutoFillBackground(false);
    result->document()->setDocumentMargin(0);
    // Tab skips the draft; it takes focus only when clicked.
    result->setFocusPolicy(Qt::ClickFocus);
    setTextControlColors(result, colors::primary(), colors::secondary());
    result->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The only stretched item in the column: the draft takes the height the other rows leave in
    // the fixed card size, and shrinks when a notice row appears.
    column->addWidget(result, 1);
    m_result = result;
    if (sameText)
        result->verticalScrollBar()->setValue(scroll);

    // Permission row.
    if (s.permissionRecoveryMessage) {
        QHBoxLayout *row = noticeRow(this, QStringLiteral("hand.raised.fill"), *s.permissionRecoveryMessage,
                                     "permissionMessage");
        auto *buttons = new QHBoxLayout;
        buttons->setSpacing(6);
        if (s.permissionPrimaryActionTitle) {
            auto *primary = new PillButton(*s.permissionPrimaryActionTitle, PillButton::Style::prominent,
                                           PillButton::Size::mini, this);
            primary->setObjectName(QStringLiteral("permissionPrimary"));
            connect(primary, &QAbstractButton::clicked, this,
                    [this] { raiseAction(m_actions.onPermissionPrimaryAction); });
            buttons->addWidget(primary);
        }
        if (s.permissionSecondaryActionTitle) {
            auto *secondary = new PillButton(*s.permissionSecondaryActionTitle, PillButton::Style::bordered,
                                             PillButton::Size::mini, this);
            secondary->setObjectName(QStringLiteral("permissionSecondary"));
            connect(secondary, &QAbstractButton::clicked, this,
                    [this] { raiseAction(m_actions.onPermissionSecondaryAction); });
            buttons->addWidget(secondary);
        }
        buttons->addStretch(1);
        // Item 1 is the message column built by noticeRow, so the buttons land directly under the
        // text.
        static_cast<QVBoxLayout *>(row->itemAt(1)->layout())->addLayout(buttons);
        column->addLayout(row);
    }

    // Refine area.
    if (s.refineErrorMessage) {
        QHBoxLayout *row = noticeRow(this, QStringLiteral("exclamationmark.triangle.fill"), *s.refineErrorMessage,
                                     "refineError");
        auto *buttons = new QHBoxLayout;
        buttons->setSpacing(6);
        if (s.refineErrorIsRetryable) {
            auto *retry = new PillButton(QStringLiteral("Retry"), PillButton::Style::prominent, PillButton::Size::mini,
                                         this);
            retry->setObjectName(QStringLiteral("retryRefine"));
            connect(retry, &QAbstractButton::clicked, this, [this] { raiseAction(m_actions.onRetryRefine); });
            buttons->addWidget(retry);
        }
        auto *dismiss = new PillButton(QStringLiteral("Dismiss"), PillButton::Style::bordered, PillButton::Size::mini,
                                       this);
        dismiss->setObjectName(QStringLiteral("dismissRefineError"));
        connect(dismiss, &QAbstractButton::clicked, this, [this] { raiseAction(m_actions.onDismissRefineError); });
        buttons->addWidget(dismiss);
        buttons->addStretch(1);
        static_cast<QVBoxLayout *>(row->itemAt(1)->layout())->addLayout(buttons);
        column->addLayout(row);
    } else {
        auto *row = new QHBoxLayout;
        row->setSpacing(6);
        if (s.isRefining) {
            row->addWidget(new VexloCursorSpinnerView(colors::accent(), this));
            auto *refining = new PlainLabel(QStringLiteral("Refining…"), this);
            refining->setObjectName(QStringLiteral("refining"));
            refining->setFont(fonts::caption2(QFont::Medium));
            refining->setColor(colors::secondary());
            refining->setMaximumLines(1);
            row->addWidget(refining);
            row->addStretch(1);
            // Has the same height, 22, as the refine buttons it stands in for, so the row does not
            // collapse and shift the draft when refining starts.
            auto *placeholder = new QWidget(this);
            placeholder->setFixedHeight(22);
            row->addWidget(placeholder);
        } else {
            for (RefineAction action : allRefineActions()) {
                auto *chip = new IconButton(refineSymbol(action), this, QSize(24, 22), 13);
                chip->setObjectName(QStringLiteral("refine_") + rawValue(action));
                VexloTooltip::attach(chip, refineTip(action), m_clock);
                // The action is captured by value because the loop variable is gone by the time of
                // a click.
                connect(chip, &QAbstractButton::clicked, this, [this, action] { raiseAction(m_actions.onRefine, action); });
                row->addWidget(chip);
            }
            row->addStretch(1);
        }
        column->addLayout(row);

        // Free instruction.
        auto *instructionRow = new ControlRow(this);
        instructionRow->setObjectName(QStringLiteral("instructionRow"));
        auto *line = new QHBoxLayout(instructionRow);
        line->setContentsMargins(8, 5, 8, 5);
        line->setSpacing(6);
        // Matches the 0.45 at which ControlRow paints itself when disabled. The symbol is a widget
        // of its own, which the row's painter opacity does not reach.
        const qreal dim = s.isRefining ? 0.45 : 1.0;
        line->addWidget(new SymbolView(QStringLiteral("wand.and.stars"), colors::withAlpha(colors::secondary(), dim),
                                       11, instructionRow));
        auto *field = new RefineField(instructionRow);
        // Filled before textChanged is connected, so restoring the text does not run the handler;
        // the explicit updateApplyButton call further down sets the button instead.
        field->setText(m_instruction);
        instructionRow->setEnabled(!s.isRefining);
        field->setEnabled(!s.isRefining);
        line->addWidget(field, 1);
        auto *apply = new IconButton(QStringLiteral("return"), instructionRow, QSize(20, 18), 11);
        apply->setObjectName(QStringLiteral("apply"));
        VexloTooltip::attach(apply, QStringLiteral("Apply and paste (Ctrl+Enter)"), m_clock);
        connect(apply, &QAbstractButton::clicked, this, [this] { submitFreeForm(true); });
        line->addWidget(apply);
        m_field = field;
        m_applyButton = apply;
        connect(field, &RefineField::submitRequested, this, &CompanionPinnedResultCard::submitFreeForm);
        // Keeps the saved copy current with each edit, so updateApplyButton, which looks only at
        // m_instruction, sees the new text.
        connect(field, &QLineEdit::textChanged, this, [this](const QString &text) {
            m_instruction = text;
            updateApplyButton();
        });
        // The row is the context object because the lambda uses its pointer: the connection ends
        // with the row, and a signal from the field cannot reach a deleted one.
        connect(field, &RefineField::focusChanged, instructionRow, [this, instructionRow](bool focused) {
            m_instructionFocused = focused;
            instructionRow->active = focused;
            instructionRow->update();
        });
        updateApplyButton();
        column->addWidget(instructionRow);
        // Lets the user go on typing when a snapshot arrives in the middle of an edit. A disabled
        // field, as during a refine, cannot take focus.
        if (fieldHadFocus && field->isEnabled())
            field->setFocus(Qt::OtherFocusReason);
    }
    showChildren(this);
    // The copy button is new and shows its plain symbol, so a confirmation still running is
    // applied again. As the value is unchanged, the tooltip is neither popped up nor hidden.
    setFeedback(m_feedback);
    // Comes after the header is built, because the menu is anchored to the new tone button.
    updateToneMenu();
    update();
}

void CompanionPinnedResultCard::updateApplyButton() {
    if (!m_applyButton)
        return;
    // Text made only of blanks counts as empty, as it does in submitFreeForm, so the button is not
    // enabled for something that would be ignored.
    const bool empty = text::trimmed(m_instruction).isEmpty();
    m_applyButton->setEnabled(!m_state.isRefining && !empty);
    m_applyButton->setOpacityOverride(empty ? 0.4 : 1.0);
}

// Replaces the menu instead of updating it: an existing one is hidden at once, which hides its
// shadow too, and deleted later, since this can run from a click on one of its own rows.
void CompanionPinnedResultCard::updateToneMenu() {
    const bool wanted = m_state.isToneMenuPresented && !m_state.availableTones.isEmpty() && m_toneButton && m_overlay;
    if (m_toneMenu) {
        m_toneMenu->hide();
        m_toneMenu->deleteLater();
    }
    if (!wanted)
        return;
    auto *menu = new ToneMenu(m_overlay, m_toneButton,
                              [this] { raiseAction(m_actions.onSetToneMenuPresented, false); });
    auto *list = new QVBoxLayout(menu);
    list->setContentsMargins(0, 4, 0, 4);
    list->setSpacing(2);
    for (int i = 0; i < m_state.availableTones.size(); ++i) {
        const PresetTone &tone = m_state.availableTones[i];
        auto *row = new ToneMenuRow(tone.label, m_state.currentToneID == tone.id, menu);
        row->setObjectName(QStringLiteral("toneMenuRow%1").arg(i + 1));
        // The id is copied because tone refers into m_state, which the next snapshot overwrites.
        connect(row, &QAbstractButton::clicked, this, [this, id = tone.id] { raiseAction(m_actions.onSelectTone, id); });
        list->addWidget(row);
    }
    menu->setMinimumWidth(140);
    // The position below depends on the menu's width, so the size must be settled first.
    menu->adjustSize();
    const QPoint below = m_toneButton->mapTo(m_overlay, QPoint(m_toneButton->width() / 2, m_toneButton->height()));
    int x = below.x() - menu->width() / 2;
    // Centres the menu under the button but keeps 4 pixels to the overlay's sides. With a menu 140
    // wide in an overlay 400 wide, a button centred at 50 gives -20, moved to 4; one centred at
    // 380 gives 310, moved to 256. In an overlay too narrow for the menu, the inner qMax keeps the
    // upper bound from falling below 4, which qBound requires.
    x = qBound(4, x, qMax(4, m_overlay->width() - menu->width() - 4));
    menu->move(x, below.y() + 6);
    menu->show();
    menu->raise();
    m_toneMenu = menu;
    // Called by name, so the card needs to know the overlay only as a QWidget; layoutChanged must
    // stay invokable without arguments. The direct call runs after the menu has its final place
    // and m_toneMenu is set.
    QMetaObject::invokeMethod(m_overlay, "layoutChanged", Qt::DirectConnection);
}

void CompanionPinnedResultCard::copyResult() {
    // Copied before the action runs, because the action may bring a new snapshot and the check
    // must compare against the draft that was shown when the user asked.
    const QString draft = m_state.outputText;
    // The action can also lead to the card's deletion, in which case no member may be touched
    // afterwards.
    QPointer<CompanionPinnedResultCard> self(this);
    raiseAction(m_actions.onCopy);
    if (!self)
        return;
    // Each copy restarts the full display time. With copies at 0 and 1000 ms, the first timer
    // would clear the second confirmation at 1400 ms; cancelled, the display lasts until 2400 ms.
    if (m_feedbackTask)
        m_clock->cancelScheduled(*m_feedbackTask);
    setFeedback(m_copyCheck(draft) ? CopyFeedback::copied : CopyFeedback::failed);
    m_feedbackTask = m_clock->schedule(std::chrono::milliseconds(copiedFeedbackMs), [this] {
        // Forgets the timer that has just fired, so neither the next copy nor the destructor tries
        // to cancel it.
        m_feedbackTask.reset();
        setFeedback(CopyFeedback::none);
    });
}

// The value is stored even when there is no copy button, and rebuild applies it to the next one.
// The comparison with the old value keeps a repeated call, such as the one from rebuild, from
// opening or closing the tooltip again.
void CompanionPinnedResultCard::setFeedback(CopyFeedback feedback) {
    const bool changed = m_feedback != feedback;
    m_feedback = feedback;
    if (!m_copyButton)
        return;
    VexloTooltip *tip = VexloTooltip::of(m_copyButton);
    switch (feedback) {
    case CopyFeedback::none:
        m_copyButton->setSymbol(QStringLiteral("doc.on.doc"));
        m_copyButton->setColor(std::nullopt);
        if (tip) {
            tip->setText(QStringLiteral("Copy result (Ctrl+C)"));
            if (changed)
                tip->hideNow();
        }
        break;
    case CopyFeedback::copied:
        m_copyButton->setSymbol(QStringLiteral("checkmark.circle.fill"));
        m_copyButton->setColor(colors::green());
        if (tip)
            tip->setText(QStringLiteral("Copied"));
        break;
    case CopyFeedback::failed:
        // The clipboard does not hold the draft: say so where the user looks.
        m_copyButton->setSymbol(QStringLiteral("exclamationmark.triangle.fill"));
        m_copyButton->setColor(colors::red());
        if (tip) {
            tip->setText(QStringLiteral("Copy failed"));
            if (changed)
                tip->showNow();
        }
        break;
    }
}

// The field, the apply button and both shortcuts all end here. The shortcuts work even when the
// field is disabled or absent, so the refining and error states are tested here and not left to
// the disabled widgets.
void CompanionPinnedResultCard::submitFreeForm(bool pasteAfterRefine) {
    const QString instruction = text::trimmed(freeFormInstruction());
    if (instruction.isEmpty() || m_state.isRefining || m_state.refineErrorMessage)
        return;
    // Both copies are cleared before the action goes out: it may cause a rebuild, which reads the
    // field's text back and would bring the sent instruction up again. The trimmed local copy is
    // what gets sent, and nothing touches the card after the action.
    m_instruction.clear();
    if (m_field)
        m_field->clear();
    raiseAction(m_actions.onFreeFormRefine, instruction, pasteAfterRefine);
}

void CompanionPinnedResultCard::paintEvent(QPaintEvent *event) {
    SurfacePanel::paintEvent(event);
    for (QWidget *divider : findChildren<QWidget *>(QStringLiteral("divider"), Qt::FindDirectChildrenOnly)) {
        // A divider from an earlier build can still be a child of the card; skipping those marked
        // as retired avoids painting a second line at its old place.
        if (divider->property("vexloRetired").toBool())
            continue;
        QPainter painter(this);
        painter.fillRect(divider->geometry(), colors::withAlpha(colors::primary(), appearance().dark ? 0.16 : 0.12));
    }
}

// Ctrl+Z and Ctrl+Shift+Z step through refines only while the instruction field lacks focus, so
// the field keeps its own text undo. The key is accepted even when there is nothing to undo or
// redo, which stops it from travelling on to a parent widget.
void CompanionPinnedResultCard::keyPressEvent(QKeyEvent *event) {
    const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
    const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
    if (ctrl && event->key() == Qt::Key_Z && !m_instructionFocused) {
        if (shift) {
            if (m_state.canRedoRefine)
                raiseAction(m_actions.onRedoRefine);
        } else if (m_state.canUndoRefine) {
            raiseAction(m_actions.onUndoRefine);
        }
        event->accept();
        return;
    }
    SurfacePanel::keyPressEvent(event);
}

} // namespace vexlo::companion
