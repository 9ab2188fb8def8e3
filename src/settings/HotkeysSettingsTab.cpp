/*
 * Builds two shortcut rows with one lambda and keeps them in step with the capture coordinator,
 * which holds the shortcuts and their registration results. A recorded combination travels from a
 * recorder's signal to an apply method, which sets, saves and registers it in that order; clearing
 * takes the same three steps with an empty value. The captions and the state of the record and
 * clear buttons come from refresh(), which reads the coordinator and the recorders afresh, so the
 * tab keeps no copy of a shortcut. The coordinator is held by reference and has to stay alive
 * while the tab is in use.
 */
#include "settings/HotkeysSettingsTab.h"

#include "capture/CaptureCoordinator.h"
#include "settings/SettingsStyle.h"
#include "settings/ShortcutRecorder.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace vexlo::settings {

// The widget pointers have no initial values in the class, so both makeRow calls must come before
// the connections and the closing refresh(), which use them.
HotkeysSettingsTab::HotkeysSettingsTab(CaptureCoordinator &capture, QWidget *parent)
    : QWidget(parent), m_capture(capture) {
    setObjectName(QStringLiteral("hotkeysTab"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(12);
    column->addWidget(sectionTitle(QStringLiteral("Shortcut"), this));
    auto *panel = new SectionPanel(this);

    // Recorder, button and caption come back through references to pointers, so each call below
    // sets the members directly. `second` arrives without a parent and is adopted by the row here.
    auto makeRow = [&](const QString &title, ShortcutRecorder *&recorder, QPushButton *&record, QPushButton *second,
                       QLabel *&captionLabel) {
        auto *controls = new QWidget(panel);
        auto *row = new QHBoxLayout(controls);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        recorder = new ShortcutRecorder(controls);
        record = new QPushButton(QStringLiteral("Record"), controls);
        // Clicking "Cancel" must not first take the focus from the recorder
        // (which would end recording and let the click start it again).
        record->setFocusPolicy(Qt::NoFocus);
        row->addWidget(recorder);
        row->addWidget(record);
        second->setParent(controls);
        row->addWidget(second);
        panel->addRow(title, controls);
        captionLabel = caption(QString(), panel);
        panel->body()->addWidget(captionLabel);
    };
    // A local suffices, unlike m_clearRecall, because refresh() never touches this button: it
    // stays enabled even when the default is already in use.
    auto *reset = new QPushButton(QStringLiteral("Reset"));
    reset->setObjectName(QStringLiteral("resetCapture"));
    reset->setToolTip(QStringLiteral("Reset to the default Super + Shift + K"));
    m_clearRecall = new QPushButton(QStringLiteral("Clear"));
    m_clearRecall->setObjectName(QStringLiteral("clearRecall"));
    m_clearRecall->setToolTip(QStringLiteral("Clear the recall shortcut"));
    makeRow(QStringLiteral("Trigger"), m_captureRecorder, m_captureRecord, reset, m_captureCaption);
    panel->body()->addSpacing(6); // one shortcut's caption apart from the next shortcut
    makeRow(QStringLiteral("Open last result"), m_recallRecorder, m_recallRecord, m_clearRecall, m_recallCaption);
    column->addWidget(panel);
    column->addStretch(1);

    // One button both starts and cancels: a click flips whatever state the recorder is in, and
    // refresh() then swaps the label.
    connect(m_captureRecord, &QPushButton::clicked, this, [this] {
        m_captureRecorder->setRecording(!m_captureRecorder->isRecording());
        refresh();
    });
    connect(m_recallRecord, &QPushButton::clicked, this, [this] {
        m_recallRecorder->setRecording(!m_recallRecorder->isRecording());
        refresh();
    });
    connect(reset, &QPushButton::clicked, this, &HotkeysSettingsTab::resetCaptureShortcut);
    connect(m_clearRecall, &QPushButton::clicked, this, &HotkeysSettingsTab::clearRecallShortcut);
    connect(m_captureRecorder, &ShortcutRecorder::recorded, this, &HotkeysSettingsTab::applyCaptureShortcut);
    connect(m_recallRecorder, &ShortcutRecorder::recorded, this, &HotkeysSettingsTab::applyRecallShortcut);
    // A recording can also end without a click on the button, for example when the recorder loses
    // the focus; this turns "Cancel" back into "Record".
    connect(m_captureRecorder, &ShortcutRecorder::stopped, this, &HotkeysSettingsTab::refresh);
    connect(m_recallRecorder, &ShortcutRecorder::stopped, this, &HotkeysSettingsTab::refresh);
    connect(&m_capture, &CaptureCoordinator::changed, this, &HotkeysSettingsTab::refresh);
    refresh();
}

// Registration has to precede refresh(), which asks the coordinator whether it failed to choose
// the caption. A refused combination has been saved by then, and the previous one is not put back.
void HotkeysSettingsTab::applyCaptureShortcut(const VexloShortcut &shortcut) {
    m_capture.setShortcut(shortcut);
    m_capture.saveShortcut();
    m_capture.registerCaptureShortcut();
    refresh();
}

// Recording is ended first, so the recorder is no longer waiting for keys when the default takes
// over.
void HotkeysSettingsTab::resetCaptureShortcut() {
    m_captureRecorder->setRecording(false);
    applyCaptureShortcut(CaptureCoordinator::defaultCaptureShortcut());
}

void HotkeysSettingsTab::applyRecallShortcut(const VexloShortcut &shortcut) {
    m_capture.setRecallShortcut(shortcut);
    m_capture.saveRecallShortcut();
    m_capture.registerRecallShortcut();
    refresh();
}

// Saving and registering run for the empty value too, so that the stored setting and the
// registration are told of the removal.
void HotkeysSettingsTab::clearRecallShortcut() {
    m_recallRecorder->setRecording(false);
    m_capture.setRecallShortcut(std::nullopt);
    m_capture.saveRecallShortcut();
    m_capture.registerRecallShortcut();
    refresh();
}

void HotkeysSettingsTab::refresh() {
    m_captureRecorder->setCurrent(m_capture.shortcut());
    // The recorder takes a plain shortcut, not an optional, so an unset recall shortcut is passed
    // as a default-constructed one.
    m_recallRecorder->setCurrent(m_capture.recallShortcut().value_or(VexloShortcut{}));
    const bool recordingCapture = m_captureRecorder->isRecording();
    const bool recordingRecall = m_recallRecorder->isRecording();
    m_captureRecord->setText(recordingCapture ? QStringLiteral("Cancel") : QStringLiteral("Record"));
    m_captureRecord->setToolTip(recordingCapture ? QStringLiteral("Cancel recording the shortcut")
                                                 : QStringLiteral("Record a new shortcut"));
    m_recallRecord->setText(recordingRecall ? QStringLiteral("Cancel") : QStringLiteral("Record"));
    m_recallRecord->setToolTip(recordingRecall ? QStringLiteral("Cancel recording the shortcut")
                                               : QStringLiteral("Record a new shortcut"));
    m_clearRecall->setEnabled(m_capture.recallShortcut().has_value());
    // Both branches set the tone as well as the text; without that, the warning colour would
    // remain after a later registration succeeds. The recall row below is judged separately, so
    // one row can warn while the other does not.
    if (m_capture.shortcutRegistrationFailed()) {
        m_captureCaption->setText(
            QStringLiteral("Shortcut could not be registered. Another app may own it \u2014 pick a different combination."));
        setCaptionTone(m_captureCaption, Tone::warning);
    } else {
        m_captureCaption->setText(
            QStringLiteral("Press this combination from any app to open the capture selector. Esc cancels."));
        setCaptionTone(m_captureCaption, Tone::secondary);
    }
    if (m_capture.recallShortcutRegistrationFailed()) {
        m_recallCaption->setText(QStringLiteral(
            "Recall shortcut could not be registered. Another app may own it \u2014 pick a different combination."));
        setCaptionTone(m_recallCaption, Tone::warning);
    } else {
        m_recallCaption->setText(QStringLiteral("Re-opens the last generated draft at the cursor so you can refine, "
                                                "change tone, or copy it. Clear to disable."));
        setCaptionTone(m_recallCaption, Tone::secondary);
    }
}

} // namespace vexlo::settings
