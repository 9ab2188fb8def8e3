#pragma once

#include "runtime/hub/RepoId.h"

#include <QString>

namespace vexlo::hub {

// The hub cache layout under a root folder R:
//   R/models--ns--name/blobs/<etag>            verified file contents
//   R/models--ns--name/refs/<revision>         commit hash of a revision
//   R/models--ns--name/snapshots/<commit>/...  relative links into blobs/
//   R/.metadata/models--ns--name/              the client's own records
//   R/.locks/models--ns--name/                 lock files
class HubCache {
public:
    explicit HubCache(QString root);

    // $VEXLO_HUB_CACHE when set, else $XDG_CACHE_HOME/vexlo/hub.
    static HubCache defaultCache();

    const QString &root() const { return m_root; }
    QString repoFolder(const RepoId &repo) const;
    QString metadataFolder(const RepoId &repo) const;
    // R/.locks/<path relative to R> for a path under R; any other path is its
    // own lock path.
    QString lockPath(const QString &path) const;

    QString blobsFolder(const RepoId &repo) const;
    QString refsFolder(const RepoId &repo) const;
    QString snapshotFolder(const RepoId &repo, const QString &commit) const;

    friend bool operator==(const HubCache &, const HubCache &) = default;

private:
    QString m_root;
};

} // namespace vexlo::hub
