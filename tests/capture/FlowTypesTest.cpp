/*
 * Checks the plain value types and text tables behind the capture flow: equality of states, the
 * preset list cut for the keyboard, raw text lookups, rewrite instructions and the rule for when
 * the companion needs interaction. Two helpers in the unnamed namespace build the inputs, and each
 * slot makes its own values, so no state passes from one slot to the next and their order does not
 * matter. A slot ending in _data fills the rows for the slot it is named after, which then runs
 * once per row.
 */
#include "TestSupport.h"

#include "capture/FlowTypes.h"
#include "companion/CompanionController.h"
#include "generation/PresetStore.h"

using namespace vexlo;

namespace {

// Walks the seed presets round and round, so count may exceed the number of seeds. The seed list
// must not be empty when count is above zero, because its size is the divisor.
QList<PresetOption> numberedPresets(int count) {
    QList<PresetOption> presets;
    const auto seeds = PresetStore::seedPresets();
    for (int i = 0; i < count; ++i) {
        PresetOption preset = seeds.at(i % seeds.size());
        // Repeated seeds would share an ID. The replacement makes each one unique and records its
        // position, which is how the tests check order.
        preset.presetID = QStringLiteral("p%1").arg(i);
        presets.append(preset);
    }
    return presets;
}

// The dimensions are fixed, so two payloads can differ only in their bytes.
GenerationImagePayload payload(const QByteArray &bytes) {
    GenerationImagePayload image;
    image.encodedData = bytes;
    image.pixelWidth = 10;
    image.pixelHeight = 5;
    return image;
}

} // namespace

class FlowTypesTest : public QObject {
    Q_OBJECT
private slots:
    // Equality covers the kind and also the message or progress that travels with it.
    void flowStateEquality() {
        QVERIFY(ActiveFlowState::idle() == ActiveFlowState(ActiveFlowState::Kind::idle));
        QVERIFY(ActiveFlowState::failed(QStringLiteral("a")) != ActiveFlowState::failed(QStringLiteral("b")));
        QVERIFY(ActiveFlowState::failed(QStringLiteral("a")) == ActiveFlowState::failed(QStringLiteral("a")));
        QVERIFY(ActiveFlowState::warmingModel(0.5) == ActiveFlowState::warmingModel(0.5));
        QVERIFY(ActiveFlowState::warmingModel(0.5) != ActiveFlowState::warmingModel(0.25));
        // Progress of zero does not turn warming into loading: the kinds still differ.
        QVERIFY(ActiveFlowState::warmingModel(0) != ActiveFlowState(ActiveFlowState::Kind::loadingModel));
        // A whole state prints its message in parentheses, while a bare kind prints only its name.
        QCOMPARE(toString(ActiveFlowState::failed(QStringLiteral("No text"))), QStringLiteral("failed(No text)"));
        QCOMPARE(toString(ActiveFlowState::Kind::composingReplyIntent), QStringLiteral("composingReplyIntent"));
    }

    void keyboardPresets_data() {
        QTest::addColumn<int>("visible");
        QTest::addColumn<int>("expected");
        QTest::newRow("none") << 0 << 0;
        // Nine is the limit: nine presets pass whole, and ten is the first count that gets cut.
        QTest::newRow("nine") << 9 << 9;
        QTest::newRow("ten") << 10 << 9;
        QTest::newRow("twelve") << 12 << 9;
    }
    void keyboardPresets() {
        QFETCH(int, visible);
        QFETCH(int, expected);
        CompanionPresetPickerState picker;
        picker.visiblePresets = numberedPresets(visible);
        const auto keys = picker.keyboardPresets();
        QCOMPARE(keys.size(), expected);
        // The cut must keep the front of the list. With twelve presets, p0 to p8 stay and p9 to
        // p11 are dropped.
        for (int i = 0; i < keys.size(); ++i)
            QCOMPARE(keys.at(i).presetID, QStringLiteral("p%1").arg(i));
    }

    void visiblePresetsKeepOrder() {
        auto presets = numberedPresets(4);
        // Hiding p1 leaves p0, p2 and p3, so the later presets close the gap without changing
        // order.
        presets[1].isVisible = false;
        const auto visible = visiblePresetsOf(presets);
        QCOMPARE(visible.size(), 3);
        QCOMPARE(visible.at(0).presetID, QStringLiteral("p0"));
        QCOMPARE(visible.at(1).presetID, QStringLiteral("p2"));
        for (auto &preset : presets)
            preset.isVisible = false;
        // With everything hidden the result is empty; there is no fallback to the full list.
        QVERIFY(visiblePresetsOf(presets).isEmpty());
    }

    void rawTexts() {
        QCOMPARE(rawValue(GenerationPhase::thinking), QStringLiteral("Thinking"));
        QCOMPARE(generationPhaseFromRaw(QStringLiteral("Drafting")), GenerationPhase::drafting);
        // Lookups are case-sensitive, and an unknown text gives an empty result instead of a
        // default value.
        QVERIFY(!generationPhaseFromRaw(QStringLiteral("thinking")));
        QCOMPARE(rawValue(CaptureUnderstandingMode::visionImage), QStringLiteral("vision_image"));
        QCOMPARE(captureUnderstandingModeFromRaw(QStringLiteral("ocr_text")), CaptureUnderstandingMode::ocrText);
        QVERIFY(!captureUnderstandingModeFromRaw(QStringLiteral("VISION_IMAGE")));
        // The count guards the list itself, and the loop guards the way back from text to action.
        // Adding an action means updating this number.
        QCOMPARE(allRefineActions().size(), 5);
        for (auto action : allRefineActions())
            QCOMPARE(refineActionFromRaw(rawValue(action)), action);
        QVERIFY(!refineActionFromRaw(QStringLiteral("Shorter")));
        QCOMPARE(rawValue(RefineAction::moreFormal), QStringLiteral("moreFormal"));
    }

    void rewriteInstructions() {
        QCOMPARE(rewriteInstruction(RefineSpec::canned(RefineAction::bulletize)),
                 QStringLiteral("Rewrite the draft below as a concise bulleted list. Start each line with \"- \". Keep "
                                "all key points. Return only the bullet list, no preface or commentary."));
        // An empty instruction still gets the full frame, so the text after "user: " goes straight
        // into the blank line.
        QCOMPARE(rewriteInstruction(RefineSpec::freeForm(QString())),
                 QStringLiteral("Rewrite the draft below according to this instruction from the user: \n\nKeep the "
                                "meaning intact unless the instruction asks otherwise. Return only the rewritten "
                                "draft, no preface or commentary."));
        // The user's text is inserted untrimmed: the frame's own space plus the leading one give
        // two spaces before "be".
        QVERIFY(rewriteInstruction(RefineSpec::freeForm(QStringLiteral(" be kind ")))
                    .contains(QStringLiteral("user:  be kind \n\n")));
        QVERIFY(RefineSpec::canned(RefineAction::longer) != RefineSpec::canned(RefineAction::shorter));
        QVERIFY(RefineSpec::freeForm(QStringLiteral("x")) == RefineSpec::freeForm(QStringLiteral("x")));
        for (auto action : allRefineActions())
            QVERIFY(rewriteInstruction(RefineSpec::canned(action))
                        .endsWith(QStringLiteral("no preface or commentary.")));
    }

    void cardStateEquality() {
        CompanionPresetPickerState a;
        a.sourceMode = GenerationRequestSourceMode::visionImage;
        a.visiblePresets = numberedPresets(2);
        CompanionPresetPickerState b = a;
        QVERIFY(a == b);
        // The two payloads have the same size and length, so only a comparison of the bytes can
        // tell them apart.
        a.imagePayload = payload("one");
        b.imagePayload = payload("two");
        QVERIFY(a != b);
        b.imagePayload = payload("one");
        QVERIFY(a == b);

        CompanionPinnedResultState pinned;
        auto other = pinned;
        other.permissionPrimaryActionTitle = QString();
        QVERIFY(pinned != other); // an empty title is present

        // The extra parentheses are needed because the preprocessor would split the macro argument
        // at the commas inside the braces.
        QVERIFY((KeyboardSubmenuState{PresetOption::Kind::reply, 1} != KeyboardSubmenuState{PresetOption::Kind::reply, 2}));
        QVERIFY(PipelineTimings{} == PipelineTimings{});
        // A measured duration of zero is not the same as no measurement.
        QVERIFY((PipelineTimings{} != PipelineTimings{0, {}, {}, {}}));
    }

    // The kind travels through the table as an int and is cast back in the test slot. The five
    // flags after it follow the argument order of companionNeedsInteraction.
    void interactionRule_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("primary");
        QTest::addColumn<bool>("secondary");
        QTest::addColumn<bool>("picker");
        QTest::addColumn<bool>("reply");
        QTest::addColumn<bool>("pinned");
        QTest::addColumn<bool>("expected");
        using K = ActiveFlowState::Kind;
        QTest::newRow("failed, no titles") << int(K::failed) << false << false << false << false << false << false;
        QTest::newRow("failed, secondary only") << int(K::failed) << false << true << false << false << false << true;
        // Each kind looks at its own flag: reply and pinned are set here, yet choosing a preset
        // still needs the picker state.
        QTest::newRow("picker state missing") << int(K::choosingPreset) << false << false << false << true << true
                                              << false;
        QTest::newRow("picker") << int(K::choosingPreset) << false << false << true << false << false << true;
        QTest::newRow("reply") << int(K::composingReplyIntent) << false << false << false << true << false << true;
        QTest::newRow("pinned") << int(K::pinnedResult) << false << false << false << false << true << true;
        // All flags are set to show that none of them makes a warming or thinking state
        // interactive.
        QTest::newRow("warming never") << int(K::warmingModel) << true << true << true << true << true << false;
        QTest::newRow("thinking never") << int(K::thinking) << true << true << true << true << true << false;
    }
    void interactionRule() {
        QFETCH(int, kind);
        QFETCH(bool, primary);
        QFETCH(bool, secondary);
        QFETCH(bool, picker);
        QFETCH(bool, reply);
        QFETCH(bool, pinned);
        QFETCH(bool, expected);
        // Warming carries a progress value, so it is built by its factory; the other kinds in the
        // table are built from the kind alone.
        const auto state = kind == int(ActiveFlowState::Kind::warmingModel)
                               ? ActiveFlowState::warmingModel(0.3)
                               : ActiveFlowState(ActiveFlowState::Kind(kind));
        QCOMPARE(companionNeedsInteraction(state, primary, secondary, picker, reply, pinned), expected);
    }
};

// The Q_OBJECT class is defined in this source file, so its moc output has to be included after
// the class for the meta-object code to be built.
VEXLO_TEST_CLASS(FlowTypesTest)
#include "FlowTypesTest.moc"
