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
};

VEXLO_TEST_CLASS(VisionRoadTest)

#include "VisionRoadTest.moc"
