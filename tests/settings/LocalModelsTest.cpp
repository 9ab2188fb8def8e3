#include "TestSupport.h"

#include "SettingsRig.h"
#include "SetupRig.h"

#include "app/ProviderSettingsViewModel.h"
#include "localmodels/firstlaunch/LocalModelFirstLaunchController.h"
#include "settings/LocalModelsSection.h"
#include "settings/SettingsView.h"

#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>

using namespace vexlo;
using namespace vexlo::settings;
using namespace vexlo::test;
using companion::VexloStatusTint;
using State = LocalModelDownloader::DownloadState;

Q_DECLARE_METATYPE(vexlo::settings::LocalModelRowState)

namespace {

const LocalModelDescriptor &textDefault() {
    static const LocalModelDescriptor d = LocalModelDescriptor::defaultModel(LocalModelCategory::text);
    return d;
}

// A text model of the catalogue that is not the default.
LocalModelDescriptor otherTextModel() {
    for (const auto &m : LocalModelDescriptor::models(LocalModelCategory::text))
        if (m.id != textDefault().id)
            return m;
    return {};
}

} // namespace

// The "Local Model" section of the Advanced tab on a whole AppState with its
// own downloader over a fake model hub (one small repository per catalogue
// model) and a cache in a temporary folder.
class LocalModelsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SetupRig> rig;
    ScriptedDialogs dialogs;
    std::unique_ptr<SettingsView> view;

    LocalModelsSection &section() { return *view->localModelsSection(); }
    ProviderSettingsViewModel &settings() { return rig->app().providerSettingsViewModel(); }

    void open(qint64 memory = 16LL * 1000 * 1000 * 1000) {
        rig->physicalMemory = memory;
        rig->start();
        settings().setSelectedProvider(ProviderOption::mlxLocal);
        view = std::make_unique<SettingsView>(rig->app(), dialogs, RuntimeEnvironment::production, nullptr,
                                              &rig->selection());
        view->setSelectedTab(SettingsTab::advanced);
        view->show();
        rig->settle();
    }

    QString badgeOf(const QString &id) { return section().badge(id)->label(); }
    QString buttonOf(const QString &id) { return section().actionButton(id)->text(); }

private slots:
    void init() {
        rig = std::make_unique<SetupRig>();
        dialogs = ScriptedDialogs();
    }
    void cleanup() {
        view.reset();
        rig.reset();
    }

    void rowStateFollowsDownloadAndSelection_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("active");
        QTest::addColumn<LocalModelRowState>("expected");
        const auto notDownloaded = LocalModelRowState{QStringLiteral("Not Downloaded"), QStringLiteral("arrow.down.circle"),
                                                      VexloStatusTint::neutral, QStringLiteral("Download"),
                                                      LocalModelActionState::download, true};
        const auto downloading = LocalModelRowState{QStringLiteral("Downloading"), QStringLiteral("arrow.down.circle.fill"),
                                                    VexloStatusTint::info, QStringLiteral("Cancel"),
                                                    LocalModelActionState::cancelDownload, false};
        QTest::newRow("not downloaded") << int(State::Kind::notDownloaded) << false << notDownloaded;
        // "Active" needs a finished download as well as the selection.
        QTest::newRow("not downloaded, active") << int(State::Kind::notDownloaded) << true << notDownloaded;
        QTest::newRow("downloading") << int(State::Kind::downloading) << false << downloading;
        QTest::newRow("downloading, active") << int(State::Kind::downloading) << true << downloading;
        QTest::newRow("completed, active")
            << int(State::Kind::completed) << true
            << LocalModelRowState{QStringLiteral("Active"), QStringLiteral("checkmark.seal.fill"), VexloStatusTint::success,
                                  QStringLiteral("Delete"), LocalModelActionState::deleteModel, false};
        // A downloaded model that is not active can only be made active.
        QTest::newRow("completed") << int(State::Kind::completed) << false
                                   << LocalModelRowState{QStringLiteral("Downloaded"), QStringLiteral("checkmark.circle"),
                                                         VexloStatusTint::accent, QStringLiteral("Select as Active"),
                                                         LocalModelActionState::selectActive, true};
    }
    void rowStateFollowsDownloadAndSelection() {
        QFETCH(int, kind);
        QFETCH(bool, active);
        QFETCH(LocalModelRowState, expected);
        State state;
        switch (State::Kind(kind)) {
        case State::Kind::downloading:
            state = State::downloading();
            break;
        case State::Kind::completed:
            state = State::completed();
            break;
        default:
            state = State::notDownloaded();
        }
        QCOMPARE(localModelRowState(state, active), expected);
    }

    void storageTextIsDecimalGigabytes() {
        QCOMPARE(localModelStorageText(0), QStringLiteral("0.0 GB"));
        QCOMPARE(localModelStorageText(-5), QStringLiteral("0.0 GB"));
        QCOMPARE(localModelStorageText(1'600'000'000), QStringLiteral("1.6 GB"));
        QCOMPARE(localModelStorageText(1'049'999'999), QStringLiteral("1.0 GB"));
    }

    // The section shows only with the local provider; it lists the kind of
    // model the capture mode needs and replaces the list when the mode changes.
    void listsTheModelsOfTheCaptureMode() {
        open();
        QVERIFY(view->localModelsBox()->isVisible());
        QCOMPARE(section().listedModels(), LocalModelDescriptor::models(LocalModelCategory::text));
        for (const auto &m : LocalModelDescriptor::models(LocalModelCategory::text)) {
            QVERIFY(section().card(m.id));
            QCOMPARE(badgeOf(m.id), QStringLiteral("Not Downloaded"));
            QCOMPARE(buttonOf(m.id), QStringLiteral("Download"));
            QVERIFY(section().actionButton(m.id)->isDefault());
        }
        const auto vision = LocalModelDescriptor::defaultModel(LocalModelCategory::vision);
        QVERIFY(!section().card(vision.id));

        rig->app().setCaptureUnderstandingMode(CaptureUnderstandingMode::visionImage);
        rig->settle();
        QCOMPARE(section().listedModels(), LocalModelDescriptor::models(LocalModelCategory::vision));
        QVERIFY(section().card(vision.id));
        QVERIFY(!section().card(textDefault().id));
        QCOMPARE(section().activeModelID(), settings().localVisionModelID());

        settings().setSelectedProvider(ProviderOption::openAIAPI);
        rig->settle();
        QVERIFY(!view->localModelsBox()->isVisible());
    }

    // Download, cancel and a failure, as the buttons run them.
    void buttonsDownloadAndCancel() {
        open();
        const QString id = otherTextModel().id;
        rig->hub->setSlowPrefix(16);
        rig->hub->setFault(id, QStringLiteral("model.safetensors"), FakeHub::Fault::Slow);
        section().actionButton(id)->click();
        QTRY_COMPARE(badgeOf(id), QStringLiteral("Downloading"));
        QCOMPARE(buttonOf(id), QStringLiteral("Cancel"));
        QVERIFY(!section().actionButton(id)->isDefault());
        section().actionButton(id)->click();
        QTRY_COMPARE(badgeOf(id), QStringLiteral("Not Downloaded"));
        QVERIFY(!rig->downloader->isDownloadInFlight(id));

        // A broken file: the reason shows in the badge; "Download" is offered
        // again, not prominent.
        rig->hub->setFault(id, QStringLiteral("model.safetensors"), FakeHub::Fault::WrongHash);
        section().actionButton(id)->click();
        QTRY_VERIFY_WITH_TIMEOUT(rig->downloader->stateOf(id).isFailed(), 20000);
        rig->settle();
        QVERIFY(badgeOf(id).startsWith(QStringLiteral("Download Failed: ")));
        QVERIFY(badgeOf(id).size() > QStringLiteral("Download Failed: ").size());
        QCOMPARE(buttonOf(id), QStringLiteral("Download"));
        QVERIFY(!section().actionButton(id)->isDefault());

        // A good download of the active (default) model ends "Active".
        section().actionButton(textDefault().id)->click();
        QTRY_COMPARE_WITH_TIMEOUT(badgeOf(textDefault().id), QStringLiteral("Active"), 20000);
        QCOMPARE(buttonOf(textDefault().id), QStringLiteral("Delete"));
    }

    // "Select as Active" makes a downloaded model the active one, stores it
    // and warms it; a model large for this computer's memory warns once, and
    // "Use it anyway" removes the warning at once.
    void selectingAModelWarnsAboutMemoryOnce() {
        const auto other = otherTextModel();
        rig->precache(other.id);
        open(other.recommendedRAMBytes); // more than half of this memory
        rig->refreshDownloads();
        QCOMPARE(badgeOf(other.id), QStringLiteral("Downloaded"));
        QVERIFY(!section().ramWarningCard()->isVisible());
        section().actionButton(other.id)->click();
        rig->settle();
        QCOMPARE(settings().localModelID(), other.id);
        QCOMPARE(rig->preferences->string(ProviderSettingsViewModel::localModelIDKey), other.id);
        QCOMPARE(badgeOf(other.id), QStringLiteral("Active"));
        QCOMPARE(badgeOf(textDefault().id), QStringLiteral("Not Downloaded"));
        QTRY_COMPARE(rig->runtime->text.warmed, QStringList{other.id});
        QVERIFY(section().ramWarningCard()->isVisible());
        QVERIFY(section().ramWarningText()->text().contains(QStringLiteral("It may run slowly.")));
        section().findChild<QPushButton *>(QStringLiteral("useItAnyway"))->click();
        QVERIFY(!section().ramWarningCard()->isVisible());
        // Choosing again does not bring the same warning back.
        section().performLocalModelAction(textDefault(), LocalModelActionState::selectActive);
        rig->settle();
        QVERIFY(!section().ramWarningCard()->isVisible());
    }

    // Deleting the active model asks first. Cancelling changes nothing;
    // confirming removes its files, unloads it and makes the default active.
    void deletingTheActiveModelAsksFirst() {
        const auto other = otherTextModel();
        rig->precache(other.id);
        open();
        rig->refreshDownloads();
        section().performLocalModelAction(other, LocalModelActionState::selectActive);
        rig->settle();
        QTRY_COMPARE(rig->runtime->text.state.kind, ModelLoadState::Kind::ready);

        dialogs.answers = {1}; // Cancel
        section().actionButton(other.id)->click();
        QCOMPARE(dialogs.asked.size(), 1);
        QCOMPARE(dialogs.asked[0].title, QStringLiteral("Delete Active Model?"));
        QCOMPARE(dialogs.asked[0].message, QStringLiteral("This will unload the model and reset your Active selection."));
        QCOMPARE(dialogs.asked[0].buttons, (QStringList{QStringLiteral("Delete Model"), QStringLiteral("Cancel")}));
        QVERIFY(!section().pendingActiveModelDeletion());
        QCOMPARE(settings().localModelID(), other.id);
        QVERIFY(rig->downloader->diskUsage(other.id) > 0);
        QCOMPARE(rig->runtime->text.state.kind, ModelLoadState::Kind::ready);

        dialogs.answers = {0}; // Delete Model
        section().actionButton(other.id)->click();
        QVERIFY(!section().pendingActiveModelDeletion());
        QCOMPARE(rig->runtime->text.state.kind, ModelLoadState::Kind::idle);
        QCOMPARE(settings().localModelID(), textDefault().id);
        QCOMPARE(rig->preferences->string(ProviderSettingsViewModel::localModelIDKey), textDefault().id);
        QTRY_COMPARE(badgeOf(other.id), QStringLiteral("Not Downloaded"));
        QCOMPARE(rig->downloader->diskUsage(other.id), 0);
        QCOMPARE(buttonOf(other.id), QStringLiteral("Download"));
    }

    // The default model deleted while active stays the active selection and
    // reads "Not Downloaded"; a vision model's deletion resets the vision
    // choice even when the list shows text models. A model that is not the
    // active one is deleted at once, without a question.
    void deletionFollowsTheModelsOwnKind() {
        const auto vision = LocalModelDescriptor::defaultModel(LocalModelCategory::vision);
        rig->precache(textDefault().id);
        rig->precache(otherTextModel().id);
        open();
        rig->refreshDownloads();
        QCOMPARE(badgeOf(textDefault().id), QStringLiteral("Active"));
        dialogs.answers = {0};
        section().actionButton(textDefault().id)->click();
        QTRY_COMPARE(badgeOf(textDefault().id), QStringLiteral("Not Downloaded"));
        QCOMPARE(settings().localModelID(), textDefault().id);

        section().performLocalModelAction(otherTextModel(), LocalModelActionState::deleteModel);
        QCOMPARE(dialogs.asked.size(), 1);
        QTRY_COMPARE(badgeOf(otherTextModel().id), QStringLiteral("Not Downloaded"));

        // Pending deletion of a vision model confirmed from the text list.
        settings().setLocalVisionModelID(LocalModelDescriptor::models(LocalModelCategory::vision).last().id);
        rig->app().setCaptureUnderstandingMode(CaptureUnderstandingMode::visionImage);
        rig->settle();
        dialogs.answers = {-1}; // closed without a choice
        section().performLocalModelAction(LocalModelDescriptor::models(LocalModelCategory::vision).last(),
                                          LocalModelActionState::deleteModel);
        QVERIFY(!section().pendingActiveModelDeletion());
        QCOMPARE(settings().localVisionModelID(), LocalModelDescriptor::models(LocalModelCategory::vision).last().id);
        dialogs.answers = {0};
        rig->runtime->vision.publish(ModelLoadState::ready(settings().localVisionModelID()));
        section().performLocalModelAction(LocalModelDescriptor::models(LocalModelCategory::vision).last(),
                                          LocalModelActionState::deleteModel);
        QCOMPARE(settings().localVisionModelID(), vision.id);
        QCOMPARE(rig->runtime->vision.state.kind, ModelLoadState::Kind::idle);
        QCOMPARE(settings().localModelID(), textDefault().id);
        // Confirming with nothing pending does nothing.
        section().confirmActiveModelDeletion();
        QCOMPARE(settings().localVisionModelID(), vision.id);
    }

    // The help row shows until a first download of the listed kind is
    // recorded, judged per capture mode; its button opens the first-launch
    // window even after "Not now".
    void downloadGuideIsJudgedPerCaptureMode() {
        rig->preferences->setValue(LocalModelSelection::textDownloadCompletedKey, true);
        rig->preferences->setValue(LocalModelSelection::visionPromptDismissedKey, true);
        open();
        QVERIFY(!section().helpRow()->isVisible());
        rig->app().setCaptureUnderstandingMode(CaptureUnderstandingMode::visionImage);
        rig->settle();
        QVERIFY(section().helpRow()->isVisible());
        QCOMPARE(section().downloadGuideButton()->toolTip(),
                 QStringLiteral("Re-open the first-launch local model setup prompt."));
        section().downloadGuideButton()->click();
        QTRY_VERIFY(rig->selection().isLocalModelFirstLaunchPromptVisible());
        QVERIFY(rig->selection().firstLaunchController().hasWindow());
        rig->selection().dismissFirstLaunchPrompt();
    }

    // The total is measured off the GUI thread and shown when it arrives.
    void storageTotalIsMeasuredInTheBackground() {
        open();
        QTRY_COMPARE(section().storageValue()->text(), QStringLiteral("0.0 GB"));
        QSignalSpy measured(&section(), &LocalModelsSection::storageMeasured);
        rig->precache(textDefault().id);
        rig->refreshDownloads();
        QTRY_VERIFY(!measured.isEmpty());
        QTRY_COMPARE(measured.last().first().toLongLong(), rig->downloader->totalDiskUsage());
        QVERIFY(rig->downloader->totalDiskUsage() > 0);
    }

    // Every state of a card, the memory warning and the help row, light and
    // dark, as PNG files in the build tree.
    void rendersEveryRowState_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void rendersEveryRowState() {
        QFETCH(bool, dark);
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        const QPalette palette = dark ? darkPalette() : QApplication::style()->standardPalette();
        QApplication::setPalette(palette);
        const auto models = LocalModelDescriptor::models(LocalModelCategory::text);
        rig->precache(models[0].id);
        rig->precache(models[1].id);
        open(models[1].recommendedRAMBytes);
        rig->refreshDownloads();
        rig->hub->setSlowPrefix(16);
        rig->hub->setFault(models[2].id, QStringLiteral("model.safetensors"), FakeHub::Fault::Slow);
        rig->downloader->startDownload(models[2].id);
        rig->hub->setFault(models[3].id, QStringLiteral("model.safetensors"), FakeHub::Fault::WrongHash);
        rig->downloader->startDownload(models[3].id);
        QTRY_VERIFY_WITH_TIMEOUT(rig->downloader->stateOf(models[3].id).isFailed(), 20000);
        rig->selection().updateRAMWarning(models[1]);
        rig->settle();
        QCOMPARE(badgeOf(models[0].id), QStringLiteral("Active"));
        QCOMPARE(badgeOf(models[1].id), QStringLiteral("Downloaded"));
        QCOMPARE(badgeOf(models[2].id), QStringLiteral("Downloading"));
        QVERIFY(badgeOf(models[3].id).startsWith(QStringLiteral("Download Failed")));
        QVERIFY(section().ramWarningCard()->isVisible());
        QVERIFY(section().helpRow()->isVisible());
        auto *box = view->localModelsBox();
        box->resize(680, box->sizeHint().height());
        render(box, dark ? QStringLiteral("dark-local-models") : QStringLiteral("light-local-models"));
        rig->downloader->cancelDownload(models[2].id);
        QApplication::setPalette(QApplication::style()->standardPalette());
    }
};

VEXLO_TEST_CLASS(LocalModelsTest)

#include "LocalModelsTest.moc"
