/*
 * Drives whole captures and checks, step by step, the flow state, the status title, what the
 * companion was given, what the server received and what was pasted. A test presses a fake hot
 * key, reports a region, finishes a recognition by its index and then acts through the callbacks
 * last handed to the companion. Time has two sources: settle() drains events, and step() moves the
 * manual clock through the app's pauses. Server answers travel over a real connection, so their
 * effects are awaited with the QTRY macros.
 */
#include "TestSupport.h"

#include "FlowRig.h"
#include "LoopbackHttpServer.h"

#include "app/KeychainStore.h"
#include "app/PermissionsViewModel.h"
#include "app/ProviderSettingsViewModel.h"
#include "capture/CaptureCoordinator.h"
#include "capture/FlowStateMachine.h"
#include "capture/OCRCoordinator.h"
#include "generation/GenerationCoordinator.h"
#include "generation/PresetStore.h"

using namespace vexlo;
using namespace vexlo::test;
using namespace std::chrono_literals;
using K = ActiveFlowState::Kind;

namespace {

// Answers by what the request is: reply suggestions, a refine or a draft.
HttpReply answer(const HttpRequestRecord &request) {
    // The suggestions mix "1.", "-", "*" and "2)" with a blank line. The reply road expects four
    // plain sentences from this, so it covers the removal of the markers as well.
    if (request.body.contains("reply_intent_suggestions"))
        return HttpReply::json(200, chatCompletionBody(QStringLiteral("1. Yes, Friday works\n- Can we do Monday?\n\n* "
                                                                      "I need to check\n2) Thanks, no")));
    if (request.body.contains("Preset: refine"))
        return HttpReply::json(200, chatCompletionBody(QStringLiteral("Refined draft")));
    // The draft comes with spaces and a newline around it. Tests therefore look for the words
    // inside it or compare with outputDraft(), not with this literal.
    return HttpReply::json(200, chatCompletionBody(QStringLiteral("  First draft\n")));
}

} // namespace

// One capture from the hot key to a delivered draft, through the real
// coordinators, with fakes only at the platform's edges and a loopback
// chat-completions server.
class FlowRoadTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FlowRig> rig;
    std::unique_ptr<LoopbackHttpServer> server;

    AppState &app() { return rig->app(); }
    FlowStateMachine &flow() { return app().flowStateMachine(); }
    QString state() { return toString(flow().activeFlowState().kind()); }
    static QString name(K kind) { return toString(kind); }

    // The key is stored before start(), so the app can find it from its first lookup on. The
    // address of the server can be set only afterwards, because the view model belongs to the app.
    void startApp() {
        rig = std::make_unique<FlowRig>();
        server = std::make_unique<LoopbackHttpServer>();
        server->setHandler(answer);
        rig->secrets->items.insert({QString::fromLatin1(KeychainStore::applicationService),
                                    QString::fromLatin1(KeychainStore::applicationAPIKeyAccount)},
                                   QByteArray("sk-test"));
        rig->start();
        app().providerSettingsViewModel().setAPIBaseURL(server->baseURL());
    }

    // Hot key, drag, recognition of `text` at `confidence`.
    void captureText(const QString &text, double confidence = 0.9, qint64 lines = 1) {
        // The window must be in front before the key is pressed, as that is when the app remembers
        // where to paste. A check that fails in a helper ends the helper, not the test that called
        // it.
        rig->frontWindow();
        rig->hotKeys->press(1);
        rig->settle();
        QVERIFY(rig->selector->isVisible());
        QCOMPARE(state(), name(K::capturing));
        // The state changes within this call, with no event loop in between. The 120.5 × 80.4
        // points of the default region are shown rounded, as 121 × 80.
        rig->selector->report();
        QCOMPARE(state(), name(K::recognizingText));
        QCOMPARE(app().latestActionDescription(), QStringLiteral("Captured 121 × 80 pt region. Reading text..."));
        rig->settle();
        // Takes the newest recognition, so the helper also works for a second capture in the same
        // test.
        rig->recognizer->finish(rig->recognizer->started() - 1, {text, confidence, lines});
        rig->settle();
    }

    // A summary of a report, pinned (the summary preset pins).
    void pinnedSummary() {
        captureText(QStringLiteral("Report body text for the summary."));
        rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), QStringLiteral("summarize_v1")), {});
        rig->settle();
        // The answer needs real time to arrive, hence the retrying check. The flow then rests in
        // copied for as long as the manual clock stands still, so this short-lived state cannot be
        // missed.
        QTRY_COMPARE(state(), name(K::copied));
        rig->step(650ms);
        QCOMPARE(state(), name(K::pinnedResult));
    }

    // Summarize pastes (the seed pins it), and starts a capture by its own hot
    // key, whose slot is returned.
    quint32 pastingSummarizeWithHotKey() {
        // This is a copy: the edits take effect when setPresets() stores them. Index 1 is the
        // summarize preset. The slot is asked for after settle(), when the change has reached the
        // shortcut manager.
        auto presets = app().presetStore().presets();
        presets[1].resultBehavior = PresetResultBehavior::alwaysPaste;
        presets[1].hotkey = VexloShortcut{1, 0x300, QStringLiteral("⇧⌘S")};
        app().presetStore().setPresets(presets);
        rig->settle();
        return app().captureCoordinator().shortcutManager().slotID(QStringLiteral("summarize_v1"));
    }

    // A reply written from the intent card and pinned, with its tone menu open
    // and a free-form refine that failed (retryable).
    void pinnedReplyWithFailedRefine() {
        captureText(QStringLiteral("Hi Anna, can we meet on Friday?"));
        rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), QStringLiteral("reply_assist_v1")), {});
        rig->companion->replyCallbacks.onUpdateReplyIntentText(QStringLiteral("yes"));
        // The preview call ends in a pinned card, while onGenerateReplyAndPaste, used by other
        // tests, goes on to paste the reply.
        rig->companion->replyCallbacks.onGenerateReplyPreview();
        rig->settle();
        QTRY_COMPARE(state(), name(K::copied));
        rig->step(650ms);
        QCOMPARE(state(), name(K::pinnedResult));
        rig->companion->pinnedCallbacks.onSetPinnedToneMenuPresented(true);
        QVERIFY(rig->companion->pinnedResultState->isToneMenuPresented);
        // Queued only now, so the reply above is written normally and the refine is the request
        // that fails. A queued answer serves one request, after which the handler answers again.
        server->enqueue(HttpReply::json(500, R"({"error":{"message":"boom"}})"));
        // The second argument asks for a paste after the refine. With false the card stays, and
        // can show the error.
        rig->companion->pinnedCallbacks.onFreeFormRefinePinnedResult(QStringLiteral("Make it sing"), false);
        rig->settle();
        // The card's state is optional, so its presence is tested before the message inside it is
        // read.
        QTRY_VERIFY(rig->companion->pinnedResultState && rig->companion->pinnedResultState->refineErrorMessage);
        QVERIFY(rig->companion->pinnedResultState->refineErrorIsRetryable);
        QVERIFY(!flow().isRefining());
    }

private slots:
    void init() { startApp(); }
    void cleanup() {
        // The app goes first, while the server it may still be talking to exists.
        rig.reset();
        server.reset();
    }

    void pinRoadWithRefineUndoRedoAndRecall() {
        captureText(QStringLiteral("Quarterly numbers are in.\nRevenue grew 4 percent."), 0.9, 2);
        QCOMPARE(state(), name(K::choosingPreset));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Text Ready"));
        QCOMPARE(app().latestActionDescription(), QStringLiteral("2 lines recognized. Choose an action."));
        // Copied, because the companion's own picker state changes as soon as a preset is chosen.
        const auto picker = rig->companion->presetPickerState;
        QVERIFY(picker);
        // The line break of the recognized text shows as a space in the preview. The count of 2 in
        // the description above comes from the recognition result, not from the text.
        QCOMPARE(picker->sourcePreview, QStringLiteral("Quarterly numbers are in. Revenue grew 4 percent."));

        // The user picks Summarize (pinned by its result behaviour).
        rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), QStringLiteral("summarize_v1")), {});
        rig->settle();
        QTRY_COMPARE(state(), name(K::copied));
        const QString firstDraft = app().generationCoordinator().outputDraft();
        QVERIFY(firstDraft.contains(QStringLiteral("First draft")));
        QCOMPARE(rig->clipboard->current.value_or(QString()), firstDraft);
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Text Generated"));
        rig->step(650ms);
        QCOMPARE(state(), name(K::pinnedResult));
        // A pinned draft is put on the clipboard as well, but nothing is sent to a window.
        QVERIFY(rig->paste->targets.isEmpty());
        QVERIFY(rig->companion->pinnedResultState);
        QCOMPARE(rig->companion->pinnedResultState->outputText, firstDraft);
        // Once the run has ended, the fresh card offers regenerate (and its tone menu).
        QVERIFY(!app().generationCoordinator().isGenerating());
        QVERIFY(rig->companion->pinnedResultState->canRegenerate);
        QVERIFY(rig->companion->needsInteraction());
        QVERIFY(app().permissionsViewModel().firstWorkflowSuccessComplete());

        // Refine, undo, redo.
        rig->companion->pinnedCallbacks.onRefinePinnedResult(RefineAction::shorter);
        rig->settle();
        QTRY_COMPARE(flow().activeFlowGeneratedResult(), QStringLiteral("Refined draft"));
        // The new text and the end of the refine are awaited separately, so the title below is
        // read after the refine has finished.
        QTRY_VERIFY(!flow().isRefining());
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Refined: Shorter"));
        const auto refineRequest = server->requests().last();
        // A refine sends the captured text along with the draft it changes, so the model can still
        // see the source.
        QVERIFY(refineRequest.body.contains("Source text:"));
        QVERIFY(refineRequest.body.contains("First draft"));
        // One refine leaves one step to go back: the history holds the first draft. Undo shows it
        // again, and redo returns to the refined text without asking the server.
        QCOMPARE(flow().draftHistory().size(), 1);
        QVERIFY(rig->companion->pinnedResultState->canUndoRefine);
        rig->companion->pinnedCallbacks.onUndoRefinePinnedResult();
        QCOMPARE(flow().activeFlowGeneratedResult(), firstDraft);
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Reverted to Previous"));
        rig->companion->pinnedCallbacks.onRedoRefinePinnedResult();
        QCOMPARE(flow().activeFlowGeneratedResult(), QStringLiteral("Refined draft"));

        // Close, then recall from idle.
        rig->companion->pinnedCallbacks.onClosePinnedResult();
        QCOMPARE(state(), name(K::idle));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Result Dismissed"));
        // Slot 2 recalls the last result. Closing the card has not discarded it: the refined text
        // comes back, and so does the chance to undo.
        rig->hotKeys->press(2);
        rig->settle();
        QCOMPARE(state(), name(K::pinnedResult));
        QCOMPARE(rig->companion->pinnedResultState->outputText, QStringLiteral("Refined draft"));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Summarize"));
        QVERIFY(rig->companion->pinnedResultState->canUndoRefine);

        // Copy from the card closes it.
        rig->companion->pinnedCallbacks.onCopyPinnedResult();
        QCOMPARE(rig->clipboard->current.value_or(QString()), QStringLiteral("Refined draft"));
        QCOMPARE(state(), name(K::idle));
    }

    // The tone menu of a pinned reply writes it again in the new tone, from
    // the same source (the text, or the captured image while its flow lasts)
    // and with what the user asked the reply to say.
    void toneChangeRewritesThePinnedReply_data() {
        QTest::addColumn<bool>("image");
        QTest::newRow("recognized text") << false;
        QTest::newRow("image") << true;
    }
    void toneChangeRewritesThePinnedReply() {
        QFETCH(bool, image);
        if (image) {
            // Must be set before the capture. In this mode the picture itself is the source, so no
            // recognition has to be finished before the picker opens.
            app().setCaptureUnderstandingMode(CaptureUnderstandingMode::visionImage);
            rig->frontWindow();
            rig->hotKeys->press(1);
            rig->settle();
            rig->selector->report();
            rig->settle();
        } else {
            captureText(QStringLiteral("Hi Anna, can we meet on Friday?"));
        }
        QCOMPARE(state(), name(K::choosingPreset));
        rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), QStringLiteral("reply_assist_v1")), {});
        rig->companion->replyCallbacks.onUpdateReplyIntentText(QStringLiteral("say yes"));
        rig->companion->replyCallbacks.onGenerateReplyPreview();
        rig->settle();
        QTRY_COMPARE(state(), name(K::copied));
        rig->step(650ms);
        QCOMPARE(state(), name(K::pinnedResult));
        // A copy of the first card, since the tone change below starts a new run that replaces it.
        const auto pinned = rig->companion->pinnedResultState;
        QVERIFY(pinned && pinned->canRegenerate);
        QVERIFY(pinned->availableTones.size() >= 2);
        // Counted here because the first reply has already used the server. What matters is that
        // the tone change adds exactly one request.
        const int before = server->requests().size();

        rig->companion->pinnedCallbacks.onSelectPinnedTone(QStringLiteral("casual"));
        rig->settle();
        QTRY_COMPARE(state(), name(K::copied));
        QCOMPARE(server->requests().size(), before + 1);
        const QByteArray body = server->requests().last().body;
        // Each row checks both sides: the image row must send the picture and not the text, and
        // the text row the other way round.
        QCOMPARE(body.contains("image_url"), image);
        QCOMPARE(body.contains("Hi Anna, can we meet on Friday?"), !image);
        // The intent was typed for the first reply and is not entered again, so it must have been
        // kept for the rewrite.
        QVERIFY(body.contains("Reply intent from user: say yes"));
        QVERIFY(body.contains("friendly, casual tone"));
        QCOMPARE(app().generationCoordinator().lastGenerationToneID(), std::optional<QString>(QStringLiteral("casual")));
        // The new tone's draft follows the preset's own result behaviour: Reply pastes.
        rig->step(650ms);
        QCOMPARE(state(), name(K::pasting));
    }

    void replyIntentRoadPastesIntoTheRememberedWindow() {
        captureText(QStringLiteral("Hi Anna, can we meet on Friday?"));
        QCOMPARE(state(), name(K::choosingPreset));
        // No context default: a message-like text recommends the reply preset.
        QCOMPARE(rig->companion->presetPickerState->recommendedPresetID, QStringLiteral("reply_assist_v1"));

        // Return runs the recommended preset; a reply opens the intent card.
        QVERIFY(flow().handlePickerKey(FlowKeyInput{FlowKeyInput::Key::returnKey, {}, {}, false, false, false}));
        QCOMPARE(state(), name(K::composingReplyIntent));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Compose Reply"));
        QVERIFY(rig->companion->replyIntentState->isLoadingSuggestions);
        // Suggestions are fetched in the background while the card is already open.
        QTRY_VERIFY(!rig->companion->replyIntentState->isLoadingSuggestions);
        QCOMPARE(rig->companion->replyIntentState->suggestions,
                 (QList<QString>{QStringLiteral("Yes, Friday works"), QStringLiteral("Can we do Monday?"),
                                 QStringLiteral("I need to check"), QStringLiteral("Thanks, no")}));

        // Choosing a suggestion fills in the intent text and stays on the card; writing the reply
        // takes a separate call.
        rig->companion->replyCallbacks.onSelectReplySuggestion(QStringLiteral("Yes, Friday works"));
        QCOMPARE(rig->companion->replyIntentState->intentText, QStringLiteral("Yes, Friday works"));
        rig->companion->replyCallbacks.onGenerateReplyAndPaste();
        rig->settle();
        QTRY_COMPARE(state(), name(K::copied));
        // The last request is the reply itself, as the one for the suggestions went out before it.
        const auto request = server->requests().last();
        QVERIFY(request.body.contains("Reply intent from user: Yes, Friday works"));
        // From here the clock alone moves the flow: 650 ms lead from copied to pasting, where
        // window 42 is activated; 80 ms more send the paste and give completed; after another 900
        // ms the flow is idle.
        rig->step(650ms);
        QCOMPARE(state(), name(K::pasting));
        QCOMPARE(rig->windows->activated, (QList<quint64>{42}));
        rig->step(80ms);
        QCOMPARE(state(), name(K::completed));
        QCOMPARE(rig->paste->targets.size(), 1);
        QCOMPARE(rig->paste->targets.first()->windowId, quint64(42));
        rig->step(900ms);
        QCOMPARE(state(), name(K::idle));
        QStringList expected{QStringLiteral("capturing"), QStringLiteral("recognizingText"),
                             QStringLiteral("choosingPreset"), QStringLiteral("composingReplyIntent"),
                             QStringLiteral("thinking"), QStringLiteral("copied"), QStringLiteral("pasting"),
                             QStringLiteral("completed"), QStringLiteral("idle")};
        QStringList trail = rig->companion->stateTrail();
        // Idle is taken out of both lists, so the comparison covers the order of the working
        // states and not how often idle was pushed around them.
        trail.removeAll(QStringLiteral("idle"));
        expected.removeAll(QStringLiteral("idle"));
        QCOMPARE(trail, expected);
    }

    void imageRoadSendsThePicture() {
        app().setCaptureUnderstandingMode(CaptureUnderstandingMode::visionImage);
        rig->frontWindow();
        rig->hotKeys->press(1);
        rig->settle();
        rig->selector->report();
        // The picker opens straight from the report, with no settle() in between, because there is
        // no text to wait for.
        QCOMPARE(state(), name(K::choosingPreset));
        QCOMPARE(rig->companion->presetPickerState->sourcePreview, QStringLiteral("Image captured"));
        QVERIFY(rig->companion->presetPickerState->imagePayload);
        QCOMPARE(rig->recognizer->started(), 0);
        QCOMPARE(app().latestActionDescription(), QStringLiteral("Captured 121 × 80 pt region. Choose an action."));
        rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), QStringLiteral("explain_v1")), {});
        rig->settle();
        QTRY_COMPARE(state(), name(K::copied));
        const auto body = server->requests().last().body;
        QVERIFY(body.contains("image_url"));
        QVERIFY(body.contains("Screenshot source guidance:"));
        rig->step(650ms);
        QCOMPARE(state(), name(K::pinnedResult));
        // The vision request is dropped with its flow.
        QVERIFY(app().generationCoordinator().canRegenerate());
        rig->companion->pinnedCallbacks.onClosePinnedResult();
        QVERIFY(!app().generationCoordinator().canRegenerate());
    }

    void directPresetHotKeyRunsOnReadableText() {
        auto presets = app().presetStore().presets();
        presets[1].hotkey = VexloShortcut{1, 0x300, QStringLiteral("⇧⌘S")};
        app().presetStore().setPresets(presets);
        rig->settle();
        // The first preset with a hot key is expected in the first preset slot, and the key must
        // really be registered there.
        const quint32 slot = app().captureCoordinator().shortcutManager().slotID(QStringLiteral("summarize_v1"));
        QCOMPARE(slot, GlobalShortcutManager::firstPresetSlot);
        QVERIFY(rig->hotKeys->grabs.contains(slot));
        rig->frontWindow();
        rig->hotKeys->press(slot);
        rig->settle();
        rig->selector->report();
        rig->settle();
        // The loopback answer can arrive within one settle, so follow every title.
        QStringList titles;
        // The lambda refers to the local list, so it is disconnected before the test leaves this
        // scope. A title that repeats is noted once.
        auto seen = connect(&app(), &AppState::changed, this, [&] {
            if (titles.isEmpty() || titles.last() != app().latestActionTitle())
                titles.append(app().latestActionTitle());
        });
        // The low confidence of 0.5 still counts as readable here, so the preset starts without a
        // picker.
        rig->recognizer->finish(0, {QStringLiteral("Some long report text"), 0.5, 1});
        rig->settle();
        QTRY_COMPARE(state(), name(K::copied));
        disconnect(seen);
        QVERIFY2(titles.contains(QStringLiteral("Generating Summarize")), qPrintable(titles.join(", ")));
        rig->step(650ms);
        QCOMPARE(state(), name(K::pinnedResult));
    }

    void accessibilityMissingPinsWithThePrompt() {
        // Switched off before the capture, which still works: the missing permission matters when
        // the draft is about to be pasted. The copy has succeeded by then, so the flow passes
        // through copied before it pins.
        rig->permissions->accessibility = false;
        captureText(QStringLiteral("Hello there, are you free?"));
        rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), QStringLiteral("reply_assist_v1")), {});
        rig->companion->replyCallbacks.onUpdateReplyIntentText(QStringLiteral(" yes "));
        rig->companion->replyCallbacks.onGenerateReplyAndPaste();
        rig->settle();
        QTRY_COMPARE(state(), name(K::copied));
        rig->step(650ms);
        QCOMPARE(state(), name(K::pinnedResult));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Accessibility Needed"));
        const auto pinned = rig->companion->pinnedResultState;
        QCOMPARE(pinned->permissionPrimaryActionTitle, QStringLiteral("Open Settings"));
        QCOMPARE(pinned->permissionSecondaryActionTitle, QStringLiteral("Find Vexlo"));
        QVERIFY(rig->paste->targets.isEmpty());
        // The prompt's button leaves the card open.
        QSignalSpy help(&app().permissionsViewModel(), &PermissionsViewModel::permissionHelpRequested);
        rig->companion->pinnedCallbacks.onPinnedPermissionPrimaryAction();
        QCOMPARE(help.size(), 1);
        QCOMPARE(state(), name(K::pinnedResult));
    }

    void providerFailureOffersRetryThatRepeatsTheRequest() {
        // Queued before the capture, so the draft request meets the error and the retry gets the
        // handler's normal answer.
        server->enqueue(HttpReply::json(500, R"({"error":{"message":"boom"}})"));
        captureText(QStringLiteral("Report body text for the summary."));
        rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), QStringLiteral("summarize_v1")), {});
        rig->settle();
        QTRY_COMPARE(state(), name(K::failed));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Generation Failed"));
        QCOMPARE(rig->companion->recoveryActionTitle, QStringLiteral("Retry"));
        QCOMPARE(rig->companion->secondaryRecoveryActionTitle, QStringLiteral("Close"));
        rig->companion->onRecoveryAction();
        rig->settle();
        QTRY_COMPARE(state(), name(K::copied));
        QCOMPARE(server->requests().size(), 2);
        // Equal bodies show that Retry sends the same request again, with the same source and
        // preset.
        QCOMPARE(server->requests().at(0).body, server->requests().at(1).body);
    }

    void escapeDuringDraftingCancelsTheRun() {
        // The request is accepted and left without an answer, so the run stays in progress until
        // the test ends it.
        server->setHandler([](const HttpRequestRecord &) { return HttpReply::held(); });
        captureText(QStringLiteral("Report body text for the summary."));
        rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), QStringLiteral("summarize_v1")), {});
        rig->settle();
        QTRY_COMPARE(server->requests().size(), 1);
        QCOMPARE(state(), name(K::thinking));
        // No data arrives in this time: the change from thinking to drafting is made by the clock.
        rig->step(1200ms);
        QCOMPARE(state(), name(K::drafting));
        QVERIFY(flow().handlePickerKey(FlowKeyInput{FlowKeyInput::Key::escape, {}, {}, false, false, false}));
        QCOMPARE(state(), name(K::idle));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Generation Cancelled"));
        // Leaves ample time for a timer left over from the cancelled run, which would show up as a
        // change of state.
        rig->step(2s);
        QCOMPARE(state(), name(K::idle));
        QVERIFY(!app().generationCoordinator().isGenerating());
    }

    // --- faults mended ----------------------------------------------------

    // A copy that fails never pastes what the clipboard held before.
    void failedCopyPinsInsteadOfPasting() {
        rig->clipboard->current = QStringLiteral("hunter2");
        // The fake refuses the text and keeps what it held, so a paste at this point would insert
        // the old content.
        rig->clipboard->accepts = false;
        captureText(QStringLiteral("Hi, are you coming?"));
        rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), QStringLiteral("reply_assist_v1")), {});
        rig->companion->replyCallbacks.onUpdateReplyIntentText(QStringLiteral("yes"));
        rig->companion->replyCallbacks.onGenerateReplyAndPaste();
        rig->settle();
        // The flow goes to the card without a stop in copied, so the clock need not move.
        QTRY_COMPARE(state(), name(K::pinnedResult));
        QVERIFY(rig->paste->targets.isEmpty());
        QCOMPARE(rig->clipboard->current.value_or(QString()), QStringLiteral("hunter2"));
        // Looks through every state pushed, so even a brief visit to pasting would fail the test.
        QVERIFY(!rig->companion->states.contains(ActiveFlowState(K::pasting)));
    }

    // A draft that could not be copied is pinned, and the status says so
    // (not "Text Generated"), whether it was to be pasted or pinned.
    void failedCopySaysTheDraftWasPinned_data() {
        QTest::addColumn<QString>("preset");
        QTest::newRow("to paste") << QStringLiteral("reply_assist_v1");
        QTest::newRow("to pin") << QStringLiteral("summarize_v1");
    }
    void failedCopySaysTheDraftWasPinned() {
        QFETCH(QString, preset);
        rig->clipboard->accepts = false;
        captureText(QStringLiteral("Hi, are you coming?"));
        rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), preset), {});
        // Selecting the reply preset opens the intent card first, while summarize starts at once.
        // The branch lets one test body serve both rows.
        if (rig->companion->replyIntentState) {
            rig->companion->replyCallbacks.onUpdateReplyIntentText(QStringLiteral("yes"));
            rig->companion->replyCallbacks.onGenerateReplyAndPaste();
        }
        rig->settle();
        QTRY_COMPARE(state(), name(K::pinnedResult));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Draft Pinned"));
        QCOMPARE(app().latestActionDescription(),
                 QStringLiteral("Could not copy the draft to the clipboard. Your draft was pinned."));
        QVERIFY(rig->companion->pinnedResultState);
    }

    // A cancel during the 80 ms pause ends the run silently.
    void cancelDuringPastePauseWritesNothing() {
        captureText(QStringLiteral("Hi, are you coming?"));
        rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), QStringLiteral("reply_assist_v1")), {});
        rig->companion->replyCallbacks.onUpdateReplyIntentText(QStringLiteral("yes"));
        rig->companion->replyCallbacks.onGenerateReplyAndPaste();
        rig->settle();
        QTRY_COMPARE(state(), name(K::copied));
        rig->step(650ms);
        QCOMPARE(state(), name(K::pasting));
        // The flow is in the 80 ms pause now: the state says pasting, but nothing has been sent.
        // The 100 ms that follow would be enough for the paste if it were still due.
        app().generationCoordinator().cancelGeneration();
        QCOMPARE(state(), name(K::idle));
        rig->step(100ms);
        QCOMPARE(state(), name(K::idle));
        QVERIFY(rig->paste->targets.isEmpty());
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Generation Cancelled"));
    }

    // A refine-and-paste whose flow is closed during the pause writes nothing.
    void cancelledRefineAndPasteWritesNothing() {
        pinnedSummary();
        rig->companion->pinnedCallbacks.onFreeFormRefinePinnedResult(QStringLiteral("  more  "), true);
        rig->settle();
        // With the paste asked for, the finished refine leads to pasting without a step of the
        // clock.
        QTRY_COMPARE(state(), name(K::pasting));
        // Closes the flow itself instead of cancelling the generation, so this covers the other
        // way in which a waiting paste must end.
        flow().dismissFlow();
        rig->step(100ms);
        QCOMPARE(state(), name(K::idle));
        QVERIFY(rig->paste->targets.isEmpty());
    }

    // A remembered window that has gone is never replaced by the front one.
    void goneWindowPinsTheDraft() {
        captureText(QStringLiteral("Hi, are you coming?"));
        // The window disappears after the capture has remembered it. The flow keeps the reference,
        // and finds out that the window is gone when it wants to paste.
        rig->windows->alive.clear();
        rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), QStringLiteral("reply_assist_v1")), {});
        rig->companion->replyCallbacks.onUpdateReplyIntentText(QStringLiteral("yes"));
        rig->companion->replyCallbacks.onGenerateReplyAndPaste();
        rig->settle();
        QTRY_COMPARE(state(), name(K::copied));
        rig->step(650ms);
        QCOMPARE(state(), name(K::pinnedResult));
        QVERIFY(rig->paste->targets.isEmpty());
        // Neither activated nor pasted into: the draft goes to the card and stays available to the
        // user.
        QVERIFY(rig->windows->activated.isEmpty());
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Draft Pinned"));
    }

    // With no remembered window at all the paste goes to the active window.
    void noRememberedWindowStillPastes() {
        rig->selector->opens = true;
        app().captureCoordinator().beginCapture(); // the menu's entry remembers nothing
        rig->settle();
        rig->selector->report();
        rig->settle();
        rig->recognizer->finish(0, {QStringLiteral("Hi, are you coming?"), 0.9, 1});
        rig->settle();
        rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), QStringLiteral("reply_assist_v1")), {});
        rig->companion->replyCallbacks.onUpdateReplyIntentText(QStringLiteral("yes"));
        rig->companion->replyCallbacks.onGenerateReplyAndPaste();
        rig->settle();
        QTRY_COMPARE(state(), name(K::copied));
        rig->step(650ms);
        // The pause before the paste begins once copied is over, so the clock moves in two steps.
        rig->step(80ms);
        QCOMPARE(state(), name(K::completed));
        QCOMPARE(rig->paste->targets.size(), 1);
        // One paste was sent and its target is empty, which stands for the active window.
        QVERIFY(!rig->paste->targets.first());
    }

    // The selector closes before its screenshot: no second capture starts in
    // that gap, and a report of an older opening never drives the flow.
    void captureReentrancy() {
        rig->frontWindow();
        rig->hotKeys->press(1);
        rig->settle();
        QCOMPARE(rig->selector->presents, 1);
        // The selector is now invisible although its capture has not been reported. A guard that
        // looked at visibility alone would let the second key press start another capture.
        rig->selector->closeWindows();
        rig->hotKeys->press(1);
        rig->settle();
        // Both counts stay at 1, so the second press was turned away before the probe and not
        // merely before the selector opened.
        QCOMPARE(rig->screenshots->probes, 1);
        QCOMPARE(rig->selector->presents, 1);
        // Kept so that it can be called after the second opening, as a late screenshot of the
        // first one would.
        const auto staleCapture = rig->selector->onCaptured;
        rig->selector->cancel(); // the first opening's report
        QCOMPARE(state(), name(K::idle));
        app().captureCoordinator().beginCapture();
        rig->settle();
        QCOMPARE(rig->selector->presents, 2);
        platform::CapturedRegion stale;
        stale.image = QImage(10, 10, QImage::Format_RGB32);
        staleCapture(stale);
        // The second opening is still waiting for its own region, and the old picture has started
        // no recognition.
        QCOMPARE(state(), name(K::capturing));
        QCOMPARE(rig->recognizer->started(), 0);
    }

    // A new generation cancels a refine in flight; the late answer is dropped.
    void newGenerationCancelsRefine() {
        pinnedSummary();
        // Replaced after the summary is pinned, so that draft arrives normally. From now on
        // refines hang, and other requests are answered with a text of their own.
        server->setHandler([](const HttpRequestRecord &request) {
            if (request.body.contains("Preset: refine"))
                return HttpReply::held();
            return HttpReply::json(200, chatCompletionBody(QStringLiteral("Regenerated draft")));
        });
        rig->companion->pinnedCallbacks.onRefinePinnedResult(RefineAction::longer);
        rig->settle();
        QTRY_VERIFY(flow().isRefining());
        // The summary and the refine make two. Waiting for this ensures that the refine is really
        // on its way when the new run starts.
        QTRY_COMPARE(server->requests().size(), 2);
        app().generationCoordinator().regenerate();
        // Checked without draining events: the refine is cancelled within regenerate() itself.
        QVERIFY(!flow().isRefining());
        QVERIFY(!app().generationCoordinator().hasRefineTask());
        rig->settle();
        QTRY_COMPARE(state(), name(K::copied));
        rig->step(650ms);
        QCOMPARE(rig->companion->pinnedResultState->outputText, QStringLiteral("Regenerated draft"));
        // A regenerated draft starts with an empty history, so undo cannot lead back to the draft
        // of the earlier run.
        QVERIFY(flow().draftHistory().isEmpty());
    }

    // --- a new capture while a run is in progress ------------------------

    // A new capture cancels the run in progress: its draft is never pasted
    // (not into the window of the new capture either), its states never
    // replace the new selector or picker, and the new capture's preset runs,
    // whether chosen in the picker or started by its own hot key.
    void newCaptureCancelsTheRunInProgress_data() {
        QTest::addColumn<bool>("drafting"); // the provider still works; else the draft waits to be pasted
        QTest::addColumn<QString>("oldPreset");
        QTest::addColumn<bool>("byPresetHotKey"); // the new capture; else the capture hot key and the picker
        QTest::newRow("drafting, new preset from the picker") << true << QStringLiteral("summarize_v1") << false;
        QTest::newRow("drafting, new capture by a preset's hot key") << true << QStringLiteral("summarize_v1") << true;
        QTest::newRow("copied, old draft to paste") << false << QStringLiteral("summarize_v1") << false;
        QTest::newRow("copied, old draft to pin") << false << QStringLiteral("translate_v1") << true;
    }
    void newCaptureCancelsTheRunInProgress() {
        QFETCH(bool, drafting);
        QFETCH(QString, oldPreset);
        QFETCH(bool, byPresetHotKey);
        // Also makes summarize paste, which the old run in two of the rows' states would do if it
        // went on, and which the new capture must do at the end.
        const quint32 presetSlot = pastingSummarizeWithHotKey();
        server->setHandler([drafting](const HttpRequestRecord &request) {
            // The captured text is part of the request, so it tells the old run from the new one
            // whatever preset they use.
            if (request.body.contains("Old text"))
                return drafting ? HttpReply::held()
                                : HttpReply::json(200, chatCompletionBody(QStringLiteral("Old draft")));
            return HttpReply::json(200, chatCompletionBody(QStringLiteral("New draft")));
        });
        captureText(QStringLiteral("Old text from the mail window"));
        rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), oldPreset), {});
        rig->settle();
        if (drafting) {
            QTRY_COMPARE(server->requests().size(), 1);
            rig->step(1200ms);
            QCOMPARE(state(), name(K::drafting));
        } else {
            // The clock is not moved here, so the old draft is copied and still waiting for its
            // paste or its card.
            QTRY_COMPARE(state(), name(K::copied));
        }

        // The user moves to another window and captures again.
        rig->frontWindow(77, QStringLiteral("gedit"));
        rig->hotKeys->press(byPresetHotKey ? presetSlot : 1);
        rig->settle();
        // Longer than the 650 ms and 80 ms the old run would need, so a paste or card left over
        // from it would have appeared by now.
        rig->step(2s);
        QCOMPARE(state(), name(K::capturing));
        QVERIFY(rig->selector->isVisible());
        QVERIFY(rig->paste->targets.isEmpty());
        QVERIFY(rig->windows->activated.isEmpty());
        QVERIFY(!rig->companion->pinnedResultState);
        QVERIFY(!app().generationCoordinator().isGenerating());
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Capture Selector Open"));

        // The new capture proceeds as any other, into the window it came from.
        rig->selector->report();
        rig->settle();
        rig->recognizer->finish(rig->recognizer->started() - 1, {QStringLiteral("New text from the editor"), 0.9, 1});
        rig->settle();
        if (!byPresetHotKey) {
            QCOMPARE(state(), name(K::choosingPreset));
            // Again more time than the old run could use, this time with the picker open, which
            // must stay.
            rig->step(2s);
            QCOMPARE(state(), name(K::choosingPreset));
            rig->companion->pickerCallbacks.onSelectPreset(presetWithID(app(), QStringLiteral("summarize_v1")), {});
            rig->settle();
        }
        QTRY_COMPARE(state(), name(K::copied));
        QVERIFY(server->requests().last().body.contains("New text from the editor"));
        QCOMPARE(app().generationCoordinator().outputDraft(), QStringLiteral("New draft"));
        rig->step(650ms);
        rig->step(80ms);
        QCOMPARE(state(), name(K::completed));
        // Window 77 is the only one activated in the whole test, and the single paste goes there
        // too.
        QCOMPARE(rig->windows->activated, QList<quint64>{77});
        QCOMPARE(rig->paste->targets.size(), 1);
        QCOMPARE(rig->paste->targets.first()->windowId, quint64(77));
        QCOMPARE(rig->clipboard->current.value_or(QString()), QStringLiteral("New draft"));
    }

    // A refine-and-paste waiting to paste stops when a new capture begins: it
    // never pastes into the window the new capture came from.
    void newCaptureCancelsARefineAboutToPaste() {
        pinnedSummary();
        rig->companion->pinnedCallbacks.onFreeFormRefinePinnedResult(QStringLiteral("shorter please"), true);
        rig->settle();
        // The refine has finished and waits in the pause before its paste, the last moment at
        // which the new capture can still stop it.
        QTRY_COMPARE(state(), name(K::pasting));
        rig->frontWindow(77, QStringLiteral("gedit"));
        rig->hotKeys->press(1);
        rig->settle();
        rig->step(1s);
        QCOMPARE(state(), name(K::capturing));
        QVERIFY(rig->paste->targets.isEmpty());
        // The state alone would not show this: the flag and the task must both be cleared, or the
        // refine would still count as running behind the selector.
        QVERIFY(!flow().isRefining());
        QVERIFY(!app().generationCoordinator().hasRefineTask());
    }

    // A recognition of the previous capture that ends after a new capture has
    // begun is void: it neither opens a picker over the selector nor takes the
    // preset whose hot key started the new capture.
    void lateRecognitionOfThePreviousCaptureIsVoid_data() {
        QTest::addColumn<bool>("byPresetHotKey");
        QTest::newRow("capture hot key") << false;
        QTest::newRow("preset hot key") << true;
    }
    void lateRecognitionOfThePreviousCaptureIsVoid() {
        QFETCH(bool, byPresetHotKey);
        const quint32 presetSlot = pastingSummarizeWithHotKey();
        rig->frontWindow();
        rig->hotKeys->press(1);
        rig->settle();
        // Starts recognition 0, which is left unfinished while the next capture opens its
        // selector.
        rig->selector->report();
        rig->settle();
        QCOMPARE(state(), name(K::recognizingText));

        rig->hotKeys->press(byPresetHotKey ? presetSlot : 1);
        rig->settle();
        QCOMPARE(state(), name(K::capturing));
        // The old recognition ends now, while the new selector is open and before the new region
        // exists.
        rig->recognizer->finish(0, {QStringLiteral("Old text"), 0.9, 1});
        rig->settle();
        QCOMPARE(state(), name(K::capturing));
        QVERIFY(!rig->companion->presetPickerState);
        QVERIFY(server->requests().isEmpty());
        // The preset waiting for the new capture must survive the old result. After the plain
        // capture key there must be none.
        QCOMPARE(app().captureCoordinator().pendingDirectPresetID().has_value(), byPresetHotKey);

        rig->selector->report();
        rig->settle();
        // Index 1 is the recognition of the new region, the first result that may move this flow
        // on.
        rig->recognizer->finish(1, {QStringLiteral("New text"), 0.9, 1});
        rig->settle();
        if (!byPresetHotKey) {
            QCOMPARE(state(), name(K::choosingPreset));
            QCOMPARE(rig->companion->presetPickerState->sourcePreview, QStringLiteral("New text"));
            return;
        }
        QTRY_COMPARE(state(), name(K::copied));
        // Exactly one request: the old text has not started a run of its own, and the new text has
        // run the preset without a picker.
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(server->requests().first().body.contains("New text"));
        QVERIFY(!server->requests().first().body.contains("Old text"));
    }

    // --- a new run starts clean ---------------------------------------------

    // Regenerate, or Retry after a failed run, shows the new draft without the
    // previous refine's error or tone menu, and its Retry has nothing to repeat.
    void newRunForgetsThePreviousRefine_data() {
        QTest::addColumn<bool>("throughFailure");
        QTest::newRow("regenerate") << false;
        QTest::newRow("retry after a failed run") << true;
    }
    void newRunForgetsThePreviousRefine() {
        QFETCH(bool, throughFailure);
        pinnedReplyWithFailedRefine();
        if (throughFailure)
            server->enqueue(HttpReply::json(500, R"({"error":{"message":"boom"}})"));
        rig->companion->pinnedCallbacks.onRegeneratePinnedResult();
        rig->settle();
        if (throughFailure) {
            QTRY_COMPARE(state(), name(K::failed));
            rig->companion->onRecoveryAction();
            rig->settle();
        }
        QTRY_COMPARE(state(), name(K::copied));
        rig->step(650ms);
        QCOMPARE(state(), name(K::pinnedResult));
        const auto card = rig->companion->pinnedResultState;
        QVERIFY(card);
        QVERIFY(!card->refineErrorMessage);
        QVERIFY(!card->refineErrorIsRetryable);
        QVERIFY(!card->isToneMenuPresented);
        // The card could look clean while the refine was still remembered, so the stored one is
        // checked as well. A later Retry would otherwise send it again.
        QVERIFY(!app().generationCoordinator().lastRefineSpec());

        // Retry on a card with no refine to repeat must do nothing: the number of requests and the
        // text shown stay the same.
        const auto sent = server->requests().size();
        rig->companion->pinnedCallbacks.onRetryRefinePinnedResult();
        rig->settle();
        QVERIFY(!flow().isRefining());
        QCOMPARE(server->requests().size(), sent);
        QCOMPARE(rig->companion->pinnedResultState->outputText, card->outputText);
    }

    // A cancelled preparation reports nothing and leaves a newer one's guard.
    void cancelledPreparationIsSilent() {
        auto gate = std::make_shared<Latch>();
        // Holds the first probe open, so the capture can be reset in the middle of its
        // preparation.
        rig->screenshots->probeGate = gate;
        rig->screenshots->probeFailure = QStringLiteral("no X server");
        app().captureCoordinator().beginCapture();
        rig->settle();
        QVERIFY(app().captureCoordinator().isCaptureBusy());
        app().captureCoordinator().resetShortcutsAndState();
        // The reset frees the guard at once although the old probe is still waiting; without that,
        // the next capture could not begin.
        QVERIFY(!app().captureCoordinator().isCaptureBusy());
        // A new preparation starts; then the old probe comes back.
        auto second = std::make_shared<Latch>();
        // The old probe waits on its own latch and the new one on this, so the test can release
        // them in either order.
        rig->screenshots->probeGate = second;
        rig->screenshots->probeFailure.reset();
        app().captureCoordinator().beginCapture();
        rig->settle();
        // The old preparation wakes while the newer one is still waiting. It must end without a
        // message and without clearing the guard that now belongs to the other.
        gate->fire();
        rig->settle();
        QVERIFY(state() != name(K::failed));
        QVERIFY(app().latestActionTitle() != QStringLiteral("Capture Failed"));
        QVERIFY(app().captureCoordinator().isCaptureBusy()); // the newer preparation still runs
        second->fire();
        rig->settle();
        QCOMPARE(state(), name(K::capturing));
        // One opening for two preparations: the old probe did return, but opened no selector.
        QCOMPARE(rig->selector->presents, 1);
    }

    void preparationFailureOffersRetry() {
        rig->screenshots->probeFailure = QStringLiteral("no X server");
        app().captureCoordinator().beginCapture();
        rig->settle();
        QCOMPARE(state(), name(K::failed));
        // The text from the probe is added to a fixed sentence, so the user sees the actual cause.
        QCOMPARE(flow().activeFlowState().message(), QStringLiteral("Screen capture failed. no X server"));
        QCOMPARE(rig->companion->recoveryActionTitle, QStringLiteral("Retry Capture"));
        // The guard must be free after a failure, or the offered Retry Capture would be turned
        // away as a second capture.
        QVERIFY(!app().captureCoordinator().isCaptureBusy());
    }

    void screenRecordingMissingFailsWithOpenSettings() {
        rig->permissions->screen = false;
        rig->hotKeys->press(1);
        rig->settle();
        QCOMPARE(state(), name(K::failed));
        QCOMPARE(app().latestActionTitle(), QStringLiteral("Screen Recording Needed"));
        QCOMPARE(rig->companion->recoveryActionTitle, QStringLiteral("Open Settings"));
        QVERIFY(app().permissionsViewModel().screenCaptureNeedsRelaunch());
        // The capture stops at the permission: the system is asked once, and no selector opens.
        QCOMPARE(rig->selector->presents, 0);
        QCOMPARE(rig->permissions->screenRequests, 1);
    }

    // A preset's hot key refused for want of Screen Recording leaves no preset
    // behind for the next capture by the plain capture hot key.
    void refusedPresetHotKeyLeavesNoPresetBehind() {
        const quint32 presetSlot = pastingSummarizeWithHotKey();
        rig->permissions->screen = false;
        // The key names a preset, but the capture is refused before a region exists to use it on.
        rig->hotKeys->press(presetSlot);
        rig->settle();
        QCOMPARE(state(), name(K::failed));

        rig->permissions->screen = true;
        rig->hotKeys->press(1);
        rig->settle();
        QCOMPARE(state(), name(K::capturing));
        rig->selector->report();
        rig->settle();
        rig->recognizer->finish(rig->recognizer->started() - 1, {QStringLiteral("Text to choose for"), 0.9, 1});
        rig->settle();
        // Had the preset been kept, this text would have gone straight to summarize. The picker
        // and the empty request list show that it was dropped.
        QCOMPARE(state(), name(K::choosingPreset));
        QVERIFY(server->requests().isEmpty());
    }

    // The flow pushes the whole companion state in one fixed order.
    void companionPushOrder() {
        // Starting the app has already pushed states, so the record is emptied to hold the calls
        // of this one change.
        rig->companion->calls.clear();
        flow().setActiveFlowState(K::capturing);
        // The whole list is compared, so an extra call fails as much as a missing one.
        // Interactivity is refreshed after the picker, the reply intent and the pinned result,
        // which makes nine calls for a single change of state.
        QCOMPARE(rig->companion->calls,
                 (QStringList{QStringLiteral("setFlowState"), QStringLiteral("setRecoveryActions"),
                              QStringLiteral("setKeyboardSubmenu"), QStringLiteral("setPresetPicker"),
                              QStringLiteral("refreshInteractivity"), QStringLiteral("setReplyIntent"),
                              QStringLiteral("refreshInteractivity"), QStringLiteral("setPinnedResult"),
                              QStringLiteral("refreshInteractivity")}));
    }
};

VEXLO_TEST_CLASS(FlowRoadTest)
#include "FlowRoadTest.moc"
