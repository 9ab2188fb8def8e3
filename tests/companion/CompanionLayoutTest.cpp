// Placement, bubble, picker, chip and card decisions as tables of pure
// functions, and the symbol table the companion and the preset editor draw
// from.

#include "CompanionFixtures.h"
#include "TestSupport.h"

#include "companion/CompanionGeometry.h"
#include "companion/CompanionPresentation.h"
#include "generation/PresetIcons.h"
#include "generation/PresetOption.h"

using namespace vexlo;
using namespace vexlo::companion;
namespace g = vexlo::companion::geometry;

// Checks the companion's decisions without showing a widget: each test passes plain values to a
// free function and compares the result. Where a slot has a partner ending in _data, Qt Test runs
// that first and then calls the slot once per row, so the names in QFETCH must match those in
// addColumn. The last test draws pixmaps and therefore needs a GUI application to exist.
class CompanionLayoutTest : public QObject {
    Q_OBJECT

private slots:
    // Qt counts y downwards from the top of the primary display, while the global system used by
    // the geometry functions counts upwards from its bottom edge. A point converts by y' = bottom
    // - y, so the same formula converts it back.
    void qtAndGlobalCoordinatesConvertInOnePlace() {
        // Primary 1920 × 1080 at the origin; a second display above it.
        const qreal bottom = 1080;
        // The top row of the display maps to 1080 - 0 = 1080, and the last row, 1079, maps to 1.
        QCOMPARE(g::toGlobal(QPointF(100, 0), bottom), QPointF(100, 1080));
        QCOMPARE(g::toGlobal(QPointF(100, 1079), bottom), QPointF(100, 1));
        QCOMPARE(g::fromGlobal(g::toGlobal(QPointF(7, 9), bottom), bottom), QPointF(7, 9));
        // A rectangle's lower edge in Qt becomes its global origin: 1080 - (-900 + 900) = 1080.
        // The upper display therefore starts exactly where the primary one ends, and its height is
        // unchanged.
        const QRectF above = g::toGlobal(QRectF(0, -900, 1600, 900), bottom);
        QCOMPARE(above, QRectF(0, 1080, 1600, 900)); // minY 1080, maxY 1980
        // A panel below a top bar of 30: the visible frame starts 30 below the top.
        const g::ScreenFrame screen{g::toGlobal(QRectF(0, 0, 1920, 1080), bottom),
                                    g::toGlobal(QRectF(0, 30, 1920, 1050), bottom)};
        // The result is measured downwards from the top of the screen again. In global terms the
        // visible frame spans y 0 to 1050 and the screen ends at 1080, so the visible area begins
        // at 1080 - 1050 = 30.
        QCOMPARE(g::visibleBoundsInWindow(screen), QRectF(0, 30, 1920, 1050));
        // The pointer at Qt (500, 400) puts the anchor 35 right and 25 below it.
        QCOMPARE(g::companionAnchorPoint(screen, g::toGlobal(QPointF(500, 400), bottom)), QPointF(535, 425));
    }

    // The anchor is the pointer moved by (35, 25) and then held at least 14 inside the visible
    // area. At the right edge 995 + 35 = 1030 becomes 1000 - 14 = 986, at the bottom 799 + 25 =
    // 824 becomes 786, and under the top bar 25 becomes 30 + 14 = 44.
    void anchorStaysInsideTheVisibleArea_data() {
        QTest::addColumn<QPointF>("pointer"); // Qt coordinates on a 1000 × 800 display with a 30-point top bar
        QTest::addColumn<QPointF>("anchor");
        QTest::newRow("free") << QPointF(100, 100) << QPointF(135, 125);
        QTest::newRow("right edge") << QPointF(995, 100) << QPointF(986, 125);
        QTest::newRow("bottom edge") << QPointF(100, 799) << QPointF(135, 786);
        QTest::newRow("under the top bar") << QPointF(0, 0) << QPointF(35, 44);
    }
    void anchorStaysInsideTheVisibleArea() {
        QFETCH(QPointF, pointer);
        QFETCH(QPointF, anchor);
        // The pointer goes in as a global point while the anchor comes out in window coordinates,
        // so only the inputs are converted here. Both frames use the same bottom of 800; a
        // different one would shift the visible area against the screen.
        const g::ScreenFrame screen{g::toGlobal(QRectF(0, 0, 1000, 800), 800), g::toGlobal(QRectF(0, 30, 1000, 770), 800)};
        QCOMPARE(g::companionAnchorPoint(screen, g::toGlobal(pointer, 800)), anchor);
    }

    // The left and bottom edges belong to a screen, the right and top edges do not. This way a
    // point on the border between two displays matches exactly one of them, whatever their order
    // in the list.
    void screensAreHalfOpen() {
        const QList<g::ScreenFrame> screens{{QRectF(0, 0, 100, 100), QRectF(0, 0, 100, 100)},
                                            {QRectF(100, 0, 100, 100), QRectF(100, 0, 100, 100)}};
        QCOMPARE(g::screenContaining(screens, QPointF(99.5, 50)), std::optional<int>(0));
        QCOMPARE(g::screenContaining(screens, QPointF(100, 50)), std::optional<int>(1)); // right edge: the next one
        QCOMPARE(g::screenContaining(screens, QPointF(50, 100)), std::nullopt);         // top edge: none above
        QCOMPARE(g::screenContaining(screens, QPointF(200, 0)), std::nullopt);
    }

    void usableBoundsFallBackToTheInsetView() {
        // The visible area is first cut to the view. When nothing is left, because it was empty or
        // lay wholly outside, the view itself is used with a margin of 8 on each side: 800 × 600
        // becomes 784 × 584 at (8, 8).
        QCOMPARE(g::usableBounds(QRectF(), QSizeF(800, 600)), QRectF(8, 8, 784, 584));
        QCOMPARE(g::usableBounds(QRectF(900, 0, 100, 100), QSizeF(800, 600)), QRectF(8, 8, 784, 584));
        // With an overlap the cut area is used as it is, without a margin: the width 1000 is
        // limited to 800, and of the height 600 only 600 - 30 = 570 lies inside the view.
        QCOMPARE(g::usableBounds(QRectF(0, 30, 1000, 600), QSizeF(800, 600)), QRectF(0, 30, 800, 570));
    }

    void panelsFlipAndStayInside() {
        const QRectF usable(0, 0, 1000, 800);
        // 100 left of the right edge a 170-wide bubble flips to start 194 left of the anchor.
        const QPointF anchor(900, 300);
        // panelCenter gives the middle of the panel and panelBox turns it into a rectangle, so
        // both calls must get the same size. To the right the bubble would span 924 to 1094, past
        // the edge at 1000, so it goes left with the same gap: 900 - 24 - 170 = 706.
        QRectF box = g::panelBox(g::panelCenter(anchor, QSizeF(170, 34), usable), QSizeF(170, 34));
        QCOMPARE(box.left(), anchor.x() - 194);
        QCOMPARE(box.top(), anchor.y() + 18);
        // Near the bottom it flips to end 20 above the anchor.
        box = g::panelBox(g::panelCenter(QPointF(300, 790), QSizeF(170, 34), usable), QSizeF(170, 34));
        // Below the anchor the box would end at 790 + 18 + 34 = 842, past 800, which is why it
        // moves above. The two directions are decided separately: horizontally there is room, so
        // the left edge stays at 300 + 24 = 324.
        QCOMPARE(box.bottom(), 790 - 20.0);
        QCOMPARE(box.left(), 324.0);
        // A pinned card on 300 × 120 is 276 × 140 and starts at the top.
        const QRectF small(10, 20, 300, 120);
        // The card wants the usable size less 24, but not below its minimum: 300 - 24 = 276 fits,
        // while 120 - 24 = 96 is raised to 140. The card is then taller than the area, so its top
        // is kept in view and its lower end runs over.
        const QSizeF card = g::pinnedResultCardSize(small);
        QCOMPARE(card, QSizeF(276, 140));
        box = g::panelBox(g::panelCenter(QPointF(100, 60), card, small), card);
        QCOMPARE(box.top(), 20.0);
    }

    // Each side is the usable length less 24, held between a minimum and a maximum. The medium row
    // shows the plain subtraction, 300 - 24 = 276 and 260 - 24 = 236; the large row reaches the
    // maximum and the small row the minimum of each card.
    void cardSizes_data() {
        QTest::addColumn<QSizeF>("usable");
        QTest::addColumn<QSizeF>("reply");
        QTest::addColumn<QSizeF>("pinned");
        QTest::newRow("large") << QSizeF(1000, 800) << QSizeF(360, 332) << QSizeF(340, 420);
        QTest::newRow("medium") << QSizeF(300, 260) << QSizeF(276, 236) << QSizeF(276, 236);
        QTest::newRow("small") << QSizeF(200, 150) << QSizeF(240, 200) << QSizeF(220, 140);
    }
    void cardSizes() {
        QFETCH(QSizeF, usable);
        QFETCH(QSizeF, reply);
        QFETCH(QSizeF, pinned);
        QCOMPARE(g::replyIntentCardSize(QRectF(QPointF(), usable)), reply);
        QCOMPARE(g::pinnedResultCardSize(QRectF(QPointF(), usable)), pinned);
    }

    void bubbleAndPickerSizes() {
        // With the first flag off, a set second flag still gives the one-line size. With the first
        // flag on, the second adds 36 to the width and 26 to the height.
        QCOMPARE(g::statusBubbleSize(false, true), QSizeF(170, 34));
        QCOMPARE(g::statusBubbleSize(true, false), QSizeF(250, 76));
        QCOMPARE(g::statusBubbleSize(true, true), QSizeF(286, 102));
        QCOMPARE(g::pickerEstimatedHeight(true, true), 296.0);
        QCOMPARE(g::pickerEstimatedHeight(true, false), 274.0); // a flagged image capture
        QCOMPARE(g::pickerEstimatedHeight(false, true), 274.0);
        const QRectF usable(0, 0, 1000, 800);
        // A submenu needs 328 to the right of the given point: 500 + 328 = 828 still fits in 1000,
        // so it opens on the right.
        QVERIFY(!g::submenuOpensLeft(QPointF(500, 300), usable));
        QVERIFY(g::submenuOpensLeft(QPointF(700, 300), usable)); // 700 + 328 > 1000
    }

    void triangleIsEquilateralAndCentred() {
        // The side is the shorter edge of the rectangle, and the centroid, not the bounding box,
        // sits in the middle. For side 16 the height is 13.856; two thirds of it, 9.2376, lie
        // above the centre and one third, 4.6188, below.
        const g::Triangle t = g::cursorTriangle(QRectF(0, 0, 16, 16));
        QVERIFY(qAbs((8 - t.apex.y()) - 9.2376) < 0.001);
        QVERIFY(qAbs((t.left.y() - 8) - 4.6188) < 0.001);
        QCOMPARE(t.right.x() - t.left.x(), 16.0);
        // In a 40 × 10 rectangle the side is 10, and the mean of the three corners must be the
        // centre (20, 5).
        const g::Triangle wide = g::cursorTriangle(QRectF(0, 0, 40, 10));
        QCOMPARE(wide.right.x() - wide.left.x(), 10.0);
        QCOMPARE((wide.apex.x() + wide.left.x() + wide.right.x()) / 3, 20.0);
        QVERIFY(qAbs((wide.apex.y() + wide.left.y() + wide.right.y()) / 3 - 5) < 1e-9);
    }

    // In these rows a bubble has either a symbol or a progress indicator, so an empty symbol goes
    // with progress set to true. Kind and tint travel as int and are cast back or compared as int
    // in the test.
    void statusBubbles_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<int>("tint");
        QTest::addColumn<bool>("progress");
        using K = ActiveFlowState::Kind;
        using T = VexloStatusTint;
        QTest::newRow("warming") << int(K::warmingModel) << "" << "Downloading model…" << "" << int(T::info) << true;
        // The message is trimmed before it becomes the label. The next row shows that a message of
        // nothing but white space is replaced by a general text, so a failed bubble does not
        // appear without words.
        QTest::newRow("failed") << int(K::failed) << "  No text found.\n" << "No text found."
                                << "exclamationmark.triangle.fill" << int(T::danger) << false;
        QTest::newRow("failed blank") << int(K::failed) << " \n\t " << "Something went wrong"
                                      << "exclamationmark.triangle.fill" << int(T::danger) << false;
        QTest::newRow("capturing") << int(K::capturing) << "" << "Capture region" << "selection.pin.in.out"
                                   << int(T::accent) << false;
        QTest::newRow("reading") << int(K::recognizingText) << "" << "Reading text" << "" << int(T::info) << true;
        QTest::newRow("loading") << int(K::loadingModel) << "" << "Loading model…" << "" << int(T::info) << true;
        QTest::newRow("thinking") << int(K::thinking) << "" << "Thinking" << "" << int(T::info) << true;
        QTest::newRow("drafting") << int(K::drafting) << "" << "Drafting" << "" << int(T::info) << true;
        QTest::newRow("copied") << int(K::copied) << "" << "Copied" << "checkmark.circle.fill" << int(T::success)
                                << false;
        QTest::newRow("pasting") << int(K::pasting) << "" << "Pasting" << "" << int(T::info) << true;
        QTest::newRow("completed") << int(K::completed) << "" << "Pasted" << "checkmark.circle.fill"
                                   << int(T::success) << false;
    }
    void statusBubbles() {
        QFETCH(int, kind);
        QFETCH(QString, message);
        QFETCH(QString, label);
        QFETCH(QString, symbol);
        QFETCH(int, tint);
        QFETCH(bool, progress);
        const auto k = ActiveFlowState::Kind(kind);
        // Failed and warmingModel carry a payload and are built by their own functions; the other
        // kinds are built from the kind alone. The progress of 0.7 does not show in the expected
        // label.
        const ActiveFlowState state = k == ActiveFlowState::Kind::failed         ? ActiveFlowState::failed(message)
                                      : k == ActiveFlowState::Kind::warmingModel ? ActiveFlowState::warmingModel(0.7)
                                                                                 : ActiveFlowState(k);
        const auto model = statusBubbleModel(state);
        // QVERIFY leaves the function on failure, so the lines below do not read through an empty
        // result.
        QVERIFY(model);
        QCOMPARE(model->label, label);
        QCOMPARE(model->symbol, symbol);
        QCOMPARE(int(model->tint), tint);
        QCOMPARE(model->showsProgress, progress);
        QCOMPARE(model->isError, k == ActiveFlowState::Kind::failed);
    }

    void panelChoice() {
        using K = ActiveFlowState::Kind;
        // These kinds show a panel of their own or nothing at all, so they must give no bubble
        // model.
        for (K kind : {K::idle, K::choosingPreset, K::composingReplyIntent, K::pinnedResult})
            QVERIFY(!statusBubbleModel(kind));
        // A kind whose own state is absent shows nothing, even if states for other panels are
        // present, as in the next line. The flow state decides first and the flags only confirm
        // that there is something to show.
        QCOMPARE(choosePanel(K::pinnedResult, false, false, false), PanelKind::none);
        QCOMPARE(choosePanel(K::choosingPreset, false, true, true), PanelKind::none);
        QCOMPARE(choosePanel(K::composingReplyIntent, true, true, true), PanelKind::replyIntent);
        QCOMPARE(choosePanel(K::choosingPreset, true, false, false), PanelKind::presetPicker);
        QCOMPARE(choosePanel(K::pinnedResult, false, false, true), PanelKind::pinnedResult);
        // A working state shows the bubble even when all three panel states are still set, so
        // leftovers of an earlier step do not cover it.
        QCOMPARE(choosePanel(K::thinking, true, true, true), PanelKind::statusBubble);
    }

    void pickerRowsAndChip() {
        CompanionPresetPickerState state = test::pickerState(true);
        const PresetOption reply = state.visiblePresets[0];
        const PresetOption summarize = state.visiblePresets[1];
        // The chip joins the name of the source context with the name of the tone in effect, here
        // the recommended one.
        QCOMPARE(contextDefaultsLabel(state), std::optional<QString>(QStringLiteral("Email \u00B7 Casual")));
        QCOMPARE(actionToneID(reply, state), std::optional<QString>(QStringLiteral("casual")));
        QCOMPARE(actionToneID(summarize, state), std::nullopt);
        QCOMPARE(rowSubtitle(reply, state), QStringLiteral("Casual tone"));
        QCOMPARE(rowSubtitle(summarize, state), summarize.detail); // one tone: the detail
        // The hint runs from 1 to the number of rows, so this value also depends on there being
        // five built-in presets.
        QCOMPARE(digitHint(state), QStringLiteral("1-5"));

        // Without a recommendation the row names the default tone.
        state.recommendedToneID.reset();
        QCOMPARE(rowSubtitle(reply, state), QStringLiteral("Professional tone"));
        // Only the tone ID was cleared. The preset is still recommended, so the chip falls back to
        // that preset's default tone and does not drop the tone altogether.
        QCOMPARE(contextDefaultsLabel(state), std::optional<QString>(QStringLiteral("Email \u00B7 Professional")));

        CompanionPresetPickerState unknown = test::pickerState(false);
        // With neither a known context nor a recommendation there is nothing to name, hence no
        // chip. The next cases add a context, which is named alone, and then an ID that matches no
        // preset, which changes nothing.
        QCOMPARE(contextDefaultsLabel(unknown), std::nullopt);
        unknown.sourceContext = SourceContext::code;
        QCOMPARE(contextDefaultsLabel(unknown), std::optional<QString>(QStringLiteral("Code")));
        unknown.recommendedPresetID = QStringLiteral("no_such_preset");
        QCOMPARE(contextDefaultsLabel(unknown), std::optional<QString>(QStringLiteral("Code")));

        // Twelve presets: nine rows; a recommended tenth still names its tone.
        CompanionPresetPickerState many = test::pickerState(false);
        while (many.visiblePresets.size() < 12) {
            PresetOption extra = builtInPresets()[0];
            // Each extra is named after the index it will take, which keeps the IDs distinct; with
            // equal IDs the recommended one could not be told from the others.
            extra.presetID = QStringLiteral("extra%1").arg(many.visiblePresets.size());
            many.visiblePresets << extra;
        }
        many.recommendedPresetID = many.visiblePresets[9].presetID;
        many.recommendedToneID = QStringLiteral("short");
        QCOMPARE(pickerRows(many).size(), 9);
        QCOMPARE(digitHint(many), QStringLiteral("1-9"));
        // The recommendation is looked up in the whole list and not only in the nine rows shown.
        // The context is unknown here, so the tone stands alone in the label.
        QCOMPARE(contextDefaultsLabel(many), std::optional<QString>(QStringLiteral("Short")));
        many.visiblePresets.clear();
        // An empty list is not a special case: the upper end of the hint is simply the row count,
        // 0.
        QCOMPARE(digitHint(many), QStringLiteral("1-0"));

        PresetOption odd = reply;
        odd.symbol = QStringLiteral("rocket.nonexistent");
        // An unknown symbol name falls back to sparkles, while a known one is accepted with spaces
        // around it and returned trimmed.
        QCOMPARE(rowSymbol(odd), QStringLiteral("sparkles"));
        odd.symbol = QStringLiteral(" text.alignleft ");
        QCOMPARE(rowSymbol(odd), QStringLiteral("text.alignleft"));
    }

    void submenuVisibility() {
        const PresetOption reply = builtInPresets()[0];
        const PresetOption summarize = builtInPresets()[1]; // one tone: never a submenu
        using K = PresetOption::Kind;
        // The second argument is the kind opened by hovering, the third the keyboard's submenu.
        // Hovering opens a submenu without highlighting a tone, so the index stays empty.
        QCOMPARE(submenuPresentation(reply, K::reply, std::nullopt), (SubmenuPresentation{true, std::nullopt}));
        QCOMPARE(submenuPresentation(reply, std::nullopt, std::nullopt), SubmenuPresentation{});
        // While the keyboard has a submenu, it alone decides: hovering over reply shows nothing
        // because the keyboard is at translate. This prevents two submenus from being open at
        // once.
        QCOMPARE(submenuPresentation(reply, K::reply, KeyboardSubmenuState{K::translate, 0}), SubmenuPresentation{});
        QCOMPARE(submenuPresentation(reply, std::nullopt, KeyboardSubmenuState{K::reply, 2}),
                 (SubmenuPresentation{true, 2}));
        QCOMPARE(submenuPresentation(summarize, K::summarize, KeyboardSubmenuState{K::summarize, 0}),
                 SubmenuPresentation{});
    }

    void suggestionChipsAndToneLabel() {
        // The comparison ignores case, accents and surrounding white space, so a suggestion stays
        // marked when the user types it slightly differently. A different word still unmarks it.
        QVERIFY(isSuggestionSelected(QStringLiteral("Café at noon"), QStringLiteral("  cafe AT NOON \n")));
        QVERIFY(!isSuggestionSelected(QStringLiteral("Café at noon"), QStringLiteral("Café at one")));
        QVERIFY(!canSubmitReplyIntent(QStringLiteral(" \n ")));
        QVERIFY(canSubmitReplyIntent(QStringLiteral(" yes ")));

        CompanionPinnedResultState state = test::pinnedState();
        // The label is looked up by ID. An ID that matches no tone and an absent ID lead to the
        // same default name, so the button is not left blank.
        QCOMPARE(currentToneLabel(state), QStringLiteral("Casual"));
        state.currentToneID = QStringLiteral("missing");
        QCOMPARE(currentToneLabel(state), QStringLiteral("Professional"));
        state.currentToneID.reset();
        QCOMPARE(currentToneLabel(state), QStringLiteral("Professional"));
    }

    void everySymbolResolvesToAnIcon() {
        // The symbols the companion draws and the preset editor's sixteen choices.
        const QStringList used{
            "sparkles", "arrowshape.turn.up.left", "text.alignleft", "character.bubble", "list.bullet.rectangle",
            "lightbulb", "wand.and.stars", "quote.bubble", "envelope", "bubble.left.and.bubble.right", "pencil.line",
            "text.bubble", "doc.text", "checklist", "scissors", "globe", "exclamationmark.triangle.fill",
            "selection.pin.in.out", "checkmark.circle.fill", "exclamationmark.bubble", "chevron.right",
            "arrow.clockwise", "square.and.pencil", "xmark", "keyboard", "doc.on.doc", "hand.raised.fill",
            "arrow.uturn.backward", "arrow.uturn.forward", "chevron.down", "arrow.down.right.and.arrow.up.left",
            "arrow.up.left.and.arrow.down.right", "person.crop.square", "bubble.left", "list.bullet", "return",
            "checkmark", "circle", "chevron.left"};
        for (const QString &name : used) {
            // A name can be valid and still draw nothing, so the pixels are checked as well. Solid
            // red ink at size 24 makes the alpha value alone enough to recognise a drawn pixel.
            QVERIFY2(isValidSymbolName(name), qPrintable(name));
            const QImage image = PresetIcons::symbolPixmap(name, Qt::red, 24).toImage();
            int inked = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    inked += qAlpha(image.pixel(x, y)) > 128 ? 1 : 0;
            // More than 12 pixels must be over half opaque. The limit is low so that thin shapes
            // such as a chevron can pass, while an empty pixmap counts 0 and fails.
            QVERIFY2(inked > 12, qPrintable(name + QStringLiteral(" draws nothing")));
        }
        // The other direction: each name the icon table offers must give an icon, also those
        // missing from the list above.
        for (const QString &name : PresetIcons::symbolNames())
            QVERIFY2(!PresetIcons::icon(name).isNull(), qPrintable(name));
    }
};

VEXLO_TEST_CLASS(CompanionLayoutTest)
#include "CompanionLayoutTest.moc"
