/*
 * Loads the set of platform services with the null platform selected and checks what callers then
 * get. The pointers are filled in, but the calls answer with false, an empty result, an
 * `unavailable` value or a thrown error.
 */
#include "TestSupport.h"

#include "platform/services/PlatformServices.h"

#include <QtTest>

using namespace vexlo;
using namespace vexlo::platform;

class PlatformServicesTest : public QObject {
    Q_OBJECT

private slots:
    // With VEXLO_PLATFORM=null every service is present and reports itself unavailable.
    void nullPlatformGivesWorkingNullServices() {
        qputenv("VEXLO_PLATFORM", "null");
        const std::unique_ptr<PlatformServices> services = PlatformServices::load();
        // The variable is dropped before the first check, because a failing QVERIFY returns at
        // once and would leave the setting in place for whatever runs later in this process.
        qunsetenv("VEXLO_PLATFORM");
        QVERIFY(services->secrets && services->windows && services->screenshots && services->permissions &&
                services->clipboard && services->desktop && services->autostart && services->textRecognizer &&
                services->memoryPressure && services->sleep && services->hotKeys && services->paste &&
                services->regionSelector);
        QVERIFY(!services->hotKeys->isAvailable());
        QCOMPARE(services->hotKeys->registerHotKey(1, 40, 0x300), HotKeyRegistration::unavailable);
        QVERIFY(!services->windows->frontWindow());
        QVERIFY(!services->clipboard->setText(QStringLiteral("draft")));
        QVERIFY(!services->permissions->screenCaptureGranted());
        QVERIFY(services->desktop->startNewInstance().has_value());
        services->regionSelector->present();
        QVERIFY(!services->regionSelector->isVisible());
        // Paste, text recognition and region capture are coroutines, so test::run drives each to
        // its end. Paste reports refusal as a value, while the other two throw, and test::run
        // passes the exception on.
        QCOMPARE(test::run(services->paste->paste(std::nullopt, makeCancelToken())),
                 PasteOutcome::unavailable);
        QVERIFY_THROWS_EXCEPTION(OCRServiceError, test::run(services->textRecognizer->recognizeText(QImage())));
        QVERIFY_THROWS_EXCEPTION(CaptureOverlayError, test::run(services->screenshots->captureRegionImage(
                                                          nullptr, QRectF(0, 0, 10, 10))));
    }
};

VEXLO_TEST_CLASS(PlatformServicesTest)
#include "PlatformServicesTest.moc"
