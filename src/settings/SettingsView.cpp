/*
 * Builds the Settings window from four tab pages and keeps its selected tab and Advanced page in
 * line with AppState. Data comes in through the changed signals of AppState and the provider view
 * model, which refresh texts and visibility, and through each show event, which takes a waiting
 * tab request and the current capture mode. A choice in the mode picker goes the other way: it
 * lands in m_selectedMode at once, and a zero-delay timer commits it to AppState. The controller
 * builds the window once and reuses it for later requests.
 */
#include "settings/SettingsView.h"

#include "app/AppState.h"
#include "app/LaunchAtLoginViewModel.h"
#include "app/LocalModelSelection.h"
#include "app/ProviderSettingsViewModel.h"
#include "companion/VisualKit.h"
#include "generation/ContextDefaults.h"
#include "generation/PresetStore.h"
#include "generation/UserProfile.h"
#include "settings/GeneralSettingsTab.h"
#include "settings/HotkeysSettingsTab.h"
#include "settings/LocalModelsSection.h"
#include "settings/PermissionsResetSections.h"
#include "settings/PresetsSettingsView.h"
#include "settings/ProviderSettingsSections.h"
#include "settings/SettingsDialogs.h"
#include "settings/SettingsStyle.h"

#include <QComboBox>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace vexlo::settings {

namespace {

// The banner's faint orange fill over its whole area.
class EnvironmentBanner : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        QColor fill = statusColor(StatusColor::orange, palette());
        fill.setAlphaF(0.08);
        painter.fillRect(rect(), fill);
    }
};

// Called only for builds other than production, so whatever is not development is labelled
// STAGING.
QWidget *makeBanner(RuntimeEnvironment environment, QWidget *parent) {
    auto *banner = new EnvironmentBanner(parent);
    banner->setObjectName(QStringLiteral("environmentBanner"));
    auto *row = new QHBoxLayout(banner);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(8);
    const bool development = environment == RuntimeEnvironment::development;
    // Warning tint for development, info tint for staging.
    auto *badge = new companion::VexloStatusBadge(
        QStringLiteral("Environment: ") + (development ? QStringLiteral("DEV") : QStringLiteral("STAGING")),
        QStringLiteral("exclamationmark.triangle.fill"),
        development ? companion::VexloStatusTint::warning : companion::VexloStatusTint::info, banner);
    badge->setObjectName(QStringLiteral("environmentBadge"));
    row->addWidget(badge);
    row->addStretch(1);
    auto *note = caption(QStringLiteral("Non-production build: backend behaviour may differ from production."), banner);
    note->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(note, 1);
    return banner;
}

// The scroll area takes ownership of content, which may therefore arrive without a parent, as the
// Advanced page does. Being resizable, the page follows the viewport's width.
QWidget *scrolled(QWidget *content, QWidget *parent) {
    auto *scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);
    return scroll;
}

} // namespace

// m_ownSelection is declared before m_selection and so is initialised first, which lets
// m_selection point to it when the caller passes none. With a selection passed in, m_ownSelection
// stays null and the caller keeps ownership.
SettingsView::SettingsView(AppState &app, SettingsDialogs &dialogs, RuntimeEnvironment environment, QWidget *parent,
                           LocalModelSelection *selection)
    : QWidget(parent), m_app(app), m_dialogs(dialogs),
      m_ownSelection(selection ? nullptr : std::make_unique<LocalModelSelection>(app)),
      m_selection(selection ? selection : m_ownSelection.get()) {
    setObjectName(QStringLiteral("settingsView"));
    setFixedWidth(720);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // In production m_banner stays null, and environmentBanner() returns null with it.
    if (environment != RuntimeEnvironment::production) {
        m_banner = makeBanner(environment, this);
        column->addWidget(m_banner);
    }
    m_tabs = new QTabWidget(this);
    m_tabs->setDocumentMode(true);
    column->addWidget(m_tabs, 1);

    // Tabs are added in the order of the SettingsTab values, because selectedTab and
    // setSelectedTab cast straight between the enum and the tab index. Moving a tab here without
    // changing the enum would open the wrong page.
    m_general = new GeneralSettingsTab(app.launchAtLoginViewModel());
    m_tabs->addTab(scrolled(m_general, m_tabs), symbol(QStringLiteral("slider.horizontal.3"), m_tabs->tabBar(), QPalette::WindowText),
                   QStringLiteral("General"));
    m_tabs->addTab(scrolled(new HotkeysSettingsTab(app.captureCoordinator()), m_tabs),
                   symbol(QStringLiteral("keyboard"), m_tabs->tabBar(), QPalette::WindowText), QStringLiteral("Hotkeys"));
    m_presets = new PresetsSettingsView(app.presetStore(), app.contextDefaultsStore(), app.userProfileStore(), &app,
                                        app.clock(), dialogs);
    m_tabs->addTab(m_presets, symbol(QStringLiteral("square.stack.3d.up"), m_tabs->tabBar(), QPalette::WindowText),
                   QStringLiteral("Presets"));
    m_tabs->addTab(scrolled(buildAdvancedTab(), m_tabs),
                   symbol(QStringLiteral("wrench.and.screwdriver"), m_tabs->tabBar(), QPalette::WindowText),
                   QStringLiteral("Advanced"));
    m_tabs->setIconSize(QSize(16, 16));
    m_tabs->setCurrentIndex(int(SettingsTab::general));

    // While the view is hidden, a tab request is left in AppState and handleAppear takes it at the
    // next show.
    connect(&m_app, &AppState::changed, this, [this] {
        if (isVisible())
            syncPendingTab();
        // Only a change of the application's mode is followed; other notices
        // must not undo a choice still on its way back.
        if (m_app.captureUnderstandingMode() != m_lastAppMode)
            syncCaptureUnderstandingMode();
        refreshAdvanced();
    });
    connect(&m_app.providerSettingsViewModel(), &ProviderSettingsViewModel::changed, this,
            &SettingsView::refreshAdvanced);
    // Sets the first texts and visibility. It uses widgets that buildAdvancedTab creates, so it
    // must come after the tabs.
    refreshAdvanced();
}

SettingsView::~SettingsView() = default;

SettingsTab SettingsView::selectedTab() const { return SettingsTab(m_tabs->currentIndex()); }

void SettingsView::setSelectedTab(SettingsTab tab) { m_tabs->setCurrentIndex(int(tab)); }

void SettingsView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    handleAppear();
}

// Runs on each show event, so a window that was closed and reopened picks up what changed
// meanwhile, including the login item's status.
void SettingsView::handleAppear() {
    syncPendingTab();
    syncCaptureUnderstandingMode();
    m_app.launchAtLoginViewModel().refreshStatus();
}

// The request is cleared once used, so a later show keeps the tab the user last chose. A changed
// notice that follows the clearing finds nothing pending and ends at the check.
void SettingsView::syncPendingTab() {
    const auto pending = m_app.pendingSettingsTab();
    if (!pending)
        return;
    setSelectedTab(*pending);
    m_app.setPendingSettingsTab(std::nullopt);
}

void SettingsView::syncCaptureUnderstandingMode() {
    const CaptureUnderstandingMode mode = m_app.captureUnderstandingMode();
    // Recorded even when the local copy already matches. Example: the user picks vision while
    // AppState still holds OCR; an unrelated notice finds OCR equal to m_lastAppMode and leaves
    // the pick alone. After the commit, the next notice just moves m_lastAppMode to vision.
    m_lastAppMode = mode;
    if (mode == m_selectedMode)
        return;
    // The local copy follows; its own change handler schedules a commit that
    // finds the values equal and writes nothing.
    setSelectedCaptureUnderstandingMode(mode);
}

void SettingsView::setSelectedCaptureUnderstandingMode(CaptureUnderstandingMode mode) {
    if (mode == m_selectedMode)
        return;
    m_selectedMode = mode;
    // The picker is null until buildAdvancedTab has run. Its signals are blocked so that moving it
    // from code cannot come back as a new choice. Segment 1 is vision and 0 is OCR, the same
    // mapping as in the activated handler.
    if (m_captureMode) {
        const QSignalBlocker blocker(m_captureMode);
        m_captureMode->setCurrent(mode == CaptureUnderstandingMode::visionImage ? 1 : 0);
    }
    // The commit carries the mode it was scheduled for. If the choice goes from OCR to vision and
    // back within one turn, two commits are queued: the first holds vision, no longer matches
    // m_selectedMode and is dropped; the second finds AppState already at OCR.
    QPointer<SettingsView> self = this;
    QTimer::singleShot(0, this, [self, mode] {
        if (self)
            self->commitCaptureUnderstandingMode(mode);
    });
}

void SettingsView::commitCaptureUnderstandingMode(CaptureUnderstandingMode mode) {
    // A later change of the local copy supersedes this one.
    if (mode != m_selectedMode)
        return;
    if (m_app.captureUnderstandingMode() == mode)
        return;
    // AppState is set first and the stored text compared afterwards, so the explicit persist runs
    // only if the preferences do not hold this mode's raw value by then.
    m_app.setCaptureUnderstandingMode(mode);
    if (m_app.defaults().string(AppState::captureUnderstandingModeKey) != rawValue(mode))
        m_app.persistCaptureUnderstandingMode();
}

// The page has no parent here, since scrolled hands it to a scroll area. The picker comes from the
// provider sections, so those must exist before its signal is connected.
QWidget *SettingsView::buildAdvancedTab() {
    auto *tab = new QWidget;
    tab->setObjectName(QStringLiteral("advancedTab"));
    auto *column = new QVBoxLayout(tab);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(12);
    m_providerSections = new ProviderSettingsSections(m_app, tab);
    m_captureMode = m_providerSections->captureModePicker();
    column->addWidget(m_providerSections);
    connect(m_captureMode, &SegmentedControl::activated, this, [this](int i) {
        setSelectedCaptureUnderstandingMode(i == 1 ? CaptureUnderstandingMode::visionImage
                                                   : CaptureUnderstandingMode::ocrText);
    });
    m_localModelsBox = new QWidget(tab);
    m_localModelsBox->setObjectName(QStringLiteral("localModelSection"));
    auto *localColumn = new QVBoxLayout(m_localModelsBox);
    localColumn->setContentsMargins(0, 0, 0, 0);
    localColumn->setSpacing(6);
    localColumn->addWidget(sectionTitle(QStringLiteral("Local Model"), m_localModelsBox));
    // The model cards bring their own backgrounds: no panel around them.
    m_localModels = new LocalModelsSection(m_app, *m_selection, m_dialogs, m_localModelsBox);
    localColumn->addWidget(m_localModels);
    column->addWidget(m_localModelsBox);
    m_permissionsReset = new PermissionsResetSections(m_app, m_dialogs, tab);
    column->addWidget(m_permissionsReset);
    // Takes the spare height, which keeps the notice and error lines at the bottom of the page.
    column->addStretch(1);
    m_notice = caption(QString(), tab);
    m_notice->setObjectName(QStringLiteral("settingsNotice"));
    m_error = caption(QString(), tab);
    m_error->setObjectName(QStringLiteral("settingsError"));
    setCaptionTone(m_error, Tone::failure);
    column->addWidget(m_notice);
    column->addWidget(m_error);
    return tab;
}

// Reads everything afresh, so it can run at any time after the page is built. Notice and error are
// independent and may show together. Visibility follows whether a value is present, so a present
// but empty text still shows its label.
void SettingsView::refreshAdvanced() {
    m_localModelsBox->setVisible(m_app.providerSettingsViewModel().selectedProvider() == ProviderOption::mlxLocal);
    const auto &notice = m_app.settingsNotice();
    const auto &error = m_app.settingsError();
    m_notice->setText(notice.value_or(QString()));
    m_notice->setVisible(notice.has_value());
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
}

SettingsWindow::SettingsWindow(AppState &app, SettingsDialogs &dialogs, RuntimeEnvironment environment,
                               LocalModelSelection *selection)
    : QWidget(nullptr) {
    // The desktop adds the application name: "Settings — Vexlo".
    setWindowTitle(QStringLiteral("Settings"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_view = new SettingsView(app, dialogs, environment, this, selection);
    layout->addWidget(m_view);
    resize(720, 640);
}

// The native dialogs are created when the caller passes none. The view keeps a reference to the
// dialogs; m_window is declared after m_dialogs and is therefore destroyed before them.
SettingsWindowController::SettingsWindowController(AppState &app, std::unique_ptr<SettingsDialogs> dialogs,
                                                   QObject *parent, LocalModelSelection *selection)
    : QObject(parent), m_app(app),
      m_dialogs(dialogs ? std::move(dialogs) : std::make_unique<NativeSettingsDialogs>()), m_selection(selection) {
    connect(&m_app, &AppState::settingsRequested, this, &SettingsWindowController::show);
}

SettingsWindowController::~SettingsWindowController() = default;

// The window is built and placed on the first call only; later calls reuse it and leave its
// position alone.
void SettingsWindowController::show() {
    if (!m_window) {
        m_window = std::make_unique<SettingsWindow>(m_app, *m_dialogs, AppRuntimeConfig::shared().environment,
                                                    m_selection);
        // First shown in the middle of the screen under the pointer.
        if (QScreen *screen = QGuiApplication::screenAt(QCursor::pos()) ? QGuiApplication::screenAt(QCursor::pos())
                                                                         : QGuiApplication::primaryScreen()) {
            // Centres on the area left free by panels. For a free area of 1920 by 1080 at the
            // origin and a window of 720 by 640, the top left corner lands at (600, 220).
            QRect frame(QPoint(), m_window->size());
            frame.moveCenter(screen->availableGeometry().center());
            m_window->move(frame.topLeft());
        }
    }
    // Showing a visible window sends no show event, so handleAppear would not run for it. A hidden
    // window needs no call here, because the show below leads there.
    if (m_window->isVisible()) {
        // Already open: the pending tab switches at once.
        m_window->view()->syncPendingTab();
    }
    // On an open window show has no effect, and the two calls after it are what bring it forward.
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

} // namespace vexlo::settings
