/*
 * Takes a provider from a model id to a model in use, and translates failures on the way into the
 * errors a provider reports. The expected order is requireCached, then warmModel, then a
 * GenerationUse for as long as the container is being used. Both coroutines store a failure first
 * and judge it afterwards, because the state of the caller's token decides what that failure
 * means.
 */
#include "localmodels/LocalProviderSupport.h"

#include "base/Text.h"
#include "generation/GenerationTypes.h"

namespace vexlo::localprovider {

// The pointer must hold an exception, since rethrowing an empty one is undefined; callers here
// pass only what they have caught.
QString describe(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error &e) {
        return e.description();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error.");
    }
}

bool isCancellation(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError &) {
        return true;
    } catch (...) {
        return false;
    }
}

QString languageRule(const QString &language, const QString &keepRule) {
    const QString trimmed = text::trimmed(language);
    // A blank language and any casing of "source" both select keepRule: " Source " does, while "
    // German " gives "4) Write the output in German, unless ...".
    if (!trimmed.isEmpty() && trimmed.compare(QLatin1String("source"), Qt::CaseInsensitive) != 0)
        return QStringLiteral("4) Write the output in ") + trimmed +
               QStringLiteral(", unless user instructions explicitly request a different language.");
    return keepRule;
}

QCoro::Task<> requireCached(std::shared_ptr<hub::HubClient> hubClient, hub::RepoId repo, QString modelID,
                            CancelTokenPtr token, LogCategory category, const char *stage) {
    std::exception_ptr cacheError;
    try {
        hub::SnapshotRequest snapshot;
        snapshot.repo = std::move(repo);
        snapshot.revision = QStringLiteral("main");
        snapshot.localOnly = true;
        snapshot.maxParallelTransfers = 8;
        co_await hubClient->snapshot(std::move(snapshot), token);
    } catch (...) {
        cacheError = std::current_exception();
    }
    // Comes before the look at cacheError, so a snapshot that failed because the caller cancelled
    // ends as CancelledError and is not reported as a model that is missing from disk.
    checkCancelled(token);
    if (cacheError) {
        qCWarning(category, "%s cache check failed model=%s error=%s", stage, qUtf8Printable(modelID),
                  qUtf8Printable(describe(cacheError)));
        throw GenerationProviderError::localModelNotDownloaded(modelID);
    }
}

namespace {

// Shared by a running warm and the caller waiting on it. Both hold it through a shared_ptr,
// because a cancelled caller leaves early and the warm still writes its result here later.
struct WarmWait {
    Latch latch;
    bool done = false;
    std::exception_ptr error;
};

QCoro::Task<> runWarm(QPointer<LocalModelManager> manager, QString modelID, std::shared_ptr<WarmWait> wait) {
    try {
        if (!manager)
            throw GenerationProviderError::localModelLoadFailed(modelID, QStringLiteral("The model manager is gone."));
        co_await manager->warm(modelID);
    } catch (...) {
        // Nobody awaits this task, so an exception leaving it would reach no one; it is stored for
        // the waiter to rethrow.
        wait->error = std::current_exception();
    }
    wait->done = true;
    wait->latch.fire();
}

QCoro::Task<> warmUnlessCancelled(QPointer<LocalModelManager> manager, QString modelID, CancelTokenPtr token) {
    checkCancelled(token);
    auto wait = std::make_shared<WarmWait>();
    // Deliberately not awaited: the task starts at once and goes on by itself when the caller
    // stops waiting. It may also finish before this call returns, as it does when the manager is
    // gone, and done then skips the latch.
    runWarm(manager, modelID, wait);
    if (!wait->done) {
        Latch latch = wait->latch;
        // The end of the warm and the caller's cancel fire the same latch, so whichever comes
        // first resumes the wait.
        auto registration = CancelToken::onCancel(token, [latch] { latch.fire(); });
        co_await latch;
    }
    // The latch does not tell which of the two fired it. Without this check, a cancel during the
    // load would find no error stored yet and return as if the model were ready.
    checkCancelled(token);
    if (wait->error)
        std::rethrow_exception(wait->error);
}

} // namespace

QCoro::Task<> warmModel(QPointer<LocalModelManager> manager, QString modelID, CancelTokenPtr token, Clock &clock,
                        LogCategory category, const char *stage) {
    std::exception_ptr warmError;
    const qint64 warmStartMs = clock.monotonicMs();
    try {
        co_await warmUnlessCancelled(manager, modelID, token);
    } catch (...) {
        warmError = std::current_exception();
    }
    if (warmError) {
        if (isCancellation(warmError)) {
            if (!token || !token->isCancelled()) {
                // The caller did not ask for this: the load it waited on was
                // replaced by another model's or dropped (the model was picked
                // or deleted in the meantime). That ends the call as a model
                // that could not run, never as the caller's own cancel.
                qCWarning(category, "%s model warm failed model=%s error=the load was replaced or unloaded", stage,
                          qUtf8Printable(modelID));
                throw GenerationProviderError::localModelLoadFailed(modelID);
            }
            qCDebug(category, "%s model warm cancelled model=%s", stage, qUtf8Printable(modelID));
            throw CancelledError();
        }
        const QString description = describe(warmError);
        qCWarning(category, "%s model warm failed model=%s error=%s", stage, qUtf8Printable(modelID),
                  qUtf8Printable(description));
        // Rethrown only to read its type. The two kinds named below leave unchanged through the
        // bare throw; other kinds and other types fall out of this block and are wrapped with
        // their description.
        try {
            std::rethrow_exception(warmError);
        } catch (const GenerationProviderError &error) {
            // Already says which model and why (it may have left the cache
            // between the check and the load).
            if (error.kind() == GenerationProviderError::Case::localModelNotDownloaded ||
                error.kind() == GenerationProviderError::Case::localModelLoadFailed)
                throw;
        } catch (...) {
        }
        throw GenerationProviderError::localModelLoadFailed(modelID, description);
    }
    qCDebug(category, "%s model warm complete model=%s durationMS=%lld", stage, qUtf8Printable(modelID),
            clock.monotonicMs() - warmStartMs);
}

GenerationUse::GenerationUse(QPointer<LocalModelManager> manager) : m_manager(std::move(manager)) {
    if (m_manager)
        m_manager->beginGeneration();
}

// The weak pointer covers a manager destroyed during the generation: there is then no count left
// to lower.
GenerationUse::~GenerationUse() {
    if (m_manager)
        m_manager->endGeneration();
}

} // namespace vexlo::localprovider
