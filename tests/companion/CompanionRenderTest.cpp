// Renders every companion panel and card in its main states, in the light and
// the dark appearance, to PNG files in the build tree (tests/companion/renders)
// so they can be looked at. Each render also checks that something of the
// panel was drawn where the layout put it.

#include "CompanionFixtures.h"
#include "SchemePalettes.h"
#include "TestSupport.h"

#include "companion/CursorCompanionOverlayView.h"

#include <QDir>

using namespace vexlo;
using namespace vexlo::companion;

namespace {

// One state of the overlay to draw. setup is required, since render calls it without asking
// whether it is set; after may be empty. renderBoth runs the same scene three times, so neither
// function may depend on being called only once.
struct Scene {
    std::function<void(CursorCompanionOverlayViewModel &)> setup;
    std::function<void(CursorCompanionOverlayView &)> after; // optional interaction before the render
};

// mkpath creates missing parent folders and also succeeds when the folder exists, so this can be
// called for each file. The macro must be a string literal, because it is joined with the next one
// at compile time.
QString renderDir() {
    const QString dir = QStringLiteral(VEXLO_TEST_BINARY_DIR "/renders");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

// A test describes a Scene and hands it to renderBoth, which calls render once per scheme. render
// builds a new view model and view each time, draws them over the backdrop, writes the picture and
// returns it for a size check. The checks find only missing or misplaced panels; how a panel looks
// has to be judged from the PNG files.
class CompanionRenderTest : public QObject {
    Q_OBJECT

    // `scheme` light or dark pins the companion's appearance and gives the
    // application Fusion under a complete palette of that scheme; desktop
    // leaves both to what the desktop hands the application.
    QImage render(const QString &name, test::Scheme scheme, bool composited, const Scene &scene) {
        // The scheme and the appearance are set for the whole application and must be in place
        // before the view is created, so that its widgets start out with the right colours.
        test::applyScheme(scheme);
        // Desktop counts as not dark, so its renders get the light backdrop whatever scheme the
        // desktop really has.
        const bool dark = scheme == test::Scheme::dark;
        // The composited argument has an effect only for light and dark. With the desktop scheme
        // the override is cleared and the application's own appearance applies.
        if (scheme != test::Scheme::desktop)
            setAppearanceOverride(Appearance{dark, composited});
        else
            setAppearanceOverride(std::nullopt);
        // The view keeps a pointer to the view model, so the model is declared first and destroyed
        // last.
        CursorCompanionOverlayViewModel vm;
        CursorCompanionOverlayView view(&vm);
        view.resize(1000, 760);
        view.show();
        // Bounds and position are set before the scene runs, so that a setup can replace them; the
        // pinned and the narrow reply scenes do.
        vm.setVisibleBounds(QRectF(0, 0, 1000, 760));
        vm.setCompanionPosition(QPointF(300, 150));
        scene.setup(vm);
        vm.setIsCompanionVisible(true);
        // The first pass lets the view build and lay out its panel, so that an interaction finds
        // the card it wants to use. The second pass below handles what the interaction caused.
        QCoreApplication::processEvents();
        if (scene.after)
            scene.after(view);
        QCoreApplication::processEvents();
        // processEvents does not carry out deleteLater requests made at this level of the event
        // loop. They are sent explicitly, so that replaced widgets are gone before the picture is
        // taken.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        QImage image = test::backdrop(view.size(), dark);
        {
            // The inner block ends the painter before the image is copied. Only the children are
            // drawn, without the view's window background, so that the backdrop stays visible
            // around and through the panels.
            QPainter painter(&image);
            view.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
        }
        // The margin of 36 takes in shadows beyond the painted area, and the intersection keeps
        // the crop within the image. If nothing was painted the empty region leaves a crop of 36 ×
        // 36, which the size check in renderBoth rejects.
        QRect crop = view.paintedRegion().boundingRect().adjusted(-36, -36, 36, 36).intersected(image.rect());
        const QImage cropped = image.copy(crop);
        // The file name is made of the scene name, the scheme and, without compositing, a suffix.
        // The suffix keeps the opaque pinned-plain picture from overwriting the composited one of
        // the same scheme.
        cropped.save(renderDir() + QLatin1Char('/') + name + QLatin1Char('-') + test::schemeName(scheme) +
                     (composited ? QString() : QStringLiteral("-opaque")) + QStringLiteral(".png"));
        // Both settings outlive this call, so they are put back before returning; otherwise the
        // next render or test would inherit them.
        setAppearanceOverride(std::nullopt);
        test::applyScheme(test::Scheme::desktop);
        return cropped;
    }

    // Covers three schemes, the desktop's own included. A failed check leaves only this function
    // and not the test that called it, so the remaining scenes of that test are still rendered.
    void renderBoth(const QString &name, const Scene &scene) {
        for (auto scheme : {test::Scheme::light, test::Scheme::dark, test::Scheme::desktop}) {
            const QImage image = render(name, scheme, true, scene);
            QVERIFY2(image.width() > 100 && image.height() > 60, qPrintable(name));
        }
    }

private slots:
    // The name column becomes the file name, so two rows with the same name would overwrite each
    // other's pictures. The titles column says how many recovery buttons the bubble gets, from 0
    // to 2.
    void bubbles_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("titles");
        using K = ActiveFlowState::Kind;
        QTest::newRow("capturing") << "bubble-capturing" << int(K::capturing) << "" << 0;
        QTest::newRow("reading") << "bubble-reading" << int(K::recognizingText) << "" << 0;
        QTest::newRow("thinking") << "bubble-thinking" << int(K::thinking) << "" << 0;
        QTest::newRow("warming") << "bubble-downloading" << int(K::warmingModel) << "" << 0;
        QTest::newRow("loading") << "bubble-loading-model" << int(K::loadingModel) << "" << 0;
        QTest::newRow("drafting") << "bubble-drafting" << int(K::drafting) << "" << 0;
        QTest::newRow("pasting") << "bubble-pasting" << int(K::pasting) << "" << 0;
        QTest::newRow("copied") << "bubble-copied" << int(K::copied) << "" << 0;
        QTest::newRow("pasted") << "bubble-pasted" << int(K::completed) << "" << 0;
        QTest::newRow("error plain") << "bubble-error" << int(K::failed) << "No text was found in the region." << 0;
        QTest::newRow("error one button")
            << "bubble-error-retry" << int(K::failed) << "The server did not answer in time." << 1;
        QTest::newRow("error two buttons")
            << "bubble-error-two-buttons" << int(K::failed)
            << "Screen capture is not available in this session. Open Settings to see what is needed." << 2;
        QTest::newRow("long error") // cut at two lines; the whole message is the bubble's tooltip
            << "bubble-error-long" << int(K::failed)
            << "The provider answered with status 401: the API key was refused. Check the key in Settings, then "
               "try the capture again; nothing was pasted and the clipboard is unchanged."
            << 1;
    }
    void bubbles() {
        QFETCH(QString, name);
        QFETCH(int, kind);
        QFETCH(QString, message);
        QFETCH(int, titles);
        // The scene captures by reference, which works because renderBoth has finished with it
        // before the locals go out of scope.
        renderBoth(name, {[&](CursorCompanionOverlayViewModel &vm) {
                              const auto k = ActiveFlowState::Kind(kind);
                              vm.setFlowState(k == ActiveFlowState::Kind::failed ? ActiveFlowState::failed(message)
                                              : k == ActiveFlowState::Kind::warmingModel
                                                  ? ActiveFlowState::warmingModel(0.3)
                                                  : ActiveFlowState(k));
                              // The two conditions build on each other: 1 gives only the first
                              // button, 2 gives both.
                              if (titles >= 1)
                                  vm.setRecoveryActionTitle(QStringLiteral("Retry Capture"));
                              if (titles >= 2)
                                  vm.setSecondaryRecoveryActionTitle(QStringLiteral("Open Settings"));
                          },
                          {}});
    }

    void picker() {
        // Returns a setup function that holds its own copies of the states. It can therefore run
        // once per scheme, and a test may go on to change its variable for the next scene.
        const auto show = [](CompanionPresetPickerState state, std::optional<KeyboardSubmenuState> keyboard = {}) {
            return [state, keyboard](CursorCompanionOverlayViewModel &vm) {
                vm.setFlowState(ActiveFlowState::Kind::choosingPreset);
                vm.setPresetPickerState(state);
                vm.setKeyboardSubmenu(keyboard);
            };
        };
        renderBoth(QStringLiteral("picker-recommended"), {show(test::pickerState(true)), {}});
        renderBoth(QStringLiteral("picker-plain"), {show(test::pickerState(false)), {}});
        renderBoth(QStringLiteral("picker-low-confidence"), {show(test::pickerState(true, true)), {}});
        // The keyboard's submenu is used because it opens at once; one opened by hovering would
        // have to wait for the pointer to rest on the row.
        renderBoth(QStringLiteral("picker-tone-submenu"),
                   {show(test::pickerState(true), KeyboardSubmenuState{PresetOption::Kind::reply, 2}), {}});
        CompanionPresetPickerState vision = test::pickerState(false);
        // An image capture has no text to edit, so this picture shows the footer without the edit
        // button.
        vision.sourceMode = GenerationRequestSourceMode::visionImage;
        vision.sourcePreview = QStringLiteral("Screenshot 640 × 420");
        renderBoth(QStringLiteral("picker-image"), {show(vision), {}});
        CompanionPresetPickerState manual = test::pickerState(true);
        manual.isManualEntryActive = true;
        renderBoth(QStringLiteral("picker-manual-entry"), {show(manual), {}});
    }

    void pinnedCard() {
        const auto show = [](CompanionPinnedResultState state) {
            return [state](CursorCompanionOverlayViewModel &vm) {
                // Runs after render has set its own bounds and so replaces them: the view remains
                // 760 tall, but the card has to fit into the upper 600.
                vm.setVisibleBounds(QRectF(0, 0, 1000, 600));
                vm.setFlowState(ActiveFlowState::Kind::pinnedResult);
                vm.setPinnedResultState(state);
            };
        };
        renderBoth(QStringLiteral("pinned-plain"), {show(test::pinnedState()), {}});
        CompanionPinnedResultState refining = test::pinnedState();
        refining.isRefining = true;
        renderBoth(QStringLiteral("pinned-refining"), {show(refining), {}});
        CompanionPinnedResultState error = test::pinnedState();
        error.refineErrorMessage = QStringLiteral("The provider answered with status 503: model overloaded.");
        // The message alone shows the error row; this flag decides whether the row also offers a
        // retry.
        error.refineErrorIsRetryable = true;
        renderBoth(QStringLiteral("pinned-refine-error"), {show(error), {}});
        CompanionPinnedResultState permission = test::pinnedState();
        // This scene combines the permission notice and its two buttons with the mark for
        // shortened source text, the fullest state of the card drawn here.
        permission.permissionRecoveryMessage =
            QStringLiteral("Automatic paste needs keystroke access. The draft is copied; paste it yourself.");
        permission.permissionPrimaryActionTitle = QStringLiteral("Open Settings");
        permission.permissionSecondaryActionTitle = QStringLiteral("Show Help");
        permission.sourceTextWasTruncated = true;
        renderBoth(QStringLiteral("pinned-permission"), {show(permission), {}});
        CompanionPinnedResultState toneMenu = test::pinnedState();
        // The menu is part of the state and is not opened by a click here: the card shows it when
        // the pushed state says so.
        toneMenu.isToneMenuPresented = true;
        renderBoth(QStringLiteral("pinned-tone-menu"), {show(toneMenu), {}});
        renderBoth(QStringLiteral("pinned-copy-failed"),
                   {show(test::pinnedState()), [](CursorCompanionOverlayView &view) {
                        view.pinnedCard()->copyResult(); // nothing set the clipboard: a failed copy
                    }});
    }

    void replyCard() {
        const auto show = [](CompanionReplyIntentState state) {
            return [state](CursorCompanionOverlayViewModel &vm) {
                vm.setFlowState(ActiveFlowState::Kind::composingReplyIntent);
                vm.setReplyIntentState(state);
            };
        };
        // Suggestions are still on their way, so the list is empty while the flag is set. This
        // must look different from the later scene, where the list is empty and nothing is
        // loading.
        CompanionReplyIntentState loading = test::replyState();
        loading.isLoadingSuggestions = true;
        renderBoth(QStringLiteral("reply-loading"), {show(loading), {}});
        CompanionReplyIntentState suggestions = test::replyState();
        suggestions.suggestions = {QStringLiteral("Agree to move it to next week"),
                                   QStringLiteral("Propose Tuesday at 10:00 instead"),
                                   QStringLiteral("Ask who is out and for how long"),
                                   QStringLiteral("Decline politely and keep Thursday")};
        // Differs from the second suggestion in case and by a space at the end. The comparison
        // ignores both, so that chip is drawn as selected.
        suggestions.intentText = QStringLiteral("propose tuesday at 10:00 instead ");
        renderBoth(QStringLiteral("reply-suggestions"), {show(suggestions), {}});
        // No suggestions came: the area is gone and Submit waits for text.
        renderBoth(QStringLiteral("reply-no-suggestions"), {show(test::replyState()), {}});
        // The narrowest card: one column of chips, whole rows in the box, the rest scrolls.
        CompanionReplyIntentState many = suggestions;
        many.suggestions << QStringLiteral("Thank them and confirm the new date")
                         << QStringLiteral("Ask for the agenda");
        renderBoth(QStringLiteral("reply-narrow-many-suggestions"),
                   {[many](CursorCompanionOverlayViewModel &vm) {
                        // The card takes the width of the bounds less 24: 264 - 24 = 240, which is
                        // also the least width it can have. In height 420 - 24 = 396 is more than
                        // the maximum, so it stays at 332 and the six chips have to share that.
                        vm.setVisibleBounds(QRectF(0, 0, 264, 420));
                        vm.setCompanionPosition(QPointF(20, 20));
                        vm.setFlowState(ActiveFlowState::Kind::composingReplyIntent);
                        vm.setReplyIntentState(many);
                    },
                    {}});
    }

    void withoutCompositor() {
        // Calls render directly because renderBoth asks for compositing in each of its runs. The
        // scene is the plain pinned card, so the picture can be compared with the composited one.
        const QImage image = render(QStringLiteral("pinned-plain"), test::Scheme::light, false,
                                    {[](CursorCompanionOverlayViewModel &vm) {
                                         vm.setFlowState(ActiveFlowState::Kind::pinnedResult);
                                         vm.setPinnedResultState(test::pinnedState());
                                     },
                                     {}});
        QVERIFY(!image.isNull());
    }
};

VEXLO_TEST_CLASS(CompanionRenderTest)
#include "CompanionRenderTest.moc"
