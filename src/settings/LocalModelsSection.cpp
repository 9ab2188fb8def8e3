/*
 * Turns the download state of each listed model into a card and passes clicks on to the downloader
 * or the model selection. Change signals from the downloader, settings, selection and app lead to
 * refresh(), which updates the cards and stores in each the action its button stands for; a click
 * finds that action by model id and performs it. Disk usage takes a separate path: a pool thread
 * measures it and queues the result back to the GUI thread, numbered so that outdated results can
 * be dropped. The downloader may be absent, so it is tested before each use.
 */
#include "settings/LocalModelsSection.h"

#include "app/AppServices.h"
#include "app/AppState.h"
#include "app/LocalModelSelection.h"
#include "app/ProviderSettingsViewModel.h"
#include "generation/PresetIcons.h"
#include "settings/SettingsDialogs.h"
#include "settings/SettingsStyle.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QThreadPool>
#include <QVBoxLayout>

namespace vexlo::settings {

using companion::VexloStatusBadge;
using companion::VexloStatusTint;
using Kind = LocalModelDownloader::DownloadState::Kind;

namespace {

// The flat card behind a model and behind the memory warning.
class CardFrame : public QWidget {
public:
    explicit CardFrame(QWidget *parent) : QWidget(parent) {}

protected:
    // The rectangle is inset by half a pixel on each side: a 200 by 60 widget gets a 199 by 59
    // card starting at (0.5, 0.5).
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        companion::paintCardBackground(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5),
                                       companion::colors::secondary(), 10);
    }
};

} // namespace

// Depends on its two arguments alone, so equal inputs give equal rows. `active` matters just for a
// completed download; an active model that is missing or still downloading looks like any other in
// that state.
LocalModelRowState localModelRowState(const LocalModelDownloader::DownloadState &state, bool active) {
    switch (state.kind()) {
    case Kind::notDownloaded:
        break;
    case Kind::downloading:
        return {QStringLiteral("Downloading"), QStringLiteral("arrow.down.circle.fill"), VexloStatusTint::info,
                QStringLiteral("Cancel"), LocalModelActionState::cancelDownload, false};
    case Kind::completed:
        // The active model offers deletion and any other downloaded one offers selection, so a
        // card's button never deletes a model that is not active.
        if (active)
            return {QStringLiteral("Active"), QStringLiteral("checkmark.seal.fill"), VexloStatusTint::success,
                    QStringLiteral("Delete"), LocalModelActionState::deleteModel, false};
        return {QStringLiteral("Downloaded"), QStringLiteral("checkmark.circle"), VexloStatusTint::accent,
                QStringLiteral("Select as Active"), LocalModelActionState::selectActive, true};
    // The whole error text goes into the badge label, and the button offers the download again as
    // a retry, without the accent a first download gets.
    case Kind::failed:
        return {QStringLiteral("Download Failed: ") + state.errorDescription(),
                QStringLiteral("exclamationmark.triangle.fill"), VexloStatusTint::danger, QStringLiteral("Download"),
                LocalModelActionState::download, false};
    }
    return {QStringLiteral("Not Downloaded"), QStringLiteral("arrow.down.circle"), VexloStatusTint::neutral,
            QStringLiteral("Download"), LocalModelActionState::download, true};
}

// Divides by 10^9, not 2^30, and rounds to one decimal: 4,700,000,000 bytes read "4.7 GB", while
// 40,000,000 bytes read "0.0 GB".
QString localModelStorageText(qint64 bytes) {
    return QString::asprintf("%.1f GB", double(std::max<qint64>(bytes, 0)) / 1'000'000'000.0);
}

// The widgets belong to Qt's parent tree, not to the card, so the guarded pointers turn null when
// a widget is destroyed first. `action` is what the button did when last drawn, and is what a
// click runs.
struct LocalModelsSection::Card {
    LocalModelDescriptor model;
    QPointer<QWidget> frame;
    QPointer<VexloStatusBadge> badge;
    QPointer<QPushButton> button;
    LocalModelActionState action = LocalModelActionState::download;
};

LocalModelsSection::LocalModelsSection(AppState &app, LocalModelSelection &selection, SettingsDialogs &dialogs,
                                       QWidget *parent)
    : QWidget(parent), m_app(app), m_settings(app.providerSettingsViewModel()), m_selection(selection),
      m_dialogs(dialogs), m_downloader(&app.services().modelDownloader()) {
    setObjectName(QStringLiteral("localModels"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(
        caption(QStringLiteral("Download and manage on-device models used by the Local (MLX) provider."), this));

    // The memory warning of a large model just chosen.
    m_ramCard = new CardFrame(this);
    m_ramCard->setObjectName(QStringLiteral("ramWarning"));
    auto *warningRow = new QHBoxLayout(m_ramCard);
    warningRow->setContentsMargins(10, 8, 10, 8);
    warningRow->setSpacing(8);
    auto *triangle = new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), 14, m_ramCard);
    triangle->setTint(statusColor(StatusColor::orange, palette()));
    warningRow->addWidget(triangle, 0, Qt::AlignTop);
    auto *warningColumn = new QVBoxLayout;
    warningColumn->setSpacing(4);
    m_ramText = caption(QString(), m_ramCard);
    m_ramText->setObjectName(QStringLiteral("ramWarningText"));
    setCaptionTone(m_ramText, Tone::primary);
    warningColumn->addWidget(m_ramText);
    auto *anyway = smallButton(QStringLiteral("Use it anyway"), QStringLiteral("useItAnyway"), QString(), m_ramCard);
    connect(anyway, &QPushButton::clicked, this, &LocalModelsSection::dismissRAMWarning);
    warningColumn->addWidget(anyway, 0, Qt::AlignLeft);
    warningRow->addLayout(warningColumn, 1);
    column->addWidget(m_ramCard);

    // A way back into the first-launch window.
    m_helpRow = new QWidget(this);
    m_helpRow->setObjectName(QStringLiteral("downloadGuideRow"));
    auto *helpLayout = new QHBoxLayout(m_helpRow);
    helpLayout->setContentsMargins(0, 0, 0, 0);
    helpLayout->addWidget(caption(QStringLiteral("Need help picking your first model?"), m_helpRow), 1);
    helpLayout->addSpacing(8);
    m_guide = smallButton(QStringLiteral("Open Download Guide"), QStringLiteral("openDownloadGuide"),
                          QStringLiteral("Re-open the first-launch local model setup prompt."), m_helpRow);
    // The `true` marks a request made by the user through the button rather than an evaluation at
    // startup.
    connect(m_guide, &QPushButton::clicked, this, [this] { m_selection.evaluateFirstLaunchPrompt(true); });
    helpLayout->addWidget(m_guide, 0, Qt::AlignVCenter);
    column->addWidget(m_helpRow);

    m_cardColumn = new QVBoxLayout;
    m_cardColumn->setSpacing(8);
    column->addLayout(m_cardColumn);

    auto *storageRow = new QHBoxLayout;
    storageRow->addWidget(plainLabel(QStringLiteral("Total local model storage"), this));
    storageRow->addStretch(1);
    m_storage = plainLabel(QString(), this);
    m_storage->setObjectName(QStringLiteral("localModelStorage"));
    setCaptionTone(m_storage, Tone::secondary);
    storageRow->addWidget(m_storage);
    column->addLayout(storageRow);

    // A download change affects both the cards and the disk space, whereas the signals below only
    // need the cards redrawn.
    if (m_downloader)
        connect(m_downloader, &LocalModelDownloader::downloadStateChanged, this, [this] {
            refresh();
            refreshStorage();
        });
    connect(&m_settings, &ProviderSettingsViewModel::changed, this, &LocalModelsSection::refresh);
    connect(&m_selection, &LocalModelSelection::changed, this, &LocalModelsSection::refresh);
    connect(&m_app, &AppState::changed, this, &LocalModelsSection::refresh);
    // The listed category is still empty here, so this first call also builds the cards.
    refresh();
    refreshStorage();
}

// Defined here because destroying the vector of cards needs the complete Card type, which the
// header only declares.
LocalModelsSection::~LocalModelsSection() = default;

// Measures again on each show, which picks up changes to the cache made while the section was
// hidden.
void LocalModelsSection::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    refreshStorage();
}

QList<LocalModelDescriptor> LocalModelsSection::listedModels() const {
    return LocalModelDescriptor::models(m_settings.isVisionCaptureMode() ? LocalModelCategory::vision
                                                                         : LocalModelCategory::text);
}

// Follows the same capture mode test as listedModels(), so the id is compared with models of its
// own kind.
QString LocalModelsSection::activeModelID() const {
    return m_settings.isVisionCaptureMode() ? m_settings.localVisionModelID() : m_settings.localModelID();
}

// The `settings::` prefix is needed: inside the class this method's name hides the free function
// that does the mapping.
LocalModelRowState LocalModelsSection::localModelRowState(const LocalModelDescriptor &model) const {
    const auto state = m_downloader ? m_downloader->stateOf(model.id) : LocalModelDownloader::DownloadState();
    return settings::localModelRowState(state, model.id == activeModelID());
}

void LocalModelsSection::performLocalModelAction(const LocalModelDescriptor &model, LocalModelActionState action) {
    switch (action) {
    case LocalModelActionState::download:
        if (m_downloader)
            m_downloader->startDownload(model.id);
        return;
    case LocalModelActionState::cancelDownload:
        if (m_downloader)
            m_downloader->cancelDownload(model.id);
        return;
    case LocalModelActionState::selectActive:
        m_selection.selectLocalModel(model);
        return;
    case LocalModelActionState::deleteModel:
        break;
    }
    if (model.id != activeModelID()) {
        // Another model's files go at once: only the active one asks.
        if (m_downloader)
            m_downloader->deleteModel(model.id);
        return;
    }
    // Set before the dialog opens, since confirmActiveModelDeletion() takes the model from here
    // and does nothing when it is empty.
    m_pendingDeletion = model;
    // Events can run while the dialog waits for an answer, and the section may be destroyed
    // meanwhile; no member may be touched until this pointer has been checked.
    QPointer<LocalModelsSection> self(this);
    const int answer = m_dialogs.ask(window(), QStringLiteral("Delete Active Model?"),
                                     QStringLiteral("This will unload the model and reset your Active selection."),
                                     {{QStringLiteral("Delete Model"), SettingsDialogs::Role::destructive},
                                      {QStringLiteral("Cancel"), SettingsDialogs::Role::cancel}});
    if (!self)
        return;
    // Answer 0 stands for the first button in the list above, so the order of the buttons matters.
    if (answer == 0)
        confirmActiveModelDeletion();
    // However the dialog closed, nothing waits for it any more.
    m_pendingDeletion.reset();
}

// Works from the pending model's own category, not the current capture mode, so a mode change in
// the meantime cannot unload or reset the wrong kind. The pending value is copied and emptied
// first, which makes a second call return at once.
void LocalModelsSection::confirmActiveModelDeletion() {
    if (!m_pendingDeletion)
        return;
    const LocalModelDescriptor model = *m_pendingDeletion;
    m_pendingDeletion.reset();
    if (m_downloader)
        m_downloader->deleteModel(model.id);
    const bool vision = model.category == LocalModelCategory::vision;
    LocalModelRuntime *runtime = m_app.services().localModels.get();
    if (runtime)
        (vision ? runtime->visionModels() : runtime->textModels()).unload();
    // If the deleted model is itself the default, the active id stays the same although its files
    // are gone, so its card offers the download again.
    const QString fallback = LocalModelDescriptor::defaultModel(model.category).id;
    // The setters store the choice and refresh the download flags.
    if (vision)
        m_settings.setLocalVisionModelID(fallback);
    else
        m_settings.setLocalModelID(fallback);
    m_settings.persistSettings();
    m_settings.refreshSelectedModelDownloadFlags();
}

void LocalModelsSection::dismissRAMWarning() { m_selection.dismissRAMWarning(); }

// Old frames are hidden at once because deleteLater() waits for the event loop; otherwise they
// would show beside the new cards until then. The new cards have blank badges and buttons until
// refresh() calls updateCard() on them.
void LocalModelsSection::rebuildCards() {
    for (Card &card : m_cards) {
        if (card.frame) {
            card.frame->hide();
            // A click may still be on its way out of this card's button.
            card.frame->deleteLater();
        }
    }
    m_cards.clear();
    for (const LocalModelDescriptor &model : listedModels()) {
        Card card;
        card.model = model;
        auto *frame = new CardFrame(this);
        frame->setObjectName(QStringLiteral("localModelCard"));
        frame->setProperty("modelID", model.id);
        auto *row = new QHBoxLayout(frame);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(12);
        auto *text = new QVBoxLayout;
        text->setSpacing(4);
        text->addWidget(sectionTitle(model.displayName, frame));
        auto *size = caption(model.paramCount + QStringLiteral(" \u2022 ") + model.quantization, frame);
        size->setWordWrap(false);
        text->addWidget(size);
        text->addWidget(caption(model.qualityNotes, frame));
        row->addLayout(text, 1);
        row->addSpacing(8);
        auto *controls = new QVBoxLayout;
        controls->setSpacing(8);
        card.badge = new VexloStatusBadge(QString(), QString(), VexloStatusTint::neutral, frame);
        // A long failure reason is cut; the tooltip holds all of it.
        card.badge->setMaximumWidth(300);
        controls->addWidget(card.badge, 0, Qt::AlignRight);
        card.button = smallButton(QString(), QStringLiteral("localModelAction"), QString(), frame);
        card.button->setMinimumWidth(130);
        // The handler keeps the id rather than a pointer to the card, because growing or clearing
        // the vector would leave such a pointer dangling.
        const QString id = model.id;
        connect(card.button, &QPushButton::clicked, this, [this, id] { runAction(id); });
        controls->addWidget(card.button, 0, Qt::AlignRight);
        controls->addStretch(1);
        row->addLayout(controls);
        card.frame = frame;
        m_cardColumn->addWidget(frame);
        m_cards.push_back(std::move(card));
    }
}

// Stores the action together with the label it belongs to, so that what the button says and what a
// click does change in one step.
void LocalModelsSection::updateCard(Card &card) {
    const LocalModelRowState state = localModelRowState(card.model);
    card.action = state.action;
    if (card.badge) {
        card.badge->setStatus(state.badgeLabel, state.badgeSymbol, state.badgeTint);
        card.badge->setToolTip(state.badgeLabel);
    }
    if (card.button) {
        card.button->setText(state.actionLabel);
        // Prominent buttons carry the accent, like a dialog's default button.
        setProminent(card.button, state.actionProminent);
    }
}

void LocalModelsSection::runAction(const QString &modelID) {
    const Card *found = findCard(modelID);
    if (!found)
        return;
    // The action of the state shown, not of one computed since; copies, since
    // the action may change the cards.
    const LocalModelDescriptor model = found->model;
    const LocalModelActionState action = found->action;
    performLocalModelAction(model, action);
}

void LocalModelsSection::refresh() {
    const LocalModelCategory category =
        m_settings.isVisionCaptureMode() ? LocalModelCategory::vision : LocalModelCategory::text;
    // An empty optional differs from every category, so the first call always rebuilds. Later
    // calls with the same category skip this and keep the existing widgets, including a button
    // whose click is being handled.
    if (m_listedCategory != category) {
        m_listedCategory = category;
        rebuildCards();
    }
    for (Card &card : m_cards)
        updateCard(card);
    const auto &warning = m_selection.localModelRAMWarningMessage();
    m_ramText->setText(warning.value_or(QString()));
    m_ramCard->setVisible(warning.has_value());
    m_helpRow->setVisible(!m_selection.hasCompletedFirstDownload());
}

void LocalModelsSection::refreshStorage() {
    if (!m_downloader)
        return;
    // Each call takes a new number on the GUI thread. If measurement 5 finishes after 6 was
    // started, its number no longer matches and its result is dropped.
    const quint64 measurement = ++m_measurement;
    const hub::HubCache cache = m_downloader->cache();
    QPointer<LocalModelsSection> self(this);
    // The worker gets a copy of the cache description and does not touch the section; it merely
    // carries the guarded pointer along. That pointer is tested on the GUI thread, where widgets
    // are destroyed, and the application object serves as the receiver because the section may be
    // gone by then.
    QThreadPool::globalInstance()->start([cache, self, measurement] {
        const qint64 bytes = LocalModelDownloader::totalDiskUsage(cache);
        QMetaObject::invokeMethod(
            qApp,
            [self, bytes, measurement] {
                if (self)
                    self->setStorage(bytes, measurement);
            },
            Qt::QueuedConnection);
    });
}

// A dropped result emits no signal either, so storageMeasured comes only with a figure that was
// put on display.
void LocalModelsSection::setStorage(qint64 bytes, quint64 measurement) {
    // An older measurement that finished late is not shown.
    if (measurement != m_measurement)
        return;
    m_storage->setText(localModelStorageText(bytes));
    emit storageMeasured(bytes);
}

// The returned pointer is good only until the next rebuildCards(), so callers copy what they need
// before running anything that could change the list.
const LocalModelsSection::Card *LocalModelsSection::findCard(const QString &modelID) const {
    for (const Card &card : m_cards)
        if (card.model.id == modelID)
            return &card;
    return nullptr;
}

// Null has two causes here: the model is not listed, or its frame has already been destroyed. The
// two lookups below behave the same way.
QWidget *LocalModelsSection::card(const QString &modelID) const {
    const Card *found = findCard(modelID);
    return found ? found->frame.data() : nullptr;
}

QPushButton *LocalModelsSection::actionButton(const QString &modelID) const {
    const Card *found = findCard(modelID);
    return found ? found->button.data() : nullptr;
}

VexloStatusBadge *LocalModelsSection::badge(const QString &modelID) const {
    const Card *found = findCard(modelID);
    return found ? found->badge.data() : nullptr;
}

} // namespace vexlo::settings
