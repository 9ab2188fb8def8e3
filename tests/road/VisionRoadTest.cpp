#include "TestSupport.h"

#include "RoadFixture.h"

#include <QTest>

using namespace vexlo;
using namespace vexlo::test;
using namespace vexlo::test::road;

namespace {

// The catalogue's default vision model; its snapshot a tiny vision model that
// answers every image and prompt with one sentence.
const QString kVisionModel = QStringLiteral("mlx-community/Qwen3-VL-2B-Instruct-4bit");
const QByteArray kVisionDraft = "Sure thing.";
// The lighter LFM2.5 VL, its own processor and prompt markers.
const QString kLfmVisionModel = QStringLiteral("mlx-community/LFM2.5-VL-1.6B-4bit");
const QByteArray kLfmVisionDraft = "Okay then.";

} // namespace

// The road in vision mode with the local provider: the captured image itself
// goes to a downloaded vision model on this computer, and its draft is pasted
// into the text window. The endpoint (still set up from the onboarding) is
// never called and nothing is fetched from the hub after the download.
class VisionRoadTest : public road::RoadFixture {
    Q_OBJECT
private slots:
    void initTestCase() { startSession(); }
    void init() { startRoad(); }
    void cleanup() { stopRoad(); }
    void cleanupTestCase() { stopSession(); }

    void localVisionReplyIsPastedIntoTheTextWindow() {
        // Loading the model and reading the image take a moment on a busy machine.
        walkTheLocalReplyRoad(kVisionModel, test::tinyVisionModelAnswering(kVisionDraft),
                              LocalChoice{kVisionModel, true}, kVisionDraft, 60000, "road-vision-failure.png");
    }

    // The same road with Qwen 2.5 VL picked in Settings (its windowed tower).
    void localQwen25VisionReplyIsPastedIntoTheTextWindow() {
        const QString model = QStringLiteral("mlx-community/Qwen2.5-VL-3B-Instruct-4bit");
        walkTheLocalReplyRoad(model, test::tinyQwen25VisionModelAnswering(kVisionDraft), LocalChoice{model, true},
                              kVisionDraft, 60000, "road-vision-qwen25-failure.png");
    }

    void localLfmVisionReplyIsPastedIntoTheTextWindow() {
        walkTheLocalReplyRoad(kLfmVisionModel, test::tinyLfm2VlModelAnswering(kLfmVisionDraft),
                              LocalChoice{kLfmVisionModel, true}, kLfmVisionDraft, 60000,
                              "road-lfm-vision-failure.png");
    }

    // A draft of the picture pinned (Summarize pins), then refined from the
    // keyboard: the draft goes to the same vision model as text, without an
    // image, and comes back as the card's new draft.
    void pinnedLocalVisionDraftIsRefined() {
        placeLocalModel(kVisionModel, test::tinyVisionModelAnswering(kVisionDraft));
        writePreferences(ProviderOption::mlxLocal, LocalChoice{kVisionModel, true});
        m_appLogRules = QStringLiteral("com.ardelsun.vexlo.LocalVision.debug=true");
        startClient();
        startApp();
        captureAndPick(QStringLiteral("2"));
        const QString complete = QStringLiteral("local vision decode complete model=") + kVisionModel;
        QTRY_VERIFY2_WITH_TIMEOUT(appLog().count(complete) == 1, "no draft of the picture within 60 s", 60000);
        QVERIFY(appLog().contains(QStringLiteral("local vision request start model=") + kVisionModel + " image="));
        // The card pins after the copy's pause and takes the keyboard; until
        // then the key does nothing, so the user presses it again.
        const QString refineStart =
            QStringLiteral("local vision request start model=") + kVisionModel + " sourceChars=";
        for (int press = 0; press < 10 && !appLog().contains(refineStart); ++press) {
            QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+s")}));
            (void)QTest::qWaitFor([&] { return appLog().contains(refineStart); }, 2000);
        }
        QVERIFY2(appLog().contains(refineStart), "ctrl+s on the pinned card started no refine");
        QTRY_VERIFY2_WITH_TIMEOUT(appLog().count(complete) == 2 || appLog().contains("failed"),
                                  "the refine did not finish within 60 s", 60000);
        const QString log = appLog();
        if (log.count(complete) != 2)
            snapshot("road-vision-refine-failure.png");
        QCOMPARE(log.count(complete), 2);
        QVERIFY2(log.contains(QStringLiteral("local vision request start model=") + kVisionModel +
                              " sourceChars=" + QString::number(kVisionDraft.size())),
                 qPrintable(log));
        QVERIFY(!log.contains(QStringLiteral("failed")));
        // Nothing was pasted, the endpoint and the hub were not asked.
        QCOMPARE(m_client->text, QString());
        QCOMPARE(m_server->requests().size(), 0);
        QCOMPARE(m_hub->requests().size(), 0);
    }
};

VEXLO_TEST_CLASS(VisionRoadTest)

#include "VisionRoadTest.moc"
