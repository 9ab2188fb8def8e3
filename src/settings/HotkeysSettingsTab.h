#pragma once

// The Hotkeys tab: the capture shortcut ("Trigger": record or reset to
// Super+Shift+K) and the recall shortcut ("Open last result": record or
// clear). Each change is stored and registered at once through the capture
// coordinator; the caption under a row says when the desktop refused it.

#include "capture/VexloShortcut.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace vexlo {

class CaptureCoordinator;

namespace settings {

class ShortcutRecorder;

class HotkeysSettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit HotkeysSettingsTab(CaptureCoordinator &capture, QWidget *parent = nullptr);

    void applyCaptureShortcut(const VexloShortcut &shortcut);
    void resetCaptureShortcut();
    void applyRecallShortcut(const VexloShortcut &shortcut);
    void clearRecallShortcut();

    ShortcutRecorder *captureRecorder() const { return m_captureRecorder; }
    ShortcutRecorder *recallRecorder() const { return m_recallRecorder; }
    QPushButton *captureRecordButton() const { return m_captureRecord; }
    QPushButton *recallRecordButton() const { return m_recallRecord; }
    QPushButton *clearRecallButton() const { return m_clearRecall; }
    QLabel *captureCaption() const { return m_captureCaption; }
    QLabel *recallCaption() const { return m_recallCaption; }

private:
    void refresh();

    CaptureCoordinator &m_capture;
    ShortcutRecorder *m_captureRecorder;
    ShortcutRecorder *m_recallRecorder;
    QPushButton *m_captureRecord;
    QPushButton *m_recallRecord;
    QPushButton *m_clearRecall;
    QLabel *m_captureCaption;
    QLabel *m_recallCaption;
};

} // namespace settings
} // namespace vexlo
