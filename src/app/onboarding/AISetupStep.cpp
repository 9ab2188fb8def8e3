/*
 * Shows the AI setup card, which holds a provider picker above either an API form or a local model
 * panel. The constructor creates both panels once, and refresh() then brings the widgets in line
 * with the view models, the downloader and the local m_replacing flag. URL and model edits go to
 * the provider settings as they are typed, while a typed API key stays in its field until
 * saveAndTest() stores it. The local panel's status rows are the exception to the fixed widgets:
 * rebuildLocalRows() replaces them when the download state changes.
 */
#include "app/onboarding/AISetupStep.h"

#include "app/AppState.h"
#include "app/LocalModelSelection.h"
#include "app/PermissionsViewModel.h"
#include "app/ProviderSettingsViewModel.h"
#include "app/onboarding/SetupStyle.h"
#include "settings/SettingsStyle.h"
#include "base/Async.h"
#include "localmodels/LocalModelDownloader.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace vexlo {

using namespace setupstyle;
using Kind = LocalModelDownloader::DownloadState::Kind;

namespace {

// Puts the widgets side by side in a new container, which becomes their parent through the layout.
// With stretchLast the spare width goes to the right end, so the items stay packed at the left.
QWidget *row(QWidget *parent, std::initializer_list<QWidget *> widgets, bool stretchLast = true) {
    auto *w = new QWidget(parent);
    auto *layout = new QHBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // Items keep their own height, centred on the row: a symbol label drawn
    // at its first line stays level with its text.
    for (QWidget *child : widgets)
        layout->addWidget(child, 0, Qt::AlignVCenter);
    if (stretchLast)
        layout->addStretch(1);
    return w;
}

// setText() moves the cursor to the end and drops the selection and undo history, so it is skipped
// when the text is already right. It does not emit textEdited either, so a refresh never writes a
// value back to the settings.
void setTextKeepingEdits(QLineEdit *field, const QString &text) {
    if (field->text() != text)
        field->setText(text);
}

} // namespace

AISetupStep::AISetupStep(AppState &app, LocalModelSelection &selection, LocalModelDownloader &downloader,
                         QWidget *parent)
    : QWidget(parent), m_app(app), m_selection(selection), m_downloader(downloader) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *frame = new CardFrame(this);
    outer->addWidget(frame);
    auto *column = new QVBoxLayout(frame);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(12);

    // Header: symbol, title, readiness badge.
    m_headerSymbol = new settings::SymbolLabel(QStringLiteral("sparkles"), 20, frame);
    m_headerSymbol->setFixedSize(24, 24);
    auto *title = label(QStringLiteral("Step 1: AI Setup"), TextStyle::headline);
    m_badge = new Capsule(QStringLiteral("circle.dashed"), QStringLiteral("Required"), color(Tint::orange));
    m_badge->setObjectName(QStringLiteral("readinessBadge"));
    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(m_headerSymbol);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(m_badge);
    column->addLayout(header);

    // Provider picker: one segment per provider option.
    auto *pickerRow = new QHBoxLayout;
    pickerRow->setSpacing(0);
    auto *pickerLabel = label(QStringLiteral("Provider"), TextStyle::callout);
    pickerLabel->setMinimumWidth(90);
    pickerRow->addWidget(pickerLabel);
    const auto options = allProviderOptions();
    QStringList titles;
    // Titles are added in the order of the options, so a segment's id is also its index in that
    // list. The activated handler and refresh() both depend on this.
    for (ProviderOption option : options)
        titles << displayName(option);
    m_providers = new settings::SegmentedControl(titles, frame);
    m_providers->setObjectName(QStringLiteral("providerPicker"));
    m_providers->setAccessibleName(QStringLiteral("Provider"));
    pickerRow->addWidget(m_providers);
    pickerRow->addStretch(1);
    column->addLayout(pickerRow);
    connect(m_providers, &settings::SegmentedControl::activated, this, [this, options](int id) {
        // The id is checked against the list before it is used as an index, and choosing the
        // current provider again does not set it a second time. The refresh runs in either case.
        if (id >= 0 && id < options.size() && m_app.providerSettingsViewModel().selectedProvider() != options[id])
            m_app.providerSettingsViewModel().setSelectedProvider(options[id]);
        refresh();
    });

    // API form: label-left, control-right rows.
    m_apiPanel = new QWidget(frame);
    auto *api = new QVBoxLayout(m_apiPanel);
    api->setContentsMargins(0, 0, 0, 0);
    api->setSpacing(10);
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    grid->setColumnMinimumWidth(0, 78);
    grid->setColumnStretch(1, 1);

    m_replaceButton = button(QStringLiteral("Replace Key"), {}, ButtonKind::bordered);
    m_savedRow = row(m_apiPanel, {symbolLabel(QStringLiteral("key.fill"), QStringLiteral("API key saved"),
                                              TextStyle::caption, secondaryText()),
                                  m_replaceButton});
    m_keyField = new QLineEdit(m_apiPanel);
    m_keyField->setEchoMode(QLineEdit::Password);
    m_keyField->setPlaceholderText(QStringLiteral("API key"));
    m_keyField->setAccessibleName(QStringLiteral("API key"));
    // The key row is the bare field itself, not a container, so hiding m_keyRow in refresh() hides
    // the input.
    m_keyRow = m_keyField;
    m_useSavedButton = button(QStringLiteral("Use Saved Key"), {}, ButtonKind::borderless);
    applyTextStyle(m_useSavedButton, TextStyle::caption);
    m_useSavedRow = row(m_apiPanel, {m_useSavedButton});
    // The saved-key row, the field and the way back to the saved key share one grid cell. Hidden
    // widgets take no space in a layout, so the cell shrinks to whatever refresh() leaves visible.
    auto *keyCell = new QVBoxLayout;
    keyCell->setSpacing(2);
    keyCell->addWidget(m_savedRow);
    keyCell->addWidget(m_keyField);
    keyCell->addWidget(m_useSavedRow);
    // The label stands level with the first line of its cell (the field, or
    // the saved-key row).
    auto *keyLabel = label(QStringLiteral("API key"), TextStyle::callout);
    keyLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Giving the label the field's height and centring its text vertically keeps it level with the
    // field, even when the Use Saved Key row makes the cell taller.
    keyLabel->setMinimumHeight(m_keyField->sizeHint().height());
    grid->addWidget(keyLabel, 0, 0, Qt::AlignLeft | Qt::AlignTop);
    grid->addLayout(keyCell, 0, 1);

    m_baseURLField = new QLineEdit(m_apiPanel);
    m_baseURLField->setPlaceholderText(QStringLiteral("Base URL"));
    m_baseURLField->setAccessibleName(QStringLiteral("Base URL"));
    grid->addWidget(label(QStringLiteral("Base URL"), TextStyle::callout), 1, 0);
    grid->addWidget(m_baseURLField, 1, 1);
    m_modelField = new QLineEdit(m_apiPanel);
    m_modelField->setPlaceholderText(QStringLiteral("Model"));
    m_modelField->setAccessibleName(QStringLiteral("Model"));
    grid->addWidget(label(QStringLiteral("Model"), TextStyle::callout), 2, 0);
    grid->addWidget(m_modelField, 2, 1);
    api->addLayout(grid);

    m_saveButton = button(QStringLiteral("Save & Test"), QStringLiteral("checkmark.shield"), ButtonKind::prominent);
    api->addWidget(row(m_apiPanel, {m_saveButton}));
    // The cast is unchecked and relies on symbolLabel() creating a SymbolTextLabel; refresh()
    // needs that type to change the symbol and text later. The same holds for m_localName.
    m_message = static_cast<SymbolTextLabel *>(symbolLabel({}, {}, TextStyle::caption, secondaryText(), true));
    m_message->setObjectName(QStringLiteral("validationMessage"));
    api->addWidget(m_message);
    column->addWidget(m_apiPanel);

    connect(m_replaceButton, &QPushButton::clicked, this, [this] {
        // The flag makes refresh() swap the saved-key row for the field. Focus is set only
        // afterwards, because a hidden field cannot take it yet.
        m_replacing = true;
        refresh();
        m_keyField->setFocus();
    });
    connect(m_useSavedButton, &QPushButton::clicked, this, [this] {
        // The half-typed key is dropped before the saved one is shown again; otherwise
        // saveAndTest() would still find it in the hidden field and store it.
        m_keyField->clear();
        m_replacing = false;
        refresh();
    });
    // Typing a key changes nothing in the settings. The refresh is there because the Save & Test
    // button depends on whether this field is empty.
    connect(m_keyField, &QLineEdit::textEdited, this, [this] { refresh(); });
    connect(m_baseURLField, &QLineEdit::textEdited, this,
            [this](const QString &text) { m_app.providerSettingsViewModel().setAPIBaseURL(text); });
    connect(m_modelField, &QLineEdit::textEdited, this,
            [this](const QString &text) { m_app.providerSettingsViewModel().setModelName(text); });
    connect(m_saveButton, &QPushButton::clicked, this, [this] { saveAndTest(); });

    // Local panel.
    m_localPanel = new QWidget(frame);
    auto *local = new QVBoxLayout(m_localPanel);
    local->setContentsMargins(0, 0, 0, 0);
    local->setSpacing(8);
    m_localName = static_cast<SymbolTextLabel *>(symbolLabel(QStringLiteral("desktopcomputer"), {},
                                                             TextStyle::subheadline));
    m_localSummary = label({}, TextStyle::caption, secondaryText());
    local->addWidget(m_localName);
    local->addWidget(m_localSummary);
    // Left empty here; rebuildLocalRows() fills it on the first refresh, when m_localRowsKey does
    // not match yet.
    m_localRows = new QVBoxLayout;
    m_localRows->setSpacing(6);
    local->addLayout(m_localRows);
    auto *advanced = button(QStringLiteral("Advanced Models..."), {}, ButtonKind::borderless);
    applyTextStyle(advanced, TextStyle::caption);
    connect(advanced, &QPushButton::clicked, this, [this] { m_app.openSettings(SettingsTab::advanced); });
    local->addWidget(row(m_localPanel, {advanced}));
    column->addWidget(m_localPanel);

    refresh();
}

QAbstractButton *AISetupStep::providerButton(int index) const { return m_providers->button(index); }

// Derives what the card shows from current state and can be called repeatedly. The values it reads
// from the fields themselves are the key text and which field has focus.
void AISetupStep::refresh() {
    const auto &settings = m_app.providerSettingsViewModel();
    const auto &permissions = m_app.permissionsViewModel();
    const bool ready = permissions.generationStepComplete();
    m_headerSymbol->setSymbol(ready ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("sparkles"));
    m_headerSymbol->setTint(ready ? color(Tint::green) : color(Tint::accent));

    // Ready wins over a running validation or download, so the badge stays green while an already
    // complete setup is being tested again.
    if (ready)
        m_badge->set(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Ready"), color(Tint::green));
    else if (settings.isAPIValidationInProgress() || settings.isSelectedLocalModelDownloading())
        m_badge->set(QStringLiteral("arrow.down.circle.fill"), QStringLiteral("In progress"), color(Tint::blue));
    else
        m_badge->set(QStringLiteral("circle.dashed"), QStringLiteral("Required"), color(Tint::orange));

    const auto options = allProviderOptions();
    const int selected = int(options.indexOf(settings.selectedProvider()));
    m_providers->setCurrent(selected);
    const bool apiChosen = settings.selectedProvider() == ProviderOption::openAIAPI;
    // Every option other than openAIAPI is treated as local, so exactly one of the two panels is
    // shown.
    m_apiPanel->setVisible(apiChosen);
    m_localPanel->setVisible(!apiChosen);

    // API form.
    const bool savedKeyInUse = settings.isAPIKeyConfigured() && !m_replacing;
    // There are three cases. A stored key that is not being replaced shows only the saved row; a
    // stored key being replaced shows the field and Use Saved Key; with no stored key only the
    // field shows, whatever m_replacing says.
    m_savedRow->setVisible(savedKeyInUse);
    m_keyRow->setVisible(!savedKeyInUse);
    m_useSavedRow->setVisible(!savedKeyInUse && settings.isAPIKeyConfigured());
    // A field with focus is left alone, so a refresh in the middle of typing cannot overwrite the
    // text or move the cursor. The model name below follows the same rule.
    if (!m_baseURLField->hasFocus())
        setTextKeepingEdits(m_baseURLField, settings.apiBaseURL());
    if (!m_modelField->hasFocus())
        setTextKeepingEdits(m_modelField, settings.modelName());
    const bool inProgress = settings.isAPIValidationInProgress();
    if (inProgress)
        setButtonTitle(m_saveButton, QStringLiteral("hourglass"), QStringLiteral("Testing..."));
    else
        setButtonTitle(m_saveButton, QStringLiteral("checkmark.shield"), QStringLiteral("Save & Test"));
    // The URL and model are judged by the values in the settings, the key by the text in its
    // field. The field matters only when no saved key is in use: with a saved key an empty field
    // is fine, without one a field holding two spaces trims to empty and disables the button.
    const bool disabled = inProgress || settings.apiBaseURL().trimmed().isEmpty() ||
                          settings.modelName().trimmed().isEmpty() ||
                          (!savedKeyInUse && m_keyField->text().trimmed().isEmpty());
    m_saveButton->setEnabled(!disabled);
    // Works on a copy of the label's palette so that only the text colour changes. A success
    // message is tried first, then an error, and with neither the neutral hint appears.
    QPalette messagePalette = m_message->palette();
    if (const auto &success = settings.apiValidationSuccessMessage()) {
        m_message->setSymbol(QStringLiteral("checkmark.circle.fill"));
        m_message->setText(*success);
        messagePalette.setColor(QPalette::WindowText, color(Tint::green));
    } else if (const auto &failure = settings.apiValidationErrorMessage()) {
        m_message->setSymbol(QStringLiteral("exclamationmark.triangle.fill"));
        m_message->setText(*failure);
        messagePalette.setColor(QPalette::WindowText, color(Tint::red));
    } else {
        m_message->setSymbol({});
        m_message->setText(QStringLiteral(
            "A tiny chat-completions request verifies the current key, URL, and model before first capture."));
        messagePalette.setColor(QPalette::WindowText, secondaryText());
    }
    m_message->setPalette(messagePalette);

    // Local panel.
    const LocalModelDescriptor model = m_selection.activeLocalModel();
    m_localName->setText(model.displayName);
    m_localSummary->setText(model.paramCount + QStringLiteral(" \u2022 ") + model.quantization +
                            QStringLiteral(" \u2022 ~") + model.downloadSizeText());
    rebuildLocalRows();
}

// Replaces the status rows only when the model, the kind of download state or the error text
// differs from what is shown. Refreshes in between, such as one for each typed key character, keep
// the existing button and busy bar.
void AISetupStep::rebuildLocalRows() {
    const LocalModelDescriptor model = m_selection.activeLocalModel();
    const auto state = m_downloader.stateOf(model.id);
    // The error text is part of the key, so a second failure with a different message replaces the
    // first one although the kind is still failed.
    const QString key = model.id + QLatin1Char('|') + QString::number(int(state.kind())) + QLatin1Char('|') +
                        state.errorDescription();
    if (key == m_localRowsKey)
        return;
    m_localRowsKey = key;
    // takeAt() hands over the layout item but leaves its widget a child of the panel, so both have
    // to be disposed of. The widget goes through deleteLater() because this can run inside a click
    // on the very button being removed.
    while (QLayoutItem *item = m_localRows->takeAt(0)) {
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
    // Shared by the first download and the retry, which differ only in caption and symbol; both
    // start the active model's download. The click handler captures just this, not the locals that
    // the outer lambda refers to.
    auto downloadButton = [&](const QString &title, const QString &symbol) {
        auto *b = button(title, symbol, ButtonKind::prominent);
        b->setObjectName(QStringLiteral("downloadButton"));
        connect(b, &QPushButton::clicked, this, [this] { m_selection.downloadActiveLocalModel(); });
        m_localRows->addWidget(row(m_localPanel, {b}));
    };
    switch (state.kind()) {
    case Kind::notDownloaded:
        downloadButton(QStringLiteral("Download Model"), QStringLiteral("arrow.down.circle"));
        m_localRows->addWidget(label(QStringLiteral("You can continue granting permissions after the download starts. "
                                                    "First Run unlocks when this model is downloaded."),
                                     TextStyle::caption, secondaryText(), true));
        break;
    case Kind::downloading:
        m_localRows->addWidget(busyBar(color(Tint::blue)));
        m_localRows->addWidget(label(QStringLiteral("Downloading. You can continue with Screen and Paste setup."),
                                     TextStyle::caption, secondaryText()));
        break;
    case Kind::completed:
        m_localRows->addWidget(symbolLabel(QStringLiteral("checkmark.circle.fill"),
                                           QStringLiteral("Downloaded and ready for first capture."),
                                           TextStyle::caption, color(Tint::green)));
        break;
    // The reason for the failure goes above the retry button, since rows appear in the order they
    // are added.
    case Kind::failed:
        m_localRows->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), state.errorDescription(),
                                           TextStyle::caption, color(Tint::orange), true));
        downloadButton(QStringLiteral("Retry Download"), QStringLiteral("arrow.clockwise"));
        break;
    }
}

void AISetupStep::saveAndTest() {
    // refresh() has already folded the form checks into the button's enabled state, so that state
    // is the one test needed here.
    if (!m_saveButton->isEnabled())
        return;
    // The trimmed key is copied before the task starts, so later typing does not change what gets
    // saved.
    const QString key = m_keyField->text().trimmed();
    // The step and the settings model can each be destroyed while the task is suspended. Both are
    // held by QPointer and tested again after a wait before they are used.
    QPointer<AISetupStep> self(this);
    QPointer<ProviderSettingsViewModel> settings(&m_app.providerSettingsViewModel());
    spawn([self, settings, key](CancelTokenPtr) -> QCoro::Task<> {
        if (!settings)
            co_return;
        // An empty field means the saved key is in use, so saving is skipped and the test runs
        // straight away.
        if (!key.isEmpty()) {
            const bool saved = co_await settings->saveAPIKey(key);
            // A failed save ends the task before validation, so the provider is not tested with a
            // key other than the one just typed.
            if (!saved || !settings)
                co_return; // the typed key stays in the field
            // Once the key is stored, the form returns to the saved-key row before the test begins
            // instead of waiting for its result.
            if (self) {
                self->m_keyField->clear();
                self->m_replacing = false;
                self->refresh();
            }
        }
        // The test needs only the settings model, so it still runs if the step has been closed;
        // only the final refresh is left out then.
        co_await settings->validateAPIProvider();
        if (self)
            self->refresh();
    });
}

} // namespace vexlo
