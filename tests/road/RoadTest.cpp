#include "TestSupport.h"

#include "RoadFixture.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>

using namespace vexlo;
using namespace vexlo::test;
using namespace vexlo::test::road;

namespace {

// The local model: a catalogue id, its snapshot a tiny model that answers
// every prompt with the same few words.
const QString kLocalModel = QStringLiteral("mlx-community/SmolLM3-3B-4bit");
const QByteArray kLocalDraft = "Why not";

} // namespace

// The whole road as a user walks it, with the real application binary: the
// provider is set up as the onboarding leaves it, a text window holds the
// focus, the capture hot key is pressed, a rectangle dragged over the text, a
// preset chosen by its digit; the recognized text goes to the endpoint (a
// loopback server here) or to a downloaded local model, and the draft comes
// back pasted into the text window, or pinned in a card beside the pointer for
// a preset that always pins.
class RoadTest : public road::RoadFixture {
    Q_OBJECT
private:
    // The last request holding `part` carries the recognized text and the stored key.
    void checkPrompt(const QByteArray &part = {}) {
        const std::optional<HttpRequestRecord> request = lastRequest(part);
        QVERIFY(request);
        QVERIFY2(request->target.endsWith("/chat/completions"), request->target.constData());
        QVERIFY2(request->body.contains("Can we meet on Friday at noon"), request->body.constData());
        QVERIFY2(request->header("authorization") == "Bearer road-secret-key", "the stored API key was not sent");
    }

private slots:
    void initTestCase() { startSession(); }
    void init() { startRoad(); }
    void cleanup() { stopRoad(); }
    void cleanupTestCase() { stopSession(); }

    void replyIsPastedIntoTheTextWindow() {
        writePreferences();
        if (!answerReplyAfterCapture())
            return;
        if (!waitForRequest(15000, "say yes"))
            snapshot("road-reply-failure.png");
        QVERIFY2(lastRequest("say yes"), "the endpoint was not asked for the reply within 15 s of submitting it");
        checkPrompt("say yes");
        waitForClientText(QString::fromUtf8(kDraft), 10000);
        if (m_client->text != QString::fromUtf8(kDraft))
            snapshot("road-reply-failure.png");
        QCOMPARE(m_client->text, QString::fromUtf8(kDraft));
    }

    // The same road with the local provider: a downloaded model on this
    // computer writes the draft; the endpoint (still set up from before) is
    // never called and nothing is fetched.
    void localReplyIsPastedIntoTheTextWindow() {
        // Loading the model and writing take a moment on a busy machine.
        walkTheLocalReplyRoad(kLocalModel, test::tinyModelAnswering(kLocalDraft), LocalChoice{kLocalModel, false},
                              kLocalDraft, 30000, "road-local-failure.png");
    }

    // Summarize always pins: the draft stays in a card beside the pointer and
    // nothing is typed into the text window.
    void summaryIsPinnedInACard() {
        writePreferences();
        startClient();
        startApp();
        if (QTest::currentTestFailed())
            return;
        captureAndPick(QStringLiteral("2"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(waitForRequest(15000), "the endpoint was not called within 15 s of choosing Summarize");
        checkPrompt();
        // The card holds the result for the user; give a paste time to happen if it wrongly would.
        QTest::qWait(1500);
        // The card beside the pointer reads the draft (read back by Tesseract,
        // enlarged: the card's type is small). On a busy machine the card can
        // take a while to appear after the answer, so look again until it does.
        const QPoint pointer = m_client->sentence.adjusted(-4, -4, 4, 4).bottomRight();
        const QString cardImage = QStringLiteral(VEXLO_TEST_BINARY_DIR "/road-pinned-card.png");
        QDeadlineTimer deadline(20000);
        bool shown = false;
        QByteArray read;
        while (!deadline.hasExpired()) {
            shown = !companionWindows().isEmpty();
            if (shown) {
                QVERIFY(QGuiApplication::primaryScreen()
                            ->grabWindow(0, pointer.x(), pointer.y(), 500, 160)
                            .scaled(1000, 320, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .save(cardImage));
                // One thread: OpenMP's spinning workers crawl on a loaded machine.
                QProcessEnvironment oneThread = QProcessEnvironment::systemEnvironment();
                oneThread.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
                read = run(QStringLiteral("tesseract"), {cardImage, QStringLiteral("stdout")}, {}, oneThread);
                if (read.contains("works for me"))
                    break;
            }
            QTest::qWait(300);
        }
        QVERIFY2(shown, "no card is shown within 20 s after the result came back");
        QVERIFY2(read.contains("works for me"), read.constData());
        m_client->process.waitForReadyRead(100);
        m_client->read();
        QCOMPARE(m_client->text, QString());
    }

    // Without a tray the application's window carries the tray's menu; its
    // "Settings" opens one Settings window, centred on the screen.
    void settingsOpenOnceFromTheApplicationWindow() {
        writePreferences();
        startClient();
        startApp();
        if (QTest::currentTestFailed())
            return;
        const QList<QByteArray> shell = visibleWindows(m_app->process.processId(), QStringLiteral("^Vexlo$"));
        // Only the window that stands in for the tray: a finished setup shows no onboarding.
        QByteArray names;
        for (const QByteArray &id : visibleWindows(m_app->process.processId()))
            names += run(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), QString::fromLatin1(id)});
        QVERIFY2(shell.size() == 1 && m_shellWindows.size() == 1, names.constData());
        QVERIFY(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::fromLatin1(shell[0])}));
        QTest::qWait(300);
        // The menu button has the focus; the menu reads Capture, Settings, ...
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("space")}));
        QTest::qWait(500);
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Return")}));
        QTRY_VERIFY2_WITH_TIMEOUT(!newWindows(QStringLiteral("Settings")).isEmpty(),
                                  "no Settings window within 5 s of choosing Settings", 5000);
        QTest::qWait(1000);
        const QList<QByteArray> settings = newWindows(QStringLiteral("Settings"));
        QCOMPARE(settings.size(), 1);
        QCOMPARE(run(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), QString::fromLatin1(settings[0])})
                     .trimmed(),
                 QByteArray("Settings \xE2\x80\x94 Vexlo"));
    }
};

VEXLO_TEST_CLASS(RoadTest)

#include "RoadTest.moc"
