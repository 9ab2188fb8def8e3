/*
 * Tests AppState and the view models it holds against a rig with fake hot keys, keyring,
 * preferences and clock. A typical test seeds preferences or secrets, calls rig->start() to build
 * the application from them, acts through app() or settings(), and then checks both the live
 * objects and what was stored. Seeding has to come before the start wherever the startup path is
 * under test. Because some changes are delivered later, rig->settle() lets pending events run,
 * rig->step() moves the fake clock, and the QTRY checks wait for work done on other threads.
 */
#include "TestSupport.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QThreadPool>

#include "FlowRig.h"
#include "LoopbackHttpServer.h"

#include "app/AppRuntimeConfig.h"
#include "app/KeychainStore.h"
#include "app/LaunchAtLoginViewModel.h"
#include "app/PermissionsViewModel.h"
#include "app/ProviderSettingsViewModel.h"
#include "capture/CaptureCoordinator.h"
#include "capture/FlowStateMachine.h"
#include "generation/ContextDefaults.h"
#include "generation/GenerationCoordinator.h"
#include "generation/PresetStore.h"
#include "generation/UserProfile.h"
#include "localmodels/LocalModelDescriptor.h"

using namespace vexlo;
using namespace vexlo::test;
using namespace std::chrono_literals;

namespace {

// Together these two name the application's API key in the fake keyring, whose items are keyed by
// the pair of service and account.
const QString service = QString::fromLatin1(KeychainStore::applicationService);
const QString account = QString::fromLatin1(KeychainStore::applicationAPIKeyAccount);

// startNewInstance hands back startFailure: an empty optional means the new instance started, a
// text is the reason it did not.
struct FakeDesktop : platform::DesktopService {
    std::optional<QString> startFailure;
    QStringList revealed;
    bool revealInFileManager(const QString &path) override {
        revealed.append(path);
        return true;
    }
    bool openUrl(const QUrl &) override { return true; }
    std::optional<QString> startNewInstance() override { return startFailure; }
};

// Throws before touching current, so a failed change leaves the old status in place, which
// launchAtLogin relies on.
struct FakeAutostart : platform::AutostartService {
    Status current = Status::notRegistered;
    std::optional<QString> failure;
    Status status() const override { return current; }
    void setEnabled(bool enabled) override {
        if (failure)
            throw MessageError(*failure);
        current = enabled ? Status::enabled : Status::notRegistered;
    }
};

} // namespace

class AppStateTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FlowRig> rig;
    AppState &app() { return rig->app(); }
    ProviderSettingsViewModel &settings() { return app().providerSettingsViewModel(); }

private slots:
    // Qt Test calls this before each test and each data row, so no preferences, secrets or grabs
    // carry over. The rig is built but not started, which leaves room for seeding.
    void init() { rig = std::make_unique<FlowRig>(); }
    void cleanup() { rig.reset(); }

    // The stored text is matched exactly: other capitals or a leading space fall back to OCR, just
    // as an absent value does. An invalid QVariant stands for the absent key.
    void captureMode_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("vision");
        QTest::newRow("absent") << QVariant() << false;
        QTest::newRow("ocr_text") << QVariant(QStringLiteral("ocr_text")) << false;
        QTest::newRow("capitals") << QVariant(QStringLiteral("VISION_IMAGE")) << false;
        QTest::newRow("leading space") << QVariant(QStringLiteral(" vision_image")) << false;
        QTest::newRow("vision_image") << QVariant(QStringLiteral("vision_image")) << true;
    }
    void captureMode() {
        QFETCH(QVariant, stored);
        QFETCH(bool, vision);
        // The absent row must leave the key out altogether, so that the later comparison also
        // proves that the start did not create it.
        if (stored.isValid())
            rig->preferences->setValue(AppState::captureUnderstandingModeKey, stored);
        rig->start();
        QCOMPARE(app().captureUnderstandingMode() == CaptureUnderstandingMode::visionImage, vision);
        // Construction does not write it back.
        QCOMPARE(rig->preferences->value(AppState::captureUnderstandingModeKey), stored);
        // The setter stores the raw text itself, with no settle needed before the check. In the
        // vision_image row the text is there already, so the other rows carry this check.
        app().setCaptureUnderstandingMode(CaptureUnderstandingMode::visionImage);
        QCOMPARE(rig->preferences->string(AppState::captureUnderstandingModeKey), QStringLiteral("vision_image"));
    }

    void startRegistersHotKeysAndSeedsPresets() {
        rig->start();
        // Grabs are keyed by hot key id, 1 for capture and 2 for recall, and hold the key code and
        // modifier mask. The pair 40 and 0x300 is the Super+Shift+K named in the status title
        // below.
        QCOMPARE(rig->hotKeys->grabs.value(1), qMakePair(quint32(40), quint32(0x300)));
        QCOMPARE(rig->hotKeys->grabs.value(2), qMakePair(quint32(40), quint32(0x900)));
        QCOMPARE(app().captureCoordinator().shortcutStatusTitle(), QStringLiteral("Shortcut Super+Shift+K"));
        // Source stored shows that the start wrote the seed presets, while the default capture
        // shortcut is used without being written.
        QCOMPARE(PresetStore::loadStoredPresets(*rig->preferences).source, PresetStore::LoadSource::stored);
        QVERIFY(!rig->preferences->contains(CaptureCoordinator::shortcutKey));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Ready"));
        QCOMPARE(app().latestActionDescription(), QStringLiteral("No actions executed in this session."));
    }

    void refusedCaptureShortcutSaysSo() {
        rig->start();
        // The refusal is set after the start, so the first grab has already succeeded. Registering
        // again must then report the conflict and leave no grab under id 1.
        rig->hotKeys->refuseIds.insert(1);
        app().captureCoordinator().registerCaptureShortcut();
        QCOMPARE(app().captureCoordinator().shortcutStatusTitle(), QStringLiteral("Shortcut Unavailable"));
        QCOMPARE(app().captureCoordinator().shortcutStatusDetail(),
                 QStringLiteral("Super+Shift+K is in use by another app. Change it in Settings."));
        QVERIFY(!rig->hotKeys->grabs.contains(1));
    }

    void storedShortcuts() {
        // The same unreadable text has two outcomes: capture falls back to its default shortcut,
        // while recall ends up with none. Having no recall shortcut is not counted as a failed
        // registration, so the last check expects no failure flag.
        rig->preferences->setValue(CaptureCoordinator::shortcutKey, QStringLiteral("not json"));
        rig->preferences->setValue(CaptureCoordinator::recallShortcutKey, QStringLiteral("not json"));
        rig->start();
        QCOMPARE(app().captureCoordinator().shortcut(), CaptureCoordinator::defaultCaptureShortcut());
        QVERIFY(!app().captureCoordinator().recallShortcut());
        QVERIFY(!rig->hotKeys->grabs.contains(2));
        QVERIFY(!app().captureCoordinator().recallShortcutRegistrationFailed());
    }

    void presetHotKeysFollowThePresetList() {
        rig->start();
        auto presets = app().presetStore().presets();
        // Index 2 is the preset whose id is translate_v1, as the grab found under that id's slot
        // confirms.
        presets[2].hotkey = VexloShortcut{2, 0x300, QStringLiteral("⇧⌘D")};
        app().presetStore().setPresets(presets);
        // The coordinator follows the preset list only once pending events have run, so each
        // setPresets is followed by a settle before the grabs are read.
        rig->settle();
        auto &manager = app().captureCoordinator().shortcutManager();
        const quint32 slot = manager.slotID(QStringLiteral("translate_v1"));
        QVERIFY(rig->hotKeys->grabs.contains(slot));
        presets[2].hotkey.reset();
        app().presetStore().setPresets(presets);
        rig->settle();
        QVERIFY(!rig->hotKeys->grabs.contains(slot));
        QCOMPARE(manager.slotID(QStringLiteral("translate_v1")), slot); // kept for the preset
        // The slot stays reserved after its hot key is gone, so a new id gets the next number
        // instead of reusing it.
        QCOMPARE(manager.slotID(QStringLiteral("other")), slot + 1);
    }

    void changesReachObserversOneTurnLater() {
        rig->start();
        // The spy is attached after the start, so notices from the startup itself are not counted.
        QSignalSpy spy(&app(), &AppState::changed);
        app().launchAtLoginViewModel().setStatus(LaunchAtLoginViewModel::Status::enabled);
        // Nothing may arrive inside the setter call; the notice is expected only once events run.
        QCOMPARE(spy.size(), 0);
        rig->settle();
        // On a real display the application's activation may announce changes
        // of its own in the same turns; the child's change must be among them.
        QVERIFY(spy.size() >= 1);
    }

    void openSettingsOnATab() {
        rig->start();
        QSignalSpy spy(&app(), &AppState::settingsRequested);
        // The signal asks for the window, while the tab waits in pendingSettingsTab until a
        // settings view takes and clears it.
        app().openSettings(SettingsTab::presets);
        QCOMPARE(spy.size(), 1);
        QVERIFY(app().pendingSettingsTab() == SettingsTab::presets);
    }

    void resetAllAppData() {
        // The key goes in before the start, and profile, shortcut and model name are changed after
        // it, so the reset has both keyring data and preferences to undo.
        rig->secrets->items.insert({service, account}, "sk-old");
        rig->start();
        app().userProfileStore().setProfile(UserProfile{QStringLiteral("Ann"), {}, {}, {}});
        app().captureCoordinator().setShortcut(VexloShortcut{3, 0x300, QStringLiteral("⇧⌘F")});
        app().captureCoordinator().saveShortcut();
        settings().setModelName(QStringLiteral("custom"));
        test::run(app().resetAllAppData());
        rig->settle();
        QVERIFY(rig->secrets->items.isEmpty());
        // The reset leaves two kinds of result: presets and capture mode are present again with
        // their initial values, while the context defaults and the user profile have no stored key
        // at all.
        QCOMPARE(PresetStore::loadStoredPresets(*rig->preferences).presets, PresetStore::seedPresets());
        QCOMPARE(rig->preferences->string(AppState::captureUnderstandingModeKey), QStringLiteral("ocr_text"));
        QVERIFY(!rig->preferences->contains(ContextDefaultsStore::entriesKey));
        QVERIFY(!rig->preferences->contains(UserProfileStore::profileKey));
        // loadShortcut returns the default for an absent key as well, so this holds whether the
        // reset removes the shortcut or rewrites it.
        QCOMPARE(CaptureCoordinator::loadShortcut(*rig->preferences), CaptureCoordinator::defaultCaptureShortcut());
        QCOMPARE(settings().modelName(), ProviderSettingsViewModel::defaultModelName);
        // The reset also asks for the Advanced tab, the page on which the settings view shows the
        // notice.
        QVERIFY(app().pendingSettingsTab() == SettingsTab::advanced);
        QVERIFY(!app().settingsError());
        QVERIFY(app().settingsNotice()->startsWith(QStringLiteral("App data reset.")));
        QCOMPARE(app().latestActionDescription(),
                 QStringLiteral("App data reset. Open onboarding to verify setup again."));
    }

    void resetWithAKeyringFailure() {
        rig->start();
        // The key is read once at start, off the GUI thread; let that read
        // finish before the keyring fails.
        QThreadPool::globalInstance()->waitForDone();
        rig->settle();
        // From here the keyring fails, yet the presets must still come back to their seeds: a
        // keyring failure is reported but does not stop the rest of the reset. The error replaces
        // the success notice, so only one of them is set.
        rig->secrets->failAll = true;
        test::run(app().resetAllAppData());
        QVERIFY(app().settingsError()->startsWith(QStringLiteral("Some keyring data could not be reset: ")));
        QVERIFY(!app().settingsNotice());
        QCOMPARE(PresetStore::loadStoredPresets(*rig->preferences).presets, PresetStore::seedPresets());
    }

    void resetEndsARunningFlow() {
        rig->start();
        // The flow state is set directly instead of being reached through a capture, which is
        // enough to check that the reset returns it to idle.
        app().flowStateMachine().setActiveFlowState(ActiveFlowState::Kind::thinking);
        test::run(app().resetAllAppData());
        QVERIFY(app().flowStateMachine().activeFlowState() == ActiveFlowState::idle());
        QVERIFY(!app().generationCoordinator().isGenerating());
    }

    // --- provider settings ------------------------------------------------

    void providerDefaults() {
        // Each stored value is unusable in its own way: the provider has a leading space, the
        // model name is blank, and the local text model's key holds the id of a vision model. Each
        // must fall back to its own default without affecting the others.
        rig->preferences->setValue(ProviderSettingsViewModel::providerKey, QStringLiteral(" mlx_local"));
        rig->preferences->setValue(ProviderSettingsViewModel::modelNameKey, QStringLiteral("   "));
        rig->preferences->setValue(ProviderSettingsViewModel::localModelIDKey,
                                   LocalModelDescriptor::defaultModel(LocalModelCategory::vision).id);
        rig->start();
        QCOMPARE(settings().selectedProvider(), ProviderOption::openAIAPI);
        QCOMPARE(settings().modelName(), QStringLiteral("gpt-4.1-mini"));
        QCOMPARE(settings().localModelID(), LocalModelDescriptor::defaultModel(LocalModelCategory::text).id);
        QCOMPARE(settings().localVisionMaxOutputTokens(), 1024);
        // The fallback provider needs an API key and none is stored, hence not configured.
        QCOMPARE(settings().providerMode(), ProviderMode::notConfigured);
        QCOMPARE(settings().providerName(), QStringLiteral("OpenAI-Compatible API"));
        QCOMPARE(settings().activeModeSummary(), QStringLiteral("OpenAI-Compatible API • OCR Text"));
        // Out of range values are clamped, not refused: 10 becomes the minimum of 64, and 5000 is
        // stored as the maximum of 4096.
        settings().setLocalVisionMaxOutputTokens(10);
        QCOMPARE(settings().localVisionMaxOutputTokens(), 64);
        settings().setLocalVisionMaxOutputTokens(5000);
        QCOMPARE(rig->preferences->intValue(ProviderSettingsViewModel::localVisionMaxOutputTokensKey), 4096);
    }

    void apiKeySaveAndRemove() {
        rig->start();
        // A key of blanks only is refused and does not count as a version, so the first accepted
        // key below is version 1. That key is stored without its leading space and trailing
        // newline.
        QVERIFY(!test::run(settings().saveAPIKey(QStringLiteral("   "))));
        QCOMPARE(app().settingsError(), QStringLiteral("API key cannot be empty."));
        QVERIFY(test::run(settings().saveAPIKey(QStringLiteral(" sk-new\n"))));
        QCOMPARE(rig->secrets->items.value({service, account}), QByteArray("sk-new"));
        QCOMPARE(settings().providerMode(), ProviderMode::api);
        QCOMPARE(settings().apiKeyVersion(), 1);
        // Removing twice is deliberate: the second call finds no key but still raises the version
        // and gives the same notice, so the count goes from 1 to 2 to 3.
        test::run(settings().removeAPIKey());
        test::run(settings().removeAPIKey());
        QCOMPARE(app().settingsNotice(), QStringLiteral("API key removed."));
        QCOMPARE(settings().apiKeyVersion(), 3);
        QCOMPARE(settings().providerMode(), ProviderMode::notConfigured);
    }

    // The values under test are the ones taken when the test starts: an edit
    // made while it runs is never marked as validated.
    void validationRecordsTheTestedValues() {
        rig->secrets->items.insert({service, account}, "sk-test");
        rig->start();
        LoopbackHttpServer server;
        settings().setAPIBaseURL(server.baseURL());
        rig->settle();
        // The stored key is read off the GUI thread, so the test waits for it before validating.
        QTRY_VERIFY(settings().isAPIKeyConfigured());
        // The reply handler changes the model name while the request is under way, which puts an
        // edit between the start and the end of the validation.
        server.setHandler([&](const HttpRequestRecord &) {
            settings().setModelName(QStringLiteral("edited-model"));
            return HttpReply::json(200, chatCompletionBody(QStringLiteral("ok")));
        });
        test::run(settings().validateAPIProvider());
        // The request succeeded, so the success message is set. The record holds the model name
        // from the start, which no longer equals the edited one, so the current configuration does
        // not count as validated.
        QCOMPARE(settings().apiValidationSuccessMessage(), QStringLiteral("API provider validated."));
        QVERIFY(!settings().isAPIConfigurationValidated());
        QCOMPARE(rig->preferences->string(ProviderSettingsViewModel::validatedAPIModelNameKey),
                 QStringLiteral("gpt-4.1-mini"));
        // Validated again with no edit: a trailing space keeps it, a letter does not.
        server.setHandler([](const HttpRequestRecord &) {
            return HttpReply::json(200, chatCompletionBody(QStringLiteral("ok")));
        });
        test::run(settings().validateAPIProvider());
        QVERIFY(settings().isAPIConfigurationValidated());
        // Surrounding blanks are ignored when the address is compared with the validated one. The
        // model name is compared with case, so changing its last letter to a capital ends the
        // validation and removes the stored record too.
        settings().setAPIBaseURL(server.baseURL() + QLatin1Char(' '));
        QVERIFY(settings().isAPIConfigurationValidated());
        settings().setModelName(QStringLiteral("edited-modeL"));
        QVERIFY(!settings().isAPIConfigurationValidated());
        QVERIFY(!rig->preferences->contains(ProviderSettingsViewModel::validatedAPIModelNameKey));
    }

    void failedValidationReportsTheProviderError() {
        rig->start();
        LoopbackHttpServer server;
        settings().setAPIBaseURL(server.baseURL());
        // No key is in the keyring. The failure must reach both the view model's own message and
        // AppState's error with the same text, and the progress flag must be down again
        // afterwards.
        test::run(settings().validateAPIProvider());
        QVERIFY(settings().apiValidationErrorMessage());
        QCOMPARE(app().settingsError(), settings().apiValidationErrorMessage());
        QVERIFY(!settings().isAPIValidationInProgress());
    }

    void localProviderFollowsTheMode() {
        rig->start();
        // The local provider counts as configured without any API key. The capture mode is set as
        // well because the data handling text depends on it: in vision mode it speaks of
        // screenshots.
        settings().setSelectedProvider(ProviderOption::mlxLocal);
        app().setCaptureUnderstandingMode(CaptureUnderstandingMode::visionImage);
        QCOMPARE(settings().makeProvider()->providerName(), QStringLiteral("Local (MLX)"));
        QCOMPARE(settings().dataHandlingDescription(),
                 QStringLiteral("Captured screenshots remain on this computer for local Vision generation after a "
                                "vision model is downloaded."));
        QCOMPARE(settings().providerMode(), ProviderMode::local);
    }

    // --- permissions, relaunch, login item, build kind ----------------------

    void firstSuccessfulRun() {
        rig->start();
        auto &permissions = app().permissionsViewModel();
        // A pinned result whose text is only blanks is no success, whereas a completed flow counts
        // even with an empty text. The success is also stored, so it outlasts the session.
        permissions.noteFirstWorkflowSuccess(ActiveFlowState::Kind::pinnedResult, QStringLiteral(" \n"));
        QVERIFY(!permissions.firstWorkflowSuccessComplete());
        permissions.noteFirstWorkflowSuccess(ActiveFlowState::Kind::completed, QString());
        QVERIFY(permissions.firstWorkflowSuccessComplete());
        QCOMPARE(rig->preferences->boolValue(PermissionsViewModel::firstWorkflowSuccessKey), true);
    }

    void onboardingShowsAfter250ms() {
        // The 250 ms start once the stored key has been read (on the keyring's thread).
        auto read = std::make_shared<std::atomic<bool>>(false);
        // The hook runs on the keyring's thread, hence the atomic flag. It is shared so that it
        // stays alive for as long as the hook does.
        rig->secrets->beforeLookup = [read] { *read = true; };
        rig->start();
        QSignalSpy spy(&app().permissionsViewModel(), &PermissionsViewModel::onboardingRequested);
        // Waits for both the key read and a timer on the fake clock; stepping earlier would move
        // the time before the 250 ms had begun to count.
        QTRY_VERIFY(*read && rig->clock.pendingCount() > 0);
        // 249 ms must show nothing and the next millisecond must show it, which pins the delay at
        // exactly 250 ms.
        rig->step(249ms);
        QCOMPARE(spy.size(), 0);
        rig->step(1ms);
        QCOMPARE(spy.size(), 1);
    }

    // A user who finished the setup long ago does not meet the onboarding at
    // the next start, however long the keyring takes to hand over the key.
    void completeSetupShowsNoOnboardingAtStart() {
        auto &prefs = *rig->preferences;
        // A finished setup as preferences record it: the validated address, model name and key
        // version equal the current ones, and a first successful run is noted. The start has to
        // recognise this once the key arrives.
        prefs.setValue(ProviderSettingsViewModel::apiKeyVersionKey, qint64(1));
        prefs.setValue(ProviderSettingsViewModel::validatedAPIBaseURLKey, ProviderSettingsViewModel::defaultAPIBaseURL);
        prefs.setValue(ProviderSettingsViewModel::validatedAPIModelNameKey, ProviderSettingsViewModel::defaultModelName);
        prefs.setValue(ProviderSettingsViewModel::validatedAPIKeyVersionKey, qint64(1));
        prefs.setValue(PermissionsViewModel::firstWorkflowSuccessKey, true);
        rig->secrets->items.insert({service, account}, QByteArray("sk-stored"));
        // The keyring answers only after the onboarding's 250 ms have passed.
        auto gate = std::make_shared<QSemaphore>();
        // The hook blocks the lookup until the semaphore is released. It must be in place before
        // the start, which is when the key is read.
        rig->secrets->beforeLookup = [gate] { gate->acquire(); };
        // A failing check must not leave the keyring's thread waiting.
        const auto open = qScopeGuard([gate] { gate->release(100); });
        rig->start();
        QSignalSpy spy(&app().permissionsViewModel(), &PermissionsViewModel::onboardingRequested);
        // 300 ms pass with the key still unread. Treating an unread key as an absent one would
        // show the onboarding here.
        rig->step(300ms);
        rig->settle();
        QCOMPARE(spy.size(), 0);
        // 100 permits let through this lookup and any later ones, so no further read can block.
        gate->release(100);
        QTRY_VERIFY(app().providerSettingsViewModel().isAPIKeyConfigured());
        rig->settle();
        // A second 300 ms covers a delay that starts only after the key was read; the onboarding
        // must stay away then too.
        rig->step(300ms);
        rig->settle();
        QVERIFY(app().permissionsViewModel().allRequiredStepsComplete());
        QCOMPARE(spy.size(), 0);
    }

    // Relaunch quits only when the new instance was started.
    void relaunchQuitsOnlyWhenTheNewInstanceRuns() {
        rig->start();
        // The fake replaces the desktop service of the running application. The raw pointer is
        // kept because ownership moves to the platform, and it stays valid while the service
        // remains installed.
        auto desktop = std::make_unique<FakeDesktop>();
        FakeDesktop *fake = desktop.get();
        app().platform().desktop = std::move(desktop);
        QSignalSpy quit(&app().permissionsViewModel(), &PermissionsViewModel::quitRequested);
        // A failed start must leave this instance running and report the reason. Once the failure
        // is cleared, the same call asks to quit exactly once.
        fake->startFailure = QStringLiteral("exec failed");
        app().permissionsViewModel().relaunchApp();
        QCOMPARE(quit.size(), 0);
        QCOMPARE(app().settingsError(), QStringLiteral("Could not relaunch Vexlo: exec failed"));
        fake->startFailure.reset();
        app().permissionsViewModel().relaunchApp();
        QCOMPARE(quit.size(), 1);
    }

    void launchAtLogin() {
        rig->start();
        auto autostart = std::make_unique<FakeAutostart>();
        FakeAutostart *fake = autostart.get();
        app().platform().autostart = std::move(autostart);
        auto &login = app().launchAtLoginViewModel();
        // The service was swapped after the start, so the status has to be read again before it
        // reflects the fake, whose notRegistered shows as disabled.
        login.refreshStatus();
        QCOMPARE(login.status(), LaunchAtLoginViewModel::Status::disabled);
        login.setEnabled(true);
        QCOMPARE(login.status(), LaunchAtLoginViewModel::Status::enabled);
        // The failed switch keeps the status at enabled and turns the thrown text into an error
        // message. The next successful switch clears that message.
        fake->failure = QStringLiteral("read-only folder");
        login.setEnabled(false);
        QCOMPARE(login.errorMessage(), QStringLiteral("Couldn't disable startup: read-only folder"));
        QCOMPARE(login.status(), LaunchAtLoginViewModel::Status::enabled);
        fake->failure.reset();
        login.setEnabled(false);
        QVERIFY(!login.errorMessage());
    }

    // load ignores case and surrounding blanks, as the capital, blank and newline rows show, but
    // wants the whole word: a shortened name, an empty entry and blanks alone are all invalid.
    void runtimeEnvironment_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("expected"); // -1: invalid
        QTest::newRow("production") << "production" << int(RuntimeEnvironment::production);
        QTest::newRow("capital") << "Production" << int(RuntimeEnvironment::production);
        QTest::newRow("staging with blanks") << "  STAGING" << int(RuntimeEnvironment::staging);
        QTest::newRow("development newline") << "development\n" << int(RuntimeEnvironment::development);
        QTest::newRow("shortened") << "prod" << -1;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("blanks") << "   " << -1;
    }
    void runtimeEnvironment() {
        QFETCH(QString, entry);
        QFETCH(int, expected);
        const auto config = AppRuntimeConfig::load(entry);
        QCOMPARE(config ? int(config->environment) : -1, expected);
        // The raw parser is stricter than load: it refuses the capitalised name that load accepts
        // in the second row. An absent entry gives no configuration either, with no default put in
        // its place.
        QVERIFY(!runtimeEnvironmentFromRaw(QStringLiteral("Production")));
        QVERIFY(!AppRuntimeConfig::load(std::nullopt));
    }
};

// The class has Q_OBJECT and is defined in a source file, so the moc output has to be included
// after it or the test slots would not link.
VEXLO_TEST_CLASS(AppStateTest)
#include "AppStateTest.moc"
