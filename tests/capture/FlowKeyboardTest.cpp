/*
 * Feeds decideFlowKey a context, which says what the flow is showing, and a key input, and
 * compares the returned action with a table of expectations. The helpers build inputs, a picker
 * context and a pinned-card context, and the rows then change single fields of these. Two further
 * tests look at result fields for which the table has no column, and at the tone on which a
 * submenu opens. The calls work on plain values, so no application, window or event loop takes
 * part.
 */
#include "TestSupport.h"

#include "capture/FlowKeyboard.h"
#include "generation/PresetStore.h"

using namespace vexlo;

namespace {

using Key = FlowKeyInput::Key;
using A = FlowKeyAction::Kind;
using S = ActiveFlowState::Kind;

// The digit is passed apart from the text: a key with the text "0" and no digit is how the digit 0
// row is built. The rows for caps lock set the last flag, `other`.
FlowKeyInput key(Key k, QString chars = {}, std::optional<int> digit = {}, bool command = false, bool shift = false,
                 bool other = false) {
    return FlowKeyInput{k, std::move(chars), digit, command, shift, other};
}
// Sets text and digit together, so digitKey(4) carries both "4" and 4.
FlowKeyInput digitKey(int n, bool shift = false, bool other = false) {
    return key(Key::other, QString::number(n), n, false, shift, other);
}
// Passes the letter on in the case given and sets no digit, so a row can check that "L" is taken
// like "l".
FlowKeyInput command(const char *c, bool other = false) { return key(Key::other, QLatin1String(c), {}, true, false, other); }

// Twelve presets: the five built-in ones (reply has four tones) repeated.
QList<PresetOption> twelvePresets() {
    QList<PresetOption> presets;
    const auto seeds = PresetStore::seedPresets();
    for (int i = 0; i < 12; ++i) {
        PresetOption preset = seeds.at(i % seeds.size());
        // The seeds repeat, so each copy needs an id of its own. With five seeds, i = 5 wraps to
        // the first one again: p6 is another reply preset and differs from p1 by its id.
        preset.presetID = QStringLiteral("p%1").arg(i + 1);
        presets.append(preset);
    }
    return presets;
}

FlowKeyContext picker(int presets = 12) {
    FlowKeyContext context;
    context.state = S::choosingPreset;
    // The context holds at most nine presets: picker() gives p1 to p9 and picker(3) gives p1 to
    // p3. That leaves p10 out of reach, which the row about a recommendation beyond nine relies
    // on.
    context.keyboardPresets = twelvePresets().mid(0, std::min(presets, 9));
    return context;
}

// Starts with refining and regenerating both allowed, and the tone menu closed. Rows that need a
// refusal switch the two permissions off.
FlowKeyContext pinned() {
    FlowKeyContext context;
    context.state = S::pinnedResult;
    context.canRefine = true;
    context.canRegenerate = true;
    return context;
}

} // namespace

// Qt Test keeps table cells by their meta type, so both structs are declared for addColumn and
// QFETCH. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(FlowKeyContext)
Q_DECLARE_METATYPE(FlowKeyInput)

class FlowKeyboardTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs this with rules() by name and runs rules() once for each row.
    void rules_data() {
        QTest::addColumn<FlowKeyContext>("context");
        QTest::addColumn<FlowKeyInput>("input");
        // Kept as an int and cast on both sides, so the enum needs no meta type declaration here.
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("presetID");
        QTest::addColumn<QString>("toneID");
        QTest::addColumn<int>("index");

        // The values must be streamed in the order of the columns above. An empty preset or tone
        // and an index of -1 mean "not checked", and rules() skips them.
        auto row = [](const char *name, FlowKeyContext c, FlowKeyInput i, A a, QString preset = {}, QString tone = {},
                      int index = -1) {
            QTest::newRow(name) << c << i << int(a) << preset << tone << index;
        };
        row("digit 1 runs preset 1", picker(), digitKey(1), A::runPreset, QStringLiteral("p1"));
        row("digit 9 runs preset 9", picker(), digitKey(9), A::runPreset, QStringLiteral("p9"));
        row("digit 0 goes through", picker(), key(Key::other, QStringLiteral("0")), A::passThrough);
        row("digit above the count goes through", picker(3), digitKey(4), A::passThrough);
        row("caps lock disables digits", picker(), digitKey(1, false, true), A::passThrough);
        row("shift digit opens tones", picker(), digitKey(1, true), A::openSubmenu, QStringLiteral("p1"));
        // p2 has a single tone, so there is no submenu to open, yet the key is swallowed and not
        // typed into whatever lies behind.
        row("shift digit of a one-tone preset", picker(), digitKey(2, true), A::consume);
        row("return without recommendation", picker(), key(Key::returnKey), A::passThrough);
        {
            auto c = picker();
            c.recommendedPresetID = QStringLiteral("p2");
            c.recommendedToneID = QStringLiteral("neutral");
            row("return runs the recommendation", c, key(Key::keypadEnter), A::runPreset, QStringLiteral("p2"),
                QStringLiteral("neutral"));
            // p10 is not among the nine presets of the context, so Return finds nothing to run
            // even though a recommendation is set.
            c.recommendedPresetID = QStringLiteral("p10");
            row("recommendation beyond nine", c, key(Key::returnKey), A::passThrough);
        }
        row("right opens the first multi-tone preset", picker(), key(Key::rightArrow), A::openSubmenu,
            QStringLiteral("p1"));
        {
            auto c = picker();
            c.keyboardPresets = c.keyboardPresets.mid(1, 4); // summarize..explain: one tone each
            row("right without multi-tone presets", c, key(Key::rightArrow), A::passThrough);
        }
        {
            auto c = picker();
            // The submenu names its preset by kind, not by id. Both p1 and p6 are reply presets
            // here, and the rows expect the first. Index 3 is the last of its four tones, so Down
            // goes from 3 to 0.
            c.submenu = KeyboardSubmenuState{PresetOption::Kind::reply, 3};
            row("down wraps to the first tone", c, key(Key::downArrow), A::setSubmenu, QStringLiteral("p1"), {}, 0);
            row("return runs the focused tone", c, key(Key::returnKey), A::runPreset, QStringLiteral("p1"),
                QStringLiteral("polite_refusal"));
            row("shift return goes through", c, key(Key::returnKey, {}, {}, false, true), A::passThrough);
            row("right with the submenu open", c, key(Key::rightArrow), A::passThrough);
            row("escape closes the submenu", c, key(Key::escape), A::closeSubmenu);
            c.submenu->focusedToneIndex = 0;
            row("up wraps to the last tone", c, key(Key::upArrow), A::setSubmenu, QStringLiteral("p1"), {}, 3);
            // Four tones give the indexes 0 to 3. With 7 there is no tone to run, and Return
            // closes the submenu without picking another tone in its place.
            c.submenu->focusedToneIndex = 7;
            row("a stale index only closes", c, key(Key::returnKey), A::closeSubmenu);
        }
        row("escape closes the picker", picker(), key(Key::escape), A::closePresetPicker);
        {
            auto c = picker();
            // Escape would close this same picker otherwise, so the row shows that manual entry is
            // decided before the picker's keys.
            c.manualEntryActive = true;
            row("manual entry owns every key", c, key(Key::escape), A::passThrough);
        }
        for (auto s : {S::thinking, S::drafting, S::loadingModel}) {
            FlowKeyContext c;
            c.state = s;
            // The printable name lives until the end of this call, which is long enough because
            // newRow copies it.
            row(qPrintable(QStringLiteral("escape cancels while ") + toString(s)), c, key(Key::escape),
                A::cancelGeneration);
        }
        {
            FlowKeyContext c;
            // Warming carries a progress value, so it is made by a factory, while the other states
            // here are set from their bare kind.
            c.state = ActiveFlowState::warmingModel(0.4);
            row("escape cancels while warming", c, key(Key::escape), A::cancelGeneration);
            c.state = S::copied;
            row("escape while copied goes through", c, key(Key::escape), A::passThrough);
            c.state = S::pasting;
            row("escape while pasting goes through", c, key(Key::escape), A::passThrough);
        }
        row("escape closes the pinned card", pinned(), key(Key::escape), A::closePinnedResult);
        {
            auto c = pinned();
            c.toneMenuPresented = true;
            row("escape closes the tone menu first", c, key(Key::escape), A::closeToneMenu);
        }
        row("ctrl+s refines shorter", pinned(), command("s"), A::refine);
        row("ctrl+L refines longer", pinned(), command("L"), A::refine);
        row("ctrl+s with caps lock", pinned(), command("s", true), A::passThrough);
        {
            auto c = pinned();
            // The shortcut still belongs to the card when its action is not possible: it is
            // consumed and does not reach the window behind.
            c.canRefine = false;
            c.canRegenerate = false;
            row("ctrl+s that cannot refine is consumed", c, command("s"), A::consume);
            row("ctrl+r that cannot regenerate is consumed", c, command("r"), A::consume);
            // Focus in a text field takes ctrl+c away from the card, so the field's own copy
            // works; without focus the same key copies the draft.
            c.textFieldFocused = true;
            row("ctrl+c in a text field copies the field", c, command("c"), A::passThrough);
        }
        row("ctrl+r regenerates", pinned(), command("r"), A::regenerate);
        row("ctrl+c copies the draft", pinned(), command("c"), A::copyDraft);
        row("ctrl+t toggles the tone menu", pinned(), command("t"), A::setToneMenuPresented);
        row("ctrl+x goes through", pinned(), command("x"), A::passThrough);
    }

    void rules() {
        QFETCH(FlowKeyContext, context);
        QFETCH(FlowKeyInput, input);
        QFETCH(int, action);
        QFETCH(QString, presetID);
        QFETCH(QString, toneID);
        QFETCH(int, index);
        const FlowKeyAction result = decideFlowKey(context, input);
        QCOMPARE(int(result.kind), action);
        // These checks apply where the row named a value. A row without one leaves the field open;
        // it does not demand that the field be empty.
        if (!presetID.isEmpty())
            QCOMPARE(result.preset->presetID, presetID);
        // A missing tone becomes an empty string, which then fails the comparison with the
        // expected id.
        if (!toneID.isEmpty())
            QCOMPARE(result.toneID.value_or(QString()), toneID);
        if (index >= 0)
            QCOMPARE(result.index, index);
    }

    // The table sees the same action kind for both refine letters, so the letter's effect is
    // checked here. With the menu already open, ctrl+t must ask for false, which closes it.
    void commandLettersPickTheirAction() {
        QCOMPARE(decideFlowKey(pinned(), command("s")).refineAction, RefineAction::shorter);
        QCOMPARE(decideFlowKey(pinned(), command("l")).refineAction, RefineAction::longer);
        auto c = pinned();
        c.toneMenuPresented = true;
        QVERIFY(!decideFlowKey(c, command("t")).flag);
    }

    void submenuOpensOnTheDefaultTone() {
        auto reply = PresetStore::seedPresets().first();
        reply.defaultToneBehavior = DefaultToneBehavior::fixed(QStringLiteral("short"));
        // "short" is the third tone of the seed, hence index 2. An id that matches no tone falls
        // back to the first one, index 0.
        QCOMPARE(defaultSubmenuToneIndex(reply), 2);
        reply.defaultToneBehavior = DefaultToneBehavior::fixed(QStringLiteral("gone"));
        QCOMPARE(defaultSubmenuToneIndex(reply), 0);
    }
};

VEXLO_TEST_CLASS(FlowKeyboardTest)
#include "FlowKeyboardTest.moc"
