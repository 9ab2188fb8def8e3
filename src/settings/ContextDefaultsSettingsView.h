#pragma once

// The per-context recommendations: one row per source context with a preset
// menu, a tone menu and "Clear". Every choice is written to the context
// defaults store and saved at once; the view keeps no state of its own.
//
// "No override" and "Preset default" are menu entries without an id, so a
// preset whose id happens to equal any word can still be chosen.

#include "generation/SourceContext.h"

#include <QWidget>

#include <optional>

class QComboBox;
class QPushButton;

namespace vexlo {

class ContextDefaultsStore;
class PresetStore;

namespace settings {

class ContextDefaultsSettingsView : public QWidget {
    Q_OBJECT
public:
    ContextDefaultsSettingsView(ContextDefaultsStore &store, PresetStore &presets, QWidget *parent = nullptr);

    // The user's choices; none means "No override" / "Preset default".
    void choosePreset(SourceContext context, const std::optional<QString> &presetID);
    void chooseTone(SourceContext context, const std::optional<QString> &toneID);
    void clearOverride(SourceContext context);

    QComboBox *presetMenu(SourceContext context) const;
    QComboBox *toneMenu(SourceContext context) const;
    QPushButton *clearButton(SourceContext context) const;

private:
    struct Row {
        SourceContext context;
        QComboBox *presets = nullptr;
        QComboBox *tones = nullptr;
        QPushButton *clear = nullptr;
    };
    void refresh();
    const Row *row(SourceContext context) const;

    ContextDefaultsStore &m_store;
    PresetStore &m_presets;
    QList<Row> m_rows;
};

} // namespace settings
} // namespace vexlo
