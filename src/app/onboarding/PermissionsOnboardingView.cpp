/*
 * Builds the fixed parts of the page once, then lets refresh() derive everything variable from the
 * models. Change signals from five sources all lead to refresh(), which updates chips and counter,
 * reduces the current step to a text key and swaps the card only when that key differs from the
 * last one. Buttons and shortcuts call the permissions model and do not touch the page themselves;
 * the page changes when the models report back. The AI card is one long-lived widget, while the
 * other cards are thrown away and rebuilt.
 */
#include "app/onboarding/PermissionsOnboardingView.h"

#include "app/AppState.h"
#include "app/LocalModelSelection.h"
#include "app/PermissionsViewModel.h"
#include "app/ProviderSettingsViewModel.h"
#include "app/onboarding/AISetupStep.h"
#include "app/onboarding/PermissionCard.h"
#include "app/onboarding/SetupStyle.h"
#include "settings/SettingsStyle.h"
#include "capture/CaptureCoordinator.h"
#include "localmodels/LocalModelDownloader.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace vexlo {

using namespace setupstyle;
using Kind = LocalModelDownloader::DownloadState::Kind;

namespace {

// The order is shared with the `done` list in refresh(), which is indexed by the same position,
// and the length with the "/4" of the counter. A new label needs a matching entry in both.
const QStringList chipLabels = {QStringLiteral("AI"), QStringLiteral("Screen"), QStringLiteral("Paste"),
                                QStringLiteral("First Run")};

} // namespace

PermissionsOnboardingView::PermissionsOnboardingView(AppState &app, LocalModelSelection &selection,
                                                     LocalModelDownloader &downloader, QWidget *parent)
    : QWidget(parent), m_app(app), m_selection(selection), m_downloader(downloader) {
    setFixedSize(pageSize);
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(24, 24, 24, 24);
    page->setSpacing(16);

    auto *header = new QVBoxLayout;
    header->setSpacing(6);
    header->addWidget(label(QStringLiteral("Welcome to Vexlo"), TextStyle::title2));
    header->addWidget(label(QStringLiteral("Complete setup once: connect an AI provider, grant permissions, and run "
                                           "one successful capture."),
                            TextStyle::callout, secondaryText(), true));
    page->addLayout(header);

    auto *progress = new QHBoxLayout;
    progress->setSpacing(8);
    for (int i = 0; i < chipLabels.size(); ++i) {
        // Text and colour are provisional; the refresh() at the end of the constructor sets the
        // real state. The chip and its flag are appended together, so both lists keep the same
        // indexes.
        auto *chip = new Capsule(QStringLiteral("circle"),
                                 QString::number(i + 1) + QStringLiteral(". ") + chipLabels[i], secondaryText(),
                                 this, 8, 4);
        m_chips.append(chip);
        m_chipDone.append(false);
        progress->addWidget(chip);
    }
    progress->addStretch(1);
    m_counter = label({}, TextStyle::caption, secondaryText());
    QFont counterFont = m_counter->font();
    counterFont.setWeight(QFont::Medium);
    m_counter->setFont(counterFont);
    progress->addWidget(m_counter);
    page->addLayout(progress);

    // Starts empty and receives one card at a time from refresh(). The stretch added below it
    // takes the spare height, so a short card stays at the top and the footer at the bottom.
    m_stepArea = new QVBoxLayout;
    m_stepArea->setContentsMargins(0, 0, 0, 0);
    page->addLayout(m_stepArea);
    // Created once and owned by the page, so text being typed survives while another step's card
    // is shown. It stays hidden until refresh() places it in the step area.
    m_ai = new AISetupStep(m_app, m_selection, m_downloader, this);
    m_ai->hide();
    page->addStretch(1);

    // Footer: skip while setup is incomplete, continue once it is complete.
    m_skipRow = new QWidget(this);
    auto *skipLayout = new QHBoxLayout(m_skipRow);
    skipLayout->setContentsMargins(0, 0, 0, 0);
    skipLayout->setSpacing(10);
    skipLayout->addWidget(label(
        QStringLiteral("Skip for now hides this window. You can continue setup later from tray or Settings."),
        TextStyle::caption, secondaryText(), true), 1);
    m_skip = button(QStringLiteral("Skip for Now"), {}, ButtonKind::borderless);
    skipLayout->addWidget(m_skip);
    m_continueRow = new QWidget(this);
    auto *continueLayout = new QHBoxLayout(m_continueRow);
    continueLayout->setContentsMargins(0, 0, 0, 0);
    continueLayout->addStretch(1);
    m_continue = button(QStringLiteral("Continue"), QStringLiteral("arrow.right"), ButtonKind::prominent);
    continueLayout->addWidget(m_continue);
    page->addWidget(m_skipRow);
    page->addWidget(m_continueRow);

    // Only the model is told; hiding the window is left to whoever listens to it.
    connect(m_skip, &QPushButton::clicked, this, [this] { m_app.permissionsViewModel().deferOnboarding(); });
    connect(m_continue, &QPushButton::clicked, this,
            [this] { m_app.permissionsViewModel().finishOnboardingIfComplete(); });
    m_escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    m_escape->setContext(Qt::WindowShortcut);
    // Going through click() gives the key the same path as the mouse, including that a disabled
    // button ignores it.
    connect(m_escape, &QShortcut::activated, m_skip, &QPushButton::click);
    // Qt treats the main Return key and the keypad's Enter as different keys, so each needs its
    // own shortcut.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto *shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, m_continue, &QPushButton::click);
        m_returnKeys.append(shortcut);
    }

    QPointer<PermissionsOnboardingView> self(this);
    // One change may arrive through several of these signals. Repeated refreshes are harmless,
    // because an unchanged key leaves the current card in place.
    connect(&m_app, &AppState::changed, this, [this] { refresh(); });
    connect(&m_app.permissionsViewModel(), &PermissionsViewModel::changed, this, [this] { refresh(); });
    connect(&m_app.providerSettingsViewModel(), &ProviderSettingsViewModel::changed, this, [this] { refresh(); });
    connect(&m_selection, &LocalModelSelection::changed, this, [this] { refresh(); });
    connect(&m_downloader, &LocalModelDownloader::downloadStateChanged, this, [this] { refresh(); });
    // A new desktop palette: the step card is built again in its colours.
    onPaletteChange(this, [this] {
        // A real key always contains the '|' separator, so an empty one cannot match and the next
        // refresh replaces the card. Without this the key would be unchanged and the card would
        // keep its old colours.
        m_cardKey.clear();
        refresh();
    });
    refresh();
}

QStringList PermissionsOnboardingView::chipTexts() const {
    QStringList texts;
    for (const auto *chip : m_chips)
        texts.append(chip->text());
    return texts;
}

QList<bool> PermissionsOnboardingView::chipsDone() const { return m_chipDone; }

QString PermissionsOnboardingView::counterText() const { return m_counter->text(); }

// isHidden() reports the row's own flag, so the answer is right even before the window has been
// shown; isVisible() would be false until then.
bool PermissionsOnboardingView::showsSkip() const { return !m_skipRow->isHidden(); }

void PermissionsOnboardingView::refresh() {
    const auto &permissions = m_app.permissionsViewModel();
    // Same order as `chipLabels`: AI, Screen, Paste, First Run.
    const QList<bool> done = {permissions.generationStepComplete(), permissions.screenRecordingStepComplete(),
                              permissions.accessibilityStepComplete(), permissions.allStepsComplete()};
    for (int i = 0; i < m_chips.size(); ++i) {
        m_chipDone[i] = done[i];
        m_chips[i]->set(done[i] ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"),
                        QString::number(i + 1) + QStringLiteral(". ") + chipLabels[i],
                        done[i] ? color(Tint::green) : secondaryText());
    }
    m_counter->setText(QString::number(permissions.completedStepCount()) + QStringLiteral("/4"));

    // Which card, and what its content depends on (a card is rebuilt only when
    // that changes; the AI card updates in place).
    QString kind;
    // Must hold every value the card's builder reads, or the card goes stale when that value
    // changes. For example, a capture state with the value 1 and no pending relaunch gives "10",
    // and the whole key becomes "screen|10".
    QString detail;
    // Takes precedence over currentStep() and also decides the footer and the shortcuts below.
    const bool complete = permissions.allRequiredStepsComplete();
    if (complete) {
        kind = QStringLiteral("complete");
    } else {
        switch (permissions.currentStep()) {
        case 0:
            kind = QStringLiteral("ai");
            break;
        case 1:
            kind = QStringLiteral("screen");
            detail = QString::number(int(permissions.capturePermissionState())) +
                     QString::number(int(permissions.screenCaptureNeedsRelaunch()));
            break;
        case 2:
            kind = QStringLiteral("paste");
            detail = QString::number(int(permissions.accessibilityPermissionState())) +
                     QString::number(int(permissions.accessibilityStepComplete()));
            break;
        default: {
            kind = QStringLiteral("firstRun");
            const auto &settings = m_app.providerSettingsViewModel();
            // These cover the start button, the hint and the shortcut chip. Only the kind of the
            // download state is included, not its progress, so a running download does not rebuild
            // the card, and restart its busy bar, at each progress signal.
            detail = QString::number(int(permissions.firstRunPrerequisitesComplete())) +
                     QString::number(int(permissions.generationStepComplete())) +
                     QString::number(int(settings.selectedProvider())) +
                     QString::number(int(m_downloader.stateOf(m_selection.activeLocalModel().id).kind())) +
                     m_app.captureCoordinator().shortcut().nativeText();
            break;
        }
        }
    }
    // shownCard() returns the part before the separator, so a kind must not contain '|'.
    const QString key = kind + QLatin1Char('|') + detail;
    if (key != m_cardKey) {
        m_cardKey = key;
        // On the first refresh `m_card` is null and neither branch runs. The AI card is only taken
        // out and hidden, since it is used again.
        if (m_card && m_card != m_ai) {
            m_stepArea->removeWidget(m_card);
            // Deletion is deferred because this refresh may have been triggered by a click on a
            // button of this very card, whose signal is still being delivered.
            m_card->deleteLater();
        } else if (m_card == m_ai) {
            m_stepArea->removeWidget(m_ai);
            m_ai->hide();
        }
        m_card = buildCard(kind);
        m_stepArea->addWidget(m_card);
        // Needed for the AI card above all: it was hidden explicitly, and adding it to the layout
        // does not undo that.
        m_card->show();
    }
    // The AI key is always "ai|", so the swap above does not notice changes inside that step; the
    // card has to be refreshed each time instead.
    if (kind == QLatin1String("ai"))
        m_ai->refresh();

    m_skipRow->setVisible(!complete);
    m_continueRow->setVisible(complete);
    // Escape works only while Skip is shown and Return only while Continue is. Leaving the Return
    // shortcuts off during setup also keeps them from taking the key away from the AI card's text
    // fields.
    m_escape->setEnabled(!complete);
    for (auto *shortcut : m_returnKeys)
        shortcut->setEnabled(complete);
}

// Returns the shared AI card or a new card without a parent, which the caller hands over by adding
// it to the step area. A kind not named here falls through to the paste card.
QWidget *PermissionsOnboardingView::buildCard(const QString &kind) {
    auto &permissions = m_app.permissionsViewModel();
    QPointer<PermissionsViewModel> model(&permissions);
    // Turns a model method into a button handler. The guarded pointer makes a late click do
    // nothing once the model is gone.
    auto call = [model](void (PermissionsViewModel::*method)()) {
        return [model, method] {
            if (model)
                (model.data()->*method)();
        };
    };
    if (kind == QLatin1String("ai"))
        return m_ai;
    if (kind == QLatin1String("complete"))
        return buildCompletionCard();
    if (kind == QLatin1String("firstRun"))
        return buildFirstRunCard();
    if (kind == QLatin1String("screen")) {
        PermissionCardContent content;
        content.icon = QStringLiteral("rectangle.dashed.badge.record");
        content.title = QStringLiteral("Step 2: Screen Recording");
        content.benefit =
            QStringLiteral("Vexlo needs to see your screen so it can capture the message or text you select.");
        content.withoutNote = QStringLiteral("Without it, drag-select won't work and setup cannot continue.");
        // A pending relaunch is tested first, so it wins even when the permission already reads as
        // granted. The card then offers "Relaunch Vexlo" instead of showing "Granted" with no
        // button.
        content.status = permissions.screenCaptureNeedsRelaunch() ? PermissionStatus::needsRelaunch
                         : permissions.capturePermissionState() == CapturePermissionState::granted
                             ? PermissionStatus::granted
                             : PermissionStatus::notGranted;
        if (content.status == PermissionStatus::notGranted)
            content.primaryAction =
                PermissionAction{QStringLiteral("Grant Access"), QStringLiteral("lock.open"),
                                 QStringLiteral("Trigger the Screen Recording permission prompt"),
                                 call(&PermissionsViewModel::requestScreenRecording)};
        else if (content.status == PermissionStatus::needsRelaunch)
            content.primaryAction = PermissionAction{QStringLiteral("Relaunch Vexlo"), QStringLiteral("arrow.clockwise"),
                                                     QStringLiteral("Relaunch Vexlo so the new permission takes effect"),
                                                     call(&PermissionsViewModel::relaunchApp)};
        if (content.status != PermissionStatus::granted)
            content.secondaryAction =
                PermissionAction{QStringLiteral("How Capture Works"), QStringLiteral("questionmark.circle"),
                                 QStringLiteral("Explain what screen capture needs on this desktop"),
                                 call(&PermissionsViewModel::openScreenRecordingSettings)};
        if (permissions.screenCaptureNeedsRelaunch())
            content.helperText = QStringLiteral("The system requires a relaunch after granting this permission.");
        return new PermissionCard(std::move(content));
    }
    // The paste card.
    PermissionCardContent content;
    content.icon = QStringLiteral("keyboard.badge.ellipsis");
    content.title = QStringLiteral("Step 3: Paste Permission");
    content.benefit = QStringLiteral("Vexlo needs Accessibility access to paste the generated draft back into the app "
                                     "you were just using.");
    content.withoutNote = QStringLiteral("Without it, you can still copy, but automatic paste stays blocked.");
    // Any state other than `missing` shows the card as granted and without buttons.
    const bool missing = permissions.accessibilityPermissionState() == AccessibilityPermissionState::missing;
    content.status = missing ? PermissionStatus::notGranted : PermissionStatus::granted;
    if (missing) {
        content.primaryAction = PermissionAction{QStringLiteral("Grant Access"), QStringLiteral("lock.open"),
                                                 QStringLiteral("Trigger the Accessibility permission prompt"),
                                                 call(&PermissionsViewModel::requestAccessibility)};
        content.secondaryAction =
            PermissionAction{QStringLiteral("How Pasting Works"), QStringLiteral("questionmark.circle"),
                             QStringLiteral("Explain what automatic pasting needs on this desktop"),
                             call(&PermissionsViewModel::openAccessibilitySettings)};
        // Written out instead of using `call` because it runs two model methods in order: first
        // the file manager, then the explanation.
        content.tertiaryAction = PermissionAction{
            QStringLiteral("Reveal in file manager"), QStringLiteral("folder"),
            QStringLiteral("Find Vexlo in the file manager"), [model] {
                if (!model)
                    return;
                model->revealAppInFinder();
                model->openAccessibilitySettings();
            }};
    }
    // Follows the step's completion and not `missing`, which is why the paste key in refresh()
    // records both values.
    if (!permissions.accessibilityStepComplete())
        content.helperText = QStringLiteral("Pasting uses the X server's XTEST extension; when it is missing, Vexlo "
                                            "pins the draft beside the pointer instead.");
    return new PermissionCard(std::move(content));
}

// Takes a snapshot of the models when built. It has no update path of its own and relies on the
// key in refresh() to be rebuilt.
QWidget *PermissionsOnboardingView::buildFirstRunCard() {
    const auto &permissions = m_app.permissionsViewModel();
    const auto &settings = m_app.providerSettingsViewModel();
    auto *card = new CardFrame;
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(12);
    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    auto *symbol = new settings::SymbolLabel(QStringLiteral("play.circle.fill"), 22);
    symbol->setTint(color(Tint::accent));
    header->addWidget(symbol);
    header->addWidget(label(QStringLiteral("Step 4: First Successful Run"), TextStyle::headline));
    header->addStretch(1);
    column->addLayout(header);
    column->addWidget(label(QStringLiteral("Run one real workflow to finalize setup: capture a region, generate a "
                                           "draft, then paste or pin the result."),
                            TextStyle::callout, std::nullopt, true));
    auto *shortcutRow = new QHBoxLayout;
    shortcutRow->setSpacing(8);
    // The text colour is read from the palette once, here; a palette change reaches it through the
    // rebuild.
    auto *chip = new Capsule(QStringLiteral("keyboard"), m_app.captureCoordinator().shortcut().nativeText(),
                             palette().color(QPalette::WindowText), card, 8, 4);
    chip->setObjectName(QStringLiteral("shortcutChip"));
    shortcutRow->addWidget(chip);
    shortcutRow->addWidget(label(QStringLiteral("Start capture"), TextStyle::caption, secondaryText()));
    shortcutRow->addStretch(1);
    column->addLayout(shortcutRow);

    // One flag sets both the wording and the enabled state, so "Waiting for AI Setup" cannot be
    // clicked.
    const bool ready = permissions.firstRunPrerequisitesComplete();
    auto *start = button(ready ? QStringLiteral("Start First Capture") : QStringLiteral("Waiting for AI Setup"),
                         QStringLiteral("selection.pin.in.out"), ButtonKind::prominent);
    start->setObjectName(QStringLiteral("firstCaptureButton"));
    start->setEnabled(ready);
    QPointer<PermissionsViewModel> model(&m_app.permissionsViewModel());
    // With the card as context, the connection ends when the card is deleted.
    connect(start, &QPushButton::clicked, card, [model] {
        if (model)
            model->startFirstCapture();
    });
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addWidget(start);
    buttonRow->addStretch(1);
    column->addLayout(buttonRow);
    // The hint names what blocks the AI step. With the API provider it asks for validation,
    // whatever the downloader is doing. With a local model that is downloading, a busy bar is
    // placed above the waiting text; in any other download state, including a failed one, the user
    // is told to download the model.
    if (!permissions.generationStepComplete()) {
        QString hint;
        if (settings.selectedProvider() == ProviderOption::openAIAPI) {
            hint = QStringLiteral("Validate the API provider before starting the first capture.");
        } else if (m_downloader.stateOf(m_selection.activeLocalModel().id).kind() == Kind::downloading) {
            column->addWidget(busyBar(color(Tint::blue)));
            hint = QStringLiteral("Waiting for local model download to finish.");
        } else {
            hint = QStringLiteral("Download the selected local model before starting the first capture.");
        }
        auto *hintLabel = label(hint, TextStyle::caption, secondaryText(), true);
        hintLabel->setObjectName(QStringLiteral("firstRunHint"));
        column->addWidget(hintLabel);
    }
    return card;
}

// Has no button of its own: the way on is Continue in the footer, which refresh() shows under the
// same condition as this card.
QWidget *PermissionsOnboardingView::buildCompletionCard() {
    auto *card = new CardFrame;
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    column->addWidget(symbolLabel(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Setup complete"),
                                  TextStyle::headline, color(Tint::green)));
    column->addWidget(label(QStringLiteral("Vexlo is fully configured. Capture, generate, and paste from any app."),
                            TextStyle::callout, secondaryText(), true));
    return card;
}

} // namespace vexlo
