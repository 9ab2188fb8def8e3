#pragma once

// Fetches catalogue models into the hub cache, tells whether they are there,
// measures and deletes them. One published download state per model id.

#include "base/Async.h"
#include "base/Error.h"
#include "localmodels/LocalModelDescriptor.h"
#include "runtime/hub/HubClient.h"

#include <QHash>
#include <QObject>

#include <exception>
#include <memory>

namespace vexlo {

// A model id that is not "namespace/name".
class LocalModelDownloaderError : public Error {
public:
    enum class Case { invalidModelID };
    static LocalModelDownloaderError invalidModelID(QString modelId) {
        return LocalModelDownloaderError(Case::invalidModelID, std::move(modelId));
    }
    Case errorCase() const { return m_case; }
    const QString &modelId() const { return m_modelId; }
    QString description() const override;

private:
    LocalModelDownloaderError(Case c, QString modelId) : m_case(c), m_modelId(std::move(modelId)) {}
    Case m_case;
    QString m_modelId;
};

// A file or folder of the cache could not be removed.
class ModelFileError : public Error {
public:
    ModelFileError(QString path, QString reason) : m_path(std::move(path)), m_reason(std::move(reason)) {}
    const QString &path() const { return m_path; }
    QString description() const override;

private:
    QString m_path;
    QString m_reason;
};

class LocalModelDownloader : public QObject {
    Q_OBJECT
public:
    class DownloadState {
    public:
        enum class Kind { failed, notDownloaded, downloading, completed };

        DownloadState() = default;
        static DownloadState notDownloaded() { return DownloadState(Kind::notDownloaded); }
        static DownloadState downloading() { return DownloadState(Kind::downloading); }
        static DownloadState completed() { return DownloadState(Kind::completed); }
        static DownloadState failed(std::exception_ptr error);

        Kind kind() const { return m_kind; }
        bool isFailed() const { return m_kind == Kind::failed; }
        // The error of a failed state (null otherwise) and its sentence.
        std::exception_ptr error() const { return m_error; }
        QString errorDescription() const { return m_description; }

    private:
        explicit DownloadState(Kind kind) : m_kind(kind) {}
        Kind m_kind = Kind::notDownloaded;
        std::exception_ptr m_error;
        QString m_description;
    };

    // The single downloader, created on first use with the shared hub client.
    static LocalModelDownloader &shared();

    // Seeds every catalogue id as notDownloaded and starts a refresh on a
    // later turn of the event loop.
    explicit LocalModelDownloader(std::shared_ptr<hub::HubClient> hubClient, QObject *parent = nullptr);
    ~LocalModelDownloader() override;

    const QHash<QString, DownloadState> &downloadState() const { return m_downloadState; }
    DownloadState stateOf(const QString &modelId) const;
    const std::shared_ptr<hub::HubClient> &hubClient() const { return m_hubClient; }
    const hub::HubCache &cache() const { return m_cache; }
    bool isDownloadInFlight(const QString &modelId) const { return m_inFlightDownloads.contains(modelId); }

    QCoro::Task<> refreshDownloadStates();
    void startDownload(const QString &modelId);
    void cancelDownload(const QString &modelId);
    // Cancels a running download and removes the model's folders once that
    // transfer has stopped (at once when none runs). The returned task may be
    // ignored; it ends when the removal is done.
    QCoro::Task<> deleteModel(QString modelId);
    QCoro::Task<bool> hasLocalSnapshot(QString modelId);
    bool hasCompletedDownload(LocalModelCategory category) const;
    QCoro::Task<bool> hasLocalModel(LocalModelCategory category);
    qint64 totalDiskUsage() const;
    qint64 diskUsage(const QString &modelId) const;
    // The same measures on a cache alone: they only read the file system, so
    // they may run on a worker thread (a large cache takes a while to walk).
    static qint64 totalDiskUsage(const hub::HubCache &cache);
    static qint64 diskUsage(const hub::HubCache &cache, const QString &modelId);

signals:
    void downloadStateChanged();

private:
    struct RunningTask {
        CancelTokenPtr token;
        QList<Latch> waiters;
        bool ended = false;
    };

    static QCoro::Task<> runDownload(QPointer<LocalModelDownloader> self, QString modelId, hub::RepoId repo,
                                     CancelTokenPtr token);
    static QCoro::Task<bool> isCached(std::shared_ptr<hub::HubClient> client, hub::RepoId repo);
    void setState(const QString &modelId, const DownloadState &state);
    bool isRegistered(const QString &modelId, const CancelTokenPtr &token) const;
    void removeEntryIfSame(const QString &modelId, const CancelTokenPtr &token);

    QHash<QString, DownloadState> m_downloadState;
    std::shared_ptr<hub::HubClient> m_hubClient;
    hub::HubCache m_cache;
    QHash<QString, TaskHandle> m_inFlightDownloads;
    // Download bodies that have not ended yet (cancelled ones included).
    QHash<QString, QList<std::shared_ptr<RunningTask>>> m_running;
    // Removals in progress per id, and downloads waiting for them.
    QHash<QString, int> m_deletions;
    QHash<QString, QList<Latch>> m_deletionWaiters;
};

} // namespace vexlo
