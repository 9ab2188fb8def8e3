/*
 * Builds one row of menus per source context and keeps them in step with two stores. A pick goes
 * from the menu's activated signal through idOf to choosePreset or chooseTone, which change a copy
 * of the store's entries, hand it back with setEntries and then save. These methods never touch
 * the widgets. The menus are filled by refresh alone, which runs once at the end of construction
 * and then whenever either store signals a change, and reads everything anew from the stores.
 */
#include "settings/ContextDefaultsSettingsView.h"

#include "generation/ContextDefaults.h"
#include "generation/PresetStore.h"
#include "settings/SettingsStyle.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace vexlo::settings {

namespace {

// Item data of the two "no override" entries: an invalid variant, which no
// preset or tone id can ever equal.
const QVariant noValue;

// Sets the order of the rows on screen. A context missing here gets no row, and the three
// accessors below must not be called for it.
const std::pair<SourceContext, const char *> rowsInOrder[] = {
    {SourceContext::email, "Email"},   {SourceContext::chat, "Chat"},       {SourceContext::document, "Document"},
    {SourceContext::code, "Code"},     {SourceContext::unknown, "Unknown"},
};

// Tests validity and not emptiness: a variant holding an empty string is valid, so it still counts
// as an id and is not taken for "No override".
std::optional<QString> idOf(const QVariant &data) {
    if (!data.isValid())
        return std::nullopt;
    return data.toString();
}

} // namespace

ContextDefaultsSettingsView::ContextDefaultsSettingsView(ContextDefaultsStore &store, PresetStore &presets,
                                                         QWidget *parent)
    : QWidget(parent), m_store(store), m_presets(presets) {
    setObjectName(QStringLiteral("contextDefaults"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto *content = new QWidget(scroll);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    column->addWidget(sectionTitle(QStringLiteral("Context Defaults"), content));
    column->addWidget(caption(QStringLiteral("Pick a recommended preset (and tone) for each source context. The picker "
                                             "pre-selects this when it detects the context."),
                              content));
    auto *panel = new SectionPanel(content);
    for (const auto &[context, label] : rowsInOrder) {
        Row row;
        row.context = context;
        auto *line = new QHBoxLayout;
        line->setSpacing(8);
        auto *name = plainLabel(QString::fromLatin1(label), panel);
        name->setFixedWidth(90);
        line->addWidget(name);
        row.presets = new QComboBox(panel);
        row.presets->setObjectName(QStringLiteral("presetMenu:") + toString(context));
        row.presets->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        row.tones = new QComboBox(panel);
        row.tones->setObjectName(QStringLiteral("toneMenu:") + toString(context));
        row.tones->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        row.clear = smallButton(QStringLiteral("Clear"), QStringLiteral("clear:") + toString(context),
                                QStringLiteral("Remove the override for this context"), panel);
        line->addWidget(row.presets, 1);
        line->addWidget(row.tones, 1);
        line->addWidget(row.clear);
        panel->body()->addLayout(line);
        // The lambdas capture the menu pointers because row is a local that ends with this pass of
        // the loop. The widgets live on as children of the panel.
        const QComboBox *presetsMenu = row.presets;
        const QComboBox *tonesMenu = row.tones;
        // Activated fires only when the user picks an entry, not when refresh sets the index, so
        // filling the menus cannot write to the store.
        connect(row.presets, &QComboBox::activated, this,
                [this, context, presetsMenu](int i) { choosePreset(context, idOf(presetsMenu->itemData(i))); });
        connect(row.tones, &QComboBox::activated, this,
                [this, context, tonesMenu](int i) { chooseTone(context, idOf(tonesMenu->itemData(i))); });
        connect(row.clear, &QPushButton::clicked, this, [this, context] { clearOverride(context); });
        m_rows.append(row);
    }
    column->addWidget(panel);
    column->addStretch(1);
    // Set after content has its layout and rows, as QScrollArea expects; the scroll area then owns
    // content.
    scroll->setWidget(content);
    connect(&m_store, &ContextDefaultsStore::entriesChanged, this, &ContextDefaultsSettingsView::refresh);
    connect(&m_presets, &PresetStore::presetsChanged, this, &ContextDefaultsSettingsView::refresh);
    // Must come after the loop, since it works through m_rows. Until this call the menus are
    // empty.
    refresh();
}

// The pointer leads into m_rows, which is filled only in the constructor, so it stays good for the
// life of the view. It is null for a context without a row.
const ContextDefaultsSettingsView::Row *ContextDefaultsSettingsView::row(SourceContext context) const {
    for (const auto &r : m_rows)
        if (r.context == context)
            return &r;
    return nullptr;
}

// Like the two accessors after it, this dereferences the row unchecked, so the context must be one
// of rowsInOrder.
QComboBox *ContextDefaultsSettingsView::presetMenu(SourceContext context) const { return row(context)->presets; }
QComboBox *ContextDefaultsSettingsView::toneMenu(SourceContext context) const { return row(context)->tones; }
QPushButton *ContextDefaultsSettingsView::clearButton(SourceContext context) const { return row(context)->clear; }

void ContextDefaultsSettingsView::choosePreset(SourceContext context, const std::optional<QString> &presetID) {
    auto entries = m_store.entries();
    if (!presetID) {
        // The number removed tells whether there was an entry. Choosing "No override" where none
        // is stored writes nothing.
        if (entries.remove(context) > 0) {
            m_store.setEntries(entries);
            m_store.save();
        }
        return;
    }
    // The old tone has to be read before the insert below replaces the entry.
    const std::optional<QString> previousTone =
        entries.contains(context) ? entries.value(context).toneID : std::optional<QString>();
    std::optional<QString> keptTone;
    for (const auto &preset : m_presets.presets()) {
        if (preset.isVisible && preset.presetID == *presetID) {
            // The tone survives a change of preset only if the new preset offers a tone with the
            // same id. With a tone "formal" stored, a preset that has "formal" keeps it, and any
            // other starts at its default. A preset that is hidden or not found keeps no tone
            // either.
            if (previousTone && preset.toneWithID(*previousTone))
                keptTone = previousTone;
            break;
        }
    }
    entries.insert(context, ContextDefault{presetID, keptTone});
    m_store.setEntries(entries);
    m_store.save();
}

void ContextDefaultsSettingsView::chooseTone(SourceContext context, const std::optional<QString> &toneID) {
    const auto entries = m_store.entries();
    // A tone means something only together with a preset, so without a stored preset the call
    // changes nothing.
    if (!entries.contains(context) || !entries.value(context).presetID)
        return;
    const QString presetID = *entries.value(context).presetID;
    // The stored preset must still be visible. This is the same condition under which refresh
    // enables the tone menu, so a direct call cannot do more than the menu allows.
    bool selected = false;
    for (const auto &preset : m_presets.presets())
        if (preset.isVisible && preset.presetID == presetID) {
            selected = true;
            break;
        }
    if (!selected)
        return;
    auto changed = entries;
    // Replaces the whole entry, so the preset id is written again along with the tone. No toneID
    // means the preset's own default.
    changed.insert(context, ContextDefault{presetID, toneID});
    m_store.setEntries(changed);
    m_store.save();
}

// Drops preset and tone together, with the same effect as choosing "No override", and saves only
// if something was removed.
void ContextDefaultsSettingsView::clearOverride(SourceContext context) {
    auto entries = m_store.entries();
    if (entries.remove(context) > 0) {
        m_store.setEntries(entries);
        m_store.save();
    }
}

void ContextDefaultsSettingsView::refresh() {
    const auto &entries = m_store.entries();
    for (const auto &row : m_rows) {
        const std::optional<ContextDefault> entry =
            entries.contains(row.context) ? std::optional<ContextDefault>(entries.value(row.context)) : std::nullopt;
        const PresetOption *selected = nullptr;
        // Clearing and refilling would otherwise emit currentIndexChanged for each passing state.
        // The blocker lasts until the end of this row's pass.
        const QSignalBlocker presetBlocker(row.presets);
        row.presets->clear();
        row.presets->addItem(QStringLiteral("No override"), noValue);
        for (const auto &preset : m_presets.presets()) {
            if (!preset.isVisible)
                continue;
            // Hidden presets are skipped, so a menu position says nothing about the position in
            // the store. The id is attached as item data and read back by the activated handler.
            row.presets->addItem(preset.name.isEmpty() ? QStringLiteral("Untitled") : preset.name, preset.presetID);
            // The first preset with the stored id wins if two share it. Its entry was just added,
            // so it is the last one: the first visible preset sits at index 1, after "No
            // override".
            if (!selected && entry && entry->presetID && *entry->presetID == preset.presetID) {
                selected = &preset;
                row.presets->setCurrentIndex(row.presets->count() - 1);
            }
        }
        if (!selected)
            row.presets->setCurrentIndex(0);

        const QSignalBlocker toneBlocker(row.tones);
        row.tones->clear();
        row.tones->addItem(QStringLiteral("Preset default"), noValue);
        if (selected) {
            for (const auto &tone : selected->toneOptions) {
                row.tones->addItem(tone.label, tone.id);
                // Index 0 is "Preset default", which the menu selects by itself as its first
                // entry, so the test means that no tone has matched yet. Reading entry needs no
                // check here, because selected is set only when an entry exists.
                if (row.tones->currentIndex() == 0 && entry->toneID && *entry->toneID == tone.id)
                    row.tones->setCurrentIndex(row.tones->count() - 1);
            }
        }
        // Without a visible preset the menu holds only "Preset default" and there is nothing to
        // pick.
        row.tones->setEnabled(selected != nullptr);
        // Taken from the stored entry and not from selected, so a choice whose preset is hidden or
        // gone can still be cleared.
        const bool hasEntry = entry && (entry->presetID || entry->toneID);
        row.clear->setEnabled(hasEntry);
        // "No override" over a stored choice: say why Clear is still there.
        row.presets->setToolTip(hasEntry && !selected
                                    ? QStringLiteral("The preset chosen for this context is hidden or "
                                                     "was deleted. Clear removes the choice.")
                                    : QString());
    }
}

} // namespace vexlo::settings
