#pragma once

// What the model manager and local provider tests share: reading a failure,
// warms and generations started now and read later, and a hub cache that
// holds one model's snapshot (downloaded from a fake hub that then counts
// every further request).

#include "FakeHub.h"
#include "TestSupport.h"
#include "base/Error.h"
#include "generation/GenerationTypes.h"
#include "localmodels/ModelManaging.h"
#include "runtime/hub/HubClient.h"

#include <QTemporaryDir>

#include <exception>
#include <memory>
#include <optional>

namespace vexlo::test {

template <typename E>
bool holds(const std::exception_ptr &error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (...) {
    }
    return false;
}

inline bool isCancelled(const std::exception_ptr &error) { return holds<CancelledError>(error); }

inline std::optional<GenerationProviderError> providerError(const std::exception_ptr &error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const GenerationProviderError &e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

// The sentence of an Error; empty for anything else.
inline QString descriptionOf(const std::exception_ptr &error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const Error &e) {
        return e.description();
    } catch (...) {
    }
    return {};
}

// A warm started now whose outcome the test reads later.
struct PendingWarm {
    bool done = false;
    std::exception_ptr error;
};

namespace detail {
inline QCoro::Task<> runWarm(ModelManaging *manager, QString id, std::shared_ptr<PendingWarm> out) {
    try {
        QCoro::Task<> warm = manager->warm(id);
        co_await std::move(warm);
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}
} // namespace detail

inline std::shared_ptr<PendingWarm> startWarm(ModelManaging &manager, const QString &id) {
    auto out = std::make_shared<PendingWarm>();
    detail::runWarm(&manager, id, out);
    return out;
}

// A generation started now whose outcome the test reads later.
struct PendingGeneration {
    bool done = false;
    std::optional<GenerationResponse> response;
    std::exception_ptr error;
};

namespace detail {
inline QCoro::Task<> runGeneration(QCoro::Task<GenerationResponse> task, std::shared_ptr<PendingGeneration> out) {
    try {
        out->response = co_await std::move(task);
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}
} // namespace detail

inline std::shared_ptr<PendingGeneration> startGeneration(QCoro::Task<GenerationResponse> task) {
    auto out = std::make_shared<PendingGeneration>();
    QCoro::Task<> runner = detail::runGeneration(std::move(task), out);
    return out;
}

// A fake hub serving one model and a hub cache that already holds it; the
// hub's request log starts empty.
struct CachedModel {
    std::unique_ptr<FakeHub> hub = std::make_unique<FakeHub>();
    std::unique_ptr<QTemporaryDir> dir = std::make_unique<QTemporaryDir>();
    std::shared_ptr<hub::HubClient> client;

    explicit CachedModel(const QString &modelID) {
        hub->addRepository(modelID, QString(40, 'c'), {FakeHub::smallFile("config.json", "{}")});
        if (!hub->listen())
            return;
        client = std::make_shared<hub::HubClient>(nullptr, QString(), hub::HubCache(dir->filePath("hub")),
                                                  QUrl(hub->endpoint()));
        hub::SnapshotRequest download;
        download.repo = *hub::RepoId::parse(modelID);
        test::run(client->snapshot(download));
        hub->clearRequests();
    }
    QString filePath(const QString &name) const { return dir->filePath(name); }
};

} // namespace vexlo::test
