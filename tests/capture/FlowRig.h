#pragma once

// A whole AppState on fakes at the platform's edges: clipboard, windows,
// paste, permission probes, screenshots, the region selector, text
// recognition, hot keys, the keyring, the local model runtime, a stepped
// clock and a companion controller that records every call as data. The
// coordinators and the flow in between are the real ones.

#include "app/AppServices.h"
#include "app/AppState.h"
#include "base/Clock.h"
#include "base/Preferences.h"
#include "companion/CompanionController.h"
#include "platform/secret/SecretBackend.h"

#include <functional>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>

#include <deque>
#include <memory>

namespace vexlo::test {

struct FakeClipboard : platform::ClipboardService {
    bool accepts = true;
    std::optional<QString> current;
    QStringList writes;
    bool setText(const QString &text) override {
        if (!accepts)
            return false;
        current = text;
        writes.append(text);
        return true;
    }
    std::optional<QString> text() const override { return current; }
};

struct FakeWindows : platform::WindowService {
    std::optional<platform::WindowRef> front;
    QSet<quint64> alive;
    QList<quint64> activated;
    bool isAvailable() const override { return true; }
    std::optional<platform::WindowRef> frontWindow() const override { return front; }
    bool isAlive(const platform::WindowRef &window) const override { return alive.contains(window.windowId); }
    bool isActive(const platform::WindowRef &) const override { return false; }
    bool activate(const platform::WindowRef &window, quint32) override {
        activated.append(window.windowId);
        return true;
    }
    bool activateOwnWindow(quint64, quint32) override { return true; }
};

struct FakePaste : platform::PasteService {
    platform::PasteOutcome outcome = platform::PasteOutcome::pasted;
    // The targets of every paste that was sent (none: the active window).
    QList<std::optional<platform::WindowRef>> targets;
    bool isAvailable() const override { return true; }
    QCoro::Task<platform::PasteOutcome> paste(std::optional<platform::WindowRef> target, CancelTokenPtr token) override {
        checkCancelled(token);
        if (outcome == platform::PasteOutcome::pasted)
            targets.append(target);
        co_return outcome;
    }
};

struct FakePermissions : platform::PermissionProbe {
    bool screen = true;
    bool accessibility = true;
    int screenRequests = 0;
    bool screenCaptureGranted() override { return screen; }
    bool accessibilityGranted() override { return accessibility; }
    bool requestScreenCapture() override {
        ++screenRequests;
        return screen;
    }
    bool requestAccessibility() override { return accessibility; }
};

struct FakeScreenshots : platform::ScreenshotService {
    std::optional<QString> probeFailure;
    // While set, the probe waits until released (to test re-entrancy).
    std::shared_ptr<Latch> probeGate;
    int probes = 0;
    QCoro::Task<> probeShareableContent() override;
    QCoro::Task<QImage> captureRegionImage(QPointer<QScreen>, QRectF rect) override {
        QImage image(int(rect.width()), int(rect.height()), QImage::Format_RGB32);
        image.fill(Qt::white);
        co_return image;
    }
};

struct FakeSelector : platform::RegionSelector {
    bool visible = false;
    bool opens = true;
    int presents = 0;
    void present() override {
        if (visible || !opens)
            return;
        visible = true;
        ++presents;
    }
    bool isVisible() const override { return visible; }
    // The user dragged a rectangle: the windows close first; the screenshot
    // comes later with report().
    void closeWindows() { visible = false; }
    void report(QSizeF size = QSizeF(120.5, 80.4));
    void cancel();
};

struct FakeRecognizer : platform::TextRecognizer {
    struct Pending {
        Latch done;
        platform::OCRResult result;
        std::optional<QString> failure;
    };
    std::deque<std::shared_ptr<Pending>> pending;
    QCoro::Task<platform::OCRResult> recognizeText(QImage image) override;
    // Finishes the i-th recognition started (in start order).
    void finish(int index, platform::OCRResult result);
    void failAt(int index, QString message);
    int started() const { return int(pending.size()); }
};

struct FakeHotKeys : platform::HotKeyService {
    QMap<quint32, QPair<quint32, quint32>> grabs;
    QSet<quint32> refuseIds;
    bool isAvailable() const override { return true; }
    platform::HotKeyRegistration registerHotKey(quint32 id, quint32 keyCode, quint32 modifiers) override {
        grabs.remove(id);
        if (refuseIds.contains(id))
            return platform::HotKeyRegistration::refused;
        grabs.insert(id, {keyCode, modifiers});
        return platform::HotKeyRegistration::registered;
    }
    void unregisterHotKey(quint32 id) override { grabs.remove(id); }
    void press(quint32 id) { emit activated(id, 0); }
};

struct MemorySecrets : secret::SecretBackend {
    QMutex mutex;
    QMap<QPair<QString, QString>, QByteArray> items;
    bool failAll = false;
    // Called before each lookup, on the keyring's worker thread (a test can
    // hold the read there, as a keyring waiting for its unlock would).
    std::function<void()> beforeLookup;
    secret::Status store(const QString &service, const QString &account, const QByteArray &value) override;
    secret::LookupResult lookup(const QString &service, const QString &account) override;
    secret::Status remove(const QString &service, const QString &account) override;
    secret::Status removeAll(const QString &service) override;
};

// A companion that keeps the latest push (as the headless one does) and
// records every call by name, in order.
struct RecordingCompanion : HeadlessCompanionController {
    QStringList calls;
    QList<ActiveFlowState> states;
    void setFlowState(const ActiveFlowState &state) override {
        calls.append(QStringLiteral("setFlowState"));
        states.append(state);
        HeadlessCompanionController::setFlowState(state);
    }
    void setRecoveryActions(const std::optional<QString> &a, const std::optional<QString> &b, std::function<void()> c,
                            std::function<void()> d) override {
        calls.append(QStringLiteral("setRecoveryActions"));
        HeadlessCompanionController::setRecoveryActions(a, b, std::move(c), std::move(d));
    }
    void setKeyboardSubmenu(const std::optional<KeyboardSubmenuState> &s) override {
        calls.append(QStringLiteral("setKeyboardSubmenu"));
        HeadlessCompanionController::setKeyboardSubmenu(s);
    }
    void setPresetPicker(const std::optional<CompanionPresetPickerState> &s, PresetPickerCallbacks c) override {
        calls.append(QStringLiteral("setPresetPicker"));
        HeadlessCompanionController::setPresetPicker(s, std::move(c));
    }
    void setReplyIntent(const std::optional<CompanionReplyIntentState> &s, ReplyIntentCallbacks c) override {
        calls.append(QStringLiteral("setReplyIntent"));
        HeadlessCompanionController::setReplyIntent(s, std::move(c));
    }
    void setPinnedResult(const std::optional<CompanionPinnedResultState> &s, PinnedResultCallbacks c) override {
        calls.append(QStringLiteral("setPinnedResult"));
        HeadlessCompanionController::setPinnedResult(s, std::move(c));
    }
    void refreshInteractivity() override { calls.append(QStringLiteral("refreshInteractivity")); }
    // The distinct flow states pushed, in order (repeats collapsed).
    QStringList stateTrail() const;
};

// A provider that answers from a script (or fails), recording its requests.
struct ScriptedProvider : GenerationProvider {
    struct Shared {
        QList<GenerationRequest> requests;
        std::deque<std::function<GenerationResponse(const GenerationRequest &)>> answers;
        // While set, generate waits for it (a provider still working).
        std::shared_ptr<Latch> gate;
    };
    std::shared_ptr<Shared> shared;
    QString name;
    QString providerName() const override { return name; }
    QCoro::Task<GenerationResponse> generate(GenerationRequest request, CancelTokenPtr token) override;
};

struct ScriptedModelManager : ModelManaging {
    ModelLoadState state;
    QStringList warmed;
    // Progress values published by the next warm, then ready (or the failure).
    QList<double> progressSteps;
    std::optional<QString> failure;
    ModelLoadState loadState() const override { return state; }
    QCoro::Task<> warm(QString modelID) override;
    void unload() override {
        state = ModelLoadState::idle();
        emit loadStateChanged();
    }
    void publish(ModelLoadState next) {
        state = std::move(next);
        emit loadStateChanged();
    }
};

struct ScriptedRuntime : LocalModelRuntime {
    ScriptedModelManager text;
    ScriptedModelManager vision;
    std::shared_ptr<ScriptedProvider::Shared> provider = std::make_shared<ScriptedProvider::Shared>();
    ModelManaging &textModels() override { return text; }
    ModelManaging &visionModels() override { return vision; }
    std::unique_ptr<GenerationProvider> makeTextProvider(const QString &name, const QString &) override;
    std::unique_ptr<GenerationProvider> makeVisionProvider(const QString &name, const QString &) override;
};

class FlowRig {
public:
    FlowRig();
    ~FlowRig();

    AppState &app() { return *m_app; }
    ManualClock clock;
    FakeClipboard *clipboard = nullptr;
    FakeWindows *windows = nullptr;
    FakePaste *paste = nullptr;
    FakePermissions *permissions = nullptr;
    FakeScreenshots *screenshots = nullptr;
    FakeSelector *selector = nullptr;
    FakeRecognizer *recognizer = nullptr;
    FakeHotKeys *hotKeys = nullptr;
    ScriptedRuntime *runtime = nullptr;
    RecordingCompanion *companion = nullptr;
    std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
    std::unique_ptr<Preferences> preferences;
    // Called last before the AppState is built: a test may put real services
    // in place of the fakes (a real local model runtime instead of the
    // scripted one, which `runtime` then no longer points to).
    std::function<void(AppServices &)> configureServices;

    // Builds the AppState (after the test adjusted the fakes or preferences).
    AppState &start();
    void step(std::chrono::milliseconds by) { clock.advance(by); }
    void settle() { ManualClock::drainEvents(); }

    // Remembers a front window (alive) as a capture hot key would.
    platform::WindowRef frontWindow(quint64 id = 42, const QString &appID = QStringLiteral("thunderbird"));

private:
    QTemporaryDir m_dir;
    std::unique_ptr<AppState> m_app;
};

// The stored preset with this id (an empty one when there is none).
PresetOption presetWithID(AppState &app, const QString &id);

// A chat-completions body answering `content`.
QByteArray chatCompletionBody(const QString &content, const QString &model = QStringLiteral("test-model"));

} // namespace vexlo::test
