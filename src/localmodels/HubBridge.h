#pragma once

// The language-model runtime's downloader over the model-hub client: turns a
// model id into the local folder of its snapshot, in the shared hub cache.

#include "base/Async.h"
#include "runtime/hub/HubClient.h"

#include <QStringList>

#include <memory>
#include <optional>

namespace vexlo {

struct HubBridge {
    std::shared_ptr<hub::HubClient> upstream;
    // Answer from the cache alone (the client's local-only mode): a snapshot
    // the cache lacks fails with the client's not-cached error and nothing is
    // fetched. The model managers load this way, so that choosing a model
    // never downloads it behind the user's back.
    bool localOnly = false;

    // Fails with hub::InvalidRepositoryIdError for an id that is not
    // "namespace/name" (without any request); every failure of the client,
    // the cancellation error included, is passed on unchanged. useLatest is
    // accepted and not used.
    QCoro::Task<QString> download(QString modelId, std::optional<QString> revision, QStringList patterns,
                                  bool useLatest, hub::ProgressHandler progressHandler,
                                  CancelTokenPtr token = {}) const;
};

} // namespace vexlo
