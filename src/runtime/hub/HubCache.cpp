/*
 * Computes where repositories, metadata and locks live below one root, without creating or
 * checking any of these folders.
 */
#include "runtime/hub/HubCache.h"

#include <QDir>
#include <QStandardPaths>

namespace vexlo::hub {

// Cleaning drops a trailing slash and resolves "..", which the prefix comparison in lockPath()
// relies on.
HubCache::HubCache(QString root) : m_root(QDir::cleanPath(std::move(root))) {}

HubCache HubCache::defaultCache() {
    const QString override = qEnvironmentVariable("VEXLO_HUB_CACHE");
    if (!override.isEmpty())
        return HubCache(QDir(override).absolutePath());
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.cache");
    return HubCache(base + QStringLiteral("/vexlo/hub"));
}

QString HubCache::repoFolder(const RepoId &repo) const {
    return m_root + QLatin1Char('/') + repo.folderName();
}

QString HubCache::metadataFolder(const RepoId &repo) const {
    return m_root + QStringLiteral("/.metadata/") + repo.folderName();
}

// Mirrors a path below the root under .locks: with root /c/hub, /c/hub/m/blobs/x becomes
// /c/hub/.locks/m/blobs/x. Paths elsewhere come back unchanged.
QString HubCache::lockPath(const QString &path) const {
    const QString standardPath = QDir::cleanPath(path);
    QString rootPrefix = m_root;
    // The slash keeps /c/hub2 from matching /c/hub; a root of "/" already ends in one.
    if (!rootPrefix.endsWith(QLatin1Char('/')))
        rootPrefix += QLatin1Char('/');
    if (!standardPath.startsWith(rootPrefix))
        return path;
    return m_root + QStringLiteral("/.locks/") + standardPath.mid(rootPrefix.size());
}

QString HubCache::blobsFolder(const RepoId &repo) const {
    return repoFolder(repo) + QStringLiteral("/blobs");
}

QString HubCache::refsFolder(const RepoId &repo) const {
    return repoFolder(repo) + QStringLiteral("/refs");
}

QString HubCache::snapshotFolder(const RepoId &repo, const QString &commit) const {
    return repoFolder(repo) + QStringLiteral("/snapshots/") + commit;
}

} // namespace vexlo::hub
