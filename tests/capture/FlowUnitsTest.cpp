/*
 * Drives the capture flow, the text-recognition coordinator and the generation coordinator through
 * a FlowRig, whose selector and recognizer report when a test tells them to. Each test, and each
 * row of a data table, gets a new rig, so flow state, presets and settings do not leak between
 * them. A typical path starts a capture, reports a selection, finishes the recognition and then
 * reads the picker state or the latest action. Between an action and its check the tests call
 * settle for pending work or step for elapsed time; checking earlier would read the state before
 * the flow has reacted. The static helpers for labels, parsing and tones are called directly.
 */
#include "TestSupport.h"

#include "FlowRig.h"

#include "app/PermissionsViewModel.h"
#include "app/ProviderSettingsViewModel.h"
#include "capture/CaptureCoordinator.h"
#include "capture/FlowStateMachine.h"
#include "capture/OCRCoordinator.h"
#include "generation/GenerationCoordinator.h"
#include "generation/PresetStore.h"

#include <QWindow>

using namespace vexlo;
using namespace vexlo::test;
using namespace std::chrono_literals;
using K = ActiveFlowState::Kind;
using R = ActiveFlowRecoveryAction;

// The flow's operations one by one, the text-recognition coordinator's
// grading, and the generation coordinator's small rules.
class FlowUnitsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FlowRig> rig;
    // Goes through the rig on each call, so it reaches the application of the current test. These
    // helpers stay outside the private slots because Qt Test would otherwise treat an
    // argument-free one as a test.
    AppState &app() { return rig->app(); }
    FlowStateMachine &flow() { return app().flowStateMachine(); }
    // Drops the message and progress and compares kinds as text, so a failed QCOMPARE prints
    // readable names.
    QString state() { return toString(flow().activeFlowState().kind()); }
    static QString name(K kind) { return toString(kind); }

    // A capture up to the recognition, which the test then finishes.
    void recognize(platform::OCRResult result, std::optional<QString> pendingPreset = {}) {
        // With a preset ID the capture is a direct one, which runs that preset on readable text
        // instead of waiting for a choice in the picker.
        if (pendingPreset)
            app().captureCoordinator().beginDirectPresetCapture(*pendingPreset);
        else
            app().captureCoordinator().beginCapture();
        // The capture has to reach the selector before the selector can report.
        rig->settle();
        rig->selector->report();
        rig->settle();
        // Runs are numbered from zero, so started() - 1 is the newest one. This lets a test call
        // the helper twice: the second call finishes run 1, not run 0 again.
        rig->recognizer->finish(rig->recognizer->started() - 1, std::move(result));
        rig->settle();
    }

private slots:
    void init() {
        rig = std::make_unique<FlowRig>();
        rig->start();
    }
    // Destroys the rig after each test, also after a failed one, before the next init builds
    // another.
    void cleanup() { rig.reset(); }

    // A title passed to fail replaces the action's own; without one the label comes from the
    // action, as "Close" does for dismissFlow here.
    void failTitles() {
        flow().fail(QStringLiteral("m"), R::retryCapture, QStringLiteral("Again"), R::dismissFlow);
        QCOMPARE(flow().activeFlowRecoveryActionLabel(), QStringLiteral("Again"));
        QCOMPARE(flow().activeFlowSecondaryRecoveryActionLabel(), QStringLiteral("Close"));
        // This second failure names no secondary action, so the earlier "Close" must disappear and
        // not linger beside the new message.
        flow().fail(QStringLiteral("m"), R::revealAppInFinderForAccessibility);
        QCOMPARE(flow().activeFlowRecoveryActionLabel(), QStringLiteral("Find Vexlo"));
        QVERIFY(!flow().activeFlowSecondaryRecoveryActionLabel());
        QVERIFY(rig->companion->needsInteraction());
        // A click after the flow was dismissed does nothing.
        const auto click = rig->companion->onRecoveryAction;
        // The callback was copied beforehand, so it can still be called after the dismissal, like
        // a click that arrives late.
        flow().dismissFlow();
        click();
        QCOMPARE(state(), name(K::idle));
    }

    void completionReturnsToIdleUnlessSomethingElseCame() {
        flow().completeFlow();
        // The second completion restarts the wait. One second after the first call the state is
        // still completed, and 900 ms after the second it is idle, so the delay lies above 500 ms
        // and within 900 ms.
        rig->step(500ms);
        flow().completeFlow();
        rig->step(500ms);
        QCOMPARE(state(), name(K::completed));
        rig->step(400ms);
        QCOMPARE(state(), name(K::idle));
        flow().completeFlow();
        // The delayed return applies only while the flow is still completed. Without that
        // condition the old timer would end a capture begun in the meantime.
        flow().setActiveFlowState(K::capturing);
        rig->step(1s);
        QCOMPARE(state(), name(K::capturing));
    }

    void pickerPreviewAndRecommendation() {
        recognize({QStringLiteral("Line one\twith tab\nLine two\n"), 0.9, 2});
        auto picker = flow().companionPresetPickerState();
        QVERIFY(picker);
        // The preview is a single line: the tab and the inner line break become spaces, and the
        // trailing break is dropped.
        QCOMPARE(picker->sourcePreview, QStringLiteral("Line one with tab Line two"));
        QCOMPARE(picker->recommendedPresetID, QStringLiteral("reply_assist_v1")); // short text
        QVERIFY(!picker->recommendedToneID);
        // Without any visible reply preset nothing is recommended.
        auto presets = app().presetStore().presets();
        // The first preset is the reply preset that was recommended above. Hiding it leaves four
        // of the five visible.
        presets[0].isVisible = false;
        app().presetStore().setPresets(presets);
        // The recommendation is read again after the picker is shown anew with the changed
        // presets.
        flow().showPresetPicker(false, false);
        QVERIFY(!flow().companionPresetPickerState()->recommendedPresetID);
        QCOMPARE(flow().companionPresetPickerState()->visiblePresets.size(), 4);
    }

    // No text has been recognized here, so a picker would have nothing to work on. The second
    // argument opens manual entry, which is the one way to show it without text.
    void blankTextShowsNothingUnlessManual() {
        flow().showPresetPicker(false, false);
        QCOMPARE(state(), name(K::idle));
        flow().showPresetPicker(false, true);
        QCOMPARE(state(), name(K::choosingPreset));
        QCOMPARE(flow().companionPresetPickerState()->sourcePreview, QString());
    }

    // Confidence falls into three bands: from 0.6 the text is ready, from 0.45 it is usable but
    // flagged low, and below that the picker opens in manual entry.
    void grading_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("confidence");
        QTest::addColumn<qint64>("lines");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("low");
        QTest::addColumn<bool>("manual");
        // Empty text is graded as missing and not as low confidence, although its confidence is
        // zero, so only manual entry is switched on.
        QTest::newRow("empty") << QString() << 0.0 << qint64(0) << "No Text Found"
                               << "OCR returned no text. Type the text or retry capture." << false << true;
        QTest::newRow("0.6 is ready") << "Alpha" << 0.6 << qint64(1) << "Text Ready"
                                      << "1 line recognized. Choose an action." << false << false;
        // Paired with the row before it, this checks the wording: one line is singular, three are
        // plural.
        QTest::newRow("three lines") << "A\nB\nC" << 0.9 << qint64(3) << "Text Ready"
                                     << "3 lines recognized. Choose an action." << false << false;
        QTest::newRow("0.45 is low") << "Alpha" << 0.45 << qint64(1) << "Low-Confidence Text"
                                     << "OCR confidence is low. Edit the text before generation." << true << false;
        // Together with the row above it pins the lower limit: 0.45 itself still avoids manual
        // entry, and 0.449 does not.
        QTest::newRow("0.449 needs review") << "Alpha" << 0.449 << qint64(1) << "Review Needed"
                                            << "OCR confidence is very low. Review or type text before generating."
                                            << true << true;
    }
    void grading() {
        QFETCH(QString, text);
        QFETCH(double, confidence);
        QFETCH(qint64, lines);
        QFETCH(QString, title);
        QFETCH(QString, description);
        QFETCH(bool, low);
        QFETCH(bool, manual);
        recognize({text, confidence, lines});
        QCOMPARE(app().latestActionTitle(), title);
        QCOMPARE(app().latestActionDescription(), description);
        // Every grade ends in the picker, even empty text; the grade changes only the title, the
        // description and the two flags.
        QCOMPARE(state(), name(K::choosingPreset));
        QCOMPARE(flow().companionPresetPickerState()->isLowConfidence, low);
        QCOMPARE(flow().companionPresetPickerState()->isManualEntryActive, manual);
        // The recognition time is recorded whatever the grade.
        QVERIFY(app().pipelineTimingsStore().ocrDurationMS.has_value());
    }

    void pendingPresetRunsOnlyOnReadableText() {
        // 0.5 lies in the low-confidence band, which is still readable enough for the pending
        // preset to run.
        recognize({QStringLiteral("Body"), 0.5, 1}, QStringLiteral("summarize_v1"));
        QCOMPARE(app().generationCoordinator().lastGenerationActionLabel(), QStringLiteral("Summarize"));
        // Stops the first run, so that the second capture starts with no generation under way.
        app().generationCoordinator().cancelGeneration();
        // 0.3 is below 0.45, so the preset must not run. Its ID is cleared as well, otherwise it
        // would still be pending after this capture.
        recognize({QStringLiteral("Body"), 0.3, 1}, QStringLiteral("summarize_v1"));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Review Needed"));
        QVERIFY(!app().captureCoordinator().pendingDirectPresetID());
        QVERIFY(flow().companionPresetPickerState()->isManualEntryActive);
    }

    void olderRecognitionIsDropped() {
        app().captureCoordinator().beginCapture();
        rig->settle();
        rig->selector->report();
        rig->settle();
        // A second capture begins its own run before the first finished.
        app().ocrCoordinator().runOCR(QImage(4, 4, QImage::Format_RGB32));
        rig->settle();
        // Both runs are open now: index 0 belongs to the capture, index 1 to the direct call.
        QCOMPARE(rig->recognizer->started(), 2);
        // The runs finish in reverse order. The newer result is accepted first, and the older one
        // that follows must not overwrite it.
        rig->recognizer->finish(1, {QStringLiteral("second"), 0.9, 1});
        rig->settle();
        rig->recognizer->finish(0, {QStringLiteral("first"), 0.9, 1});
        rig->settle();
        QCOMPARE(app().ocrCoordinator().ocrEditedText(), QStringLiteral("second"));
        // And after a reset a late failure changes nothing.
        app().ocrCoordinator().runOCR(QImage(4, 4, QImage::Format_RGB32));
        rig->settle();
        // The reset happens while run 2 is still open, so its failure belongs to a run nobody
        // waits for and must not put the flow into the failed state.
        app().ocrCoordinator().reset();
        rig->recognizer->failAt(2, QStringLiteral("late"));
        rig->settle();
        QVERIFY(state() != name(K::failed));
    }

    void recognitionFailureOffersRetryCapture() {
        app().captureCoordinator().beginCapture();
        rig->settle();
        rig->selector->report();
        rig->settle();
        rig->recognizer->failAt(0, QStringLiteral("engine missing"));
        rig->settle();
        QCOMPARE(state(), name(K::failed));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("OCR Failed"));
        // The message is a fixed sentence followed by the recognizer's own reason.
        QCOMPARE(flow().activeFlowState().message(), QStringLiteral("Text recognition failed. engine missing"));
        QCOMPARE(flow().activeFlowRecoveryActionLabel(), QStringLiteral("Retry Capture"));
    }

    void manualEntry() {
        // An empty recognition opens the picker in manual entry, which is the starting point for
        // the submissions below.
        recognize({QString(), 0, 0});
        // Text made only of white space is not accepted, and the entry field stays open.
        app().ocrCoordinator().submitManualText(QStringLiteral(" \n "));
        QVERIFY(flow().companionPresetPickerState()->isManualEntryActive);
        // Accepted text is trimmed at both ends, stored as the edited text, and ends manual entry.
        app().ocrCoordinator().submitManualText(QStringLiteral("  typed text \n"));
        QCOMPARE(app().ocrCoordinator().ocrEditedText(), QStringLiteral("typed text"));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Pick an Action"));
        QVERIFY(!flow().companionPresetPickerState()->isManualEntryActive);
        app().ocrCoordinator().beginManualEntry();
        QVERIFY(flow().companionPresetPickerState()->isManualEntryActive);
        // Text is already stored, so cancelling goes back to the preset choice.
        app().ocrCoordinator().cancelManualEntry();
        QCOMPARE(state(), name(K::choosingPreset));
        // After the reset there is no text to go back to, so the same cancel dismisses the whole
        // flow.
        app().ocrCoordinator().reset();
        flow().showPresetPicker(false, true);
        app().ocrCoordinator().cancelManualEntry();
        QCOMPARE(state(), name(K::idle));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Flow Dismissed"));
    }

    void looksLikeIncomingMessage_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expected");
        QTest::newRow("greeting any case") << "HEY there" << true;
        QTest::newRow("history starts with hi") << "history of the world" << true;
        // There is no greeting and no question mark here; the text passes because it is short.
        QTest::newRow("short figures") << "42 17 99" << true;
        QTest::newRow("blank") << "   " << false;
        // Few characters but many lines: the number of lines can rule a text out on its own.
        QTest::newRow("eight lines") << "a\nb\nc\nd\ne\nf\ng\nh" << false;
        QTest::newRow("600 characters") << QString(600, QLatin1Char('x')) << false;
        // With the 600-character row this brackets the length limit, as 500 still passes. The next
        // row shows that a question mark outweighs the length.
        QTest::newRow("500 characters") << QString(500, QLatin1Char('x')) << true;
        QTest::newRow("question") << QString(600, QLatin1Char('x')) + QLatin1Char('?') << true;
    }
    void looksLikeIncomingMessage() {
        QFETCH(QString, text);
        QFETCH(bool, expected);
        // The qualification is needed because this slot has the same name and would hide the free
        // function inside the class.
        QCOMPARE(vexlo::looksLikeIncomingMessage(text), expected);
    }

    void draftHistoryKeepsTwenty() {
        flow().setActiveFlowGeneratedResult(QStringLiteral("v0"));
        // Each round saves the current draft before replacing it, so 25 rounds save v0 to v24
        // while v25 is the current result.
        for (int i = 1; i <= 25; ++i) {
            flow().pushDraftSnapshot();
            flow().setActiveFlowGeneratedResult(QStringLiteral("v%1").arg(i));
        }
        // Only twenty snapshots are kept and the oldest go first: v0 to v4 are dropped, which
        // leaves v5 at the front.
        QCOMPARE(flow().draftHistory().size(), 20);
        QCOMPARE(flow().draftHistory().first().text, QStringLiteral("v5"));
        // From v25 the two undos lead to v24 and then v23, and the redo returns to v24. Only v25
        // is left to redo.
        flow().undoRefine();
        flow().undoRefine();
        flow().redoRefine();
        QCOMPARE(flow().activeFlowGeneratedResult(), QStringLiteral("v24"));
        QCOMPARE(flow().draftFuture().size(), 1);
        // A new snapshot starts a new branch, so the drafts waiting to be redone are discarded.
        flow().pushDraftSnapshot();
        QVERIFY(flow().draftFuture().isEmpty());
    }

    void recallOnlyFromIdle() {
        // Nothing has been generated yet, so there is no result to recall and the flow stays idle.
        flow().recallLastResult();
        QCOMPARE(state(), name(K::idle));
        recognize({QStringLiteral("Body text"), 0.9, 1});
        flow().recallLastResult(); // picker open: nothing
        QCOMPARE(state(), name(K::choosingPreset));
    }

    void pinnedStateRules() {
        // The state kind alone is not enough for a pinned card: a result of only white space gives
        // no card state.
        flow().setActiveFlowGeneratedResult(QStringLiteral(" \n "));
        flow().setActiveFlowState(K::pinnedResult);
        QVERIFY(!flow().makePinnedResultState());
        flow().setActiveFlowGeneratedResult(QStringLiteral("Draft"));
        QVERIFY(flow().makePinnedResultState());
        QVERIFY(flow().makePinnedResultState()->availableTones.isEmpty()); // no last preset
        flow().setIsRefining(true);
        const auto refining = flow().makePinnedResultState();
        // While a refinement runs, the card offers neither regenerating nor stepping through
        // drafts.
        QVERIFY(!refining->canRegenerate && !refining->canUndoRefine && !refining->canRedoRefine);
        // The tone menu needs a last preset with two tones.
        flow().setIsRefining(false);
        // The setter may refuse: with no last preset there are no tones to list, so the menu stays
        // closed.
        flow().setPinnedToneMenuPresented(true);
        QVERIFY(!flow().isPinnedToneMenuPresented());
    }

    // Each line loses its list marker, whether a number with a dot or bracket, a dash or a star.
    // Blank lines are skipped and the list stops at four, so "Fifth" is dropped.
    void replySuggestionsParse() {
        QCOMPARE(GenerationCoordinator::parseReplySuggestions(
                     QStringLiteral("1. Sure\n- Maybe later\n\n* Not now\n2) Let me check\n3. Fifth")),
                 (QList<QString>{QStringLiteral("Sure"), QStringLiteral("Maybe later"), QStringLiteral("Not now"),
                                 QStringLiteral("Let me check")}));
        // A leading number is taken as a marker even without a dot or bracket, so "10" is removed
        // from this reply too.
        QCOMPARE(GenerationCoordinator::parseReplySuggestions(QStringLiteral("10 am works")),
                 QList<QString>{QStringLiteral("am works")});
        QVERIFY(GenerationCoordinator::parseReplySuggestions(QStringLiteral("\n\n \n")).isEmpty());
    }

    void refineLabels() {
        QCOMPARE(GenerationCoordinator::refineStatusLabel(RefineSpec::canned(RefineAction::bulletize)),
                 QStringLiteral("Bullet-ize"));
        // The label is a single line, so the line break becomes a space.
        QCOMPARE(GenerationCoordinator::refineStatusLabel(RefineSpec::freeForm(QStringLiteral("two\nlines"))),
                 QStringLiteral("two lines"));
        // 32 characters is the longest text shown whole, without an ellipsis.
        const QString exactly32(32, QLatin1Char('a'));
        QCOMPARE(GenerationCoordinator::refineStatusLabel(RefineSpec::freeForm(exactly32)), exactly32);
        // These are 33 characters. The cut after 32 would end in a space, which is removed before
        // the ellipsis, leaving the 31 letters.
        QCOMPARE(GenerationCoordinator::refineStatusLabel(RefineSpec::freeForm(QString(31, QLatin1Char('b')) +
                                                                               QStringLiteral(" c"))),
                 QString(31, QLatin1Char('b')) + QStringLiteral("…"));
    }

    // A long free-form instruction is cut at 32 user-perceived characters,
    // never inside a surrogate pair, a flag or a letter with its accent.
    void refineLabelCutsWholeCharacters_data() {
        QTest::addColumn<QString>("instruction");
        QTest::addColumn<QString>("label");
        const QString grin = QStringLiteral("\U0001F600");
        // A flag is two code points and four UTF-16 units but one character to the reader. The
        // emoji takes two units, and so does the letter with its combining accent.
        const QString flag = QStringLiteral("\U0001F1E8\U0001F1E6");
        const QString accented = QStringLiteral("e\u0301");
        // The first emoji is the 32nd character and fills units 32 and 33, so a cut by units would
        // split it. It stays whole, and the second emoji is dropped.
        QTest::newRow("emoji across the 32nd unit") << QString(31, QLatin1Char('x')) + grin + grin
                                                    << QString(31, QLatin1Char('x')) + grin + QStringLiteral("…");
        // Twenty emoji take 40 units, so a limit counted in units would shorten this text.
        QTest::newRow("twenty emoji are twenty characters") << grin.repeated(20) << grin.repeated(20);
        // 31 letters and one flag are 35 units but exactly 32 characters, so nothing is cut.
        QTest::newRow("a flag counts once")
            << QString(31, QLatin1Char('f')) + flag << QString(31, QLatin1Char('f')) + flag;
        QTest::newRow("accents stay on their letters")
            << accented.repeated(33) << accented.repeated(32) + QStringLiteral("…");
    }
    void refineLabelCutsWholeCharacters() {
        QFETCH(QString, instruction);
        QFETCH(QString, label);
        QCOMPARE(GenerationCoordinator::refineStatusLabel(RefineSpec::freeForm(instruction)), label);
    }

    void roundingOfDurations() {
        // A fixed start in UTC keeps the test independent of the clock and the local time zone.
        const QDateTime start(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC);
        QCOMPARE(GenerationCoordinator::roundedMilliseconds(start, start.addMSecs(1235)), qint64(1235));
    }

    void toneAndLanguageRules() {
        const auto reply = PresetStore::seedPresets().first();
        // An unknown tone ID is no error; it resolves to the preset's default tone.
        QCOMPARE(GenerationCoordinator::resolveTone(reply, QStringLiteral("missing")).id,
                 reply.resolvedDefaultToneID());
        QCOMPARE(GenerationCoordinator::actionLabel(reply, reply.toneOptions.at(1)), QStringLiteral("Reply (Casual)"));
        auto tone = reply.toneOptions.first();
        // The tone is a copy, so the preset keeps its own. An empty language set on a tone is kept
        // as the answer and not replaced by another.
        tone.language = QString();
        QCOMPARE(GenerationCoordinator::targetLanguage(reply, tone), QString());
        const auto summarize = PresetStore::seedPresets().at(1);
        // The tone is not always added in parentheses: here the label is the bare preset name.
        QCOMPARE(GenerationCoordinator::actionLabel(summarize, summarize.toneOptions.first()), QStringLiteral("Summarize"));
    }

    // A local model is loaded before the run, with its progress shown.
    void localWarmUpShowsProgress() {
        auto &settings = app().providerSettingsViewModel();
        settings.setSelectedProvider(ProviderOption::mlxLocal);
        // The runtime will report these two steps, a partial one and the finish, when the model is
        // warmed.
        rig->runtime->text.progressSteps = {0.42, 1.0};
        flow().setActiveFlowState(K::thinking);
        QList<ActiveFlowState> seen;
        // Clears what the companion has recorded so far, so the checks below see only states from
        // this warm-up.
        rig->companion->states.clear();
        auto token = makeCancelToken();
        const bool warmed = test::run(app().generationCoordinator().warmLocalModelIfNeeded(token));
        QVERIFY(warmed);
        QCOMPARE(rig->runtime->text.warmed, QStringList{settings.localModelID()});
        QVERIFY(rig->companion->states.contains(ActiveFlowState(K::loadingModel)));
        QVERIFY(rig->companion->states.contains(ActiveFlowState::warmingModel(0.42)));
        QCOMPARE(toString(flow().activeFlowState()), toString(ActiveFlowState::warmingModel(0.42))); // 1.0 does not overwrite
        // Loaded now: no second warm-up.
        QVERIFY(!test::run(app().generationCoordinator().warmLocalModelIfNeeded(token)));
        // Vision mode warms the vision model.
        app().setCaptureUnderstandingMode(CaptureUnderstandingMode::visionImage);
        // The vision model is made to fail, yet the call still returns true: the result says that
        // a warm-up was attempted, not that it succeeded.
        rig->runtime->vision.failure = QStringLiteral("broken");
        QVERIFY(test::run(app().generationCoordinator().warmLocalModelIfNeeded(token)));
        QCOMPARE(rig->runtime->vision.warmed, QStringList{settings.localVisionModelID()});
        // The chat-completions provider needs none.
        settings.setSelectedProvider(ProviderOption::openAIAPI);
        QVERIFY(!test::run(app().generationCoordinator().warmLocalModelIfNeeded(token)));
    }

    // The application-wide key filter feeds real key presses to the rules
    // while a picker is shown, and is gone afterwards.
    void keyFilterTakesKeysOnlyWhileInstalled() {
        // Key events need a real window to be sent to. The filter covers the whole application, so
        // this one need not belong to the flow.
        QWindow window;
        window.show();
        recognize({QStringLiteral("Body text"), 0.9, 1});
        QVERIFY(flow().hasKeyMonitor());
        QTest::keyClick(&window, Qt::Key_Escape);
        QCOMPARE(state(), name(K::idle));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Flow Dismissed"));
        QVERIFY(!flow().hasKeyMonitor());
        // Marker texts: if the filter were still installed, the second Escape could replace them
        // with "Flow Dismissed" again.
        app().setLatestAction(QStringLiteral("x"), QStringLiteral("y"));
        QTest::keyClick(&window, Qt::Key_Escape);
        QCOMPARE(app().latestActionTitle(), QStringLiteral("x"));
    }

    void resetAllStopsARun() {
        recognize({QStringLiteral("Body text"), 0.9, 1});
        app().generationCoordinator().runPreset(PresetStore::seedPresets().at(1), std::nullopt);
        QVERIFY(app().generationCoordinator().hasGenerationTask());
        // Resetting the coordinator and dismissing the flow are separate steps: the first stops
        // the run, the second closes what is shown.
        app().generationCoordinator().resetAll();
        flow().dismissFlow();
        // Gives the stopped run time to deliver something late, which must not bring the flow back
        // from idle.
        rig->step(2s);
        QCOMPARE(state(), name(K::idle));
        // The reset also forgets the last run, so there is nothing left to regenerate.
        QVERIFY(!app().generationCoordinator().canRegenerate());
        QVERIFY(!app().generationCoordinator().isGenerating());
    }
};

VEXLO_TEST_CLASS(FlowUnitsTest)
#include "FlowUnitsTest.moc"
