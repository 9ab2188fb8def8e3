/*
 * Checks the model id and packs the arguments into a snapshot request, which the hub client
 * answers with the local folder.
 */
#include "localmodels/HubBridge.h"

namespace vexlo {

QCoro::Task<QString> HubBridge::download(QString modelId, std::optional<QString> revision, QStringList patterns,
                                         bool useLatest, hub::ProgressHandler progressHandler,
                                         CancelTokenPtr token) const {
    Q_UNUSED(useLatest);
    const auto repo = hub::RepoId::parse(modelId);
    if (!repo)
        throw hub::InvalidRepositoryIdError(modelId);
    hub::SnapshotRequest request;
    request.repo = *repo;
    // Without a revision the "main" branch is requested.
    request.revision = revision.value_or(QStringLiteral("main"));
    request.patterns = std::move(patterns);
    request.localOnly = localOnly;
    request.maxParallelTransfers = 8;
    if (progressHandler)
        request.progress = [progressHandler](const hub::Progress &progress) { progressHandler(progress); };
    // The coroutine holds its own share, so the client stays alive during the await even if this
    // bridge is destroyed.
    const auto client = upstream;
    co_return co_await client->snapshot(std::move(request), std::move(token));
}

} // namespace vexlo
