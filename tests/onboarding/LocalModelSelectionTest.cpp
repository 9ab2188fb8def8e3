/*
 * Exercises LocalModelSelection inside a complete test rig: storing a picked model, warming it,
 * warning about memory, and opening or closing the first-launch window. Each test builds its own
 * SetupRig, seeds preferences or memory size before rig.start where they matter, then drives the
 * view models and reads the outcome from the preferences, the runtime's warmed lists, the fake hub
 * and the downloader. Tests that expect a reaction to a later change, such as a finished download
 * or a switched provider, also call start on the selection. Text and vision keep separate
 * preference keys, and many checks confirm that one category leaves the other's keys alone.
 */
#include "TestSupport.h"

#include "SetupRig.h"
#include "app/PermissionsViewModel.h"
#include "app/ProviderSettingsViewModel.h"
#include "localmodels/firstlaunch/LocalModelFirstLaunchController.h"

#include <QPushButton>

using namespace vexlo;
using vexlo::test::SetupRig;

namespace {

// Both ids are read from the catalogue during static initialization, so the id checks follow a
// change of default by themselves.
const QString kTextDefault = LocalModelDescriptor::defaultModel(LocalModelCategory::text).id;
const QString kVisionDefault = LocalModelDescriptor::defaultModel(LocalModelCategory::vision).id;

// Returns the first model that is not the default, so that a stored choice can be told apart from
// the fallback. A category with no such model yields an empty descriptor.
LocalModelDescriptor secondModel(LocalModelCategory category) {
    for (const auto &model : LocalModelDescriptor::models(category))
        if (!model.isDefault)
            return model;
    return {};
}

// A key that was never written reads as false, so these checks cannot tell an unset flag from one
// stored as false.
bool flag(SetupRig &rig, const QString &key) { return rig.preferences->boolValue(key).value_or(false); }

// Matches the accessible name exactly and returns null when no button has it, so callers verify
// the pointer before clicking.
QPushButton *buttonNamed(QWidget *root, const QString &name) {
    for (auto *b : root->findChildren<QPushButton *>())
        if (b->accessibleName() == name)
            return b;
    return nullptr;
}

} // namespace

class LocalModelSelectionTest : public QObject {
    Q_OBJECT
private slots:
    // Picking a model that is not on disk stores the choice and nothing else:
    // no hub request, no download state, no warm-up. Once it is on disk, the
    // same pick warms it.
    void pickingAModelNeverDownloadsIt() {
        SetupRig rig;
        rig.start();
        const LocalModelDescriptor model = secondModel(LocalModelCategory::text);
        // Clearing the log here makes the later count of 0 cover just the pick, not requests made
        // while the rig started.
        rig.hub->clearRequests();
        rig.selection().selectLocalModel(model);
        // The checks that follow expect nothing to have happened, and there is no event to wait
        // for. The pause gives a wrongly started warm-up or request time to show itself.
        QTest::qWait(300);
        rig.settle();
        QCOMPARE(rig.app().providerSettingsViewModel().localModelID(), model.id);
        QCOMPARE(rig.preferences->string(ProviderSettingsViewModel::localModelIDKey), model.id);
        QVERIFY(rig.runtime->text.warmed.isEmpty());
        QCOMPARE(rig.hub->requests().size(), 0);
        QCOMPARE(rig.downloader->stateOf(model.id).kind(), LocalModelDownloader::DownloadState::Kind::notDownloaded);
        QVERIFY(!rig.downloader->isDownloadInFlight(model.id));

        rig.precache(model.id);
        rig.selection().selectLocalModel(model);
        // The list must hold the id exactly once. The first pick left it empty, so this entry
        // comes from the second pick, made after the files were on disk.
        QTRY_COMPARE(rig.runtime->text.warmed, QStringList{model.id});
        QVERIFY(rig.runtime->vision.warmed.isEmpty());
    }

    // The descriptor's category decides the field and the manager, whatever
    // the capture mode; the text model's flags stay about the text model.
    void pickingAVisionModelInTextModeWarmsTheVisionManager() {
        SetupRig rig;
        rig.start();
        const LocalModelDescriptor vision = secondModel(LocalModelCategory::vision);
        rig.precache(vision.id);
        // The rig is still in its starting capture mode, so the vision manager can be chosen only
        // from the descriptor's category.
        rig.selection().selectLocalModel(vision);
        QTRY_COMPARE(rig.runtime->vision.warmed, QStringList{vision.id});
        auto &settings = rig.app().providerSettingsViewModel();
        QCOMPARE(settings.localVisionModelID(), vision.id);
        QCOMPARE(settings.localModelID(), kTextDefault);
        // This flag concerns the text default, which was not put on disk. It would turn true if
        // the vision model's files were counted for it.
        QVERIFY(!settings.isSelectedLocalModelDownloaded());
        QVERIFY(rig.runtime->text.warmed.isEmpty());
    }

    void ramWarning_data() {
        QTest::addColumn<qint64>("memory");
        QTest::addColumn<qint64>("recommended");
        QTest::addColumn<bool>("alreadyShown");
        QTest::addColumn<QString>("message");
        // 16 GiB in bytes. The message counts in decimal gigabytes, so this appears as 17.2 GB,
        // and half of it is about 8.59 billion bytes: 12.0 billion is above that and warns, 8.0
        // billion is below and does not.
        const qint64 gib16 = 17179869184LL;
        QTest::newRow("large for the machine") << gib16 << qint64(12000000000LL) << false
                                               << "This model needs ~12.0 GB RAM. Your computer has 17.2 GB. It may "
                                                  "run slowly.";
        QTest::newRow("not more than half") << gib16 << qint64(8000000000LL) << false << QString();
        QTest::newRow("shown once already") << gib16 << qint64(12000000000LL) << true << QString();
    }
    void ramWarning() {
        QFETCH(qint64, memory);
        QFETCH(qint64, recommended);
        QFETCH(bool, alreadyShown);
        QFETCH(QString, message);
        SetupRig rig;
        // Memory size and the shown flag are both set before start, so they are in place when the
        // rig builds or starts anything that reads them.
        rig.physicalMemory = memory;
        if (alreadyShown)
            rig.preferences->setValue(LocalModelSelection::ramWarningShownKey, true);
        rig.start();
        LocalModelDescriptor model = secondModel(LocalModelCategory::vision);
        // Only the copied descriptor is changed, so the row controls the requirement while the
        // catalogue stays as it is.
        model.recommendedRAMBytes = recommended;
        rig.selection().updateRAMWarning(model);
        QCOMPARE(rig.selection().localModelRAMWarningMessage().value_or(QString()), message);
        // The flag ends up true in two cases: it was seeded, or a message was produced just now.
        // The row at 8.0 billion bytes has neither, so its flag stays false.
        QCOMPARE(flag(rig, LocalModelSelection::ramWarningShownKey), alreadyShown || !message.isEmpty());
        // A second large model produces no new message.
        if (!message.isEmpty()) {
            // Doubling gives 24.0 billion bytes, which would read ~24.0 GB in a new message. The
            // old text with ~12.0 GB must stay instead. Dereferencing is valid because the
            // comparison above already found a non-empty message.
            model.recommendedRAMBytes = recommended * 2;
            rig.selection().updateRAMWarning(model);
            QCOMPARE(*rig.selection().localModelRAMWarningMessage(), message);
        }
    }

    void systemMemoryIsRead() { QVERIFY(LocalModelSelection::systemPhysicalMemory() > 0); }

    // "Not now" in vision mode dismisses the vision prompt, not the text one;
    // closing the window by its close button does the same.
    void notNowDismissesTheActiveCategory_data() {
        QTest::addColumn<bool>("byCloseButton");
        QTest::newRow("Not now") << false;
        QTest::newRow("close button") << true;
    }
    void notNowDismissesTheActiveCategory() {
        QFETCH(bool, byCloseButton);
        SetupRig rig;
        rig.start();
        // Vision mode is set before the prompt is evaluated, because the active category decides
        // which dismissal key gets written.
        rig.app().setCaptureUnderstandingMode(CaptureUnderstandingMode::visionImage);
        rig.app().providerSettingsViewModel().setSelectedProvider(ProviderOption::mlxLocal);
        auto &selection = rig.selection();
        selection.evaluateFirstLaunchPrompt(true);
        // The window need not exist when evaluateFirstLaunchPrompt returns, so the test polls for
        // it before taking the pointer.
        QTRY_VERIFY(selection.firstLaunchController().hasWindow());
        QVERIFY(selection.isLocalModelFirstLaunchPromptVisible());
        QWidget *window = selection.firstLaunchController().window();
        if (byCloseButton) {
            window->close();
        } else {
            QPushButton *notNow = buttonNamed(window, QStringLiteral("Not now"));
            QVERIFY(notNow);
            notNow->click();
        }
        rig.settle();
        QVERIFY(!selection.firstLaunchController().hasWindow());
        QVERIFY(!selection.isLocalModelFirstLaunchPromptVisible());
        QVERIFY(flag(rig, LocalModelSelection::visionPromptDismissedKey));
        QVERIFY(!flag(rig, LocalModelSelection::textPromptDismissedKey));
    }

    // A finished download marks the category of the model that finished: a
    // vision model completing in text mode records the vision flags only.
    void completedDownloadMarksItsOwnCategory() {
        SetupRig rig;
        rig.start();
        // The selection starts before the files appear, since nothing below tells it about the
        // download: it has to notice the state change itself.
        rig.selection().start();
        rig.precache(kVisionDefault);
        rig.refreshDownloads();
        // Waiting on the completed flag comes first because it is the signal that the change was
        // handled; the checks on the other flags would prove little before that.
        QTRY_VERIFY(flag(rig, LocalModelSelection::visionDownloadCompletedKey));
        QVERIFY(flag(rig, LocalModelSelection::visionPromptDismissedKey));
        QVERIFY(!flag(rig, LocalModelSelection::textDownloadCompletedKey));
        QVERIFY(!flag(rig, LocalModelSelection::textPromptDismissedKey));
    }

    // A download started from the open window closes it when it completes and
    // records both flags of the category.
    void downloadFromTheWindowCompletesAndClosesIt() {
        SetupRig rig;
        rig.start();
        rig.app().providerSettingsViewModel().setSelectedProvider(ProviderOption::mlxLocal);
        auto &selection = rig.selection();
        selection.start();
        selection.evaluateFirstLaunchPrompt(true);
        QTRY_VERIFY(selection.firstLaunchController().hasWindow());
        QWidget *window = selection.firstLaunchController().window();
        // The size is part of the accessible name, so this lookup also confirms that the window
        // offers the text default.
        QPushButton *download = buttonNamed(window, QStringLiteral("Download default model (1.6 GB)"));
        QVERIFY(download);
        download->click();
        // The download runs to its end before the window goes, which can outlast the five seconds
        // QTRY_VERIFY allows by default, hence the 20 second limit. The window pointer is not used
        // again after this point.
        QTRY_VERIFY_WITH_TIMEOUT(!selection.firstLaunchController().hasWindow(), 20000);
        QCOMPARE(rig.downloader->stateOf(kTextDefault).kind(), LocalModelDownloader::DownloadState::Kind::completed);
        QVERIFY(flag(rig, LocalModelSelection::textDownloadCompletedKey));
        QVERIFY(flag(rig, LocalModelSelection::textPromptDismissedKey));
        QVERIFY(!selection.isLocalModelFirstLaunchPromptVisible());
    }

    void evaluation_data() {
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("dismissedBefore");
        QTest::addColumn<bool>("onDisk");
        QTest::addColumn<bool>("opens");
        QTest::newRow("endpoint, forced") << false << true << false << false << false;
        QTest::newRow("endpoint") << false << false << false << false << false;
        // Forcing overrides an earlier dismissal: the seeded flag alone would otherwise be a
        // reason to stay quiet.
        QTest::newRow("local, forced, dismissed before") << true << true << true << false << true;
        // Selecting the local provider is not enough: without force, and with setup still
        // incomplete, the window stays away.
        QTest::newRow("local, not forced, setup incomplete") << true << false << false << false << false;
        // Force does not override the disk: with a model present there is nothing to set up, so no
        // window opens.
        QTest::newRow("local, forced, model on disk") << true << true << false << true << false;
    }
    void evaluation() {
        QFETCH(bool, local);
        QFETCH(bool, force);
        QFETCH(bool, dismissedBefore);
        QFETCH(bool, onDisk);
        QFETCH(bool, opens);
        SetupRig rig;
        if (dismissedBefore)
            rig.preferences->setValue(LocalModelSelection::textPromptDismissedKey, true);
        rig.start();
        // The model on disk is deliberately not the default, which shows that any model of the
        // category satisfies the check.
        if (onDisk)
            rig.precache(secondModel(LocalModelCategory::text).id);
        if (local)
            rig.app().providerSettingsViewModel().setSelectedProvider(ProviderOption::mlxLocal);
        rig.selection().evaluateFirstLaunchPrompt(force);
        // Four of the five rows expect no window, so polling for one would not help; a fixed pause
        // gives a wrong one time to open.
        QTest::qWait(300);
        rig.settle();
        QCOMPARE(rig.selection().firstLaunchController().hasWindow(), opens);
        QCOMPARE(rig.selection().isLocalModelFirstLaunchPromptVisible(), opens);
        // A model found on disk records the first download without a window.
        QCOMPARE(flag(rig, LocalModelSelection::textDownloadCompletedKey), onDisk);
    }

    // Switching to the endpoint while the window is open closes it and
    // writes no flag.
    void switchingToTheEndpointClosesTheWindow() {
        SetupRig rig;
        rig.start();
        auto &settings = rig.app().providerSettingsViewModel();
        settings.setSelectedProvider(ProviderOption::mlxLocal);
        auto &selection = rig.selection();
        selection.start();
        selection.evaluateFirstLaunchPrompt(true);
        QTRY_VERIFY(selection.firstLaunchController().hasWindow());
        // Closing by this route is not the user's refusal, so the prompt must remain available
        // later. The loop below names the key that was wrongly set if one is.
        settings.setSelectedProvider(ProviderOption::openAIAPI);
        rig.settle();
        QVERIFY(!selection.firstLaunchController().hasWindow());
        QVERIFY(!selection.isLocalModelFirstLaunchPromptVisible());
        for (const QString &key : {LocalModelSelection::textPromptDismissedKey, LocalModelSelection::visionPromptDismissedKey,
                                   LocalModelSelection::textDownloadCompletedKey})
            QVERIFY2(!flag(rig, key), qPrintable(key));
    }

    // Resetting all data closes the window and forgets a memory warning
    // still shown, so a fresh start warns again.
    void resetOfAllDataForgetsTheWarningAndTheWindow() {
        SetupRig rig;
        // With 4.0 billion bytes of memory, a model recommending more than 2.0 billion exceeds
        // half, and the text default has to be above that for the warning to appear.
        rig.physicalMemory = 4LL * 1000 * 1000 * 1000;
        rig.start();
        rig.app().providerSettingsViewModel().setSelectedProvider(ProviderOption::mlxLocal);
        auto &selection = rig.selection();
        selection.start();
        selection.updateRAMWarning(LocalModelDescriptor::defaultModel(LocalModelCategory::text));
        QVERIFY(selection.localModelRAMWarningMessage());
        selection.evaluateFirstLaunchPrompt(true);
        QTRY_VERIFY(selection.firstLaunchController().hasWindow());
        // The reset is asynchronous, so the test waits for its result and then settles the rig
        // before looking at the window and the flag.
        vexlo::test::awaitResult(rig.app().resetAllAppData());
        rig.settle();
        QVERIFY(!selection.localModelRAMWarningMessage());
        QVERIFY(!selection.firstLaunchController().hasWindow());
        QVERIFY(!selection.isLocalModelFirstLaunchPromptVisible());
        QVERIFY(!flag(rig, LocalModelSelection::ramWarningShownKey));
    }

    void activeModelFollowsTheCaptureMode() {
        SetupRig rig;
        // A stored id that the catalogue does not contain must fall back to the text default
        // instead of yielding an empty or unknown model.
        rig.preferences->setValue(ProviderSettingsViewModel::localModelIDKey, QStringLiteral("not/in-catalogue"));
        rig.start();
        QCOMPARE(rig.selection().activeLocalModel().id, kTextDefault);
        rig.app().setCaptureUnderstandingMode(CaptureUnderstandingMode::visionImage);
        QCOMPARE(rig.selection().activeLocalModel().id, kVisionDefault);
        rig.selection().downloadActiveLocalModel();
        // The download has to be registered by the time the call returns, so there is no polling
        // here. The wait below lets it finish before the rig is destroyed.
        QVERIFY(rig.downloader->isDownloadInFlight(kVisionDefault));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.downloader->isDownloadInFlight(kVisionDefault), 20000);
    }
};

VEXLO_TEST_CLASS(LocalModelSelectionTest)

#include "LocalModelSelectionTest.moc"
