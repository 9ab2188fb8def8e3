/*
 * Turns key presses into a hot key candidate and draws the control to match its state. Keys are
 * handled here only while m_recording is set: keyPressEvent filters out Escape and bare modifiers,
 * asks candidate for a shortcut and emits it. The result is not copied into m_current, so the host
 * has to pass it back through setCurrent before the label can show it. Changes of state end in
 * refresh, which derives label and style sheet from m_recording and m_current.
 */
#include "settings/ShortcutRecorder.h"

#include "settings/SettingsStyle.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace vexlo::settings {

ShortcutRecorder::ShortcutRecorder(QWidget *parent) : QFrame(parent), m_label(new QLabel(this)) {
    // The style sheet in refresh selects the frame by this name, so the two must change together.
    setObjectName(QStringLiteral("shortcutRecorder"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedSize(140, 28);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 0, 4, 0);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setAlignment(Qt::AlignCenter);
    QFont font = m_label->font();
    font.setWeight(QFont::Medium);
    m_label->setFont(font);
    layout->addWidget(m_label);
    followScheme(this, QStringLiteral("recorder"), [this] { refresh(); });
}

void ShortcutRecorder::setCurrent(const VexloShortcut &shortcut) {
    m_current = shortcut;
    refresh();
}

// An unchanged flag returns early, so a host that answers stopped with setRecording(false) sets
// off nothing more: stop has already cleared the flag.
void ShortcutRecorder::setRecording(bool recording) {
    if (m_recording == recording)
        return;
    m_recording = recording;
    if (recording)
        setFocus(Qt::OtherFocusReason);
    refresh();
}

QString ShortcutRecorder::labelText() const { return m_label->text(); }

// Shift+K gives none, because Shift is not in the mask below, while Super+Shift+K passes.
std::optional<VexloShortcut> ShortcutRecorder::candidate(int qtKey, Qt::KeyboardModifiers modifiers) {
    const auto keyCode = VexloShortcut::keyCodeForQtKey(qtKey);
    if (!keyCode)
        return std::nullopt;
    const quint64 flags = VexloShortcut::modifierFlagsFromQt(modifiers);
    auto shortcut = VexloShortcut::fromKeyEvent(*keyCode, flags, std::nullopt);
    // A global hot key needs Ctrl, Alt or Super; Shift alone would steal typing.
    if (!shortcut ||
        !(shortcut->carbonModifiers & (VexloShortcut::cmdKey | VexloShortcut::optionKey | VexloShortcut::controlKey)))
        return std::nullopt;
    return shortcut;
}

void ShortcutRecorder::keyPressEvent(QKeyEvent *event) {
    if (!m_recording) {
        QFrame::keyPressEvent(event);
        return;
    }
    event->accept();
    const int key = event->key();
    // Tested before candidate, so Escape ends recording even with Ctrl or Super held and cannot
    // itself be recorded.
    if (key == Qt::Key_Escape) {
        stop();
        return;
    }
    // A modifier on its own: wait for the key that completes the combination.
    if (key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta ||
        key == Qt::Key_Super_L || key == Qt::Key_Super_R || key == Qt::Key_AltGr || key == Qt::Key_unknown)
        return;
    const auto shortcut = candidate(key, event->modifiers());
    if (!shortcut) {
        ++m_refusals;
        QApplication::beep();
        return;
    }
    // The host gets the shortcut before stopped, and isRecording() is still true when recorded
    // goes out.
    emit recorded(*shortcut);
    stop();
}

void ShortcutRecorder::focusOutEvent(QFocusEvent *event) {
    QFrame::focusOutEvent(event);
    if (m_recording)
        stop();
}

// The flag is cleared before the signal, so handlers of stopped find the control idle.
void ShortcutRecorder::stop() {
    m_recording = false;
    refresh();
    emit stopped();
}

void ShortcutRecorder::refresh() {
    const bool empty = m_current.displayString.isEmpty() && m_current.carbonModifiers == 0;
    m_label->setText(m_recording ? QStringLiteral("Press shortcut\u2026")
                                 : empty ? QStringLiteral("Not set") : m_current.nativeText());
    const QPalette scheme = schemePalette(this);
    const QColor accent = scheme.color(QPalette::Highlight);
    QColor fill = accent;
    fill.setAlphaF(0.15);
    const QColor border = fieldBorder(scheme);
    // HexArgb keeps the fill's 0.15 alpha in the colour text; the plain form would drop it and
    // give a solid fill.
    const QString sheet = m_recording
                              ? QStringLiteral("QFrame#shortcutRecorder { background: %1; border: 1px solid %2; "
                                               "border-radius: 6px; }")
                                    .arg(fill.name(QColor::HexArgb), accent.name(QColor::HexArgb))
                              : QStringLiteral("QFrame#shortcutRecorder { background: palette(base); border: 1px solid "
                                               "%1; border-radius: 6px; }")
                                    .arg(border.name(QColor::HexArgb));
    // A new style sheet makes Qt restyle the widget, so an equal one is skipped.
    if (styleSheet() != sheet)
        setStyleSheet(sheet);
}

} // namespace vexlo::settings
