/*
 * Keeps the first-launch prompt, the memory warning and the warming of models in step with the
 * user's choices. Signals from the downloader, the provider settings and the application state
 * lead to handlers that update preference flags or start a new evaluation of the prompt. That
 * evaluation is a cancellable coroutine held in m_evaluation; it ends quietly, marks the category
 * as downloaded or shows the window. Flags are stored for each category, and most decisions read
 * those of the active one, so a change of capture mode changes the answers.
 */
#include "app/LocalModelSelection.h"

#include "app/AppServices.h"
#include "app/AppState.h"
#include "app/PermissionsViewModel.h"
#include "app/ProviderSettingsViewModel.h"
#include "localmodels/LocalModelDownloader.h"
#include "localmodels/firstlaunch/LocalModelFirstLaunchController.h"

#include <QPointer>

#include <unistd.h>

namespace vexlo {

namespace {

const QString &downloadKey(LocalModelCategory category) {
    return category == LocalModelCategory::vision ? LocalModelSelection::visionDownloadCompletedKey
                                                  : LocalModelSelection::textDownloadCompletedKey;
}

const QString &dismissalKey(LocalModelCategory category) {
    return category == LocalModelCategory::vision ? LocalModelSelection::visionPromptDismissedKey
                                                  : LocalModelSelection::textPromptDismissedKey;
}

} // namespace

LocalModelSelection::LocalModelSelection(AppState &app, std::function<qint64()> physicalMemory, QObject *parent)
    : QObject(parent), m_app(app),
      m_physicalMemory(physicalMemory ? std::move(physicalMemory) : &LocalModelSelection::systemPhysicalMemory),
      m_firstLaunch(std::make_unique<LocalModelFirstLaunchController>()) {
    QPointer<LocalModelSelection> self(this);
    m_firstLaunch->onWindowClosed = [self] {
        if (self)
            self->handleFirstLaunchWindowClosed();
    };
}

// The evaluation may be suspended in its disk check; cancelling here, with the QPointer it holds,
// keeps it from using a destroyed object.
LocalModelSelection::~LocalModelSelection() { m_evaluation.cancel(); }

qint64 LocalModelSelection::systemPhysicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, which must not enter the product.
    if (pages <= 0 || pageSize <= 0)
        return 0;
    // Both factors are widened before multiplying, as long may have 32 bits: 1,048,576 pages of
    // 4,096 bytes give 4,294,967,296, which would overflow it.
    return qint64(pages) * qint64(pageSize);
}

LocalModelDownloader &LocalModelSelection::downloader() const { return m_app.services().modelDownloader(); }

void LocalModelSelection::start() {
    // The current values are recorded before connecting, because both changed signals also fire
    // for unrelated settings and the handlers compare against these to ignore them.
    m_lastProvider = m_app.providerSettingsViewModel().selectedProvider();
    m_lastMode = m_app.captureUnderstandingMode();
    QPointer<LocalModelSelection> self(this);
    // The downloader stores its map before it announces it; the handler runs
    // a turn later so it sees the stored map.
    connect(&downloader(), &LocalModelDownloader::downloadStateChanged, this, [self] {
        postToEventLoop([self] {
            if (self)
                self->handleDownloadStateChange();
        });
    });
    connect(&m_app.providerSettingsViewModel(), &ProviderSettingsViewModel::changed, this, [this] {
        const ProviderOption now = m_app.providerSettingsViewModel().selectedProvider();
        if (m_lastProvider && *m_lastProvider == now)
            return;
        // With no recorded provider, old equals now and handleProviderChange returns without
        // acting.
        const ProviderOption old = m_lastProvider.value_or(now);
        m_lastProvider = now;
        handleProviderChange(old, now);
    });
    connect(&m_app, &AppState::changed, this, [this] {
        const CaptureUnderstandingMode now = m_app.captureUnderstandingMode();
        if (m_lastMode && *m_lastMode == now)
            return;
        m_lastMode = now;
        m_firstLaunch->refresh();
        evaluateFirstLaunchPrompt(false);
    });
    connect(&m_app, &AppState::appDataReset, this, &LocalModelSelection::reset);
    // Picks up downloads that were already complete before the connection above existed.
    postToEventLoop([self] {
        if (self)
            self->handleDownloadStateChange();
    });
    evaluateFirstLaunchPrompt(false);
}

LocalModelCategory LocalModelSelection::activeCategory() const {
    return m_app.captureUnderstandingMode() == CaptureUnderstandingMode::visionImage ? LocalModelCategory::vision
                                                                                      : LocalModelCategory::text;
}

LocalModelDescriptor LocalModelSelection::activeLocalModel() const {
    const auto &settings = m_app.providerSettingsViewModel();
    const LocalModelCategory category = activeCategory();
    const QString id =
        category == LocalModelCategory::vision ? settings.localVisionModelID() : settings.localModelID();
    // A stored id that the catalogue does not know falls back to the default of the active
    // category, so callers always get a usable descriptor.
    if (const auto found = LocalModelDescriptor::lookup(id))
        return *found;
    return LocalModelDescriptor::defaultModel(category);
}

void LocalModelSelection::downloadActiveLocalModel() { downloader().startDownload(activeLocalModel().id); }

void LocalModelSelection::selectLocalModel(const LocalModelDescriptor &descriptor) {
    auto &settings = m_app.providerSettingsViewModel();
    const bool vision = descriptor.category == LocalModelCategory::vision;
    // The setters store the settings and refresh the download flags.
    if (vision)
        settings.setLocalVisionModelID(descriptor.id);
    else
        settings.setLocalModelID(descriptor.id);
    updateRAMWarning(descriptor);

    // Warm the model only when it is on disk: a model that is not downloaded
    // is fetched by the downloader when the user asks for it, never here.
    QPointer<LocalModelDownloader> watched(&downloader());
    ModelManaging *manager = vision ? &m_app.services().localModels->visionModels()
                                    : &m_app.services().localModels->textModels();
    QPointer<ModelManaging> watchedManager(manager);
    const QString id = descriptor.id;
    spawn([watched, watchedManager, id](CancelTokenPtr) -> QCoro::Task<> {
        if (!watched)
            co_return;
        const bool onDisk = co_await watched->hasLocalSnapshot(id);
        // The manager is checked after the await because it may have gone away during the disk
        // check.
        if (!onDisk || !watchedManager)
            co_return;
        try {
            co_await watchedManager->warm(id);
        } catch (...) {
            // A failed warm-up is not reported; the providers load the model
            // again when a draft needs it.
        }
    });
}

void LocalModelSelection::updateRAMWarning(const LocalModelDescriptor &descriptor) {
    Preferences &prefs = m_app.defaults();
    // The flag is stored when a warning is raised, not when it is dismissed, so later picks raise
    // none while it stays set.
    if (prefs.boolValue(ramWarningShownKey).value_or(false))
        return;
    const qint64 memory = m_physicalMemory();
    // The comparison is strict: on 16e9 bytes of memory a model that wants 8e9 passes in silence,
    // and one that wants 9e9 warns.
    if (!(double(descriptor.recommendedRAMBytes) > double(memory) / 2.0))
        return;
    prefs.setValue(ramWarningShownKey, true);
    // Sizes are shown in decimal gigabytes, so 17,179,869,184 bytes of memory reads as 17.2 GB.
    m_ramWarning = QStringLiteral("This model needs ~") +
                   QString::asprintf("%.1f", double(descriptor.recommendedRAMBytes) / 1e9) +
                   QStringLiteral(" GB RAM. Your computer has ") + QString::asprintf("%.1f", double(memory) / 1e9) +
                   QStringLiteral(" GB. It may run slowly.");
    emit changed();
}

void LocalModelSelection::dismissRAMWarning() {
    if (!m_ramWarning)
        return;
    m_ramWarning.reset();
    emit changed();
}

void LocalModelSelection::handleDownloadStateChange() {
    m_app.providerSettingsViewModel().refreshSelectedModelDownloadFlags();
    // Both the active category and the other one are checked, since a download may finish after
    // the user has changed the capture mode.
    for (const LocalModelCategory category : allLocalModelCategories())
        if (downloader().hasCompletedDownload(category))
            markFirstDownloadCompleted(category);
}

void LocalModelSelection::markFirstDownloadCompleted(LocalModelCategory category) {
    Preferences &prefs = m_app.defaults();
    prefs.setValue(downloadKey(category), true);
    // A finished download also counts as a dismissal, so the prompt has two reasons to stay away.
    prefs.setValue(dismissalKey(category), true);
    // A text model that completes while the window is open for vision leaves that window alone.
    if (category == activeCategory() && m_firstLaunch->hasWindow()) {
        m_firstLaunch->close();
        setPromptVisible(false);
    }
}

bool LocalModelSelection::hasCompletedFirstDownload() const {
    return m_app.defaults().boolValue(downloadKey(activeCategory())).value_or(false);
}

bool LocalModelSelection::isFirstLaunchPromptDismissed() const {
    return m_app.defaults().boolValue(dismissalKey(activeCategory())).value_or(false);
}

void LocalModelSelection::setPromptVisible(bool visible) {
    if (m_promptVisible == visible)
        return;
    m_promptVisible = visible;
    emit changed();
}

void LocalModelSelection::dismissFirstLaunchPrompt() {
    // The prompt of the category it was offered for.
    m_app.defaults().setValue(dismissalKey(activeCategory()), true);
    m_firstLaunch->close();
    // Does nothing if the close handler has already hidden the prompt, so listeners hear of the
    // change once.
    setPromptVisible(false);
}

void LocalModelSelection::handleFirstLaunchWindowClosed() {
    setPromptVisible(false);
    // Closing the window counts as "Not now" unless the download is already recorded, in which
    // case the dismissal flag was set along with it.
    if (hasCompletedFirstDownload())
        return;
    m_app.defaults().setValue(dismissalKey(activeCategory()), true);
}

void LocalModelSelection::handleProviderChange(ProviderOption oldValue, ProviderOption newValue) {
    if (oldValue == newValue)
        return;
    if (newValue == ProviderOption::mlxLocal) {
        evaluateFirstLaunchPrompt(false);
        return;
    }
    // The setup window only makes sense for the local provider, so choosing another one takes it
    // down.
    if (m_firstLaunch->hasWindow()) {
        m_firstLaunch->close();
        setPromptVisible(false);
    }
}

// Without force, the prompt needs the required permission steps to be complete and neither a
// recorded download nor a dismissal. With force, the permission and dismissal checks are skipped,
// but a recorded download still ends it, as does a provider other than the local one.
void LocalModelSelection::evaluateFirstLaunchPrompt(bool force) {
    // Only the newest evaluation may act; an older one that is still waiting sees its token
    // cancelled and stops.
    m_evaluation.cancel();
    QPointer<LocalModelSelection> self(this);
    m_evaluation = spawn([self, force](CancelTokenPtr token) -> QCoro::Task<> {
        if (!self || token->isCancelled())
            co_return;
        if (self->m_app.providerSettingsViewModel().selectedProvider() != ProviderOption::mlxLocal)
            co_return;
        if (!force) {
            if (!self->m_app.permissionsViewModel().allRequiredStepsComplete())
                co_return;
            if (self->hasCompletedFirstDownload() || self->isFirstLaunchPromptDismissed())
                co_return;
        } else if (self->hasCompletedFirstDownload()) {
            co_return;
        }
        // Fixed before the await, so the result is credited to the category that was checked. A
        // mode change during the wait starts a new evaluation, which cancels this one.
        const LocalModelCategory category = self->activeCategory();
        if (self->downloader().hasCompletedDownload(category)) {
            self->markFirstDownloadCompleted(category);
            co_return;
        }
        QPointer<LocalModelDownloader> watched(&self->downloader());
        const bool onDisk = co_await watched->hasLocalModel(category);
        // Everything may have changed during the disk check, so both the object and the token are
        // tested again before any member is used.
        if (!self || token->isCancelled())
            co_return;
        TaskHandle::clearIfSame(self->m_evaluation, token);
        if (onDisk)
            self->markFirstDownloadCompleted(category);
        else
            self->showFirstLaunchWindow();
    });
}

void LocalModelSelection::showFirstLaunchWindow() {
    QPointer<LocalModelSelection> self(this);
    LocalModelFirstLaunchContext context;
    context.downloader = &downloader();
    // Passed as a function, so each call gives the category active at that moment; text is merely
    // the answer once this object is gone.
    context.category = [self] { return self ? self->activeCategory() : LocalModelCategory::text; };
    context.downloadDefaultModel = [self] {
        if (self)
            self->downloader().startDownload(LocalModelDescriptor::defaultModel(self->activeCategory()).id);
    };
    // Opens the settings without recording a dismissal, unlike notNow.
    context.browseAllModels = [self] {
        if (self)
            self->m_app.openSettings(SettingsTab::advanced);
    };
    context.notNow = [self] {
        if (self)
            self->dismissFirstLaunchPrompt();
    };
    m_firstLaunch->show(std::move(context));
    setPromptVisible(true);
}

// Clears only the state held in memory. The preference flags are not touched here, so this alone
// does not bring the prompt or the memory warning back.
void LocalModelSelection::reset() {
    m_evaluation.cancel();
    m_evaluation = {};
    m_firstLaunch->close();
    setPromptVisible(false);
    m_ramWarning.reset();
    emit changed();
}

} // namespace vexlo
