#pragma once

// What the rest of the application sees of the local model runtime: one model
// manager per kind (text, vision), each keeping at most one model loaded, and
// the local providers that draft with them.
//
// A manager's published value is its load state: loading (with the completed
// fraction, 0 when a load starts), ready (with the loaded model's hub id),
// failed (with the last load's error) or idle. loadStateChanged is emitted on
// the GUI thread after every change; read loadState() for the value. A model
// counts as loaded only when the state is ready with exactly the wanted id.
//
// warm(id): when that model is loaded and no load runs, the state becomes
// ready with the id and warm returns; when a load of that model runs, warm
// awaits it; otherwise any other model is unloaded, a load of this one starts
// (state loading, 0) and warm awaits it: ready on success, failed with the
// error (which warm throws) on failure. Loads are shared between callers.
// unload() cancels a load in flight and drops the loaded model (state idle).

#include "base/Error.h"
#include "generation/GenerationTypes.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>

namespace vexlo {

class Clock;
class LanguageModelRuntime;
class Preferences;

namespace hub {
class HubClient;
}

namespace platform {
class MemoryPressureSource;
class SleepNotifier;
} // namespace platform

struct ModelLoadState {
    enum class Kind { loading, ready, failed, idle };

    Kind kind = Kind::idle;
    double progress = 0;           // loading
    QString modelID;               // ready
    std::exception_ptr error;      // failed: the load's error, as thrown
    QString errorDescription;      // failed: its sentence

    static ModelLoadState idle() { return {}; }
    static ModelLoadState loading(double progress) { return {Kind::loading, progress, {}, {}, {}}; }
    static ModelLoadState ready(QString modelID) { return {Kind::ready, 0, std::move(modelID), {}, {}}; }
    static ModelLoadState failed(std::exception_ptr error, QString description) {
        return {Kind::failed, 0, {}, std::move(error), std::move(description)};
    }

    bool isReady(const QString &id) const { return kind == Kind::ready && modelID == id; }

    // Two failed states are equal when their sentences are.
    friend bool operator==(const ModelLoadState &a, const ModelLoadState &b) {
        return a.kind == b.kind && a.progress == b.progress && a.modelID == b.modelID &&
               a.errorDescription == b.errorDescription;
    }
};

class ModelManaging : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ModelManaging() override = default;

    virtual ModelLoadState loadState() const = 0;
    virtual QCoro::Task<> warm(QString modelID) = 0;
    virtual void unload() = 0;

    bool isLoaded(const QString &modelID) const { return loadState().isReady(modelID); }

signals:
    void loadStateChanged();
};

// The process's local model runtime: the two shared managers and the local
// providers built on them. The providers' generate() fails with
// GenerationProviderError (localModelNotDownloaded when the model is not on
// disk, localModelLoadFailed when it cannot be loaded or run).
class LocalModelRuntime {
public:
    virtual ~LocalModelRuntime() = default;

    virtual ModelManaging &textModels() = 0;
    virtual ModelManaging &visionModels() = 0;
    virtual std::unique_ptr<GenerationProvider> makeTextProvider(const QString &providerName,
                                                                 const QString &modelID) = 0;
    virtual std::unique_ptr<GenerationProvider> makeVisionProvider(const QString &providerName,
                                                                   const QString &modelID) = 0;
};

// What the real runtime is built on. Every pointer is held weakly and may be
// null: no preferences give the default keep-alive, no clock the system clock,
// no memory-pressure source or sleep notifier no such notices, no language-
// model runtime the local engine, no hub client the shared one (used for the
// providers' cache checks). Text and vision models load through the same
// runtime, each manager with its own loads.
struct LocalModelRuntimeServices {
    Preferences *preferences = nullptr;
    Clock *clock = nullptr;
    platform::MemoryPressureSource *memoryPressure = nullptr;
    platform::SleepNotifier *sleep = nullptr;
    std::shared_ptr<LanguageModelRuntime> runtime;
    std::shared_ptr<hub::HubClient> hubClient;
};

// The runtime that runs models on this computer: the text and vision model
// managers, independent of each other (one text and one vision model may be
// loaded at once), and the local text and vision providers. The vision
// provider reads its output limit from the preferences at every generation.
std::unique_ptr<LocalModelRuntime> makeLocalModelRuntime(LocalModelRuntimeServices services);

// A runtime that cannot load anything: warm fails with localModelLoadFailed,
// the providers fail the same way. For builds and sessions without an engine.
std::unique_ptr<LocalModelRuntime> makeNullLocalModelRuntime();

} // namespace vexlo
