/*
 * Keeps at most one local model loaded, shares one load among all callers that warm the same id,
 * and drops the model when it has been idle too long, on memory pressure or before sleep. warm
 * either joins the running load, reuses the ready container or starts a load; runLoad then
 * publishes the outcome and wakes the waiters. A load belongs to the manager only while
 * m_inFlightLoad points to it, so unload or a newer load makes the older outcome void. The
 * eviction timer, the end of the last generation and memory warnings all lead to evaluateEviction.
 */
#include "localmodels/LocalModelManager.h"

#include "base/Preferences.h"
#include "platform/memorypressure/MemoryPressureSource.h"
#include "platform/sleep/SleepNotifier.h"

#include <algorithm>
#include <cmath>

namespace vexlo {

// One load: its token (identity and cancellation) and, once done, its outcome
// for every warm that waits on it.
struct LocalModelManager::LoadFlight {
    // Lets progress reports name their load without holding on to it.
    quint64 serial = 0;
    QString modelID;
    CancelTokenPtr token = makeCancelToken();
    bool done = false;
    // Replaced or unloaded before it ended: its outcome was not published.
    bool superseded = false;
    // Either this or error is set when a load is done. The flight keeps it until its last holder
    // lets go, even if the manager never takes it over.
    std::shared_ptr<RuntimeModelContainer> container;
    std::exception_ptr error;
    std::vector<Latch> waiters;
};

LocalModelManager::LocalModelManager(std::shared_ptr<LanguageModelRuntime> runtime, Preferences *preferences,
                                 Clock &clock, platform::MemoryPressureSource *memoryPressure,
                                 platform::SleepNotifier *sleep, std::chrono::milliseconds evictionInterval,
                                 QObject *parent)
    : ModelManaging(parent), m_runtime(std::move(runtime)), m_preferences(preferences), m_clock(clock),
      m_evictionInterval(evictionInterval),
      m_makeHubClient([] { return std::make_shared<hub::HubClient>(); }), m_memoryPressure(memoryPressure),
      m_sleep(sleep), m_alive(std::make_shared<LocalModelManager *>(this)) {
    scheduleEvictionTimer();
    // Both sources are optional; without them only the timer and the end of a generation trigger
    // eviction.
    if (memoryPressure) {
        connect(memoryPressure, &platform::MemoryPressureSource::critical, this,
                [this] { handleMemoryPressure(true); });
        connect(memoryPressure, &platform::MemoryPressureSource::warning, this,
                [this] { handleMemoryPressure(false); });
    }
    if (sleep)
        connect(sleep, &platform::SleepNotifier::aboutToSleep, this, [this] { unloadIfReady(); });
}

LocalModelManager::~LocalModelManager() {
    // Reset first, so progress reports still queued in the event loop fail to lock it and do
    // nothing.
    m_alive.reset();
    // The scheduled callback holds a bare this and must not fire after destruction.
    if (m_evictionTimer)
        m_clock.cancelScheduled(*m_evictionTimer);
    TaskHandle::cancelAndClear(m_shortenedCheckTask);
    if (m_inFlightLoad) {
        // runLoad still finishes without the manager and wakes its waiters, which then get an
        // error instead of waiting on.
        m_inFlightLoad->superseded = true;
        m_inFlightLoad->token->cancel();
    }
}

void LocalModelManager::setLoadState(ModelLoadState state) {
    // Published on every set, like any published value: a warm of the ready
    // model announces ready again.
    m_loadState = std::move(state);
    emit loadStateChanged();
}

QCoro::Task<> LocalModelManager::warm(QString modelID) {
    // m_loadedModelID is set when a load starts, not when it succeeds, so a match can mean loading
    // as well as ready.
    if (m_loadedModelID == modelID) {
        if (m_inFlightLoad) {
            warmAwaitingInFlightLoad(modelID);
            co_await waitForLoad(m_inFlightLoad);
            co_return;
        }
        if (m_container) {
            setLoadState(ModelLoadState::ready(modelID));
            warmReusedReadyContainer(modelID);
            co_return;
        }
    } else if (m_loadedModelID) {
        // Another model is loaded or loading: it is dropped before the new load starts, so the
        // manager does not hold two.
        unload();
    }
    co_await waitForLoad(startLoad(modelID));
}

// Returns the flight itself rather than relying on m_inFlightLoad, because an observer of the
// loading state may already have unloaded it.
std::shared_ptr<LocalModelManager::LoadFlight> LocalModelManager::startLoad(const QString &modelID) {
    auto flight = std::make_shared<LoadFlight>();
    flight->serial = m_nextLoadSerial++;
    flight->modelID = modelID;

    HubBridge bridge{m_makeHubClient(), true};
    std::weak_ptr<LocalModelManager *> alive = m_alive;
    const quint64 serial = flight->serial;
    ModelLoadProgressHandler progress = [alive, serial](double fraction) {
        // Any thread: hop onto the GUI thread before touching the manager.
        postToEventLoop([alive, serial, fraction] {
            if (auto self = alive.lock())
                (*self)->publishLoadProgress(serial, fraction);
        });
    };
    // Kept: it outlives this call and ends on a later turn of the event loop.
    runLoad(QPointer<LocalModelManager>(this), flight, m_runtime, std::move(bridge), std::move(progress));

    m_inFlightLoad = flight;
    m_loadedModelID = modelID;
    setLoadState(ModelLoadState::loading(0));
    loadStarted(modelID);
    return flight;
}

QCoro::Task<> LocalModelManager::runLoad(QPointer<LocalModelManager> self, std::shared_ptr<LoadFlight> flight,
                                       std::shared_ptr<LanguageModelRuntime> runtime, HubBridge bridge,
                                       ModelLoadProgressHandler progress) {
    // Start on a later turn, once warm has stored the load.
    co_await yieldToEventLoop();
    try {
        flight->token->throwIfCancelled();
        ModelConfiguration configuration;
        configuration.id = flight->modelID;
        auto loader = std::make_shared<const TransformersLoader>();
        flight->container = co_await runtime->loadContainer(std::move(bridge), std::move(loader), configuration,
                                                            false, std::move(progress), flight->token);
        // A null container is turned into an error, so ready is never published without a model.
        if (!flight->container)
            throw GenerationProviderError::localModelLoadFailed(flight->modelID,
                                                                QStringLiteral("The runtime returned no model."));
    } catch (const hub::HubError &error) {
        // The cache does not hold the model: it was never downloaded (or was
        // deleted); loads never fetch it.
        if (error.kind() == hub::HubError::Kind::NotCached)
            flight->error = std::make_exception_ptr(GenerationProviderError::localModelNotDownloaded(flight->modelID));
        else
            flight->error = std::current_exception();
    } catch (...) {
        flight->error = std::current_exception();
    }
    // Set before anything is published or woken: a late waitForLoad returns at once, and no latch
    // is added while the list below is walked.
    flight->done = true;

    // Only the load that is still the manager's own publishes its outcome.
    if (self && self->m_inFlightLoad == flight) {
        // Cleared before the state is announced, so an observer that calls warm does not join a
        // load that is already over.
        self->m_inFlightLoad.reset();
        if (flight->error) {
            // Forgetting the id lets a later warm of the same model try again.
            self->m_loadedModelID.reset();
            self->m_container.reset();
            QString description;
            try {
                std::rethrow_exception(flight->error);
            } catch (const std::exception &e) {
                // The project's own errors carry a sentence for the user; others offer only
                // what().
                const auto *error = dynamic_cast<const Error *>(&e);
                description = error ? error->description() : QString::fromUtf8(e.what());
            } catch (...) {
                description = QStringLiteral("The model could not be loaded.");
            }
            self->setLoadState(ModelLoadState::failed(flight->error, description));
            self->loadFailed(flight->modelID, description);
        } else {
            self->m_container = flight->container;
            self->setLoadState(ModelLoadState::ready(flight->modelID));
            // Finishing a load counts as use, so a model that is warmed but not yet used gets the
            // full keep-alive time.
            self->m_lastUsedAtMs = self->m_clock.monotonicMs();
            self->loadReady(flight->modelID);
        }
    } else {
        flight->superseded = true;
    }
    // Fired for superseded loads too, or their callers would wait for ever.
    for (const Latch &latch : flight->waiters)
        latch.fire();
    flight->waiters.clear();
}

// Holds the flight by value, so the outcome can still be read after the manager has dropped it. An
// error of the load goes before the cancellation reported for a superseded one; every waiter gets
// the same error.
QCoro::Task<> LocalModelManager::waitForLoad(std::shared_ptr<LoadFlight> flight) {
    if (!flight->done) {
        Latch latch;
        flight->waiters.push_back(latch);
        co_await latch;
    }
    if (flight->error)
        std::rethrow_exception(flight->error);
    if (flight->superseded)
        throw CancelledError();
}

void LocalModelManager::publishLoadProgress(quint64 serial, double fraction) {
    // A report of a load that has ended or was replaced changes nothing.
    if (!m_inFlightLoad || m_inFlightLoad->serial != serial)
        return;
    // Held to 0 to 1, so a report of 1.2 is shown as 1.
    setLoadState(ModelLoadState::loading(std::clamp(fraction, 0.0, 1.0)));
}

void LocalModelManager::unload() {
    if (m_inFlightLoad) {
        // Marked and cancelled while the pointer is still there. The flight lives on in runLoad
        // and its waiters, but can no longer publish. Active generations are not looked at here;
        // evaluateEviction checks them before it calls.
        m_inFlightLoad->superseded = true;
        m_inFlightLoad->token->cancel();
    }
    m_inFlightLoad.reset();
    m_container.reset();
    m_loadedModelID.reset();
    setLoadState(ModelLoadState::idle());
    unloaded();
}

void LocalModelManager::beginGeneration() {
    ++m_activeGenerations;
    generationBegan(m_activeGenerations);
}

void LocalModelManager::endGeneration() {
    // An end without a matching begin leaves the count at 0 instead of making it negative, which
    // would block eviction.
    m_activeGenerations = std::max<qint64>(m_activeGenerations - 1, 0);
    m_lastUsedAtMs = m_clock.monotonicMs();
    generationEnded(m_activeGenerations);
    // Checked at once rather than at the next timer firing: with a keep-alive of 0 the model is
    // unloaded as soon as the last generation ends.
    if (m_activeGenerations == 0)
        evaluateEviction();
}

// A setting that is absent means 300 seconds. One that is present but unreadable, NaN or negative
// means 0, so the model goes at the next check that finds it unused.
double LocalModelManager::keepAliveSeconds(const Preferences *preferences) {
    if (!preferences || !preferences->contains(kKeepAliveKey))
        return 300;
    const std::optional<double> value = preferences->doubleValue(kKeepAliveKey);
    if (!value || std::isnan(*value) || *value < 0)
        return 0;
    return *value;
}

double LocalModelManager::keepAliveSeconds() const { return keepAliveSeconds(m_preferences); }

void LocalModelManager::evaluateEviction() {
    if (m_loadState.kind != ModelLoadState::Kind::ready)
        return;
    if (m_activeGenerations != 0)
        return;
    const double keepAlive = keepAliveSeconds();
    // A ready model with no recorded use is treated as expired.
    if (!m_lastUsedAtMs) {
        unload();
        return;
    }
    const double idleSeconds = double(m_clock.monotonicMs() - *m_lastUsedAtMs) / 1000.0;
    // The limit itself counts as expired. With 300 seconds and a last use at 10000 ms, the model
    // stays at 309999 ms and is unloaded at 310000 ms.
    if (idleSeconds >= keepAlive)
        unload();
}

void LocalModelManager::scheduleEvictionTimer() {
    if (m_evictionTimer)
        m_clock.cancelScheduled(*m_evictionTimer);
    m_evictionTimer = m_clock.schedule(m_evictionInterval, [this] {
        // The clock's timers are one-shot: arm the next firing first.
        m_evictionTimer.reset();
        scheduleEvictionTimer();
        evaluateEviction();
    });
}

void LocalModelManager::handleMemoryPressure(bool critical) {
    if (critical) {
        // Critical pressure unloads without regard to the keep-alive time or running generations.
        unloadIfReady();
        return;
    }
    scheduleShortenedCheck();
}

void LocalModelManager::scheduleShortenedCheck() {
    if (m_loadState.kind != ModelLoadState::Kind::ready)
        return;
    // A new warning replaces the pending check, so the delay starts again and at most one check is
    // waiting.
    TaskHandle::cancelAndClear(m_shortenedCheckTask);
    QPointer<LocalModelManager> self(this);
    // Taken separately so that the sleep does not go through the manager, which may be gone when
    // the task starts.
    Clock *clock = &m_clock;
    m_shortenedCheckTask = spawn([self, clock](CancelTokenPtr token) -> QCoro::Task<> {
        try {
            co_await clock->sleep(kShortenedCheckDelay, token);
        } catch (const CancelledError &) {
        }
        if (token->isCancelled() || !self)
            co_return;
        // An ordinary check: the keep-alive time still applies, and a model in use stays.
        self->evaluateEviction();
    });
}

void LocalModelManager::unloadIfReady() {
    // A load in progress is left alone, since its state is loading and not ready.
    if (m_loadState.kind == ModelLoadState::Kind::ready)
        unload();
}

} // namespace vexlo
