#pragma once

// The Presets tab: a section control (Presets, Personalization, Context
// Defaults); the preset list with add, hide/show, delete, drag to reorder,
// reset to the built-in presets, import and export; and the editor of the
// selected preset. Every change goes to the preset store at once.
//
// The editor is rebuilt, without writing its pending edits, whenever its
// preset is replaced wholesale (a reset, a replacing import), so an old
// working copy never overwrites the newer list.

#include "base/Clock.h"
#include "generation/PresetOption.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QListView;
class QStackedWidget;
class QLabel;
class QToolButton;

namespace vexlo {

class AppState;
class PresetStore;
class ContextDefaultsStore;
class UserProfileStore;

namespace settings {

class SettingsDialogs;
class SegmentedControl;
class PresetEditorView;
class PresetListModel;

class PresetsSettingsView : public QWidget {
    Q_OBJECT
public:
    enum class PresetsSection { manage, personalization, contextDefaults };

    // appState may be null in tests of the list alone.
    PresetsSettingsView(PresetStore &store, ContextDefaultsStore &contextDefaults, UserProfileStore &profiles,
                        AppState *appState, Clock &clock, SettingsDialogs &dialogs, QWidget *parent = nullptr);
    ~PresetsSettingsView() override;

    const std::optional<QString> &selectedPresetID() const { return m_selectedPresetID; }
    void selectPreset(const std::optional<QString> &presetID);
    PresetsSection selectedSection() const { return m_section; }
    void selectSection(PresetsSection section);
    // The editor of the selected preset, when the preset list shows one.
    PresetEditorView *editor() const;
    QListView *list() const { return m_list; }

    void ensureValidSelection();
    void addPreset();
    void toggleVisibility(const QString &presetID);
    void removePreset(const QString &presetID);
    void movePresets(const QList<int> &sourceRows, int destination);
    // Asks first; true when the list was reset.
    bool confirmAndResetToDefaults();
    void resetToDefaults();

    // Import and export (native panels through the dialog service).
    void importPresetsFromFile();
    void exportPresetsToFile();
    // The second half of an import, after the user chose merge or replace.
    void applyPresetImport(const QByteArray &data, bool replace);

    static QString importDialogMessage(int count);

private:
    void showEditorFor(const std::optional<QString> &presetID, bool discardPending = false);
    void rebuildEditor();
    void syncListSelection();

    PresetStore &m_store;
    ContextDefaultsStore &m_contextDefaults;
    UserProfileStore &m_profiles;
    QPointer<AppState> m_appState;
    Clock &m_clock;
    SettingsDialogs &m_dialogs;

    std::optional<QString> m_selectedPresetID;
    PresetsSection m_section = PresetsSection::manage;
    bool m_switchingEditor = false;

    SegmentedControl *m_sectionControl = nullptr;
    QStackedWidget *m_sections = nullptr;
    QListView *m_list = nullptr;
    PresetListModel *m_model = nullptr;
    QStackedWidget *m_detail = nullptr;
    QWidget *m_placeholder = nullptr;
    QPointer<PresetEditorView> m_editor;
};

} // namespace settings
} // namespace vexlo
