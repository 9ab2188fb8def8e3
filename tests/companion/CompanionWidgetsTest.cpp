// The companion's panels and cards driven offscreen with real input: clicks,
// keys (Return, Shift+Return, Ctrl+Return, Escape, Ctrl+Z), hover delays on
// the stepped clock, and what reaches the view model's callbacks.

#include "CompanionFixtures.h"
#include "SchemePalettes.h"
#include "TestSupport.h"

#include "companion/CursorCompanionOverlayView.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>

using namespace vexlo;
using namespace vexlo::companion;

namespace {

// Holds what a widget test needs: a clock that moves only when told to, the view model, and a
// visible view that uses both. The order of the members matters, because the view is destroyed
// first, while the clock and the model it points to still exist.
struct Harness {
    ManualClock clock;
    CursorCompanionOverlayViewModel vm;
    std::unique_ptr<CursorCompanionOverlayView> view;
    QStringList calls;

    // Leaves the flow state alone, so no panel is chosen yet; each test pushes its own state and
    // then calls settle.
    Harness() {
        view = std::make_unique<CursorCompanionOverlayView>(&vm, nullptr, &clock);
        view->resize(1000, 760);
        view->show();
        vm.setVisibleBounds(QRectF(0, 0, 1000, 760));
        vm.setCompanionPosition(QPointF(200, 120));
        vm.setIsCompanionVisible(true);
    }
    // The panel is built and replaced through posted events, so a test calls this after changing
    // the model and before looking for widgets. The second line is needed because processEvents
    // leaves deleteLater requests made at this level pending.
    void settle() {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Returns the first visible widget with this name, or null. Hidden widgets and those marked as
    // retired are passed over, because a replaced panel can still be among the children under the
    // same names. A widget without the mark counts as current, since a missing property reads as
    // false.
    template <typename T>
    T *find(const QString &name) const {
        for (T *candidate : view->findChildren<T *>(name)) {
            if (candidate->isVisible() && !candidate->property("vexloRetired").toBool())
                return candidate;
        }
        return nullptr;
    }
    // A missing button fails the test, but the check leaves only this helper and the caller goes
    // on. The click may cause the panel to be rebuilt, so widget pointers taken before it should
    // be looked up again.
    void click(const QString &name) {
        auto *button = find<QAbstractButton>(name);
        QVERIFY2(button, qPrintable(name));
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        settle();
    }
    // The picker needs both the matching flow state and a picker state; with only one of them it
    // is not shown.
    void showPicker(const CompanionPresetPickerState &state) {
        vm.setFlowState(ActiveFlowState::Kind::choosingPreset);
        vm.setPresetPickerState(state);
        settle();
    }
};

} // namespace

// Each test sets callbacks on the view model, pushes a state, sends real mouse or key events to
// the widgets and compares what the callbacks received. The view does not change the flow by
// itself, so a test that needs an answer from the flow has to push the new state. Delays are
// passed with the manual clock, not by waiting.
class CompanionWidgetsTest : public QObject {
    Q_OBJECT

private slots:
    void pickerRowsPassTheirPresetAndTone() {
        Harness h;
        // Starts with a value no preset uses, so the later comparison with an empty tone shows
        // that the callback really passed none.
        std::optional<QString> tone = QStringLiteral("unset");
        QString preset;
        h.vm.picker.onSelectPreset = [&](const PresetOption &p, const std::optional<QString> &t) {
            preset = p.presetID;
            tone = t;
        };
        h.showPicker(test::pickerState(true));
        // Rows are numbered from 1, like the digit keys. The recommended row passes the
        // recommended tone; the second row has no choice of tones and passes an empty one.
        h.click(QStringLiteral("presetRow1"));
        QCOMPARE(preset, QStringLiteral("reply_assist_v1"));
        QCOMPARE(tone, std::optional<QString>(QStringLiteral("casual")));
        h.click(QStringLiteral("presetRow2"));
        QCOMPARE(preset, QStringLiteral("summarize_v1"));
        QCOMPARE(tone, std::nullopt);

        int defaults = 0, retry = 0, edit = 0, close = 0;
        h.vm.picker.onOpenContextDefaults = [&] { ++defaults; };
        h.vm.picker.onRetryCapture = [&] { ++retry; };
        h.vm.picker.onEditText = [&] { ++edit; };
        h.vm.picker.onClose = [&] { ++close; };
        h.click(QStringLiteral("contextDefaultsChip"));
        h.click(QStringLiteral("retryCapture"));
        h.click(QStringLiteral("editText"));
        h.click(QStringLiteral("close"));
        // Each counter must be exactly 1, which shows both that a button reaches its own callback
        // and that it does not trigger a neighbour's.
        QCOMPARE(QList<int>({defaults, retry, edit, close}), QList<int>({1, 1, 1, 1}));
    }

    void imageCaptureHasNoEditButtonAndEmptyCallbacksDoNothing() {
        Harness h;
        CompanionPresetPickerState state = test::pickerState(false);
        // Only the source mode is changed. Text can be edited and an image cannot, but capturing
        // again makes sense for both; the chip is missing because context and recommendation are
        // unknown.
        state.sourceMode = GenerationRequestSourceMode::visionImage;
        h.showPicker(state);
        QVERIFY(!h.find<QAbstractButton>(QStringLiteral("editText")));
        QVERIFY(h.find<QAbstractButton>(QStringLiteral("retryCapture")));
        QVERIFY(!h.find<QWidget>(QStringLiteral("contextDefaultsChip")));
        h.click(QStringLiteral("presetRow1")); // no callback set: nothing happens
    }

    void keyboardSubmenuHighlightsItsToneAndToneRowsChoose() {
        Harness h;
        std::optional<QString> tone;
        h.vm.picker.onSelectPreset = [&](const PresetOption &, const std::optional<QString> &t) { tone = t; };
        h.showPicker(test::pickerState(true));
        h.vm.setKeyboardSubmenu(KeyboardSubmenuState{PresetOption::Kind::reply, 2});
        h.settle();
        QCOMPARE(h.view->picker()->submenus().size(), 1);
        // The highlight is at index 2, yet the clicked row decides: toneRow4 is the fourth tone.
        // Rows count from 1, while the keyboard's index counts from 0.
        h.click(QStringLiteral("toneRow4"));
        QCOMPARE(tone, std::optional<QString>(QStringLiteral("polite_refusal")));
        h.vm.setKeyboardSubmenu(KeyboardSubmenuState{PresetOption::Kind::translate, 0}); // one tone: none
        h.settle();
        QCOMPARE(h.view->picker()->submenus().size(), 0);
    }

    // Tests the hover model alone, without widgets. setHoveringRow takes the row's kind, whether
    // it has tones to offer, and whether the pointer is entering or leaving. The steps go to one
    // millisecond before each limit and then onto it, so a change of either delay is noticed.
    void hoverOpensAfter200AndClosesAfter150() {
        ManualClock clock;
        SubmenuHoverModel hover(&clock);
        using K = PresetOption::Kind;
        hover.setHoveringRow(K::reply, true, true);
        clock.advance(std::chrono::milliseconds(150));
        // Leaving after 150 ms has to cancel the pending opening; if it were still running, it
        // would fire during the next 400 ms.
        hover.setHoveringRow(K::reply, true, false);
        clock.advance(std::chrono::milliseconds(400));
        QCOMPARE(hover.openSubmenuKind(), std::nullopt); // left within 200 ms: never opened

        hover.setHoveringRow(K::reply, true, true);
        clock.advance(std::chrono::milliseconds(199));
        QCOMPARE(hover.openSubmenuKind(), std::nullopt);
        clock.advance(std::chrono::milliseconds(1));
        QCOMPARE(hover.openSubmenuKind(), std::optional<K>(K::reply));
        // Row to submenu within 150 ms keeps it; leaving the submenu closes it 150 ms later.
        hover.setHoveringRow(K::reply, true, false);
        clock.advance(std::chrono::milliseconds(100));
        // The submenu is reached 100 ms after leaving the row, while the closing is still pending,
        // and that cancels it. The 300 ms that follow would be long enough for a closing that had
        // not been cancelled.
        hover.setHoveringSubmenu(true);
        clock.advance(std::chrono::milliseconds(300));
        QCOMPARE(hover.openSubmenuKind(), std::optional<K>(K::reply));
        hover.setHoveringSubmenu(false);
        clock.advance(std::chrono::milliseconds(149));
        QCOMPARE(hover.openSubmenuKind(), std::optional<K>(K::reply));
        clock.advance(std::chrono::milliseconds(1));
        QCOMPARE(hover.openSubmenuKind(), std::nullopt);
        // A row without tones closes an open submenu at once.
        hover.setHoveringRow(K::reply, true, true);
        clock.advance(std::chrono::milliseconds(200));
        hover.setHoveringRow(K::reply, true, false);
        // Leaving the row has just started the 150 ms closing delay, but entering a row without
        // tones does not wait for it.
        hover.setHoveringRow(K::summarize, false, true);
        QCOMPARE(hover.openSubmenuKind(), std::nullopt);
        // The immediate closing must also remove the pending one; a timer left behind could later
        // close a submenu that was opened in the meantime.
        QCOMPARE(clock.pendingCount(), 0);
    }

    void manualEntrySeedsSubmitsAndCancels() {
        Harness h;
        QStringList submitted;
        int cancels = 0;
        h.vm.picker.onSubmitManualText = [&](const QString &text) { submitted << text; };
        CompanionPresetPickerState state = test::pickerState(true);
        // The picker is shown without the editor first, so that the editor appears through a
        // change of state, as it does when the user chooses to edit.
        h.showPicker(state);
        state.isManualEntryActive = true;
        state.editableSourceText = QStringLiteral("  first line\n");
        h.vm.setPresetPickerState(state);
        h.settle();
        ManualEntryEditor *editor = h.view->picker()->editor();
        QVERIFY(editor);
        // The draft is taken over unchanged, with its spaces and line break. Trimming happens only
        // on submitting.
        QCOMPARE(editor->toPlainText(), QStringLiteral("  first line\n"));

        editor->setFocus();
        // Typing has to continue after the seeded text, so the cursor is moved there first.
        editor->moveCursor(QTextCursor::End);
        QTest::keyClicks(editor, QStringLiteral("second"));
        // Shift+Return adds a line break to the draft, while plain Return below submits it.
        QTest::keyClick(editor, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(editor, QStringLiteral("third"));
        QVERIFY(editor->toPlainText().endsWith(QStringLiteral("second\nthird")));
        QTest::keyClick(editor, Qt::Key_Return);
        // The draft is now two spaces, first line, second and third on three lines. Only the outer
        // white space is removed; the line breaks between the lines remain.
        QCOMPARE(submitted, QStringList{QStringLiteral("first line\nsecond\nthird")});
        QVERIFY(!editor->toPlainText().endsWith(QLatin1Char('\n'))); // Return added no line break

        // A blank draft: Return does nothing and "Use Text" is disabled.
        editor->setPlainText(QStringLiteral("  \n "));
        QTest::keyClick(editor, Qt::Key_Return);
        // Still one entry, the earlier one: the blank draft was not submitted, and the text below
        // shows that the key did not change it either.
        QCOMPARE(submitted.size(), 1);
        QCOMPARE(editor->toPlainText(), QStringLiteral("  \n "));
        QVERIFY(!h.find<QAbstractButton>(QStringLiteral("useText"))->isEnabled());

        // Escape gives up focus even without a callback, and calls it once when set.
        editor->setFocus();
        QTest::keyClick(editor, Qt::Key_Escape);
        QVERIFY(!editor->hasFocus());
        // The callback is set only after the first Escape, so a count of 1 stands for the second
        // key press alone.
        h.vm.picker.onCancelManualEntry = [&] { ++cancels; };
        editor->setFocus();
        QTest::keyClick(editor, Qt::Key_Escape);
        QCOMPARE(cancels, 1);

        // Leaving and entering again starts from the new text.
        state.isManualEntryActive = false;
        // The editor is removed by the first push and created again by the second. Settling in
        // between is needed, otherwise only the final state would be seen and leaving would go
        // unnoticed.
        h.vm.setPresetPickerState(state);
        h.settle();
        state.isManualEntryActive = true;
        state.editableSourceText = QStringLiteral("fresh");
        h.vm.setPresetPickerState(state);
        h.settle();
        // The editor is fetched again, because the earlier pointer belongs to the one that was
        // removed.
        QCOMPARE(h.view->picker()->editor()->toPlainText(), QStringLiteral("fresh"));
        QCOMPARE(h.view->picker()->width(), 320);
    }

    void copyConfirmsOnlyWhatReachedTheClipboard() {
        Harness h;
        bool copyWorks = true;
        // Replaces the reading of the real clipboard by an answer the test controls. It is
        // captured by reference, so changing the variable later changes the next answer.
        h.view->setCopyCheck([&](const QString &) { return copyWorks; });
        int copies = 0;
        h.vm.pinned.onCopyPinnedResult = [&] { ++copies; };
        h.vm.setFlowState(ActiveFlowState::Kind::pinnedResult);
        h.vm.setPinnedResultState(test::pinnedState());
        h.settle();
        CompanionPinnedResultCard *card = h.view->pinnedCard();
        QVERIFY(card);
        h.click(QStringLiteral("copy"));
        QCOMPARE(copies, 1);
        QCOMPARE(card->copyFeedback(), CompanionPinnedResultCard::CopyFeedback::copied);
        // The second click comes 500 ms after the first and restarts the 1.4 s. After another 1000
        // ms the first click is 1.5 s old and would have run out, but the feedback must still be
        // there; 400 ms later it is exactly 1.4 s since the second click.
        h.clock.advance(std::chrono::milliseconds(500));
        h.click(QStringLiteral("copy"));
        h.clock.advance(std::chrono::milliseconds(1000));
        QCOMPARE(card->copyFeedback(), CompanionPinnedResultCard::CopyFeedback::copied); // 1.4 s after the last
        h.clock.advance(std::chrono::milliseconds(400));
        QCOMPARE(card->copyFeedback(), CompanionPinnedResultCard::CopyFeedback::none);

        // A copy that did not reach the clipboard never says "Copied".
        copyWorks = false;
        h.click(QStringLiteral("copy"));
        // The flow was asked to copy as before, so the feedback depends on the check afterwards
        // and not on the callback having been called.
        QCOMPARE(card->copyFeedback(), CompanionPinnedResultCard::CopyFeedback::failed);
        QCOMPARE(VexloTooltip::of(h.find<QWidget>(QStringLiteral("copy")))->text(), QStringLiteral("Copy failed"));
        // The tooltip is visible although the clock has not moved, so this message does not wait
        // for the usual hover delay.
        QVERIFY(VexloTooltip::of(h.find<QWidget>(QStringLiteral("copy")))->isVisible());

        // The card leaving the screen cancels its pending reset.
        h.vm.setFlowState(ActiveFlowState::Kind::idle);
        h.settle();
        // The failed copy left a timer that would clear the feedback. With the card gone, it must
        // not fire on a card that no longer exists.
        QCOMPARE(h.clock.pendingCount(), 0);
    }

    void defaultCopyCheckReadsTheClipboard() {
        Harness h;
        const CompanionPinnedResultState state = test::pinnedState();
        h.vm.pinned.onCopyPinnedResult = [&] { QGuiApplication::clipboard()->setText(state.outputText); };
        h.vm.setFlowState(ActiveFlowState::Kind::pinnedResult);
        h.vm.setPinnedResultState(state);
        h.settle();
        // Fills the clipboard with another text first, so that finding the result there can only
        // be the work of the callback.
        QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
        h.click(QStringLiteral("copy"));
        QCOMPARE(h.view->pinnedCard()->copyFeedback(), CompanionPinnedResultCard::CopyFeedback::copied);
        h.vm.pinned.onCopyPinnedResult = [] {}; // the flow failed to write
        QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
        // The callback is called but writes nothing. The check finds the other text, not the shown
        // result, and reports the failure.
        h.click(QStringLiteral("copy"));
        QCOMPARE(h.view->pinnedCard()->copyFeedback(), CompanionPinnedResultCard::CopyFeedback::failed);
    }

    void pinnedCardControls() {
        Harness h;
        // The callbacks write into one list, so the comparison at the end also checks the order
        // and that nothing was called twice.
        QStringList calls;
        h.vm.pinned.onRegeneratePinnedResult = [&] { calls << "regenerate"; };
        h.vm.pinned.onClosePinnedResult = [&] { calls << "close"; };
        h.vm.pinned.onRefinePinnedResult = [&](RefineAction a) { calls << "refine:" + rawValue(a); };
        h.vm.pinned.onUndoRefinePinnedResult = [&] { calls << "undo"; };
        h.vm.pinned.onRedoRefinePinnedResult = [&] { calls << "redo"; };
        // The flag is written as 0 or 1, so a line such as free:in German:1 shows the trimmed
        // instruction and that the draft should be pasted afterwards.
        h.vm.pinned.onFreeFormRefinePinnedResult = [&](const QString &i, bool paste) {
            calls << QStringLiteral("free:%1:%2").arg(i).arg(paste);
        };
        h.vm.pinned.onSetPinnedToneMenuPresented = [&](bool p) { calls << QStringLiteral("toneMenu:%1").arg(p); };
        h.vm.pinned.onSelectPinnedTone = [&](const QString &id) { calls << "tone:" + id; };
        h.vm.setFlowState(ActiveFlowState::Kind::pinnedResult);
        CompanionPinnedResultState state = test::pinnedState();
        state.outputText = QStringLiteral("<b>not bold</b> & <i>raw</i>");
        h.vm.setPinnedResultState(state);
        h.settle();
        // The result must be shown as typed; treated as rich text, the tags would vanish and the
        // text would differ.
        QCOMPARE(h.find<QPlainTextEdit>(QStringLiteral("result"))->toPlainText(), state.outputText);

        h.click(QStringLiteral("regenerate"));
        h.click(QStringLiteral("refine_bulletize"));
        h.click(QStringLiteral("toneButton"));
        auto *field = h.find<RefineField>(QStringLiteral("refineField"));
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("  make it warmer "));
        QTest::keyClick(field, Qt::Key_Return);
        // Submitting clears the field, so the next instruction does not start with the previous
        // one.
        QCOMPARE(field->text(), QString());
        QTest::keyClicks(field, QStringLiteral("in German"));
        // With Ctrl the same key also asks for pasting, which shows as 1 in place of 0 in the
        // recorded call.
        QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
        QTest::keyClicks(field, QStringLiteral("   "));
        QTest::keyClick(field, Qt::Key_Return);
        // A blank instruction is neither sent nor cleared, and the button is disabled for the same
        // reason.
        QCOMPARE(field->text(), QStringLiteral("   "));
        QVERIFY(!h.find<QAbstractButton>(QStringLiteral("apply"))->isEnabled());
        // Ctrl+Z belongs to the field while it has the focus, to the card otherwise.
        QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
        // With the focus on the card the same shortcut means undoing the last refinement. The list
        // below holds a single undo, which shows that the key press in the field did not reach the
        // card. Redo is missing from it because the fixture does not set a redo state.
        h.view->pinnedCard()->setFocus();
        QTest::keyClick(h.view->pinnedCard(), Qt::Key_Z, Qt::ControlModifier);
        QTest::keyClick(h.view->pinnedCard(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); // redo disabled
        QCOMPARE(calls, QStringList({"regenerate", "refine:bulletize", "toneMenu:1", "free:make it warmer:0",
                                     "free:in German:1", "undo"}));

        // The tone menu follows the snapshot; a row chooses, also the current tone.
        calls.clear();
        state.isToneMenuPresented = true;
        h.vm.setPinnedResultState(state);
        h.settle();
        // The earlier click on the tone button only sent a request. The menu appears now because
        // the new state says so, so the flow decides whether it is open.
        QVERIFY(h.view->pinnedCard()->toneMenu());
        h.click(QStringLiteral("toneMenuRow2"));
        // The second row is the tone already in use. It is passed on all the same, so choosing it
        // again can ask for a new version.
        QCOMPARE(calls, QStringList{"tone:casual"});

        // Regenerate unavailable: the button and the tone button are disabled.
        state.canRegenerate = false;
        state.isToneMenuPresented = false;
        h.vm.setPinnedResultState(state);
        h.settle();
        // A change of tone needs a new generation too, which is why the two buttons are disabled
        // together.
        QVERIFY(!h.find<QAbstractButton>(QStringLiteral("regenerate"))->isEnabled());
        QVERIFY(!h.find<QAbstractButton>(QStringLiteral("toneButton"))->isEnabled());
    }

    void refineErrorAndRefiningRows() {
        Harness h;
        QStringList calls;
        h.vm.pinned.onRetryRefinePinnedResult = [&] { calls << "retry"; };
        h.vm.pinned.onDismissRefineErrorPinnedResult = [&] { calls << "dismiss"; };
        h.vm.setFlowState(ActiveFlowState::Kind::pinnedResult);
        CompanionPinnedResultState state = test::pinnedState();
        h.vm.setPinnedResultState(state);
        h.settle();
        auto *field = h.find<RefineField>(QStringLiteral("refineField"));
        field->setFocus();
        // This text has to survive two changes of the row: first the error takes the field's
        // place, then the field comes back for the refining state.
        QTest::keyClicks(field, QStringLiteral("typed before"));
        state.refineErrorMessage = QStringLiteral("<b>503</b>");
        state.refineErrorIsRetryable = false;
        h.vm.setPinnedResultState(state);
        h.settle();
        // The error row replaces the field. The retry button is missing because the error is
        // marked as not retryable, while the button for dismissing is there in any case.
        QVERIFY(!h.find<QWidget>(QStringLiteral("refineField")));
        QVERIFY(!h.find<QWidget>(QStringLiteral("retryRefine")));
        // Provider messages may contain markup, so the label must show it literally and not
        // interpret it.
        QCOMPARE(h.find<PlainLabel>(QStringLiteral("refineError"))->textFormat(), Qt::PlainText);
        h.click(QStringLiteral("dismissRefineError"));
        state.refineErrorMessage.reset();
        state.isRefining = true;
        h.vm.setPinnedResultState(state);
        h.settle();
        QVERIFY(h.find<QWidget>(QStringLiteral("refining")));
        // The quick actions give way to the progress row, so a second refinement cannot be started
        // while one is running.
        QVERIFY(!h.find<QWidget>(QStringLiteral("refine_shorter")));
        // The typed text is back but the field is disabled: the user sees the draft and can go on
        // with it after the refinement.
        QCOMPARE(h.find<RefineField>(QStringLiteral("refineField"))->text(), QStringLiteral("typed before"));
        QVERIFY(!h.find<RefineField>(QStringLiteral("refineField"))->isEnabled());
        QCOMPARE(calls, QStringList{"dismiss"});
    }

    void replyCardEditsSuggestionsToneAndSubmit() {
        Harness h;
        QStringList calls;
        CompanionReplyIntentState state = test::replyState();
        state.suggestions = {QStringLiteral("Agree"), QStringLiteral("Decline")};
        // Plays the part of the flow: each edit comes back as a new state while the key press is
        // still being handled. The card must take this without entering the text a second time or
        // moving the cursor.
        h.vm.reply.onUpdateReplyIntentText = [&](const QString &t) {
            calls << "text:" + t;
            state.intentText = t; // the flow echoes the edit
            h.vm.setReplyIntentState(state);
        };
        h.vm.reply.onSelectReplySuggestion = [&](const QString &t) { calls << "suggestion:" + t; };
        h.vm.reply.onSelectReplyTone = [&](const QString &id) { calls << "tone:" + id; };
        h.vm.reply.onGenerateReplyAndPaste = [&] { calls << "submit"; };
        h.vm.reply.onGenerateReplyPreview = [&] { calls << "preview"; };
        h.vm.setFlowState(ActiveFlowState::Kind::composingReplyIntent);
        h.vm.setReplyIntentState(state);
        h.settle();
        CompanionReplyIntentCard *card = h.view->replyCard();
        // Without an intent there is nothing to submit. Ctrl+Return follows the same rule, and the
        // list at the end holds only the later submit.
        QVERIFY(!h.find<QAbstractButton>(QStringLiteral("submit"))->isEnabled());
        QTest::keyClick(card->field(), Qt::Key_Return, Qt::ControlModifier); // empty: nothing
        card->field()->setFocus();
        QTest::keyClicks(card->field(), QStringLiteral("ok"));
        h.settle();
        QCOMPARE(card->field()->text(), QStringLiteral("ok"));
        // The cursor stays behind the second letter. If the echoed text were simply set again, a
        // cursor placed in the middle of a longer text would jump.
        QCOMPARE(card->field()->cursorPosition(), 2);
        // The suggestion is only reported. The test does not push it back as intent text, so the
        // field still holds ok when Ctrl+Return is pressed.
        h.click(QStringLiteral("suggestion2"));
        QTest::keyClick(card->field(), Qt::Key_Return, Qt::ControlModifier);
        auto *tones = h.find<QComboBox>(QStringLiteral("tonePicker"));
        QVERIFY(tones);
        // activated is the signal a user's choice sends, and it is sent directly here to avoid
        // opening the list. Index 2 is the third tone, short.
        emit tones->activated(2);
        h.click(QStringLiteral("back"));
        // Two letters give two text calls, so the echo causes no further ones. The click on back
        // leaves no entry.
        QCOMPARE(calls, QStringList({"text:o", "text:ok", "suggestion:Decline", "submit", "tone:short"}));
        QVERIFY(!calls.contains(QStringLiteral("preview")));
    }

    // Typing while suggestions are shown keeps the very field (its undo
    // history and the input method's state with it) and re-marks the chips.
    void replyCardKeepsItsFieldWhileSuggestionsAreShown() {
        Harness h;
        CompanionReplyIntentState state = test::replyState();
        state.suggestions = {QStringLiteral("Agree"), QStringLiteral("Decline")};
        h.vm.reply.onUpdateReplyIntentText = [&](const QString &t) {
            state.intentText = t;
            h.vm.setReplyIntentState(state);
        };
        h.vm.setFlowState(ActiveFlowState::Kind::composingReplyIntent);
        h.vm.setReplyIntentState(state);
        h.settle();
        CompanionReplyIntentCard *card = h.view->replyCard();
        // A QPointer becomes null when its widget is deleted. Together with the pointer comparison
        // below it shows whether the field was kept or replaced by another with the same content.
        QPointer<QLineEdit> field = card->field();
        QPointer<QWidget> chip = h.find<QWidget>(QStringLiteral("suggestion1"));
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("agre"));
        // Settling in the middle of the word gives the card the chance to rebuild itself. The last
        // letter then completes the suggestion's text and changes which chip is marked.
        h.settle();
        QTest::keyClicks(field, QStringLiteral("e"));
        h.settle();
        QVERIFY(field);
        QCOMPARE(card->field(), field.data());
        QVERIFY(chip);
        // The chip's mark changes, but the chip itself must be the same widget as before.
        QCOMPARE(h.find<QWidget>(QStringLiteral("suggestion1")), chip.data());
        QCOMPARE(field->text(), QStringLiteral("agree"));
        QVERIFY(field->hasFocus());
        // Undo walks back through what was typed.
        QVERIFY(field->isUndoAvailable());
        field->undo();
        // How many letters one undo step takes back is up to the line edit, so the test asks only
        // for fewer than the five typed.
        QVERIFY(field->text().size() < 5);
    }

    // The suggestions box shows whole rows of chips only, in the widest card
    // and in a narrow, short one that squeezes it; the rest scroll.
    void replyChipsShowInWholeRows_data() {
        QTest::addColumn<QRectF>("bounds");
        QTest::addColumn<int>("count");
        // The wide bounds give the card its maximum of 360 × 332. The narrow ones give 264 - 24 =
        // 240 by 332, where the chips have less width and so take more height.
        QTest::newRow("wide, four") << QRectF(0, 0, 1000, 760) << 4;
        QTest::newRow("wide, seven") << QRectF(0, 0, 1000, 760) << 7;
        QTest::newRow("narrow and short, six") << QRectF(0, 0, 264, 420) << 6;
        QTest::newRow("narrow and short, two") << QRectF(0, 0, 264, 420) << 2;
    }
    void replyChipsShowInWholeRows() {
        QFETCH(QRectF, bounds);
        QFETCH(int, count);
        Harness h;
        // Replaces the bounds and the position set by the harness before any panel is shown, so
        // the card is laid out for this size from the start.
        h.vm.setVisibleBounds(bounds);
        h.vm.setCompanionPosition(QPointF(20, 20));
        CompanionReplyIntentState state = test::replyState();
        for (int i = 0; i < count; ++i)
            state.suggestions << QStringLiteral("Suggestion number %1 for the reply").arg(i + 1);
        h.vm.setFlowState(ActiveFlowState::Kind::composingReplyIntent);
        h.vm.setReplyIntentState(state);
        h.settle();
        // A null name matches any object name, so this finds the first visible scroll area, which
        // is the one around the chips.
        auto *area = h.find<QScrollArea>(QString());
        QVERIFY(area);
        QWidget *viewport = area->viewport();
        int whole = 0;
        for (int i = 1; i <= count; ++i) {
            // A chip scrolled out of view still counts as visible in Qt, so it is found here and
            // judged by its position.
            auto *chip = h.find<QWidget>(QStringLiteral("suggestion%1").arg(i));
            QVERIFY(chip);
            // Chip positions refer to the scrolled content. Mapping them to the viewport allows a
            // direct comparison with the part that is shown.
            const QRect inViewport(chip->mapTo(viewport, QPoint(0, 0)), chip->size());
            const QRect shown = inViewport.intersected(viewport->rect());
            // A chip is either wholly outside, with an empty intersection, or wholly inside, with
            // an intersection equal to itself. Anything between the two would be a row cut off at
            // the edge.
            QVERIFY2(shown.isEmpty() || shown == inViewport, qPrintable(QStringLiteral("chip %1 is cut").arg(i)));
            whole += shown.isEmpty() ? 0 : 1;
        }
        // Showing no chip at all would pass the check above, so at least one is required.
        QVERIFY(whole >= 1);
        // A scroll bar shows exactly when some chips are left out.
        QCOMPARE(area->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn, whole < count);
    }

    // Filled buttons keep their white titles at 4.5:1 whatever the tint and
    // scheme.
    void filledButtonsKeepTheirTitlesReadable_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("tint");
        for (const bool dark : {false, true}) {
            const QString scheme = dark ? QStringLiteral("dark") : QStringLiteral("light");
            // The named colours depend on the appearance at the moment they are read, so it is set
            // before the rows are made. The rows store the finished colours, and the override is
            // cleared again for the tests that follow.
            setAppearanceOverride(Appearance{dark, true});
            QTest::newRow(qPrintable(scheme + QStringLiteral(", accent"))) << dark << colors::accent();
            QTest::newRow(qPrintable(scheme + QStringLiteral(", red"))) << dark << colors::red();
            QTest::newRow(qPrintable(scheme + QStringLiteral(", green"))) << dark << colors::green();
            // White on this blue has a contrast of only about 2.4:1, so the button has to darken
            // the fill to reach 4.5:1.
            QTest::newRow(qPrintable(scheme + QStringLiteral(", light blue"))) << dark << QColor(90, 170, 255);
            setAppearanceOverride(std::nullopt);
        }
    }
    void filledButtonsKeepTheirTitlesReadable() {
        QFETCH(bool, dark);
        QFETCH(QColor, tint);
        setAppearanceOverride(Appearance{dark, true});
        PillButton button(QStringLiteral("Retry Capture"), PillButton::Style::prominent, PillButton::Size::mini);
        button.setTint(tint);
        // The button is in no layout, so it has to be given its size before it can be drawn.
        button.resize(button.sizeHint());
        QImage image(button.size(), QImage::Format_ARGB32_Premultiplied);
        // The background matches the scheme, so a translucent fill would be measured as it looks
        // on a panel of that scheme.
        image.fill(dark ? Qt::black : Qt::white);
        button.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // Cleared before the check, because a failing QVERIFY2 leaves the function and the
        // override would stay in force for later tests.
        setAppearanceOverride(std::nullopt);
        // Above the title, in the middle: the fill.
        const QColor fill = image.pixelColor(image.width() / 2, 2);
        QVERIFY2(colors::contrastRatio(Qt::white, fill) >= 4.5, qPrintable(fill.name()));
    }

    // A desktop that switches its scheme while a panel is shown: the panel
    // draws its symbols in the new scheme's colours.
    void panelsFollowALivePaletteChange() {
        test::applyScheme(test::Scheme::light);
        Harness h;
        // The copied state is used because its bubble has a symbol in the success colour, which
        // differs between the schemes.
        h.vm.setFlowState(ActiveFlowState::Kind::copied);
        h.settle();
        auto *symbol = h.find<QWidget>(QStringLiteral("symbol"));
        QVERIFY(symbol);
        // No override is set in this test, so the appearance must come from the application's
        // palette.
        QVERIFY(!appearance().dark);
        const QColor lightGreen = colors::green();
        QVERIFY(test::nearColor(test::inkOf(symbol->grab().toImage()), lightGreen));

        test::applyScheme(test::Scheme::dark);
        // Settles twice: what is posted while the first pass deletes old widgets is handled in the
        // second.
        h.settle();
        h.settle();
        QVERIFY(appearance().dark);
        const QColor darkGreen = colors::green();
        // Makes sure the two greens can be told apart; if they were alike, the last check would
        // pass without any redrawing.
        QVERIFY(!test::nearColor(lightGreen, darkGreen));
        // The change may have replaced the widget, so the symbol is looked up again and the old
        // pointer is not used.
        symbol = h.find<QWidget>(QStringLiteral("symbol"));
        QVERIFY(symbol);
        const QColor ink = test::inkOf(symbol->grab().toImage());
        // The desktop's scheme is restored before the last check, since a failure there would
        // leave the function with the dark palette still applied.
        test::applyScheme(test::Scheme::desktop);
        QVERIFY2(test::nearColor(ink, darkGreen), qPrintable(ink.name()));
    }

    // An error message cut at two lines is whole in the bubble's tooltip and
    // accessible description.
    void errorBubbleKeepsTheWholeMessageReachable() {
        Harness h;
        const QString message = QStringLiteral("The server answered with an error that runs on for a long while, far "
                                               "longer than two lines of the bubble can hold, and ends here.");
        h.vm.setFlowState(ActiveFlowState::failed(message));
        h.settle();
        auto *label = h.find<PlainLabel>(QStringLiteral("label"));
        QVERIFY(label);
        // fullText gives the message before it was shortened for display, so it can be compared
        // with the original.
        QCOMPARE(label->fullText(), message);
        auto *bubble = h.find<QWidget>(QStringLiteral("statusBubble"));
        QVERIFY(bubble);
        QCOMPARE(bubble->toolTip(), message);
        QCOMPARE(bubble->accessibleDescription(), message);
    }

    void aPushThatChangesNothingLaysOutNothing() {
        Harness h;
        h.vm.setFlowState(ActiveFlowState::Kind::pinnedResult);
        h.vm.setPinnedResultState(test::pinnedState());
        h.settle();
        // Taken after the first layout has finished, as the number the repeated pushes must not
        // raise.
        const int layouts = h.view->layoutCount();
        auto *card = h.view->pinnedCard();
        for (int i = 0; i < 5; ++i) {
            h.vm.setFlowState(ActiveFlowState::Kind::pinnedResult);
            // Each push builds a new state with equal content, so a change has to be recognised by
            // comparing values. The position and the visibility are the ones the harness has
            // already set.
            h.vm.setPinnedResultState(test::pinnedState());
            h.vm.setCompanionPosition(QPointF(200, 120));
            h.vm.setIsCompanionVisible(true);
        }
        h.settle();
        QCOMPARE(h.view->layoutCount(), layouts);
        // The card must also be the same object, because a rebuilt one would lose its focus and a
        // half-typed instruction.
        QCOMPARE(h.view->pinnedCard(), card);
        // pinnedResult without a card state shows neither card nor bubble.
        h.vm.setPinnedResultState(std::nullopt);
        h.settle();
        QCOMPARE(h.view->shownPanel(), PanelKind::none);
        // With no panel on screen there must be no area left that takes mouse input.
        QVERIFY(h.view->interactiveRegion().isEmpty());
    }

    void errorBubbleButtonsReachTheRecoveryCallbacks() {
        Harness h;
        int primary = 0, secondary = 0;
        h.vm.setFlowState(ActiveFlowState::failed(QStringLiteral("<i>Denied</i>")));
        h.vm.setSecondaryRecoveryActionTitle(QStringLiteral("Open Settings"));
        h.settle();
        // A button appears only for a title that is set, and the second can be there without the
        // first.
        QVERIFY(!h.find<QWidget>(QStringLiteral("primaryRecovery")));
        QCOMPARE(h.find<PlainLabel>(QStringLiteral("label"))->fullText(), QStringLiteral("<i>Denied</i>"));
        h.click(QStringLiteral("secondaryRecovery")); // no callback yet: nothing
        // The callbacks are set after the bubble was built and still work, so they are looked up
        // at the time of the click. The final count of 1 shows that the earlier click, made
        // without a callback, was not made up for.
        h.vm.onSecondaryRecoveryAction = [&] { ++secondary; };
        h.vm.onRecoveryAction = [&] { ++primary; };
        h.vm.setRecoveryActionTitle(QStringLiteral("Retry Capture"));
        h.settle();
        h.click(QStringLiteral("primaryRecovery"));
        h.click(QStringLiteral("secondaryRecovery"));
        QCOMPARE(primary, 1);
        QCOMPARE(secondary, 1);
    }

    void tooltipWaits450AndRestarts() {
        ManualClock clock;
        QWidget host;
        host.resize(200, 100);
        // The button belongs to the host, which deletes it at the end. The clock is declared
        // before both, so it outlives the tooltip that uses it.
        auto *button = new IconButton(QStringLiteral("xmark"), &host);
        button->move(80, 50);
        host.show();
        VexloTooltip *tip = VexloTooltip::attach(button, QStringLiteral("Close"), &clock);
        QEvent enter(QEvent::Enter), leave(QEvent::Leave);
        // Enter and leave are sent directly to the button, so the test does not depend on where
        // the real pointer is.
        QCoreApplication::sendEvent(button, &enter);
        clock.advance(std::chrono::milliseconds(300));
        QCoreApplication::sendEvent(button, &leave);
        QCoreApplication::sendEvent(button, &enter);
        clock.advance(std::chrono::milliseconds(300));
        QVERIFY(!tip->isVisible()); // the wait restarted
        // Completes 300 + 150 = 450 ms since the second time the pointer entered. The first 300 ms
        // do not count; otherwise the tooltip would have appeared at the check before.
        clock.advance(std::chrono::milliseconds(150));
        QVERIFY(tip->isVisible());
        QCoreApplication::sendEvent(button, &leave);
        // Leaving hides the tooltip at once, without a delay of its own.
        QVERIFY(!tip->isVisible());
    }
};

VEXLO_TEST_CLASS(CompanionWidgetsTest)
#include "CompanionWidgetsTest.moc"
