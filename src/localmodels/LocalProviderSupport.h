#pragma once

// The steps the local text and vision providers share: the cache check, the
// warm of the model with its failures told apart, and the use count held on
// the manager while a generation runs. Each step logs to the provider's own
// category, its lines opening with the provider's stage name ("local text",
// "local vision").

#include "base/Async.h"
#include "localmodels/LocalModelManager.h"
#include "runtime/hub/HubClient.h"

#include <QLoggingCategory>
#include <QPointer>

#include <exception>
#include <memory>

namespace vexlo::localprovider {

using LogCategory = const QLoggingCategory &(*)();

// The sentence of any failure.
QString describe(const std::exception_ptr &error);
bool isCancellation(const std::exception_ptr &error);

// The system prompt's fourth rule: write in the request's language (trimmed)
// when it names one, else keepRule.
QString languageRule(const QString &language, const QString &keepRule);

// Makes sure the hub cache holds a complete snapshot of the model; never
// downloads. Fails with localModelNotDownloaded (after logging the cache's
// reason), or with CancelledError when the token was cancelled.
QCoro::Task<> requireCached(std::shared_ptr<hub::HubClient> hubClient, hub::RepoId repo, QString modelID,
                            CancelTokenPtr token, LogCategory category, const char *stage);

// Warms the model and logs how long it took. A cancel of the caller stops the
// wait at once (the shared load goes on for whoever else waits on it) and ends
// with CancelledError; a model that is not downloaded or cannot load fails
// with localModelNotDownloaded or localModelLoadFailed with the reason. A load
// that ends cancelled without the caller's cancel (replaced by a warm of
// another model, or unloaded) fails with localModelLoadFailed and no reason.
QCoro::Task<> warmModel(QPointer<LocalModelManager> manager, QString modelID, CancelTokenPtr token, Clock &clock,
                        LogCategory category, const char *stage);

// Holds one use of the manager's model: begins a generation when made, ends
// it once when destroyed, however the generation ends.
class GenerationUse {
public:
    explicit GenerationUse(QPointer<LocalModelManager> manager);
    ~GenerationUse();
    GenerationUse(const GenerationUse &) = delete;
    GenerationUse &operator=(const GenerationUse &) = delete;

private:
    QPointer<LocalModelManager> m_manager;
};

} // namespace vexlo::localprovider
