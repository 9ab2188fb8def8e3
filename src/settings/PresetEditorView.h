#pragma once

// The editor of one preset: identity, icon, prompt template, output format,
// result and language behaviour, the tones with their writing samples, the
// default tone behaviour and the composed-prompt preview.
//
// The editor works on a copy of the stored preset (the working copy). Every
// edit changes the copy and schedules a save: the copy reaches
// PresetStore::updatePreset 250 ms after the last edit (on the given clock),
// or at once when the editor is hidden or destroyed or the application quits.
//
// Stale data never overwrites newer data: when the stored preset changes from
// elsewhere while the editor is open (the list's visibility toggle, a
// remembered tone), every field the editor has not edited follows the store,
// and the next save carries the newer value. When the preset is replaced
// wholesale (a reset to defaults, a replacing import) the owner discards the
// editor with discardPendingSave() and builds a new one.
//
// Text limits are counted in user-perceived characters; a longer value keeps
// its beginning. GUI thread only.

#include "base/Clock.h"
#include "generation/PresetOption.h"

#include <QHash>
#include <QPointer>
#include <QScrollArea>
#include <QSet>
#include <QStringList>

#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QGridLayout;
class QVBoxLayout;
class QToolButton;
class QComboBox;
class QPushButton;
class QDialog;

namespace vexlo {

class PresetStore;
class UserProfileStore;
class AppState;

namespace settings {

class ElidedLabel;
class SegmentedControl;
class SymbolLabel;
class ToneCard;

class PresetEditorView : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int nameLimit = 32;
    static constexpr int labelLimit = 32;
    static constexpr int detailLimit = 80;
    static constexpr int promptTemplateLimit = 2000;
    static constexpr int sampleLimit = 5;
    static constexpr int samplePromptChars = 800;
    static constexpr std::chrono::milliseconds saveDelay{250};
    static const QStringList builtInSymbols;
    static const QStringList supportedPlaceholderNames;
    // The MIME type a dragged tone card carries (its tone id); nothing else
    // moves a tone.
    static inline const QString toneMimeType = QStringLiteral("application/x-vexlo-tone-id");

    // appState may be null (no hot-key section then).
    PresetEditorView(PresetStore &store, UserProfileStore &profiles, AppState *appState, const PresetOption &preset,
                     Clock &clock, QWidget *parent = nullptr);
    ~PresetEditorView() override;

    const QString &presetID() const { return m_presetID; }
    const PresetOption &working() const { return m_working; }

    // --- saving --------------------------------------------------------------
    void schedulePresetSave();
    // Writes a pending save at once; nothing when none is pending.
    void flushPendingSave();
    // Forgets a pending save (the preset was replaced under the editor).
    void discardPendingSave();
    bool hasPendingSave() const { return m_pendingTimer != 0; }
    // The working copy as it is stored: hidden while its name is blank.
    PresetOption presetForSaving() const;

    // --- identity, icon and behaviour ----------------------------------------
    void setName(const QString &value);
    void setLabel(const QString &value);
    void setDetail(const QString &value);
    void setPromptTemplate(const QString &value);
    void setOutputFormat(PresetOutputFormat format);
    void setResultBehavior(PresetResultBehavior behavior);
    void setLanguageBehavior(PresetLanguageBehavior behavior);
    QStringList symbolChoices() const;
    void selectSymbol(const QString &symbol);

    // --- direct hot key ------------------------------------------------------
    // Writes the working copy's hot key (none: no hot key) and schedules the save.
    void setHotkey(const std::optional<VexloShortcut> &hotkey);
    // What the key duplicates (capture, recall or another preset's key), if anything.
    std::optional<QString> hotkeyConflictMessage() const;
    // The warning under the section: the conflict, else a refused registration.
    QString hotkeyWarning() const;
    // Opens the hot-key sheet (window-modal); closing it, however, writes the
    // preset at once.
    QDialog *showHotkeySheet();

    // --- tones ---------------------------------------------------------------
    void addTone();
    void deleteTone(int index);
    void toggleToneExpansion(const QString &toneID);
    const QSet<QString> &expandedToneIDs() const { return m_expandedToneIDs; }
    void setToneLabel(int index, const QString &value);
    void setToneInstruction(int index, const QString &value);
    void setToneLanguage(int index, const QString &value);
    // A drag of a tone card started or ended (dropped or abandoned).
    void beginToneDrag(const QString &toneID);
    void endToneDrag();
    const std::optional<QString> &draggedToneID() const { return m_draggedToneID; }
    // The dragged tone entered the card of targetID: it takes that place.
    void moveDraggedTone(const QString &draggedID, const QString &targetID);

    // --- default tone ----------------------------------------------------------
    void applyDefaultToneKind(DefaultToneBehavior::Kind kind);
    void setFixedDefaultTone(const QString &toneID);
    void resetLastUsedTone();
    QString lastUsedToneLabel() const;

    // --- writing samples -------------------------------------------------------
    void addWritingSample(int toneIndex);
    void moveWritingSample(int toneIndex, int from, int to);
    void deleteWritingSample(int toneIndex, int sampleIndex);
    enum class SampleText { source, output };
    QString writingSampleText(int toneIndex, int sampleIndex, SampleText which) const;
    void setWritingSampleText(int toneIndex, int sampleIndex, SampleText which, const QString &value);

    // --- composed prompt preview ----------------------------------------------
    std::optional<PresetTone> previewTone() const;
    QString previewComposedText() const;
    QStringList previewUnknownPlaceholders() const;
    static QString unknownPlaceholderWarning(const QStringList &names);
    // Opens the preview sheet (modal on the editor).
    void showPreviewSheet();

signals:
    // The working copy changed (the editor redrew from it).
    void workingChanged();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    friend class ToneCard;
    void buildUi();
    void refresh();
    void refreshTones();
    void rebuildIconGrid();
    void rebuildDefaultToneBlock();
    void editedWorking();
    void storeChanged();
    void saveNow();

    PresetStore &m_store;
    UserProfileStore &m_profiles;
    QPointer<AppState> m_appState;
    Clock &m_clock;
    QString m_presetID;
    PresetOption m_working;
    // The stored preset as the editor last knew it, in working-copy form: a
    // field whose working value still equals it has not been edited.
    PresetOption m_base;
    Clock::TimerId m_pendingTimer = 0;
    bool m_saving = false;
    std::optional<QString> m_draggedToneID;
    QSet<QString> m_expandedToneIDs;

    // widgets
    SymbolLabel *m_headerIcon = nullptr;
    ElidedLabel *m_headerName = nullptr;
    QLineEdit *m_nameField = nullptr;
    QLabel *m_nameWarning = nullptr;
    QLineEdit *m_labelField = nullptr;
    QLineEdit *m_detailField = nullptr;
    QWidget *m_iconGrid = nullptr;
    QGridLayout *m_iconGridLayout = nullptr;
    QLabel *m_templateCounter = nullptr;
    QPlainTextEdit *m_templateEditor = nullptr;
    SegmentedControl *m_outputFormat = nullptr;
    SegmentedControl *m_resultBehavior = nullptr;
    SegmentedControl *m_languageBehavior = nullptr;
    QVBoxLayout *m_toneCardsLayout = nullptr;
    QHash<QString, ToneCard *> m_toneCards;
    QWidget *m_defaultToneBlock = nullptr;
    QVBoxLayout *m_defaultToneHost = nullptr;
    QLabel *m_hotkeyText = nullptr;
    QLabel *m_hotkeyWarning = nullptr;
    QPointer<QDialog> m_hotkeySheet;
    QLabel *m_previewToneLabel = nullptr;
    QLabel *m_previewWarning = nullptr;
};

} // namespace settings
} // namespace vexlo
