/*
 * Presents the preset list beside an editor and turns each user action into a change of the preset
 * store. The model keeps no copy of the list; when the store signals a change, the tab resets the
 * model, repairs the selection and puts the current row back. The selection is held as a preset
 * ID, since rows shift, and showEditorFor is where editors are made and retired. An action that
 * replaces the whole list first discards the open editor's pending edits, then sets and saves the
 * list, then rebuilds the editor. An import is decoded once to ask about it and again, from the
 * same bytes, to apply it.
 */
#include "settings/PresetsSettingsView.h"

#include "app/AppState.h"
#include "base/Text.h"
#include "capture/CaptureCoordinator.h"
#include "generation/ContextDefaults.h"
#include "generation/PresetIcons.h"
#include "generation/PresetStore.h"
#include "generation/UserProfile.h"
#include "settings/ContextDefaultsSettingsView.h"
#include "settings/PersonalizationSettingsView.h"
#include "settings/PresetEditorView.h"
#include "settings/PresetImport.h"
#include "settings/SettingsDialogs.h"
#include "settings/SettingsStyle.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QSaveFile>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QToolTip>
#include <QUuid>
#include <QVBoxLayout>

namespace vexlo::settings {

namespace {

// Private drag format holding the dragged row numbers as comma-separated text, such as "0,2".
// Drags without it are refused, so only rows of a preset list can be dropped here.
const QString rowsMimeType = QStringLiteral("application/x-vexlo-preset-rows");
// The ID is what the selection and the row buttons pass on, because a row number goes stale as
// soon as the list changes.
constexpr int presetIDRole = Qt::UserRole;
constexpr int visibleRole = Qt::UserRole + 1;
constexpr int symbolRole = Qt::UserRole + 2;

// Adds a plain "s" for every count but one: "1 preset", "0 presets", "3 duplicate IDs". It suits
// only words whose plural is made that way.
QString plural(qsizetype n, const QString &word) {
    return QString::number(n) + QLatin1Char(' ') + word + (n == 1 ? QString() : QStringLiteral("s"));
}

} // namespace

// --- the list --------------------------------------------------------------------

class PresetListModel : public QAbstractListModel {
public:
    // Reads the store on every call and owns no rows, so the store must outlive the model.
    PresetListModel(PresetStore &store, PresetsSettingsView *tab) : QAbstractListModel(tab), m_store(store), m_tab(tab) {}

    // Call after the store has changed. There is nothing to do between the two calls because the
    // rows are read live, but the reset makes the view drop its current row and selection, which
    // syncListSelection then restores.
    void reload() {
        beginResetModel();
        endResetModel();
    }
    // A valid parent has no children, which keeps the model a flat list.
    int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : int(m_store.presets().size()); }
    QVariant data(const QModelIndex &index, int role) const override {
        // The row is checked against the live list, because the store may already be shorter than
        // the view believes until reload has run.
        if (!index.isValid() || index.row() >= m_store.presets().size())
            return {};
        const PresetOption &preset = m_store.presets()[index.row()];
        switch (role) {
        case Qt::DisplayRole:
            return preset.name.isEmpty() ? QStringLiteral("Untitled") : preset.name;
        case presetIDRole:
            return preset.presetID;
        case visibleRole:
            return preset.isVisible;
        case symbolRole:
            return PresetIcons::displaySymbol(preset.symbol);
        default:
            return {};
        }
    }
    // Only the empty root index accepts drops, not the rows, so a drag lands between presets and
    // never on one.
    Qt::ItemFlags flags(const QModelIndex &index) const override {
        Qt::ItemFlags f = QAbstractListModel::flags(index);
        if (index.isValid())
            return f | Qt::ItemIsDragEnabled;
        return f | Qt::ItemIsDropEnabled;
    }
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
    QStringList mimeTypes() const override { return {rowsMimeType}; }
    QMimeData *mimeData(const QModelIndexList &indexes) const override {
        QStringList rows;
        for (const auto &index : indexes)
            rows.append(QString::number(index.row()));
        auto *mime = new QMimeData;
        mime->setData(rowsMimeType, rows.join(QLatin1Char(',')).toUtf8());
        return mime;
    }
    bool canDropMimeData(const QMimeData *data, Qt::DropAction, int, int, const QModelIndex &) const override {
        return data->hasFormat(rowsMimeType);
    }
    // Rows are parsed back from the text and handed to movePresets with a destination counted in
    // the list as it stands before the move.
    bool dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int, const QModelIndex &parent) override {
        if (!data->hasFormat(rowsMimeType) || action != Qt::MoveAction)
            return false;
        QList<int> rows;
        for (const auto &part : QString::fromUtf8(data->data(rowsMimeType)).split(QLatin1Char(','), Qt::SkipEmptyParts))
            rows.append(part.toInt());
        // The view passes -1 when the drop is not between two rows. The destination is then the
        // row dropped on, or the end of the list for a drop on the empty area.
        int destination = row;
        if (destination < 0)
            destination = parent.isValid() ? parent.row() : rowCount({});
        m_tab->movePresets(rows, destination);
        // The store's change already redrew the list; nothing for the view to remove.
        return false;
    }

private:
    PresetStore &m_store;
    PresetsSettingsView *m_tab;
};

// Draws a row and handles its two buttons, which are not widgets but rectangles shared by
// painting, clicks and tooltips. A change to where a button is drawn must go through eyeRect and
// trashRect, or clicks will miss it.
class PresetRowDelegate : public QStyledItemDelegate {
public:
    PresetRowDelegate(PresetsSettingsView *tab, QObject *parent) : QStyledItemDelegate(parent), m_tab(tab) {}

    // In a row spanning x 0 to 219 and y 0 to 29, the eye covers x 173 to 188 and the trash x 195
    // to 210, both from y 6, with a gap of six pixels between them.
    static QRect eyeRect(const QRect &row) { return QRect(row.right() - 46, row.center().y() - 8, 16, 16); }
    static QRect trashRect(const QRect &row) { return QRect(row.right() - 24, row.center().y() - 8, 16, 16); }

    // The height grows with the font but never falls below 30 pixels, which leaves room for the
    // 18-pixel symbol.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        return QSize(200, std::max(30, QStyledItemDelegate::sizeHint(option, index).height() + 8));
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        base.text.clear();
        base.icon = QIcon();
        const QWidget *widget = option.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        const bool visible = index.data(visibleRole).toBool();
        const bool selected = option.state & QStyle::State_Selected;
        const bool hovered = option.state & QStyle::State_MouseOver;
        const QPalette &palette = option.palette;
        // The selection is filled flat with the accent, darkened or lightened
        // where the accent alone would not keep its title readable.
        const QColor background = selected ? accentFillFor(palette.color(QPalette::Highlight),
                                                           palette.color(QPalette::HighlightedText))
                                           : palette.color(QPalette::Base);
        if (selected)
            painter->fillRect(option.rect, background);
        else
            style->drawPrimitive(QStyle::PE_PanelItemViewItem, &base, painter, widget);

        // The background was settled first because the colours below are adjusted against it.
        painter->save();
        const QColor text = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        QColor secondary = text;
        secondary.setAlphaF(0.66);
        secondary = readableOn(secondary, background);
        QColor tertiary = text;
        tertiary.setAlphaF(0.4);
        // Symbols are rendered at the device's pixel ratio so they stay sharp on scaled displays;
        // a painter without a device counts as 1.
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QRect r = option.rect.adjusted(8, 0, -4, 0);
        // Drag handle, then the preset's symbol; a hidden preset is dimmed.
        painter->drawPixmap(QPoint(r.left(), r.center().y() - 6),
                            PresetIcons::symbolPixmap(QStringLiteral("line.3.horizontal"), tertiary, 12, dpr));
        // Set after the drag handle is drawn, so the handle keeps its strength and only symbol and
        // title fade. The restore below ends the fading before the eye is drawn.
        painter->setOpacity(visible ? 1.0 : 0.55);
        painter->drawPixmap(QPoint(r.left() + 18, r.center().y() - 9),
                            PresetIcons::symbolPixmap(index.data(symbolRole).toString(), secondary, 18, dpr));
        painter->setFont(option.font);
        painter->setPen(text);
        const int titleLeft = r.left() + 44;
        // Leaves eight pixels before the leftmost button. With the row's right edge at 219 the
        // title ends at 165 when hovered, before the eye at 173, and at 187 otherwise, before the
        // eye at 195.
        const int titleRight = option.rect.right() - (hovered ? 54 : 32);
        const QString title = option.fontMetrics.elidedText(index.data().toString(), Qt::ElideRight, titleRight - titleLeft);
        painter->drawText(QRect(titleLeft, r.top(), titleRight - titleLeft, r.height()), Qt::AlignVCenter, title);
        painter->restore();

        painter->save();
        // Eye: shown in the picker, or slashed in orange when hidden.
        const QRect eye = hovered ? eyeRect(option.rect) : trashRect(option.rect);
        // statusColor takes a palette, so it gets a copy whose Window colour is this row's real
        // background, which differs when the row is selected.
        QPalette window = palette;
        window.setColor(QPalette::Window, background);
        const QColor eyeColour = visible ? secondary
                                         : (selected ? text : statusColor(StatusColor::orange, window));
        painter->drawPixmap(eye.topLeft(), PresetIcons::symbolPixmap(visible ? QStringLiteral("eye")
                                                                             : QStringLiteral("eye.slash"),
                                                                     eyeColour, 16, dpr));
        if (hovered) {
            // Trash, only on the row under the pointer.
            const QColor red = selected ? text : statusColor(StatusColor::red, window);
            painter->drawPixmap(trashRect(option.rect).topLeft(),
                                PresetIcons::symbolPixmap(QStringLiteral("trash"), red, 16, dpr));
        }
        painter->restore();
    }

    // Acts on the release, using the same hover rule as paint. Without hover the eye sits in the
    // trash's place, so a click there toggles visibility and cannot delete a preset whose trash is
    // not shown.
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override {
        if (event->type() == QEvent::MouseButtonRelease) {
            auto *mouse = static_cast<QMouseEvent *>(event);
            const QPoint at = mouse->position().toPoint();
            const bool hovered = option.state & QStyle::State_MouseOver;
            // Taken as a copy before the action, because both actions change the store and may
            // reset the model that index belongs to. That is also why true is returned at once,
            // without touching index again.
            const QString id = index.data(presetIDRole).toString();
            if ((hovered ? eyeRect(option.rect) : trashRect(option.rect)).contains(at)) {
                m_tab->toggleVisibility(id);
                return true;
            }
            if (hovered && trashRect(option.rect).contains(at)) {
                m_tab->removePreset(id);
                return true;
            }
        }
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }

    // The hovered layout is assumed, so the eye and trash tips match the two places drawn under
    // the pointer. The left 22 pixels cover the drag handle, which spans x 8 to 19 of the row;
    // elsewhere the default help applies.
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override {
        const bool hovered = true; // a help event comes with the pointer on the row
        const bool visible = index.data(visibleRole).toBool();
        QString tip;
        if (eyeRect(option.rect).contains(event->pos()) && hovered)
            tip = visible ? QStringLiteral("Hide from picker") : QStringLiteral("Show in picker");
        else if (trashRect(option.rect).contains(event->pos()))
            tip = QStringLiteral("Delete preset");
        else if (event->pos().x() < option.rect.left() + 22)
            tip = QStringLiteral("Drag to reorder");
        if (tip.isEmpty())
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        QToolTip::showText(event->globalPos(), tip, view);
        return true;
    }

private:
    PresetsSettingsView *m_tab;
};

// --- the tab -----------------------------------------------------------------------

PresetsSettingsView::PresetsSettingsView(PresetStore &store, ContextDefaultsStore &contextDefaults,
                                         UserProfileStore &profiles, AppState *appState, Clock &clock,
                                         SettingsDialogs &dialogs, QWidget *parent)
    : QWidget(parent), m_store(store), m_contextDefaults(contextDefaults), m_profiles(profiles), m_appState(appState),
      m_clock(clock), m_dialogs(dialogs) {
    setObjectName(QStringLiteral("presetsTab"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The order of these labels, of the pages added to m_sections and of the PresetsSection values
    // must agree, since selectSection uses the enum's number as the index for both.
    m_sectionControl = new SegmentedControl(
        {QStringLiteral("Presets"), QStringLiteral("Personalization"), QStringLiteral("Context Defaults")}, this);
    m_sectionControl->setObjectName(QStringLiteral("presetsSection"));
    m_sectionControl->setAccessibleName(QStringLiteral("Section"));
    m_sectionControl->setCurrent(0);
    auto *sectionRow = new QHBoxLayout;
    sectionRow->setContentsMargins(16, 8, 16, 8);
    sectionRow->addStretch(1);
    sectionRow->addWidget(m_sectionControl);
    sectionRow->addStretch(1);
    column->addLayout(sectionRow);
    column->addWidget(divider(Qt::Horizontal, this));
    m_sections = new QStackedWidget(this);
    column->addWidget(m_sections, 1);

    // Section "Presets": the list column and the detail pane.
    auto *manage = new QWidget(m_sections);
    manage->setMinimumHeight(460);
    auto *row = new QHBoxLayout(manage);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *listColumn = new QWidget(manage);
    listColumn->setFixedWidth(220);
    auto *listLayout = new QVBoxLayout(listColumn);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    m_list = new QListView(listColumn);
    m_list->setObjectName(QStringLiteral("presetList"));
    // The model is a child of the tab and the delegate a child of the list, so neither needs
    // deleting by hand.
    m_model = new PresetListModel(m_store, this);
    m_list->setModel(m_model);
    m_list->setItemDelegate(new PresetRowDelegate(this, m_list));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Restricts drags to this list; the move itself is done by movePresets on the store and not by
    // the view.
    m_list->setDragDropMode(QAbstractItemView::InternalMove);
    m_list->setDefaultDropAction(Qt::MoveAction);
    m_list->setDragEnabled(true);
    m_list->setAcceptDrops(true);
    m_list->setDropIndicatorShown(true);
    m_list->setMouseTracking(true);
    m_list->setFrameShape(QFrame::NoFrame);
    listLayout->addWidget(m_list, 1);
    listLayout->addWidget(divider(Qt::Horizontal, listColumn));
    auto *toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(8, 8, 8, 8);
    toolbar->setSpacing(8);
    auto makeTool = [&](const QString &symbolName, const QString &name, const QString &help) {
        auto *b = symbolButton(symbolName, name, help, listColumn);
        toolbar->addWidget(b);
        return b;
    };
    auto *add = makeTool(QStringLiteral("plus"), QStringLiteral("addPreset"), QStringLiteral("Add a new preset"));
    auto *import = makeTool(QStringLiteral("square.and.arrow.down"), QStringLiteral("importPresets"),
                            QStringLiteral("Import presets from a JSON file"));
    auto *exportButton = makeTool(QStringLiteral("square.and.arrow.up"), QStringLiteral("exportPresets"),
                                  QStringLiteral("Export presets as JSON"));
    toolbar->addStretch(1);
    auto *more = makeTool(QStringLiteral("ellipsis.circle"), QStringLiteral("morePresetActions"),
                          QStringLiteral("More preset actions"));
    more->setPopupMode(QToolButton::InstantPopup);
    // No menu arrow: the symbol says there is more.
    more->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    auto *menu = new QMenu(more);
    menu->addAction(QStringLiteral("Reset to Defaults\u2026"), this, [this] { confirmAndResetToDefaults(); });
    more->setMenu(menu);
    listLayout->addLayout(toolbar);
    row->addWidget(listColumn);
    row->addWidget(divider(Qt::Vertical, manage));
    m_detail = new QStackedWidget(manage);
    m_placeholder = new QWidget(m_detail);
    auto *placeholderLayout = new QVBoxLayout(m_placeholder);
    auto *hint = caption(QStringLiteral("Select a preset to edit"), m_placeholder);
    hint->setAlignment(Qt::AlignCenter);
    placeholderLayout->addStretch(1);
    placeholderLayout->addWidget(hint);
    placeholderLayout->addStretch(1);
    m_detail->addWidget(m_placeholder);
    row->addWidget(m_detail, 1);
    m_sections->addWidget(manage);

    auto *personalizationScroll = new QScrollArea(m_sections);
    personalizationScroll->setWidgetResizable(true);
    personalizationScroll->setFrameShape(QFrame::NoFrame);
    personalizationScroll->setWidget(new PersonalizationSettingsView(m_profiles, personalizationScroll));
    m_sections->addWidget(personalizationScroll);
    m_sections->addWidget(new ContextDefaultsSettingsView(m_contextDefaults, m_store, m_sections));

    connect(m_sectionControl, &SegmentedControl::activated, this,
            [this](int i) { selectSection(PresetsSection(i)); });
    connect(add, &QToolButton::clicked, this, &PresetsSettingsView::addPreset);
    connect(import, &QToolButton::clicked, this, &PresetsSettingsView::importPresetsFromFile);
    connect(exportButton, &QToolButton::clicked, this, &PresetsSettingsView::exportPresetsToFile);
    // Connected after setModel, which is what gives the view its selection model. An invalid
    // current index is ignored, so a list that loses its current row does not drop the chosen
    // preset.
    connect(m_list->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex &current) {
        if (current.isValid())
            selectPreset(current.data(presetIDRole).toString());
    });
    // The order matters: the reset clears the view's current row, ensureValidSelection may then
    // choose another ID, and only after that can the matching row be marked.
    connect(&m_store, &PresetStore::presetsChanged, this, [this] {
        m_model->reload();
        ensureValidSelection();
        syncListSelection();
    });
    // Nothing is selected yet, so this picks the first preset and opens its editor, or shows the
    // placeholder when the store is empty.
    ensureValidSelection();
    syncListSelection();
}

// Null while the placeholder is shown or another section is open. The pointer is good only until
// the next switch of editor, so don't keep it.
PresetEditorView *PresetsSettingsView::editor() const { return m_editor.data(); }

// Runs before the base class deletes the child widgets, so the editor is still alive to write its
// edits. The stores must therefore outlive this view.
PresetsSettingsView::~PresetsSettingsView() {
    if (m_editor)
        m_editor->flushPendingSave();
}

// m_section is set first because showEditorFor builds an editor only while it says manage. The
// chosen preset ID is kept while another section is open, so coming back reopens the same preset.
void PresetsSettingsView::selectSection(PresetsSection section) {
    m_section = section;
    m_sectionControl->setCurrent(int(section));
    // Leaving the list discards its editor (which writes its pending edits);
    // coming back builds it again from the store.
    if (section != PresetsSection::manage)
        showEditorFor(std::nullopt);
    m_sections->setCurrentIndex(int(section));
    if (section == PresetsSection::manage)
        showEditorFor(m_selectedPresetID);
}

// Selecting the same ID again does nothing, so a caller that needs a fresh editor for it must use
// rebuildEditor or clear the ID first. In another section only the ID is stored.
void PresetsSettingsView::selectPreset(const std::optional<QString> &presetID) {
    if (m_selectedPresetID == presetID)
        return;
    // Stored before the sync, which reads it to find the row.
    m_selectedPresetID = presetID;
    syncListSelection();
    if (m_section == PresetsSection::manage)
        showEditorFor(presetID);
}

// Makes the list's current row follow m_selectedPresetID and never the other way round. After a
// click the row is already current, so nothing happens.
void PresetsSettingsView::syncListSelection() {
    const auto &presets = m_store.presets();
    for (int i = 0; i < presets.size(); ++i) {
        if (m_selectedPresetID && presets[i].presetID == *m_selectedPresetID) {
            const QModelIndex index = m_model->index(i);
            if (m_list->currentIndex() != index) {
                // Without the blocker, currentChanged would lead back into selectPreset. It also
                // keeps the change from the view itself, which is why the viewport is repainted by
                // hand.
                const QSignalBlocker blocker(m_list->selectionModel());
                m_list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
                m_list->viewport()->update();
            }
            return;
        }
    }
    // Reached when no preset is selected or its ID is not in the store.
    const QSignalBlocker blocker(m_list->selectionModel());
    m_list->selectionModel()->clearSelection();
}

// Retires the open editor, writing or discarding its edits, and builds one for the given preset.
// No ID, an unknown ID or another section leads to the placeholder.
void PresetsSettingsView::showEditorFor(const std::optional<QString> &presetID, bool discardPending) {
    // Writing the old editor's edits can change the store, whose signal leads back here through
    // ensureValidSelection. The nested call is dropped and the outer one finishes the switch.
    if (m_switchingEditor)
        return;
    // An editor already open on this preset is kept along with its unsaved edits, unless the
    // caller asks for them to be discarded.
    if (m_editor && presetID && m_editor->presetID() == *presetID && !discardPending)
        return;
    m_switchingEditor = true;
    if (m_editor) {
        PresetEditorView *old = m_editor;
        // Cleared before the flush, so code run by the store's signal does not find an editor that
        // is on its way out.
        m_editor = nullptr;
        if (discardPending)
            old->discardPendingSave();
        else
            old->flushPendingSave();
        // Removing a page from the stack does not delete it. Deletion waits for the event loop, so
        // a call still running inside the old editor can return first.
        m_detail->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
    // Looked up only after the flush, because the flush may change the store's list: an earlier
    // pointer could dangle or miss the edits just written.
    const PresetOption *preset = nullptr;
    if (presetID)
        for (const auto &p : m_store.presets())
            if (p.presetID == *presetID) {
                preset = &p;
                break;
            }
    if (preset && m_section == PresetsSection::manage) {
        m_editor = new PresetEditorView(m_store, m_profiles, m_appState, *preset, m_clock, m_detail);
        m_detail->addWidget(m_editor);
        m_detail->setCurrentWidget(m_editor);
    } else {
        m_detail->setCurrentWidget(m_placeholder);
    }
    m_switchingEditor = false;
}

// Discarding also gets past the early return for an unchanged ID, which matters when a reset or
// import brings back a preset with the same ID but other content.
void PresetsSettingsView::rebuildEditor() { showEditorFor(m_selectedPresetID, true); }

// Keeps the selection while its preset exists, opening its editor if none is shown, and otherwise
// falls back to the first preset or to none.
void PresetsSettingsView::ensureValidSelection() {
    const auto &presets = m_store.presets();
    if (m_selectedPresetID) {
        for (const auto &preset : presets)
            if (preset.presetID == *m_selectedPresetID) {
                if (m_section == PresetsSection::manage && !m_editor)
                    showEditorFor(m_selectedPresetID);
                return;
            }
    }
    selectPreset(presets.isEmpty() ? std::nullopt : std::optional<QString>(presets.first().presetID));
    // Needed for an empty list: with nothing selected before, selectPreset sees no change and
    // returns, and this call brings up the placeholder. After a real change it finds the right
    // editor open and does nothing.
    if (m_section == PresetsSection::manage)
        showEditorFor(m_selectedPresetID);
}

void PresetsSettingsView::addPreset() {
    PresetOption preset;
    // A fresh UUID keeps the ID distinct from those in the list and in imported files, on which
    // selection, deletion and merging all depend.
    preset.presetID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    preset.kind = PresetOption::Kind::explain;
    preset.name = QStringLiteral("New Preset");
    preset.label = QStringLiteral("New Preset");
    preset.symbol = QStringLiteral("sparkles");
    preset.toneOptions = {PresetTone{QStringLiteral("default"), QStringLiteral("Default"), QString(), std::nullopt, {}}};
    // Must name the ID of a tone in toneOptions, here the single one created above.
    preset.defaultToneBehavior = DefaultToneBehavior::fixed(QStringLiteral("default"));
    preset.languageBehavior = PresetLanguageBehavior::preserveSource;
    preset.outputFormat = PresetOutputFormat::draftMessage;
    preset.resultBehavior = PresetResultBehavior::alwaysPaste;
    preset.isVisible = true;
    auto presets = m_store.presets();
    presets.append(preset);
    m_store.setPresets(presets);
    m_store.savePresets();
    // Comes after the store has the preset, since showEditorFor looks it up there and would show
    // the placeholder otherwise.
    selectPreset(preset.presetID);
}

// Changes a copy and hands it to the store, then leaves the loop at once because the list being
// walked may have changed. An unknown ID does nothing.
void PresetsSettingsView::toggleVisibility(const QString &presetID) {
    for (const auto &preset : m_store.presets())
        if (preset.presetID == presetID) {
            PresetOption copy = preset;
            copy.isVisible = !copy.isVisible;
            m_store.updatePreset(copy);
            return;
        }
}

// Deleting the selected preset moves the selection to the one that takes its place, or to the new
// last one. Deleting another preset leaves the selection and the open editor alone.
void PresetsSettingsView::removePreset(const QString &presetID) {
    const bool wasSelected = m_selectedPresetID == presetID;
    int position = -1;
    for (int i = 0; i < m_store.presets().size(); ++i)
        if (m_store.presets()[i].presetID == presetID) {
            position = i;
            break;
        }
    if (wasSelected && m_editor) {
        // The deleted preset's edits have nowhere to go.
        m_editor->discardPendingSave();
    }
    // Choose the next selection before the store publishes the shorter list.
    std::optional<QString> next = m_selectedPresetID;
    if (wasSelected) {
        QList<PresetOption> rest;
        for (const auto &p : m_store.presets())
            if (p.presetID != presetID)
                rest.append(p);
        // From A, B, C, deleting B at position 1 leaves A, C and picks index 1, which is C.
        // Deleting C at position 2 is capped to index 1, which is B.
        if (rest.isEmpty())
            next.reset();
        else if (position < 0)
            next = rest.first().presetID;
        else
            next = rest[std::min<qsizetype>(position, rest.size() - 1)].presetID;
        // Set before the deletion, so that a change signal finds a valid selection and does not
        // jump to the first preset.
        m_selectedPresetID = next;
    }
    m_store.deletePreset(presetID);
    if (wasSelected) {
        // Cleared so that selectPreset does not take next for the current selection and return
        // without switching the editor.
        m_selectedPresetID.reset();
        selectPreset(next);
    }
}

// Moves the given rows, in list order, to the gap before destination, which is counted before
// anything is removed. From A, B, C, D, E, rows 0 and 2 with destination 4 give B, D, A, C, E.
void PresetsSettingsView::movePresets(const QList<int> &sourceRows, int destination) {
    auto presets = m_store.presets();
    QList<int> rows = sourceRows;
    // Sorting keeps the moved presets in their relative order and puts repeated rows side by side,
    // which std::unique needs; a repeated row would otherwise be duplicated.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    QList<PresetOption> moved;
    int before = 0;
    for (int row : rows) {
        // One row out of range cancels the whole move. Only the local copy is in use here, so the
        // store is untouched.
        if (row < 0 || row >= presets.size())
            return;
        moved.append(presets[row]);
        if (row < destination)
            ++before;
    }
    // Removed from the highest row down, so the lower row numbers still to be removed stay
    // correct.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        presets.removeAt(*it);
    // Each moved row above the gap shifts it up by one. In the example before is 2, so insertion
    // starts at 4 - 2 = 2, after B and D.
    int insertAt = std::clamp(destination - before, 0, int(presets.size()));
    for (int i = 0; i < moved.size(); ++i)
        presets.insert(insertAt + i, moved[i]);
    // Dropping a row beside itself, such as row 1 at destination 1 or 2, rebuilds the same list,
    // and no save or change signal is caused.
    if (presets == m_store.presets())
        return;
    m_store.setPresets(presets);
    m_store.savePresets();
}

bool PresetsSettingsView::confirmAndResetToDefaults() {
    const int answer = m_dialogs.ask(
        this, QStringLiteral("Reset presets to defaults?"),
        QStringLiteral("This replaces your presets with the built-in defaults. Your custom presets and edits will be lost."),
        {{QStringLiteral("Cancel"), SettingsDialogs::Role::cancel}, {QStringLiteral("Reset"), SettingsDialogs::Role::destructive}});
    // The answer is the position in the button list above, so 1 is Reset; reordering the buttons
    // means changing this test. Any other answer keeps the list.
    if (answer != 1)
        return false;
    resetToDefaults();
    return true;
}

void PresetsSettingsView::resetToDefaults() {
    // The open editor's pending edits belong to a list that no longer exists.
    if (m_editor)
        m_editor->discardPendingSave();
    m_store.setPresets(PresetStore::seedPresets());
    m_store.savePresets();
    const auto &presets = m_store.presets();
    // Set directly, since selectPreset would return early if the first preset was already
    // selected. rebuildEditor then replaces the editor in either case.
    m_selectedPresetID = presets.isEmpty() ? std::nullopt : std::optional<QString>(presets.first().presetID);
    syncListSelection();
    rebuildEditor();
}

// --- import and export ---------------------------------------------------------------

QString PresetsSettingsView::importDialogMessage(int count) {
    return QStringLiteral("File contains ") + plural(count, QStringLiteral("preset")) +
           QStringLiteral(". Merge adds only presets with new IDs. Replace overwrites your current list.");
}

// Reads and decodes the file before asking anything, so an unreadable or oversized file is
// reported without a choice to make. The store is not touched until applyPresetImport.
void PresetsSettingsView::importPresetsFromFile() {
    const auto path = m_dialogs.openJsonFile(this, QStringLiteral("Import Presets"),
                                             QStringLiteral("Choose a Vexlo preset export JSON file."));
    if (!path)
        return;
    QByteArray data;
    int count = 0;
    try {
        QFile file(*path);
        // Refuses a large file by its reported size before any of it is loaded.
        if (QFileInfo(*path).size() > PresetImportLimits::maxFileBytes)
            throw MessageError(QStringLiteral("This file is larger than 2 MB, too large to be a preset export."));
        if (!file.open(QIODevice::ReadOnly))
            throw MessageError(file.errorString());
        // Reads at most one byte past the limit, because the reported size may not match what can
        // be read. A file of exactly 2097152 bytes passes, while one more byte is enough to be
        // refused.
        data = file.read(PresetImportLimits::maxFileBytes + 1);
        if (data.size() > PresetImportLimits::maxFileBytes)
            throw MessageError(QStringLiteral("This file is larger than 2 MB, too large to be a preset export."));
        // Decoded here for the count in the question and to catch a malformed file early. The
        // bytes, not the path, are passed on, so a file changed while the dialog is open has no
        // effect.
        count = int(PresetStore::decodePresetImport(data).size());
    } catch (const Error &error) {
        m_dialogs.inform(this, QStringLiteral("Import Failed"), error.description(), true);
        return;
    }
    const int answer = m_dialogs.ask(this, QStringLiteral("Import Presets"), importDialogMessage(count),
                                     {{QStringLiteral("Merge"), SettingsDialogs::Role::normal},
                                      {QStringLiteral("Replace"), SettingsDialogs::Role::destructive},
                                      {QStringLiteral("Cancel"), SettingsDialogs::Role::cancel}});
    // Here 0 is Merge and 1 is Replace, by position in the list above; any other answer drops the
    // import.
    if (answer == 0 || answer == 1)
        applyPresetImport(data, answer == 1);
}

// Decodes the bytes itself, so it can be called without importPresetsFromFile. Errors from
// decoding or from the limits end in the catch below, before the store has been changed.
void PresetsSettingsView::applyPresetImport(const QByteArray &data, bool replace) {
    QString message;
    try {
        QList<PresetOption> decoded = PresetStore::decodePresetImport(data);
        // Counted now, because the list is moved from or filtered below and the message reports
        // what the file held.
        const int inFile = int(decoded.size());
        if (replace && decoded.isEmpty())
            throw MessageError(QStringLiteral("This file contains no presets. Replacing would empty your preset list, "
                                              "so nothing was changed."));
        // Without an app state the default capture key still counts as taken, and there is no
        // recall key to compare with.
        VexloShortcut capture = CaptureCoordinator::defaultCaptureShortcut();
        std::optional<VexloShortcut> recall;
        if (m_appState) {
            capture = m_appState->captureCoordinator().shortcut();
            recall = m_appState->captureCoordinator().recallShortcut();
        }
        if (replace) {
            // Comes before the editor's edits are discarded, because it throws when the counts are
            // too high and a failed import must leave those edits alone. Nothing is passed as
            // kept, since no current preset stays.
            SanitizedImport clean = sanitizeImportedPresets(std::move(decoded), capture, recall, {});
            // The open editor's working copy belongs to the list being replaced.
            if (m_editor)
                m_editor->discardPendingSave();
            m_store.setPresets(clean.presets);
            m_store.savePresets();
            message = QStringLiteral("Replaced your preset list with ") + plural(inFile, QStringLiteral("preset")) +
                      QStringLiteral(".") + clean.notes();
            // An imported preset may carry the ID that is open, in which case the change signal
            // would leave the old editor in place with the old content.
            rebuildEditor();
        } else {
            // Merging goes by ID alone: a preset whose ID is already in the list is left out, even
            // if its content differs, so current presets are not overwritten.
            QSet<QString> existing;
            for (const auto &preset : m_store.presets())
                existing.insert(text::trimmed(preset.presetID));
            QList<PresetOption> fresh;
            for (const auto &preset : decoded)
                if (!existing.contains(preset.presetID))
                    fresh.append(preset);
            // The current presets are passed as kept, so an imported hot key that one of them
            // already uses is dropped. The open editor is not discarded here, because its preset
            // stays in the list.
            SanitizedImport clean = sanitizeImportedPresets(std::move(fresh), capture, recall, m_store.presets());
            auto merged = m_store.presets();
            merged.append(clean.presets);
            const int added = int(clean.presets.size());
            m_store.setPresets(merged);
            m_store.savePresets();
            // Skipped is the file's count less those added: with 5 in the file and 3 added it
            // reads "added 3, skipped 2 duplicate IDs". The notes bring their own leading space or
            // are empty.
            message = QStringLiteral("Imported ") + plural(inFile, QStringLiteral("preset")) + QStringLiteral(": added ") +
                      QString::number(added) + QStringLiteral(", skipped ") +
                      plural(inFile - added, QStringLiteral("duplicate ID")) + QStringLiteral(".") + clean.notes();
        }
    } catch (const Error &error) {
        m_dialogs.inform(this, QStringLiteral("Import Failed"), error.description(), true);
        return;
    }
    // Covers a list that was empty before and a selected preset that a replacement removed; a
    // selection that is still valid is kept.
    ensureValidSelection();
    m_dialogs.inform(this, QStringLiteral("Import Complete"), message);
}

void PresetsSettingsView::exportPresetsToFile() {
    const auto path = m_dialogs.saveJsonFile(this, QStringLiteral("Export Presets"),
                                             QStringLiteral("Save your current preset list as a JSON file."),
                                             PresetStore::exportFileName);
    if (!path)
        return;
    // QSaveFile writes to a temporary file and puts it in place only on commit, so a failed export
    // leaves an existing file at that path as it was.
    QSaveFile file(*path);
    const QByteArray document = m_store.exportPresets(true);
    // The steps run left to right and stop at the first failure. A short write counts as one, so a
    // partial document is never committed.
    if (!file.open(QIODevice::WriteOnly) || file.write(document) != document.size() || !file.commit()) {
        m_dialogs.inform(this, QStringLiteral("Export Failed"), file.errorString(), true);
        return;
    }
    m_dialogs.inform(this, QStringLiteral("Export Complete"),
                     QStringLiteral("Exported ") + plural(m_store.presets().size(), QStringLiteral("preset")) +
                         QStringLiteral(" to ") + QFileInfo(*path).fileName() + QStringLiteral("."));
}

} // namespace vexlo::settings
