/*
 * Holds the longer methods of the fakes and wires the fakes into a running AppState. start() fills
 * an empty service set with them, keeps raw pointers through which a test steers them, and builds
 * the app last; preferences, secrets and configureServices can therefore be prepared before it.
 * The asynchronous fakes move when the test or the event loop lets them: a recognition waits for
 * finish() or failAt(), a generation takes the next scripted answer, and a warm-up publishes its
 * progress in steps.
 */
#include "FlowRig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/KeychainStore.h"
#include "generation/PresetStore.h"

namespace vexlo::test {

QCoro::Task<> FakeScreenshots::probeShareableContent() {
    ++probes;
    // The local copy keeps the latch alive while the probe waits, so a test may put another latch
    // in probeGate for the next probe.
    if (auto gate = probeGate)
        co_await *gate;
    // Read after the wait: what counts is the value at the moment of release, not at the start of
    // the probe.
    if (probeFailure)
        throw platform::ScreenCaptureUnavailableError(*probeFailure);
}

void FakeSelector::report(QSizeF size) {
    // Hidden before the callback runs, so the receiver already finds the selector closed.
    visible = false;
    platform::CapturedRegion region;
    // The image size is cut to whole pixels while the rectangle keeps its fractions: 120.5 × 80.4
    // gives an image of 120 × 80.
    region.image = QImage(int(size.width()), int(size.height()), QImage::Format_RGB32);
    region.image.fill(Qt::white);
    region.displayLocalRect = QRectF(QPointF(10, 10), size);
    if (onCaptured)
        onCaptured(region);
}

void FakeSelector::cancel() {
    visible = false;
    if (onCancel)
        onCancel();
}

QCoro::Task<platform::OCRResult> FakeRecognizer::recognizeText(QImage) {
    // The queue and the waiting coroutine share the entry. Entries stay in the queue after they
    // finish, so an index keeps meaning the same recognition throughout a test.
    auto entry = std::make_shared<Pending>();
    pending.push_back(entry);
    co_await entry->done;
    if (entry->failure)
        throw platform::OCRServiceError::requestFailed(*entry->failure);
    co_return entry->result;
}

void FakeRecognizer::finish(int index, platform::OCRResult result) {
    auto &entry = pending.at(size_t(index));
    // The result has to be in place before the latch fires, since the waiter reads it once it goes
    // on. An index out of range makes at() throw.
    entry->result = std::move(result);
    entry->done.fire();
}

void FakeRecognizer::failAt(int index, QString message) {
    auto &entry = pending.at(size_t(index));
    entry->failure = std::move(message);
    entry->done.fire();
}

secret::Status MemorySecrets::store(const QString &service, const QString &account, const QByteArray &value) {
    QMutexLocker lock(&mutex);
    if (failAll)
        return secret::Status::failure(1, QStringLiteral("refused"));
    items.insert({service, account}, value);
    return secret::Status::success();
}

secret::LookupResult MemorySecrets::lookup(const QString &service, const QString &account) {
    // Runs before the lock is taken. A hook that blocks here holds up this lookup alone, and other
    // calls can still use the store.
    if (beforeLookup)
        beforeLookup();
    QMutexLocker lock(&mutex);
    if (failAll)
        return {secret::Status::failure(1, QStringLiteral("refused")), std::nullopt};
    const auto it = items.constFind({service, account});
    // An absent item is a success without a value, which callers can tell apart from a keyring
    // that refuses.
    if (it == items.cend())
        return {secret::Status::success(), std::nullopt};
    return {secret::Status::success(), *it};
}

secret::Status MemorySecrets::remove(const QString &service, const QString &account) {
    QMutexLocker lock(&mutex);
    if (failAll)
        return secret::Status::failure(1, QStringLiteral("refused"));
    items.remove({service, account});
    return secret::Status::success();
}

secret::Status MemorySecrets::removeAll(const QString &service) {
    QMutexLocker lock(&mutex);
    if (failAll)
        return secret::Status::failure(1, QStringLiteral("refused"));
    // erase() hands back the next entry, so the loop moves on exactly once per round and does not
    // touch an erased iterator.
    for (auto it = items.begin(); it != items.end();)
        it = it.key().first == service ? items.erase(it) : std::next(it);
    return secret::Status::success();
}

QStringList RecordingCompanion::stateTrail() const {
    QStringList trail;
    for (const auto &state : states) {
        const QString name = toString(state);
        // Only neighbours are merged: idle, capturing, capturing, idle becomes idle, capturing,
        // idle.
        if (trail.isEmpty() || trail.last() != name)
            trail.append(name);
    }
    return trail;
}

QCoro::Task<GenerationResponse> ScriptedProvider::generate(GenerationRequest request, CancelTokenPtr token) {
    // Recorded before any wait or cancel check, so a request that is cancelled later still counts.
    shared->requests.append(request);
    if (shared->gate && !shared->gate->isFired()) {
        // Released by the gate or by a cancel, whichever comes first.
        auto gate = shared->gate;
        // Polled through the event loop because waiting on the latch alone would not notice a
        // cancel.
        while (!gate->isFired() && !token->isCancelled())
            co_await yieldToEventLoop();
    }
    // A cancelled run leaves here, before it uses up a scripted answer.
    checkCancelled(token);
    if (shared->answers.empty())
        throw GenerationProviderError::emptyResponse();
    auto answer = shared->answers.front();
    shared->answers.pop_front();
    co_return answer(request);
}

QCoro::Task<> ScriptedModelManager::warm(QString modelID) {
    warmed.append(modelID);
    publish(ModelLoadState::loading(0));
    for (double step : progressSteps) {
        // Gives listeners a turn between two progress values, so the steps do not all pass within
        // one turn.
        co_await yieldToEventLoop();
        publish(ModelLoadState::loading(step));
    }
    co_await yieldToEventLoop();
    if (failure) {
        const auto error = GenerationProviderError::localModelLoadFailed(modelID, *failure);
        // The failure is published before it is thrown: observers of the state and the awaiting
        // caller both learn of it.
        publish(ModelLoadState::failed(std::make_exception_ptr(error), error.description()));
        throw error;
    }
    publish(ModelLoadState::ready(modelID));
}

std::unique_ptr<GenerationProvider> ScriptedRuntime::makeTextProvider(const QString &name, const QString &) {
    auto p = std::make_unique<ScriptedProvider>();
    // Providers are made anew on request but share one script, so recorded requests outlive the
    // provider that got them. Vision providers come through here too.
    p->shared = provider;
    p->name = name;
    return p;
}

std::unique_ptr<GenerationProvider> ScriptedRuntime::makeVisionProvider(const QString &name, const QString &) {
    return makeTextProvider(name, {});
}

FlowRig::FlowRig() {
    // Points the model cache into the temporary directory before any app exists. The variable
    // holds for the whole process, and the next rig replaces it.
    qputenv("VEXLO_HUB_CACHE", m_dir.filePath(QStringLiteral("hub")).toUtf8());
    preferences = std::make_unique<Preferences>(m_dir.filePath(QStringLiteral("prefs.ini")));
}

// The app works with the rig's clock through a pointer, so it is taken down explicitly while the
// other members still exist.
FlowRig::~FlowRig() { m_app.reset(); }

AppState &FlowRig::start() {
    auto services = AppServices::null();
    auto &p = *services->platform;
    auto c = std::make_unique<FakeClipboard>();
    // The raw pointer is taken before the move empties the owner. It owns nothing; the same
    // pattern follows for the other fakes.
    clipboard = c.get();
    p.clipboard = std::move(c);
    auto w = std::make_unique<FakeWindows>();
    windows = w.get();
    p.windows = std::move(w);
    auto pa = std::make_unique<FakePaste>();
    paste = pa.get();
    p.paste = std::move(pa);
    auto pe = std::make_unique<FakePermissions>();
    permissions = pe.get();
    p.permissions = std::move(pe);
    auto s = std::make_unique<FakeScreenshots>();
    screenshots = s.get();
    p.screenshots = std::move(s);
    auto se = std::make_unique<FakeSelector>();
    selector = se.get();
    p.regionSelector = std::move(se);
    auto r = std::make_unique<FakeRecognizer>();
    recognizer = r.get();
    p.textRecognizer = std::move(r);
    auto h = std::make_unique<FakeHotKeys>();
    hotKeys = h.get();
    p.hotKeys = std::move(h);
    p.secrets = secrets;
    auto rt = std::make_unique<ScriptedRuntime>();
    runtime = rt.get();
    services->localModels = std::move(rt);
    services->clock = &clock;
    // `companion` stays null until the app calls this factory. The lambda holds the rig itself, so
    // the rig must outlive the app.
    services->companionFactory = [this] {
        auto recording = std::make_unique<RecordingCompanion>();
        companion = recording.get();
        return recording;
    };
    if (configureServices) {
        configureServices(*services);
        // If the test put in another runtime, the scripted one is gone and the pointer is cleared
        // so that it does not dangle.
        if (services->localModels.get() != runtime)
            runtime = nullptr;
    }
    auto keychain = std::make_shared<KeychainStore>(QString::fromLatin1(KeychainStore::applicationService),
                                                    QString::fromLatin1(KeychainStore::applicationAPIKeyAccount),
                                                    secrets);
    m_app = std::make_unique<AppState>(*preferences, keychain, services);
    // Lets work queued during construction finish before a test looks at the app.
    settle();
    return *m_app;
}

platform::WindowRef FlowRig::frontWindow(quint64 id, const QString &appID) {
    platform::WindowRef window;
    window.windowId = id;
    window.processId = 4242;
    window.applicationId = appID;
    // Needs start() to have run, since that is where `windows` is set. Earlier windows stay alive:
    // after 42 and then 77, the front is 77 and both still exist.
    windows->front = window;
    windows->alive.insert(id);
    return window;
}

PresetOption presetWithID(AppState &app, const QString &id) {
    for (const auto &preset : app.presetStore().presets())
        if (preset.presetID == id)
            return preset;
    return {};
}

QByteArray chatCompletionBody(const QString &content, const QString &model) {
    QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")}, {QStringLiteral("content"), content}};
    QJsonObject choice{{QStringLiteral("index"), 0}, {QStringLiteral("message"), message}};
    QJsonObject body{{QStringLiteral("id"), QStringLiteral("c1")},
                     {QStringLiteral("model"), model},
                     {QStringLiteral("choices"), QJsonArray{choice}}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

} // namespace vexlo::test
