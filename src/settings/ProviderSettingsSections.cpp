/*
 * Builds the provider, data handling, API and local vision sections once, in the constructor, and
 * keeps them current through refresh(). Edits go from the widgets' signals straight to the view
 * model; its changed signal, like AppState's, leads back to refresh(), which reads the state again
 * rather than tracking what changed. Saving and removing the key run as spawned tasks that share
 * m_keyOperationRunning: it is set before the task starts and cleared when the task ends, so the
 * two do not overlap. The tasks hold guarded pointers because the widget may be destroyed while
 * they wait.
 */
#include "settings/ProviderSettingsSections.h"

#include "app/AppState.h"
#include "app/ProviderSettingsViewModel.h"
#include "base/Async.h"
#include "settings/SettingsStyle.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace vexlo::settings {

namespace {

// Tokens added or taken by one click on the limit's buttons. stepResponseLimit() clamps
// afterwards, so a step near a bound can be smaller.
constexpr qint64 responseLimitStep = 128;

// A titled section that can be hidden whole: the title above a panel.
struct Section {
    QWidget *box;
    SectionPanel *panel;
};

// Title and panel share one box, so hiding the box leaves no orphaned title. Qt's parent chain
// owns the widgets; the returned struct holds borrowed pointers and can be dropped freely.
Section makeSection(const QString &title, const QString &name, QWidget *parent) {
    auto *box = new QWidget(parent);
    box->setObjectName(name);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(sectionTitle(title, box));
    auto *panel = new SectionPanel(box);
    column->addWidget(panel);
    return {box, panel};
}

// A row whose control takes the width the label leaves.
void addFieldRow(SectionPanel *panel, const QString &label, QWidget *field) {
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    auto *title = plainLabel(label, panel);
    // A common minimum lets the fields of these rows start at the same x, as long as no label
    // needs more than 90 pixels.
    title->setMinimumWidth(90);
    row->addWidget(title);
    row->addWidget(field, 1);
    panel->body()->addLayout(row);
}

// The label starts empty because refresh() supplies its text. Its tone goes through
// followScheme(), so it is worked out again when the palette changes.
QLabel *valueLabel(const QString &name, QWidget *parent) {
    auto *label = plainLabel(QString(), parent);
    label->setObjectName(name);
    setCaptionTone(label, Tone::secondary);
    return label;
}

} // namespace

// Holds references to the app and its view model, so both must outlive this widget. The widgets
// are made before the signals are connected and before the first refresh(), which dereferences
// them without checks.
ProviderSettingsSections::ProviderSettingsSections(AppState &app, QWidget *parent)
    : QWidget(parent), m_app(app), m_settings(app.providerSettingsViewModel()) {
    setObjectName(QStringLiteral("providerSettings"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // Provider.
    const Section provider = makeSection(QStringLiteral("Provider"), QStringLiteral("providerSection"), this);
    m_provider = new QComboBox(provider.panel);
    m_provider->setObjectName(QStringLiteral("providerPicker"));
    // The raw value travels as item data, so the activated handler and the findData() call in
    // refresh() work by value and do not depend on the order of the list.
    for (ProviderOption option : allProviderOptions())
        m_provider->addItem(displayName(option), rawValue(option));
    provider.panel->addRow(QStringLiteral("Selection"), m_provider);
    m_state = valueLabel(QStringLiteral("providerState"), provider.panel);
    provider.panel->addRow(QStringLiteral("State"), m_state);
    provider.panel->body()->addWidget(caption(QStringLiteral("Choose where generation runs."), provider.panel));
    column->addWidget(provider.box);

    // Data handling.
    const Section data = makeSection(QStringLiteral("Data Handling"), QStringLiteral("dataHandlingSection"), this);
    // One segment per mode, in the modes' order.
    m_captureMode = new SegmentedControl({QStringLiteral("OCR Text"), QStringLiteral("Vision Image")}, data.panel);
    m_captureMode->setObjectName(QStringLiteral("captureUnderstanding"));
    m_captureMode->setAccessibleName(QStringLiteral("Capture Understanding"));
    // A starting segment only: refresh() leaves this picker alone. setCurrent() emits no activated
    // signal, so the preset is not taken for a user's choice.
    m_captureMode->setCurrent(0);
    data.panel->addRow(QStringLiteral("Capture Understanding"), m_captureMode);
    m_activeMode = valueLabel(QStringLiteral("activeMode"), data.panel);
    data.panel->addRow(QStringLiteral("Active Mode"), m_activeMode);
    m_dataHandling = caption(QString(), data.panel);
    m_dataHandling->setObjectName(QStringLiteral("dataHandlingCaption"));
    data.panel->body()->addWidget(m_dataHandling);
    column->addWidget(data.box);

    // OpenAI-compatible API.
    const Section api = makeSection(QStringLiteral("OpenAI-Compatible API"), QStringLiteral("apiSection"), this);
    m_apiSection = api.box;
    m_baseURL = new QLineEdit(api.panel);
    outlineField(m_baseURL);
    m_baseURL->setObjectName(QStringLiteral("baseURL"));
    m_baseURL->setPlaceholderText(QStringLiteral("Base URL"));
    addFieldRow(api.panel, QStringLiteral("Base URL"), m_baseURL);
    api.panel->body()->addWidget(
        caption(QStringLiteral("Use an OpenAI-compatible base URL (or a full /chat/completions endpoint)."),
                api.panel));
    m_modelName = new QLineEdit(api.panel);
    outlineField(m_modelName);
    m_modelName->setObjectName(QStringLiteral("modelName"));
    m_modelName->setPlaceholderText(QStringLiteral("Model Name"));
    addFieldRow(api.panel, QStringLiteral("Model Name"), m_modelName);
    // Masked; it holds only what is typed now, never the stored key.
    m_apiKey = new QLineEdit(api.panel);
    outlineField(m_apiKey);
    m_apiKey->setObjectName(QStringLiteral("apiKey"));
    m_apiKey->setEchoMode(QLineEdit::Password);
    m_apiKey->setPlaceholderText(QStringLiteral("sk-..."));
    addFieldRow(api.panel, QStringLiteral("API Key"), m_apiKey);
    auto *keyRow = new QHBoxLayout;
    keyRow->setSpacing(10);
    m_saveKey = smallButton(QStringLiteral("Save API Key"), QStringLiteral("saveAPIKey"),
                            QStringLiteral("Store the API key securely in the keyring"), api.panel);
    m_removeKey = smallButton(QStringLiteral("Remove Key"), QStringLiteral("removeAPIKey"),
                              QStringLiteral("Delete the API key from the keyring"), api.panel);
    keyRow->addWidget(m_saveKey, 0, Qt::AlignVCenter);
    keyRow->addWidget(m_removeKey, 0, Qt::AlignVCenter);
    keyRow->addStretch(1);
    api.panel->body()->addLayout(keyRow);
    m_stored = valueLabel(QStringLiteral("apiKeyStored"), api.panel);
    api.panel->addRow(QStringLiteral("Stored"), m_stored);
    column->addWidget(api.box);

    // Local vision output.
    const Section vision =
        makeSection(QStringLiteral("Local Vision Output"), QStringLiteral("localVisionSection"), this);
    m_visionSection = vision.box;
    const QString limitHelp = QStringLiteral("Maximum number of tokens Local Vision can generate for one response.");
    auto *stepper = new QWidget(vision.panel);
    stepper->setToolTip(limitHelp);
    auto *stepRow = new QHBoxLayout(stepper);
    stepRow->setContentsMargins(0, 0, 0, 0);
    stepRow->setSpacing(6);
    m_limit = valueLabel(QStringLiteral("responseLimit"), stepper);
    m_limitDown = new QToolButton(stepper);
    m_limitDown->setObjectName(QStringLiteral("responseLimitDown"));
    m_limitDown->setText(QStringLiteral("\u2212"));
    m_limitDown->setToolTip(limitHelp);
    m_limitUp = new QToolButton(stepper);
    m_limitUp->setObjectName(QStringLiteral("responseLimitUp"));
    m_limitUp->setText(QStringLiteral("+"));
    m_limitUp->setToolTip(limitHelp);
    stepRow->addWidget(m_limit);
    stepRow->addWidget(m_limitDown);
    stepRow->addWidget(m_limitUp);
    vision.panel->addRow(QStringLiteral("Response limit"), stepper);
    vision.panel->body()->addWidget(caption(
        QStringLiteral("Higher values help with long page captures, but may take longer and use more memory."),
        vision.panel));
    column->addWidget(vision.box);

    // activated fires for a choice by the user and not for setCurrentIndex(), so refresh() cannot
    // loop back into the setter. Item data that does not parse as an option changes nothing.
    connect(m_provider, &QComboBox::activated, this, [this](int i) {
        if (auto option = providerOptionFromRaw(m_provider->itemData(i).toString()))
            m_settings.setSelectedProvider(*option);
    });
    // textEdited, unlike textChanged, stays silent on setText(), so the values refresh() writes
    // into these fields are not sent back as edits.
    connect(m_baseURL, &QLineEdit::textEdited, this, [this](const QString &text) { m_settings.setAPIBaseURL(text); });
    connect(m_modelName, &QLineEdit::textEdited, this, [this](const QString &text) { m_settings.setModelName(text); });
    // textChanged also fires for the clear() in saveAPIKey(), so the save button follows the field
    // however its text changes.
    connect(m_apiKey, &QLineEdit::textChanged, this, &ProviderSettingsSections::refreshKeyButtons);
    // Return obeys the button's conditions: with a blank field or during a key operation it does
    // nothing.
    connect(m_apiKey, &QLineEdit::returnPressed, this, [this] {
        if (m_saveKey->isEnabled())
            saveAPIKey();
    });
    connect(m_saveKey, &QPushButton::clicked, this, &ProviderSettingsSections::saveAPIKey);
    connect(m_removeKey, &QPushButton::clicked, this, &ProviderSettingsSections::removeAPIKey);
    connect(m_limitDown, &QToolButton::clicked, this, [this] { stepResponseLimit(-1); });
    connect(m_limitUp, &QToolButton::clicked, this, [this] { stepResponseLimit(1); });

    // The provider's own notice comes at once; the capture mode is AppState's.
    connect(&m_settings, &ProviderSettingsViewModel::changed, this, &ProviderSettingsSections::refresh);
    connect(&m_app, &AppState::changed, this, &ProviderSettingsSections::refresh);
    // The first fill. Without it the value labels would stay empty, and the API and vision
    // sections would both show, until the next change signal.
    refresh();
}

// Writes through setters that raise none of the user-edit signals connected above, which keeps it
// from calling itself by way of the view model. The key field is left untouched, so a half-typed
// key survives a change elsewhere.
void ProviderSettingsSections::refresh() {
    const ProviderOption provider = m_settings.selectedProvider();
    // findData() gives -1 for a value that is not in the list; the picker then shows no selection
    // rather than a wrong provider.
    m_provider->setCurrentIndex(m_provider->findData(rawValue(provider)));
    m_state->setText(rawValue(m_settings.providerMode()));
    m_activeMode->setText(m_settings.activeModeSummary());
    m_dataHandling->setText(m_settings.dataHandlingDescription());

    // Only a different value is written into a field, so typing keeps its cursor.
    if (m_baseURL->text() != m_settings.apiBaseURL())
        m_baseURL->setText(m_settings.apiBaseURL());
    if (m_modelName->text() != m_settings.modelName())
        m_modelName->setText(m_settings.modelName());
    const bool stored = m_settings.isAPIKeyConfigured();
    m_stored->setText(stored ? QStringLiteral("Saved in keyring") : QStringLiteral("Not Configured"));
    // Setting the tone on each refresh adds nothing up: the label has one tone follower, whose
    // function is replaced.
    setCaptionTone(m_stored, stored ? Tone::secondary : Tone::warning);
    refreshKeyButtons();

    const qint64 limit = m_settings.localVisionMaxOutputTokens();
    m_limit->setText(QString::number(limit) + QStringLiteral(" tokens"));
    // At a bound, the button that points past it is disabled, since its step would clamp back to
    // the same value.
    m_limitDown->setEnabled(limit > ProviderSettingsViewModel::minVisionMaxOutputTokens);
    m_limitUp->setEnabled(limit < ProviderSettingsViewModel::maxVisionMaxOutputTokens);

    // At most one of the two sections shows. With the API provider it is the API section; with
    // another provider it is the vision section in vision mode, and neither in OCR mode.
    const bool api = provider == ProviderOption::openAIAPI;
    m_apiSection->setVisible(api);
    m_visionSection->setVisible(!api && m_app.captureUnderstandingMode() == CaptureUnderstandingMode::visionImage);
}

// Runs on each refresh, on each change of the key field and right after the running flag is set,
// so the buttons turn grey without waiting for a signal. A key of spaces trims to nothing and
// leaves saving disabled.
void ProviderSettingsSections::refreshKeyButtons() {
    m_saveKey->setEnabled(!m_keyOperationRunning && !m_apiKey->text().trimmed().isEmpty());
    m_removeKey->setEnabled(!m_keyOperationRunning && m_settings.isAPIKeyConfigured());
}

// Moves the text out of the field and hands it to a task, returning before the outcome is known.
// The method is public, so it tests the flag itself instead of relying on the disabled button.
void ProviderSettingsSections::saveAPIKey() {
    if (m_keyOperationRunning)
        return;
    // The view model trims the key and reports an empty one itself.
    const QString key = m_apiKey->text();
    // The copy has to come first. clear() also fires textChanged, so refreshKeyButtons() runs once
    // here with the flag still false, and again below with it set.
    m_apiKey->clear();
    m_keyOperationRunning = true;
    refreshKeyButtons();
    // The task can outlast this widget. A QPointer turns null when its object is destroyed, so
    // self is tested after the await, not before it.
    QPointer<ProviderSettingsSections> self(this);
    QPointer<ProviderSettingsViewModel> settings(&m_settings);
    // The captures live in the lambda object and not in the coroutine's frame, so that object has
    // to stay alive until the task has finished.
    spawn([self, settings, key](CancelTokenPtr) -> QCoro::Task<> {
        if (settings) {
            auto task = settings->saveAPIKey(key);
            co_await std::move(task);
        }
        if (self) {
            // The flag must fall before refresh(), which enables the key buttons by it; in the
            // other order both would stay disabled.
            self->m_keyOperationRunning = false;
            self->refresh();
        }
    });
}

// Works like saveAPIKey() and shares its flag. Text typed into the key field stays there, ready to
// be saved afterwards.
void ProviderSettingsSections::removeAPIKey() {
    if (m_keyOperationRunning)
        return;
    m_keyOperationRunning = true;
    refreshKeyButtons();
    QPointer<ProviderSettingsSections> self(this);
    QPointer<ProviderSettingsViewModel> settings(&m_settings);
    spawn([self, settings](CancelTokenPtr) -> QCoro::Task<> {
        if (settings) {
            auto task = settings->removeAPIKey();
            co_await std::move(task);
        }
        // The label and the buttons are read afresh from the view model, not assumed from the
        // request, so they show what it reports after the attempt.
        if (self) {
            self->m_keyOperationRunning = false;
            self->refresh();
        }
    });
}

// direction is -1 or 1. With the maximum 50 above the current value, a step up adds 50 instead of
// 128, and the next step down takes a full 128 from there, so values need not stay on a fixed
// grid.
void ProviderSettingsSections::stepResponseLimit(int direction) {
    const qint64 next = std::clamp<qint64>(m_settings.localVisionMaxOutputTokens() + direction * responseLimitStep,
                                           ProviderSettingsViewModel::minVisionMaxOutputTokens,
                                           ProviderSettingsViewModel::maxVisionMaxOutputTokens);
    // The label is not written here; it follows with the next refresh().
    m_settings.setLocalVisionMaxOutputTokens(next);
}

} // namespace vexlo::settings
