/*
 * Tests the onboarding page, its controller and its link to the application shell. A SetupRig
 * supplies permissions, stored settings, a key store, a fake model hub and a manual clock; the
 * page derives four steps from that state (AI, screen, paste, first run) and shows one card at a
 * time. Most tests seed the state, start the rig, build the view and compare the card, counter and
 * chips. The others click through the AI form or open and close the window to see which deferrals
 * and callbacks follow.
 */
#include "TestSupport.h"

#include "LoopbackHttpServer.h"
#include "SchemePalettes.h"
#include "SetupRig.h"
#include "app/KeychainStore.h"
#include "app/PermissionsViewModel.h"
#include "app/ProviderSettingsViewModel.h"
#include "app/onboarding/AISetupStep.h"
#include "app/onboarding/PermissionCard.h"
#include "app/onboarding/PermissionsOnboardingController.h"
#include "app/onboarding/PermissionsOnboardingView.h"
#include "app/onboarding/SetupStyle.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

using namespace vexlo;
using vexlo::test::SetupRig;

namespace {

// isHidden reports only a widget's own hidden state, not whether it is on screen. The lookup
// therefore works on a view that was never shown, but it also accepts a button whose parent is
// hidden.
QPushButton *buttonNamed(QWidget *root, const QString &name) {
    for (auto *b : root->findChildren<QPushButton *>())
        if (b->accessibleName() == name && !b->isHidden())
            return b;
    return nullptr;
}

bool showsText(QWidget *root, const QString &text) {
    for (auto *l : root->findChildren<QLabel *>())
        if (l->text().contains(text) && l->isVisibleTo(root))
            return true;
    return false;
}

// One fixed chat completion with a single choice, which is enough for the validation request to
// count as answered.
QByteArray chatAnswer() {
    return R"({"id":"x","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";
}

} // namespace

class OnboardingTest : public QObject {
    Q_OBJECT
private slots:
    // The desktop switches from light to dark while the window is open: the
    // step card's symbol, its status capsule and the captions take the dark
    // palette's colours.
    void followsALivePaletteChange() {
        using namespace setupstyle;
        test::applyScheme(test::Scheme::light);
        SetupRig rig;
        // With the endpoint validated and the screen permission denied, the page stops at the
        // screen card, the one whose symbol and Not Granted capsule are measured.
        rig.seedValidatedEndpoint();
        rig.screenGranted = false;
        rig.start();
        PermissionsOnboardingView view(rig.app(), rig.selection(), *rig.downloader);
        view.show();
        rig.settle();
        QCOMPARE(view.shownCard(), QStringLiteral("screen"));
        // The widgets are looked up again on each call, so the measurement stays valid if the
        // palette change rebuilds the card. A widget that is not found gives an invalid colour
        // instead of a crash.
        const auto inks = [&view] {
            auto *card = view.findChild<PermissionCard *>();
            auto *symbol = card ? card->findChild<settings::SymbolLabel *>() : nullptr;
            Capsule *badge = nullptr;
            for (auto *capsule : view.findChildren<Capsule *>())
                if (capsule->text() == QLatin1String("Not Granted") && capsule->isVisibleTo(&view))
                    badge = capsule;
            QLabel *caption = nullptr;
            for (auto *l : view.findChildren<QLabel *>())
                if (l->text().startsWith(QLatin1String("Skip for now hides")))
                    caption = l;
            // Symbol and capsule are measured from rendered pixels, so a stale cached drawing
            // would be noticed. The caption is read from its palette, which allows an exact
            // comparison later.
            return std::tuple{symbol ? test::inkOf(symbol->grab().toImage()) : QColor(),
                              badge ? test::inkOf(badge->grab().toImage()) : QColor(),
                              caption ? caption->palette().color(QPalette::WindowText) : QColor()};
        };
        const auto [lightSymbol, lightBadge, lightCaption] = inks();
        QVERIFY(test::nearColor(lightSymbol, color(Tint::accent)));
        QVERIFY(test::nearColor(lightBadge, color(Tint::orange), 30));
        QCOMPARE(lightCaption, secondaryText());

        test::applyScheme(test::Scheme::dark);
        rig.settle();
        const auto [darkSymbol, darkBadge, darkCaption] = inks();
        // The expected colours depend on the scheme in force, so they are read while dark is still
        // active.
        const QColor accent = color(Tint::accent), orange = color(Tint::orange), secondary = secondaryText();
        // The desktop scheme comes back before any dark check, because a failing QVERIFY leaves
        // the function at once and would otherwise leave dark applied for the tests that follow.
        test::applyScheme(test::Scheme::desktop);
        // Confirms that light and dark really use different accents; with equal ones the next
        // check would pass even if nothing had been repainted.
        QVERIFY(!test::nearColor(lightSymbol, accent));
        QVERIFY2(test::nearColor(darkSymbol, accent), qPrintable(darkSymbol.name()));
        QVERIFY2(test::nearColor(darkBadge, orange, 30), qPrintable(darkBadge.name()));
        QCOMPARE(darkCaption, secondary);
    }

    void nothingDone() {
        SetupRig rig;
        rig.screenGranted = false;
        rig.accessibilityGranted = false;
        rig.start();
        PermissionsOnboardingView view(rig.app(), rig.selection(), *rig.downloader);
        QCOMPARE(view.chipTexts(), (QStringList{"1. AI", "2. Screen", "3. Paste", "4. First Run"}));
        QCOMPARE(view.chipsDone(), (QList<bool>{false, false, false, false}));
        QCOMPARE(view.counterText(), QStringLiteral("0/4"));
        QCOMPARE(view.shownCard(), QStringLiteral("ai"));
        QVERIFY(view.showsSkip());
        // The spy is connected before the click because it records only signals emitted during its
        // lifetime.
        QSignalSpy dismissed(&rig.app().permissionsViewModel(), &PermissionsViewModel::onboardingDismissed);
        view.skipButton()->click();
        QCOMPARE(dismissed.size(), 1);
        // Skipping is written to the preferences, so the deferral outlasts this view.
        QVERIFY(rig.preferences->boolValue(PermissionsViewModel::onboardingDeferredKey).value_or(false));
    }

    void cardPerState_data() {
        QTest::addColumn<bool>("endpoint");
        QTest::addColumn<bool>("screen");
        QTest::addColumn<bool>("relaunch");
        QTest::addColumn<bool>("paste");
        QTest::addColumn<bool>("firstRun");
        QTest::addColumn<QString>("card");
        QTest::addColumn<QString>("counter");
        QTest::addColumn<QList<bool>>("chips");
        QTest::newRow("screen missing") << true << false << false << false << false << "screen" << "1/4"
                                        << QList<bool>{true, false, false, false};
        // The screen permission is granted but needs a relaunch, so its step does not count as
        // done. AI and paste do, giving 2/4, and the page returns to the screen card although a
        // later step is complete.
        QTest::newRow("needs relaunch") << true << true << true << true << false << "screen" << "2/4"
                                        << QList<bool>{true, false, true, false};
        // An earlier first run does not count while paste is missing: its chip is false as well,
        // so only AI and screen remain and the counter reads 2/4.
        QTest::newRow("paste revoked after a first run") << true << true << false << false << true << "paste" << "2/4"
                                                         << QList<bool>{true, true, false, false};
        QTest::newRow("first run left") << true << true << false << true << false << "firstRun" << "3/4"
                                        << QList<bool>{true, true, true, false};
        // The only row in which no step is left, and so the only one that expects the skip button
        // to be gone.
        QTest::newRow("all done") << true << true << false << true << true << "complete" << "4/4"
                                  << QList<bool>{true, true, true, true};
    }
    void cardPerState() {
        QFETCH(bool, endpoint);
        QFETCH(bool, screen);
        QFETCH(bool, relaunch);
        QFETCH(bool, paste);
        QFETCH(bool, firstRun);
        QFETCH(QString, card);
        QFETCH(QString, counter);
        QFETCH(QList<bool>, chips);
        SetupRig rig;
        // Stored state and permissions are set before start, so the rig comes up with them already
        // in place.
        if (endpoint)
            rig.seedValidatedEndpoint();
        if (firstRun)
            rig.seedFirstRun();
        rig.screenGranted = screen;
        rig.accessibilityGranted = paste;
        rig.start();
        // The relaunch need is set on the running view model, so it has to wait until after start.
        // The explicit recompute then brings the step flags in line before the view is built.
        if (relaunch) {
            rig.app().permissionsViewModel().setScreenCaptureNeedsRelaunch(true);
            rig.app().permissionsViewModel().recomputeStepFlags();
        }
        rig.settle();
        PermissionsOnboardingView view(rig.app(), rig.selection(), *rig.downloader);
        rig.settle();
        QCOMPARE(view.shownCard(), card);
        QCOMPARE(view.counterText(), counter);
        QCOMPARE(view.chipsDone(), chips);
        QCOMPARE(view.showsSkip(), card != QLatin1String("complete"));
        if (relaunch) {
            auto *cardWidget = view.findChild<PermissionCard *>();
            QVERIFY(cardWidget);
            // The card must offer a way out of this state: a relaunch as the main action, plus a
            // second action and a helper text.
            QCOMPARE(cardWidget->content().status, PermissionStatus::needsRelaunch);
            QCOMPARE(cardWidget->content().primaryAction->label, QStringLiteral("Relaunch Vexlo"));
            QVERIFY(cardWidget->content().secondaryAction);
            QVERIFY(cardWidget->content().helperText);
        }
        if (card == QLatin1String("complete")) {
            // Return presses "Continue", which closes the window for good.
            QSignalSpy dismissed(&rig.app().permissionsViewModel(), &PermissionsViewModel::onboardingDismissed);
            view.continueButton()->click();
            QCOMPARE(dismissed.size(), 1);
            // Continue and skip both dismiss the page, but only skip leaves the onboarding
            // deferred.
            QVERIFY(!rig.app().permissionsViewModel().onboardingDeferred());
        }
    }

    // A local download under way moves the page on, but the first run waits
    // for it.
    void localDownloadUnderWayWaitsAtTheFirstRun() {
        SetupRig rig;
        rig.start();
        rig.app().providerSettingsViewModel().setSelectedProvider(ProviderOption::mlxLocal);
        rig.settle();
        PermissionsOnboardingView view(rig.app(), rig.selection(), *rig.downloader);
        QCOMPARE(view.shownCard(), QStringLiteral("ai"));
        QPushButton *download = buttonNamed(&view, QStringLiteral("Download Model"));
        QVERIFY(download);
        // The slowdown is set up before the click, so the download is still running when the page
        // is examined. At full speed it could finish first and the waiting state would be missed.
        rig.hub->setSlowPrefix(16);
        rig.hub->setFault(LocalModelDescriptor::defaultModel(LocalModelCategory::text).id,
                          QStringLiteral("model.safetensors"), test::FakeHub::Fault::Slow);
        download->click();
        QTRY_COMPARE(view.shownCard(), QStringLiteral("firstRun"));
        // The page has moved on, yet the AI chip stays open. The 2/4 comes from screen and paste,
        // which the rig grants unless told otherwise.
        QCOMPARE(view.chipsDone().first(), false);
        QCOMPARE(view.counterText(), QStringLiteral("2/4"));
        auto *start = view.findChild<QPushButton *>(QStringLiteral("firstCaptureButton"));
        QVERIFY(start);
        // Reaching the first-run card is not enough to start a capture; the button stays disabled
        // and its accessible name gives the reason.
        QVERIFY(!start->isEnabled());
        QCOMPARE(start->accessibleName(), QStringLiteral("Waiting for AI Setup"));
        auto *hint = view.findChild<QLabel *>(QStringLiteral("firstRunHint"));
        QCOMPARE(hint->text(), QStringLiteral("Waiting for local model download to finish."));
        // Ends the slowed download before the view and the rig are destroyed.
        rig.downloader->cancelDownload(LocalModelDescriptor::defaultModel(LocalModelCategory::text).id);
    }

    // The API form: the key goes to the keyring trimmed, the field empties and
    // the saved-key row shows; the validation request reaches the endpoint.
    void saveAndTestStoresTheKeyAndValidates() {
        // Declared before the rig, so it is destroyed after it and is still there for as long as
        // the rig may send requests.
        test::LoopbackHttpServer server;
        server.setHandler([](const test::HttpRequestRecord &) { return test::HttpReply::json(200, chatAnswer()); });
        SetupRig rig;
        rig.start();
        rig.settle();
        PermissionsOnboardingView view(rig.app(), rig.selection(), *rig.downloader);
        AISetupStep *step = view.aiSetupStep();
        QVERIFY(step->apiKeyField()->isVisibleTo(step));
        QCOMPARE(step->apiKeyField()->echoMode(), QLineEdit::Password);
        QVERIFY(!step->useSavedKeyButton()->isVisibleTo(step));
        QVERIFY(!step->saveAndTestButton()->isEnabled());

        // keyClicks types into whatever the field already holds, so the preset address has to go
        // first or the two would be joined.
        step->baseURLField()->clear();
        QTest::keyClicks(step->baseURLField(), server.baseURL() + QStringLiteral("/v1"));
        // The view model holds the full address without Return or a change of focus, so the field
        // passes on its text as it is typed.
        QCOMPARE(rig.app().providerSettingsViewModel().apiBaseURL(), server.baseURL() + QStringLiteral("/v1"));
        // An address without a key cannot be tested, so the button stays disabled until the key is
        // typed.
        QVERIFY(!step->saveAndTestButton()->isEnabled());
        // The spaces on both sides are there to be removed: the stored key and the Authorization
        // header are later compared without them.
        QTest::keyClicks(step->apiKeyField(), QStringLiteral("  sk-secret  "));
        QVERIFY(step->saveAndTestButton()->isEnabled());
        step->saveAndTestButton()->click();
        QTRY_VERIFY(rig.app().permissionsViewModel().generationStepComplete());
        // Entries are keyed by service and account. A missing entry gives an empty array, so a key
        // saved under another name fails the comparison.
        const QByteArray stored = rig.secrets->items.value({QString::fromLatin1(KeychainStore::applicationService),
                                                            QString::fromLatin1(KeychainStore::applicationAPIKeyAccount)});
        QCOMPARE(stored, QByteArray("sk-secret"));
        QVERIFY(step->apiKeyField()->text().isEmpty());
        // One click must cause exactly one validation request; a repeat would raise this count.
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().header("Authorization"), QByteArray("Bearer sk-secret"));
        // The page has moved on to the next step.
        QTRY_COMPARE(view.shownCard(), QStringLiteral("firstRun"));
    }

    void savedKeyRows() {
        SetupRig rig;
        rig.seedValidatedEndpoint();
        rig.start();
        // A saved key that no longer counts as validated (the model changed).
        rig.app().providerSettingsViewModel().setModelName(QStringLiteral("other-model"));
        rig.settle();
        PermissionsOnboardingView view(rig.app(), rig.selection(), *rig.downloader);
        AISetupStep *step = view.aiSetupStep();
        QCOMPARE(view.shownCard(), QStringLiteral("ai"));
        QVERIFY(!step->apiKeyField()->isVisibleTo(step));
        // The hidden field is empty, but the saved key counts as input, so it can be tested again
        // without retyping.
        QVERIFY(step->saveAndTestButton()->isEnabled());
        step->replaceKeyButton()->click();
        QVERIFY(step->apiKeyField()->isVisibleTo(step));
        QVERIFY(step->useSavedKeyButton()->isVisibleTo(step));
        // Choosing to replace the key puts the saved one aside, and an empty field leaves nothing
        // to test. Going back to the saved key below enables the button again.
        QVERIFY(!step->saveAndTestButton()->isEnabled());
        step->useSavedKeyButton()->click();
        QVERIFY(!step->apiKeyField()->isVisibleTo(step));
        QVERIFY(step->saveAndTestButton()->isEnabled());
        // Moving between the two rows validates nothing, so the step is still open.
        QCOMPARE(step->badge()->text(), QStringLiteral("Required"));
    }

    void controllerShowsOneWindowAndReportsTheUserClose() {
        SetupRig rig;
        rig.start();
        PermissionsOnboardingController controller(rig.app(), rig.selection());
        int closed = 0;
        // Counts calls so that the user's close can be told apart from the controller's own close
        // further down.
        controller.onWindowClosed = [&closed] { ++closed; };
        controller.show();
        QWidget *first = controller.window();
        QVERIFY(first && first->isVisible());
        QCOMPARE(first->windowTitle(), QStringLiteral("Welcome to Vexlo"));
        QCOMPARE(first->size(), QSize(620, 560));
        // A second show must bring back the same window, not stack another one on top.
        controller.show();
        QCOMPARE(controller.window(), first);
        first->close();
        rig.settle();
        QCOMPARE(closed, 1);
        QVERIFY(!controller.hasWindow());
        controller.show();
        QVERIFY(controller.hasWindow());
        // The window is open again at this point, so the unchanged count of 1 shows that closing
        // it from code stays silent.
        controller.close();
        rig.settle();
        QCOMPARE(closed, 1);
        QVERIFY(!controller.hasWindow());
    }

    // Wired into the shell: the permissions model opens the window 250 ms after
    // start; the user closing it defers the onboarding.
    void shellOpensOnboardingAndDefersOnClose() {
        SetupRig rig;
        rig.screenGranted = false;
        rig.start();
        auto &shell = rig.shell();
        // This only schedules the window. The clock has not moved yet, so settling the rig must
        // not open it.
        rig.app().permissionsViewModel().presentOnboardingIfNeeded();
        rig.settle();
        QVERIFY(!shell.onboarding().hasWindow());
        // The delay runs on the rig's clock, so the test passes the 250 ms without really waiting.
        rig.clock.advance(std::chrono::milliseconds(250));
        rig.settle();
        QVERIFY(shell.onboarding().hasWindow());
        shell.onboarding().window()->close();
        rig.settle();
        QVERIFY(!shell.onboarding().hasWindow());
        // Closing the window has the same effect as skipping: the onboarding counts as deferred.
        QVERIFY(rig.app().permissionsViewModel().onboardingDeferred());
        // "Continue Setup" clears the deferral and opens it again.
        rig.app().permissionsViewModel().showOnboarding(true);
        // Asking for the onboarding directly skips the delay: the window is there without
        // advancing the clock or settling the rig.
        QVERIFY(shell.onboarding().hasWindow());
        QVERIFY(!rig.app().permissionsViewModel().onboardingDeferred());
    }
};

VEXLO_TEST_CLASS(OnboardingTest)

#include "OnboardingTest.moc"
