#pragma once

// The preset picker panel: the header with the context-defaults chip, the
// source preview, the low-confidence note, up to nine numbered preset rows
// with their tone submenus, and the footer (retry, edit text, close). When the
// flow turns manual entry on, the same panel shows the text editor instead.
//
// Tone submenus open 200 ms after the pointer enters a row with two or more
// tones and close 150 ms after the pointer has left both the rows and the
// submenu (SubmenuHoverModel, timed by the injectable clock); a submenu the
// keyboard opened (the flow's KeyboardSubmenuState) overrides the pointer.
// Every choice leaves through the picker callbacks, read at the moment of the
// action.

#include "companion/CompanionController.h"
#include "companion/CompanionWidgets.h"

#include <QAbstractButton>
#include <QPlainTextEdit>
#include <QPointer>

class QVBoxLayout;

namespace vexlo::companion {

// The pointer's hover over the rows and the open tone submenu.
class SubmenuHoverModel : public QObject {
    Q_OBJECT
public:
    static constexpr int openDelayMs = 200;
    static constexpr int closeDelayMs = 150;

    explicit SubmenuHoverModel(Clock *clock, QObject *parent = nullptr);
    ~SubmenuHoverModel() override;

    std::optional<PresetOption::Kind> openSubmenuKind() const { return m_open; }
    std::optional<PresetOption::Kind> hoveringRowKind() const { return m_hoveringRow; }
    bool isHoveringSubmenu() const { return m_hoveringSubmenu; }

    void setHoveringRow(PresetOption::Kind kind, bool hasSubmenu, bool hovering);
    void setHoveringSubmenu(bool hovering);
    // A tone was chosen: everything closes at once.
    void reset();

signals:
    void openSubmenuChanged();

private:
    void setOpen(std::optional<PresetOption::Kind> kind);
    void cancelOpen();
    void cancelClose();
    void scheduleClose();

    Clock *m_clock;
    std::optional<PresetOption::Kind> m_open;
    std::optional<PresetOption::Kind> m_hoveringRow;
    bool m_hoveringSubmenu = false;
    std::optional<Clock::TimerId> m_openTask;
    std::optional<Clock::TimerId> m_closeTask;
};

// The manual-entry editor: Return submits, Shift+Return breaks the line,
// Escape cancels.
class ManualEntryEditor : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ManualEntryEditor(QWidget *parent = nullptr);

signals:
    void submitRequested();
    void cancelRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
};

class PresetPickerPanel : public SurfacePanel {
    Q_OBJECT
public:
    // `overlay` hosts the tone submenus (they stand beside the panel).
    PresetPickerPanel(PresetPickerCallbacks actions, SubmenuHoverModel *hover, QWidget *overlay, Clock *clock);
    ~PresetPickerPanel() override;

    // Shows the state; rebuilds only what changed.
    void setState(const CompanionPresetPickerState &state, const std::optional<KeyboardSubmenuState> &keyboard,
                  bool submenuOpensLeft);
    // Manual entry turned on (seeded from editableSourceText and focused) or
    // off (cleared and unfocused).
    void setManualEntryActive(bool active, const QString &seed);
    // Where the open submenus are, for the window's input region.
    QList<QWidget *> submenus() const;
    ManualEntryEditor *editor() const { return m_editor; }
    void hideSubmenus();

    QSize sizeHint() const override;

private:
    void rebuild();
    void restyle() override;
    void buildPicker(QVBoxLayout *column);
    void buildManualEntry(QVBoxLayout *column);
    void updateSubmenus();
    void submitManualEntry();
    void cancelManualEntry();
    void updateUseTextButton();

    PresetPickerCallbacks m_actions;
    SubmenuHoverModel *m_hover;
    QPointer<QWidget> m_overlay;
    Clock *m_clock;
    std::optional<CompanionPresetPickerState> m_state;
    std::optional<KeyboardSubmenuState> m_keyboard;
    bool m_opensLeft = false;
    bool m_manualEntry = false;
    QList<QPair<PresetOption, QWidget *>> m_rows;
    QList<QPointer<QWidget>> m_submenus;
    QPointer<ManualEntryEditor> m_editor;
    QPointer<QAbstractButton> m_useText;
    QString m_draft; // the editor's text while the editor is rebuilt
};

} // namespace vexlo::companion
