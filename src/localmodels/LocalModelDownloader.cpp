/*
 * Runs model downloads as coroutines and publishes a state for each model id, with the hub cache
 * on disk as the source of what is present. startDownload registers a task per id; the task waits
 * for removals of that id, asks the cache, transfers if needed and publishes the result only while
 * it is still the registered one. cancelDownload unregisters at once, although the body may run on
 * for a while, so deleteModel waits for such bodies before it removes folders. Coroutines hold the
 * downloader through a QPointer and test it again after a suspension, since it may be destroyed
 * meanwhile.
 */
#include "localmodels/LocalModelDownloader.h"

#include <QFile>
#include <QPointer>

#include <filesystem>
#include <sys/stat.h>

namespace vexlo {

namespace fs = std::filesystem;

QString LocalModelDownloaderError::description() const {
    return QStringLiteral("Invalid local model identifier: ") + m_modelId;
}

QString ModelFileError::description() const {
    return QStringLiteral("“%1” could not be removed: %2.").arg(m_path, m_reason);
}

// Rethrows the error to learn its type and take a sentence from it. The Error case comes before
// std::exception so that its own description is used; a null error gives a failed state with an
// empty sentence.
LocalModelDownloader::DownloadState LocalModelDownloader::DownloadState::failed(std::exception_ptr error) {
    DownloadState state(Kind::failed);
    state.m_error = error;
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const Error &e) {
        state.m_description = e.description();
    } catch (const std::exception &e) {
        state.m_description = QString::fromUtf8(e.what());
    } catch (...) {
        state.m_description = QStringLiteral("The download failed.");
    }
    return state;
}

LocalModelDownloader &LocalModelDownloader::shared() {
    // Lives for the whole process, on the GUI thread.
    static LocalModelDownloader *instance = new LocalModelDownloader(hub::HubClient::shared());
    return *instance;
}

LocalModelDownloader::LocalModelDownloader(std::shared_ptr<hub::HubClient> hubClient, QObject *parent)
    : QObject(parent), m_hubClient(std::move(hubClient)), m_cache(m_hubClient->effectiveCache()) {
    for (const auto &entry : LocalModelDescriptor::catalog())
        m_downloadState.insert(entry.id, DownloadState::notDownloaded());
    // The body runs after the constructor has returned, and the downloader may be gone by then.
    QPointer<LocalModelDownloader> self(this);
    spawn([self](CancelTokenPtr) -> QCoro::Task<> {
        if (!self)
            co_return;
        auto refresh = self->refreshDownloadStates();
        co_await std::move(refresh);
    });
}

LocalModelDownloader::~LocalModelDownloader() {
    // Only asks the tasks to stop. Their bodies end later, keep the client alive through their own
    // shared pointer and find the QPointer null.
    for (const auto &handle : std::as_const(m_inFlightDownloads))
        handle.cancel();
}

LocalModelDownloader::DownloadState LocalModelDownloader::stateOf(const QString &modelId) const {
    // Ids outside the catalogue that were never touched also read as notDownloaded.
    return m_downloadState.value(modelId, DownloadState::notDownloaded());
}

void LocalModelDownloader::setState(const QString &modelId, const DownloadState &state) {
    auto it = m_downloadState.find(modelId);
    // Repeating a kind emits nothing, so frequent progress reports do not flood observers. A
    // failed state is stored and announced each time, because its error may differ from the last
    // one.
    if (it != m_downloadState.end() && it->kind() == state.kind() && state.kind() != DownloadState::Kind::failed)
        return;
    m_downloadState.insert(modelId, state);
    emit downloadStateChanged();
}

bool LocalModelDownloader::isRegistered(const QString &modelId, const CancelTokenPtr &token) const {
    auto it = m_inFlightDownloads.constFind(modelId);
    // The id alone is not enough: after a cancel and a new start, the same id belongs to another
    // task. The token tells the two apart.
    return it != m_inFlightDownloads.constEnd() && it->isSameTask(token);
}

void LocalModelDownloader::removeEntryIfSame(const QString &modelId, const CancelTokenPtr &token) {
    if (isRegistered(modelId, token))
        m_inFlightDownloads.remove(modelId);
}

// A snapshot request limited to local files serves as the test. Any exception counts as not
// cached, whatever its cause. Being static and owning its client, the lookup does not depend on
// the downloader's lifetime.
QCoro::Task<bool> LocalModelDownloader::isCached(std::shared_ptr<hub::HubClient> client, hub::RepoId repo) {
    hub::SnapshotRequest request;
    request.repo = repo;
    request.localOnly = true;
    try {
        auto snapshot = client->snapshot(request);
        co_await std::move(snapshot);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<> LocalModelDownloader::refreshDownloadStates() {
    QPointer<LocalModelDownloader> self(this);
    const auto client = m_hubClient;
    // The catalogue is a static list, so this loop may be suspended and resumed without its
    // entries moving.
    for (const auto &entry : LocalModelDescriptor::catalog()) {
        if (!self)
            co_return;
        // The download task publishes the state of this id itself.
        if (self->m_inFlightDownloads.contains(entry.id))
            continue;
        const auto repo = hub::RepoId::parse(entry.id);
        if (!repo) {
            self->setState(entry.id, DownloadState::failed(std::make_exception_ptr(
                                         LocalModelDownloaderError::invalidModelID(entry.id))));
            continue;
        }
        auto lookup = isCached(client, *repo);
        const bool cached = co_await std::move(lookup);
        if (!self)
            co_return;
        self->setState(entry.id, cached ? DownloadState::completed() : DownloadState::notDownloaded());
    }
}

void LocalModelDownloader::startDownload(const QString &modelId) {
    // A second start for an id in flight is ignored. The state does not change to downloading here
    // but in runDownload, after the cache lookup.
    if (m_inFlightDownloads.contains(modelId))
        return;
    const auto repo = hub::RepoId::parse(modelId);
    if (!repo) {
        setState(modelId, DownloadState::failed(std::make_exception_ptr(LocalModelDownloaderError::invalidModelID(modelId))));
        return;
    }
    QPointer<LocalModelDownloader> self(this);
    const hub::RepoId parsed = *repo;
    // The handle has to be in the hash before the body runs, or the body's first registration test
    // would fail and it would quit.
    m_inFlightDownloads.insert(modelId, spawn([self, modelId, parsed](CancelTokenPtr token) {
                                   return runDownload(self, modelId, parsed, token);
                               }));
}

// Static, with parameters taken by value, so the coroutine can outlive both the caller's arguments
// and the downloader.
QCoro::Task<> LocalModelDownloader::runDownload(QPointer<LocalModelDownloader> self, QString modelId, hub::RepoId repo,
                                                CancelTokenPtr token) {
    if (!self)
        co_return;
    const auto client = self->m_hubClient;

    // Until this body ends, a deletion of the id waits for it.
    auto running = std::make_shared<RunningTask>();
    running->token = token;
    self->m_running[modelId].append(running);
    // Its destructor runs on every way out of the body, early returns and exceptions included. The
    // waiters are fired even when the downloader is gone, so a waiting deleteModel can resume, see
    // that and finish.
    struct EndNotice {
        QPointer<LocalModelDownloader> self;
        QString modelId;
        std::shared_ptr<RunningTask> running;
        ~EndNotice() {
            if (self) {
                auto &list = self->m_running[modelId];
                list.removeAll(running);
                if (list.isEmpty())
                    self->m_running.remove(modelId);
            }
            // Set before the latches fire: deleteModel skips tasks that have ended and would
            // otherwise add a latch nobody fires.
            running->ended = true;
            for (const auto &latch : running->waiters)
                latch.fire();
        }
    } endNotice{self, modelId, running};

    // Only the task registered for the id may change its entry and state.
    const auto stillMine = [&] { return self && self->isRegistered(modelId, token); };

    // A removal of the same model that is still running comes first.
    while (self && self->m_deletions.value(modelId) > 0) {
        Latch latch;
        self->m_deletionWaiters[modelId].append(latch);
        // Cancelling fires the same latch, so a cancelled download does not sit here until the
        // removal is over.
        auto registration = CancelToken::onCancel(token, [latch] { latch.fire(); });
        co_await latch;
        if (!stillMine())
            co_return;
    }
    if (!stillMine())
        co_return;

    // A model already in the cache goes straight to completed, without a transfer and without
    // showing downloading.
    auto lookup = isCached(client, repo);
    const bool cached = co_await std::move(lookup);
    if (!stillMine())
        co_return;
    if (cached) {
        self->removeEntryIfSame(modelId, token);
        self->setState(modelId, DownloadState::completed());
        co_return;
    }
    self->setState(modelId, DownloadState::downloading());

    hub::SnapshotRequest request;
    request.repo = repo;
    request.revision = QStringLiteral("main");
    request.localOnly = false;
    request.maxParallelTransfers = 8;
    request.progress = [self, modelId, token](const hub::Progress &) {
        // Progress never completes a model: only the snapshot's success does.
        if (!self || token->isCancelled() || !self->isRegistered(modelId, token))
            return;
        self->setState(modelId, DownloadState::downloading());
    };
    std::optional<DownloadState> outcome;
    try {
        auto snapshot = client->snapshot(request, token);
        co_await std::move(snapshot);
        // The snapshot can return normally although the token was cancelled; that does not count
        // as completed.
        outcome = token->isCancelled() ? DownloadState::notDownloaded() : DownloadState::completed();
    } catch (const CancelledError &) {
        outcome = DownloadState::notDownloaded();
    } catch (...) {
        outcome = DownloadState::failed(std::current_exception());
    }
    // After cancelDownload the entry is gone and notDownloaded is already published. Publishing
    // here too could overwrite the state of a newer download of the same id.
    if (!stillMine())
        co_return;
    // The entry goes first, so observers of the final state see the task gone.
    self->removeEntryIfSame(modelId, token);
    self->setState(modelId, *outcome);
}

void LocalModelDownloader::cancelDownload(const QString &modelId) {
    auto it = m_inFlightDownloads.find(modelId);
    if (it == m_inFlightDownloads.end())
        return;
    // The handle is copied because erasing invalidates the iterator. Erasing before cancelling
    // means the task no longer counts as registered when it reacts. With nothing in flight the
    // method returns above, so a completed model keeps its state.
    const TaskHandle handle = *it;
    m_inFlightDownloads.erase(it);
    handle.cancel();
    setState(modelId, DownloadState::notDownloaded());
}

QCoro::Task<> LocalModelDownloader::deleteModel(QString modelId) {
    cancelDownload(modelId);
    const auto repo = hub::RepoId::parse(modelId);
    if (!repo) {
        setState(modelId, DownloadState::failed(std::make_exception_ptr(LocalModelDownloaderError::invalidModelID(modelId))));
        co_return;
    }
    QPointer<LocalModelDownloader> self(this);
    // From here on downloads of this id hold back in runDownload. It is a count, not a flag,
    // because removals of one id can overlap: with two running, the first to finish leaves 1 and
    // wakes nobody.
    ++m_deletions[modelId];
    // A cancelled transfer may still be writing: wait until it has stopped.
    // (Downloads started after this point wait for the removal instead.)
    const auto stopping = m_running.value(modelId);
    for (const auto &running : stopping) {
        // It may have ended while an earlier one was awaited.
        if (running->ended)
            continue;
        Latch latch;
        running->waiters.append(latch);
        co_await latch;
        if (!self)
            co_return;
    }

    const QStringList paths{m_cache.repoFolder(*repo), m_cache.metadataFolder(*repo),
                            m_cache.lockPath(m_cache.repoFolder(*repo)), m_cache.lockPath(m_cache.metadataFolder(*repo))};
    std::optional<DownloadState> failure;
    for (const QString &path : paths) {
        const fs::path native(QFile::encodeName(path).toStdString());
        std::error_code error;
        // Looks at the link itself, so a link whose target is missing still counts as present and
        // is removed.
        const auto status = fs::symlink_status(native, error);
        if (error || !fs::exists(status))
            continue;
        fs::remove_all(native, error);
        if (error) {
            failure = DownloadState::failed(
                std::make_exception_ptr(ModelFileError(path, QString::fromLocal8Bit(error.message().c_str()))));
            // The first failure stops the removal: later paths stay on disk and this error becomes
            // the published state.
            break;
        }
    }
    // Published before waiting downloads are released, so their states come after this one and are
    // not overwritten by it.
    setState(modelId, failure.value_or(DownloadState::notDownloaded()));

    if (--m_deletions[modelId] <= 0) {
        m_deletions.remove(modelId);
        const auto waiters = m_deletionWaiters.take(modelId);
        for (const auto &latch : waiters)
            latch.fire();
    }
}

QCoro::Task<bool> LocalModelDownloader::hasLocalSnapshot(QString modelId) {
    const auto repo = hub::RepoId::parse(modelId);
    if (!repo)
        co_return false;
    auto lookup = isCached(m_hubClient, *repo);
    co_return co_await std::move(lookup);
}

// Goes by the published states, so it answers at once but knows nothing of the cache until a
// refresh has run. hasLocalModel asks the cache itself.
bool LocalModelDownloader::hasCompletedDownload(LocalModelCategory category) const {
    for (const auto &entry : LocalModelDescriptor::models(category)) {
        if (stateOf(entry.id).kind() == DownloadState::Kind::completed)
            return true;
    }
    return false;
}

QCoro::Task<bool> LocalModelDownloader::hasLocalModel(LocalModelCategory category) {
    const auto client = m_hubClient;
    for (const auto &entry : LocalModelDescriptor::models(category)) {
        const auto repo = hub::RepoId::parse(entry.id);
        if (!repo)
            continue;
        auto lookup = isCached(client, *repo);
        // Stops at the first model found; the remaining ones are not looked up.
        if (co_await std::move(lookup))
            co_return true;
    }
    co_return false;
}

qint64 LocalModelDownloader::diskUsage(const QString &modelId) const { return diskUsage(m_cache, modelId); }

qint64 LocalModelDownloader::diskUsage(const hub::HubCache &cache, const QString &modelId) {
    const auto repo = hub::RepoId::parse(modelId);
    if (!repo)
        return 0;
    const fs::path root(QFile::encodeName(cache.repoFolder(*repo)).toStdString());
    std::error_code error;
    // A root that is missing, or is itself a link, counts as 0.
    if (!fs::is_directory(fs::symlink_status(root, error)))
        return 0;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    if (error)
        return 0;
    qint64 total = 0;
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const fs::path &path = it->path();
        // Skipping a hidden folder takes both steps: continue leaves out the folder, and disabling
        // the recursion leaves out what is in it.
        if (path.filename().native().starts_with('.')) {
            // Hidden files and folders are not visited.
            if (it->is_directory(error) && !it->is_symlink(error))
                it.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        // lstat does not follow links, so a file reached through a snapshot link is counted only
        // where it is stored.
        if (::lstat(path.c_str(), &info) != 0)
            continue;
        if (!S_ISREG(info.st_mode))
            continue; // folders and the snapshots' links
        // Counts allocated space, not file length: st_blocks is in units of 512 bytes, so a 1-byte
        // file holding 8 blocks adds 4096.
        total += qint64(info.st_blocks) * 512;
    }
    return total;
}

qint64 LocalModelDownloader::totalDiskUsage() const { return totalDiskUsage(m_cache); }

qint64 LocalModelDownloader::totalDiskUsage(const hub::HubCache &cache) {
    QSet<QString> seen;
    qint64 total = 0;
    for (const auto &entry : LocalModelDescriptor::catalog()) {
        // An id listed twice would otherwise have its folder added twice.
        if (seen.contains(entry.id))
            continue;
        seen.insert(entry.id);
        total += diskUsage(cache, entry.id);
    }
    return total;
}

} // namespace vexlo
