#pragma once

// The control that records one global hot key. It shows the combination as
// the desktop names it ("Super+Shift+K"), or "Not set". Recording starts only
// when its host says so (setRecording); the next key press with Ctrl, Alt or
// Super held becomes a VexloShortcut handed to the host (recorded), Escape
// ends without a change, and a key without those modifiers, or with Shift
// alone, beeps and keeps recording. Losing the keyboard focus ends recording.
// The control only records: it neither stores, registers nor compares.

#include "capture/VexloShortcut.h"

#include <QFrame>

class QLabel;

namespace vexlo::settings {

class ShortcutRecorder : public QFrame {
    Q_OBJECT
public:
    explicit ShortcutRecorder(QWidget *parent = nullptr);

    // The combination shown; the empty shortcut shows "Not set".
    void setCurrent(const VexloShortcut &shortcut);
    const VexloShortcut &current() const { return m_current; }
    bool isRecording() const { return m_recording; }
    // The host's recording flag; turning it off this way reports nothing.
    void setRecording(bool recording);
    QString labelText() const;
    // Number of refused key presses (each one beeps).
    int refusals() const { return m_refusals; }

    // The shortcut a key press gives, or none when it has no Ctrl, Alt or
    // Super, or names no key.
    static std::optional<VexloShortcut> candidate(int qtKey, Qt::KeyboardModifiers modifiers);

signals:
    void recorded(const VexloShortcut &shortcut);
    // Recording ended by the control itself (a shortcut, Escape, lost focus).
    void stopped();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void stop();
    void refresh();

    VexloShortcut m_current;
    bool m_recording = false;
    int m_refusals = 0;
    QLabel *m_label;
};

} // namespace vexlo::settings
