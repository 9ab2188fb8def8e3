/*
 * Brings a fresh SetupRig into the state a data row names, builds the widget on it and saves a
 * picture of it as a PNG named after state and scheme. No pixels are compared; the checks cover
 * reaching the state and writing the image. The scheme is set before the widgets are created and
 * outlives a test, so the class ends by applying the desktop one. A row that pictures a running
 * download slows the file down first and cancels it afterwards.
 */
#include "TestSupport.h"

#include "SchemePalettes.h"
#include "SetupRig.h"
#include "app/PermissionsViewModel.h"
#include "app/ProviderSettingsViewModel.h"
#include "app/onboarding/PermissionsOnboardingView.h"
#include "localmodels/firstlaunch/LocalModelFirstLaunchController.h"

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

using namespace vexlo;

namespace {

QString screensDir() {
    const QString dir = QStringLiteral(VEXLO_TEST_BINARY_DIR) + QStringLiteral("/screens");
    QDir().mkpath(dir);
    return dir;
}

void save(QWidget &widget, const QString &name) {
    // Makes the widget paint its own background, so the picture shows the scheme's window colour
    // behind the content.
    widget.setAutoFillBackground(true);
    widget.show();
    widget.adjustSize();
    // Layout and painting caused by showing and resizing have to run before the grab.
    QApplication::processEvents();
    const QImage image = widget.grab().toImage();
    QVERIFY(image.save(screensDir() + QLatin1Char('/') + name + QStringLiteral(".png")));
}

} // namespace

// Renders every setup screen in light and dark into the build tree
// (tests/onboarding/screens/*.png) for a reviewer to look at.
class SetupScreensTest : public QObject {
    Q_OBJECT
private slots:
    void cleanupTestCase() { test::applyScheme(test::Scheme::desktop); }

    void onboarding_data() {
        QTest::addColumn<int>("scheme");
        QTest::addColumn<QString>("page");
        // Three schemes by eight pages give 24 rows. The scheme travels as an int, which a test
        // column takes without registering the enum, and is cast back in the test.
        for (const auto scheme : {test::Scheme::light, test::Scheme::dark, test::Scheme::desktop})
            for (const char *page : {"ai-api", "ai-api-saved-key", "ai-local", "ai-local-downloading", "screen",
                                     "paste", "first-run", "complete"})
                QTest::newRow(qPrintable(QString::fromLatin1(page) + QLatin1Char('-') + test::schemeName(scheme)))
                    << int(scheme) << QString::fromLatin1(page);
    }
    void onboarding() {
        QFETCH(int, scheme);
        QFETCH(QString, page);
        test::applyScheme(test::Scheme(scheme));
        test::SetupRig rig;
        // True for the pages after the AI step (screen, paste, first-run, complete), which are
        // reached only with a validated endpoint.
        const bool past = !page.startsWith(QLatin1String("ai-"));
        if (past || page == QLatin1String("ai-api-saved-key"))
            rig.seedValidatedEndpoint();
        // The page shown is the first step still open, so the permissions are set to stop there.
        // "screen" gets neither permission, "paste" gets screen capture alone, "first-run" and
        // "complete" get both, and the "ai-" pages get neither.
        rig.screenGranted = page != QLatin1String("screen") && past;
        rig.accessibilityGranted = page != QLatin1String("paste") && page != QLatin1String("screen") && past;
        if (page == QLatin1String("complete"))
            rig.seedFirstRun();
        rig.start();
        const QString localId = LocalModelDescriptor::defaultModel(LocalModelCategory::text).id;
        if (page.startsWith(QLatin1String("ai-local")))
            rig.app().providerSettingsViewModel().setSelectedProvider(ProviderOption::mlxLocal);
        if (page == QLatin1String("ai-api-saved-key")) // a saved key, but another model than the one tested
            rig.app().providerSettingsViewModel().setModelName(QStringLiteral("gpt-4.1"));
        if (page == QLatin1String("ai-local-downloading")) {
            // The fault must be in place before the download asks for the file; it keeps the state
            // at downloading while the picture is taken.
            rig.hub->setSlowPrefix(16);
            rig.hub->setFault(localId, QStringLiteral("model.safetensors"), test::FakeHub::Fault::Slow);
            rig.downloader->startDownload(localId);
            QTRY_COMPARE(rig.downloader->stateOf(localId).kind(),
                         LocalModelDownloader::DownloadState::Kind::downloading);
        }
        rig.settle();
        // Declared after the rig, so the view is destroyed before the objects it was given by
        // reference.
        PermissionsOnboardingView view(rig.app(), rig.selection(), *rig.downloader);
        rig.settle();
        save(view, QStringLiteral("onboarding-") + page + QLatin1Char('-') + test::schemeName(test::Scheme(scheme)));
        if (page == QLatin1String("ai-local-downloading")) {
            // Waits until the cancel has taken effect, so the rig is not torn down under a running
            // download.
            rig.downloader->cancelDownload(localId);
            QTRY_VERIFY(rig.downloader->stateOf(localId).kind() !=
                        LocalModelDownloader::DownloadState::Kind::downloading);
        }
    }

    void firstLaunch_data() {
        QTest::addColumn<int>("scheme");
        QTest::addColumn<QString>("state");
        for (const auto scheme : {test::Scheme::light, test::Scheme::dark, test::Scheme::desktop})
            for (const char *state : {"offer", "downloading", "completed", "failed"})
                QTest::newRow(qPrintable(QString::fromLatin1(state) + QLatin1Char('-') + test::schemeName(scheme)))
                    << int(scheme) << QString::fromLatin1(state);
    }
    void firstLaunch() {
        QFETCH(int, scheme);
        QFETCH(QString, state);
        test::applyScheme(test::Scheme(scheme));
        test::SetupRig rig;
        rig.start();
        // "offer" has no branch below: a new rig starts with an empty cache, so the model is
        // simply not downloaded yet.
        const QString id = LocalModelDescriptor::defaultModel(LocalModelCategory::text).id;
        if (state == QLatin1String("downloading")) {
            rig.hub->setSlowPrefix(16);
            rig.hub->setFault(id, QStringLiteral("model.safetensors"), test::FakeHub::Fault::Slow);
            rig.downloader->startDownload(id);
            QTRY_COMPARE(rig.downloader->stateOf(id).kind(), LocalModelDownloader::DownloadState::Kind::downloading);
        } else if (state == QLatin1String("completed")) {
            // precache() goes through the hub client and not the downloader, which learns of the
            // files only from the refresh that follows.
            rig.precache(id);
            rig.refreshDownloads();
        } else if (state == QLatin1String("failed")) {
            // The file arrives but does not match its hash, so the download ends as failed. The
            // wait is 20 seconds, longer than the macro's usual five.
            rig.hub->setFault(id, QStringLiteral("model.safetensors"), test::FakeHub::Fault::WrongHash);
            rig.downloader->startDownload(id);
            QTRY_VERIFY_WITH_TIMEOUT(rig.downloader->stateOf(id).isFailed(), 20000);
        }
        LocalModelFirstLaunchContext context;
        context.downloader = rig.downloader.get();
        context.category = [] { return LocalModelCategory::text; };
        std::unique_ptr<QWidget> view(makeLocalModelFirstLaunchView(context));
        // With a fixed size, the adjustSize() in save() cannot change the window's real
        // dimensions.
        view->setFixedSize(LocalModelFirstLaunchController::windowSize);
        save(*view, QStringLiteral("first-launch-") + state + QLatin1Char('-') + test::schemeName(test::Scheme(scheme)));
        if (state == QLatin1String("downloading"))
            rig.downloader->cancelDownload(id);
    }
};

VEXLO_TEST_CLASS(SetupScreensTest)

#include "SetupScreensTest.moc"
