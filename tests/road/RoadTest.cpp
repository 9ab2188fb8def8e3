#include "TestSupport.h"

#include "FakeHub.h"
#include "LoopbackHttpServer.h"
#include "TinyModel.h"
#include "app/LocalModelSelection.h"
#include "app/PermissionsViewModel.h"
#include "app/ProviderSettingsViewModel.h"
#include "base/Preferences.h"
#include "runtime/hub/HubClient.h"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>
#include <optional>

using namespace vexlo;
using namespace vexlo::test;

namespace {

const QString kSentence = QStringLiteral("Can we meet on Friday at noon");
const QByteArray kDraft = "Friday at noon works for me";
// The local model: a catalogue id, its snapshot a tiny model that answers
// every prompt with the same few words.
const QString kLocalModel = QStringLiteral("mlx-community/SmolLM3-3B-4bit");
const QByteArray kLocalDraft = "Why not";

// Runs a short command to its end; its standard output, or a null array when it failed.
QByteArray run(const QString &program, const QStringList &arguments, const QByteArray &input = {},
               const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    if (!process.waitForStarted(5000))
        return {};
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(2000);
        return {};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    const QByteArray out = process.readAllStandardOutput();
    return out.isNull() ? QByteArray("") : out;
}

bool xdotool(const QStringList &arguments) { return !run(QStringLiteral("xdotool"), arguments).isNull(); }

// Visible windows of a process (the application's selection overlay, its companion).
// With a name, only windows of that title (the companion is "Vexlo").
QList<QByteArray> visibleWindows(qint64 pid, const QString &name = {}) {
    QStringList arguments{QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                          QString::number(pid)};
    if (!name.isEmpty())
        arguments << QStringLiteral("--name") << name;
    const QByteArray out = run(QStringLiteral("xdotool"), arguments);
    return out.trimmed().isEmpty() ? QList<QByteArray>{} : out.trimmed().split('\n');
}

// A child process stopped (TERM, then KILL) when the holder goes.
struct Child {
    QProcess process;
    ~Child() { stop(); }
    void stop() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
};

// The peer text client: the sentence's rectangle on screen and the field's text.
struct Client : Child {
    QByteArray buffer;
    QByteArray window;
    QRect sentence;
    QString text;
    bool ready = false;

    void read() {
        buffer += process.readAllStandardOutput();
        int end;
        while ((end = buffer.indexOf('\n')) >= 0) {
            const QByteArray line = buffer.left(end);
            buffer.remove(0, end + 1);
            const QList<QByteArray> parts = line.split(' ');
            if (line.startsWith("ready ") && parts.size() == 7) {
                window = parts[1];
                sentence = QRect(parts[3].toInt(), parts[4].toInt(), parts[5].toInt(), parts[6].toInt());
                ready = true;
            } else if (line.startsWith("text")) {
                text = QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(5)));
            }
        }
    }
};

QByteArray chatAnswer(const QByteArray &content) {
    QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")},
                        {QStringLiteral("content"), QString::fromUtf8(content)}};
    QJsonObject choice{{QStringLiteral("index"), 0}, {QStringLiteral("message"), message},
                       {QStringLiteral("finish_reason"), QStringLiteral("stop")}};
    QJsonObject body{{QStringLiteral("id"), QStringLiteral("road-1")},
                     {QStringLiteral("object"), QStringLiteral("chat.completion")},
                     {QStringLiteral("model"), QStringLiteral("road-model")},
                     {QStringLiteral("choices"), QJsonArray{choice}}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

} // namespace

// The whole road as a user walks it, with the real application binary: the
// provider is set up as the onboarding leaves it, a text window holds the
// focus, the capture hot key is pressed, a rectangle dragged over the text, a
// preset chosen by its digit; the recognized text goes to the endpoint (a
// loopback server here) or to a downloaded local model, and the draft comes
// back pasted into the text window, or pinned in a card beside the pointer for
// a preset that always pins.
class RoadTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<LoopbackHttpServer> m_server;
    Child m_windowManager;
    std::unique_ptr<Child> m_app;
    std::unique_ptr<Client> m_client;
    // The application's own windows once it has started (without a tray, the
    // window that stands in for it): not the selector's, not the companion's.
    QList<QByteArray> m_shellWindows;

    std::unique_ptr<test::FakeHub> m_hub;

    QProcessEnvironment appEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString root = m_home->path();
        env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
        // Models are looked for where a fresh home keeps them; anything the
        // application would fetch goes to the fake hub, which counts it.
        env.remove(QStringLiteral("VEXLO_HUB_CACHE"));
        if (m_hub)
            env.insert(QStringLiteral("HF_ENDPOINT"), m_hub->endpoint());
        // One engine worker leaves the machine's other cores to the rest.
        env.insert(QStringLiteral("VEXLO_ENGINE_THREADS"), QStringLiteral("1"));
        return env;
    }

    // What the onboarding saves for the OpenAI-compatible endpoint, and, with
    // the local provider chosen, what a user who then picked a local model and
    // downloaded it has.
    void writePreferences(ProviderOption provider = ProviderOption::openAIAPI) {
        const QString dir = m_home->path() + QStringLiteral("/config/ardelsun");
        QVERIFY(QDir().mkpath(dir));
        Preferences prefs(dir + QStringLiteral("/vexlo.ini"));
        prefs.setValue(ProviderSettingsViewModel::providerKey, rawValue(provider));
        if (provider == ProviderOption::mlxLocal) {
            prefs.setValue(ProviderSettingsViewModel::localModelIDKey, kLocalModel);
            prefs.setValue(LocalModelSelection::textDownloadCompletedKey, true);
            prefs.setValue(LocalModelSelection::textPromptDismissedKey, true);
        }
        prefs.setValue(ProviderSettingsViewModel::modelNameKey, QStringLiteral("road-model"));
        prefs.setValue(ProviderSettingsViewModel::apiBaseURLKey, m_server->baseURL() + QStringLiteral("/v1"));
        // The onboarding's test request succeeded for this endpoint, model and key.
        prefs.setValue(ProviderSettingsViewModel::apiKeyVersionKey, 1);
        prefs.setValue(ProviderSettingsViewModel::validatedAPIBaseURLKey, m_server->baseURL() + QStringLiteral("/v1"));
        prefs.setValue(ProviderSettingsViewModel::validatedAPIModelNameKey, QStringLiteral("road-model"));
        prefs.setValue(ProviderSettingsViewModel::validatedAPIKeyVersionKey, 1);
        prefs.setValue(PermissionsViewModel::onboardingCompletedKey, true);
        prefs.setValue(PermissionsViewModel::firstWorkflowSuccessKey, true);
        prefs.sync();
    }

    // The local model's snapshot, downloaded from the fake hub into the hub
    // cache of the fresh home (where the application looks under its
    // XDG_CACHE_HOME), as the model downloader leaves it.
    void placeLocalModel() {
        m_hub = std::make_unique<test::FakeHub>();
        QList<test::FakeHub::File> files;
        for (const test::TinyModelFile &file : test::tinyModelAnswering(kLocalDraft)) {
            files.append(file.path == QStringLiteral("model.safetensors")
                             ? test::FakeHub::lfsFile(file.path, file.content)
                             : test::FakeHub::smallFile(file.path, file.content));
        }
        m_hub->addRepository(kLocalModel, QString(40, QLatin1Char('a')), files);
        QVERIFY(m_hub->listen());
        hub::HubClient client(nullptr, {}, hub::HubCache(m_home->path() + QStringLiteral("/cache/vexlo/hub")),
                              QUrl(m_hub->endpoint()));
        hub::SnapshotRequest download;
        download.repo = *hub::RepoId::parse(kLocalModel);
        const QString folder = test::run(client.snapshot(download));
        QVERIFY(QFile::exists(folder + QStringLiteral("/model.safetensors")));
        m_hub->clearRequests();
    }

    void startClient() {
        m_client->process.start(QStringLiteral(VEXLO_TEST_ROAD_CLIENT), {kSentence});
        QVERIFY2(m_client->process.waitForStarted(5000), "the text client did not start");
        QDeadlineTimer deadline(10000);
        while (!m_client->ready && !deadline.hasExpired() && m_client->process.state() == QProcess::Running) {
            m_client->process.waitForReadyRead(100);
            m_client->read();
        }
        QVERIFY2(m_client->ready, "the text client did not show its window within 10 s");
    }

    void startApp() {
        m_app->process.setProcessEnvironment(appEnvironment());
        m_app->process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_app->process.start(QStringLiteral(VEXLO_APP_BINARY), {});
        QVERIFY2(m_app->process.waitForStarted(10000), "the application did not start");
        // It seeds its presets early in its start; the hot key is taken a moment later.
        const QString ini = m_home->path() + QStringLiteral("/config/ardelsun/vexlo.ini");
        QTRY_VERIFY2_WITH_TIMEOUT(Preferences(ini).contains(QStringLiteral("settings.presetsV1")) ||
                                      m_app->process.state() != QProcess::Running,
                                  "the application did not seed its presets within 20 s", 20000);
        QTest::qWait(1000);
        m_shellWindows = visibleWindows(m_app->process.processId());
        // Without a tray the application shows its own window; the user goes
        // back to the text window before capturing.
        QVERIFY2(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                          QString::fromLatin1(m_client->window)}),
                 "the text client's window could not be activated");
        QVERIFY2(m_app->process.state() == QProcess::Running, "the application quit at start");
    }

    // Hot key, drag over the sentence, wait for the picker, press the digit.
    void captureAndPick(const QString &digit) {
        QVERIFY2(xdotool({QStringLiteral("key"), QStringLiteral("super+shift+k")}), "xdotool failed");
        QTRY_VERIFY2_WITH_TIMEOUT(!newWindows().isEmpty(), "the selection overlay did not show within 5 s", 5000);
        QTest::qWait(300);
        const QRect r = m_client->sentence.adjusted(-4, -4, 4, 4);
        QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(r.left()), QString::number(r.top()),
                         QStringLiteral("mousedown"), QStringLiteral("1")}));
        QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(r.center().x()),
                         QString::number(r.center().y())}));
        QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(r.right()), QString::number(r.bottom()),
                         QStringLiteral("mouseup"), QStringLiteral("1")}));
        // The picker: a companion window shows once the text is recognized; the
        // endpoint has not been called yet.
        QTRY_VERIFY2_WITH_TIMEOUT(!companionWindows().isEmpty(), "no picker showed within 10 s after the drag",
                                  10000);
        QCOMPARE(m_server->requests().size(), 0);
        QVERIFY(xdotool({QStringLiteral("key"), digit}));
    }

    // Reply asks what the reply should say (the card may fetch suggestions
    // meanwhile); its field has the keyboard, so the user types at once and
    // submits.
    void answerTheReplyCard() {
        QTRY_VERIFY2_WITH_TIMEOUT(!companionWindows().isEmpty(), "the reply card did not show", 5000);
        QTest::qWait(500);
        QVERIFY(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                         QStringLiteral("say yes")}));
        QTest::qWait(300);
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+Return")}));
    }

    // Reads the client's reports until its field holds `expected` or the time is up.
    void waitForClientText(const QString &expected, int ms) {
        QDeadlineTimer deadline(ms);
        while (m_client->text != expected && !deadline.hasExpired()) {
            m_client->process.waitForReadyRead(100);
            m_client->read();
        }
    }

    // Visible windows of the application other than those it showed at start.
    QList<QByteArray> newWindows(const QString &name = {}) const {
        QList<QByteArray> windows = visibleWindows(m_app->process.processId(), name);
        windows.removeIf([this](const QByteArray &id) { return m_shellWindows.contains(id); });
        return windows;
    }

    QList<QByteArray> companionWindows() const { return newWindows(QStringLiteral("^Vexlo$")); }

    // The last request the server received whose body holds `part` (any
    // request for an empty part); none when there is none.
    std::optional<HttpRequestRecord> lastRequest(const QByteArray &part = {}) const {
        const QList<HttpRequestRecord> requests = m_server->requests();
        for (auto it = requests.crbegin(); it != requests.crend(); ++it) {
            if (it->body.contains(part))
                return *it;
        }
        return std::nullopt;
    }

    // Waits until the server has received a request whose body holds `part`.
    bool waitForRequest(int ms, const QByteArray &part = {}) {
        QDeadlineTimer deadline(ms);
        while (!lastRequest(part) && !deadline.hasExpired())
            QTest::qWait(50);
        return lastRequest(part).has_value();
    }

    // The screen as it stands, into the build tree, to look at after a failure.
    static void snapshot(const char *name) {
        if (QScreen *screen = QGuiApplication::primaryScreen())
            screen->grabWindow(0).save(QStringLiteral(VEXLO_TEST_BINARY_DIR "/") + QLatin1String(name));
    }

    // The last request holding `part` carries the recognized text and the stored key.
    void checkPrompt(const QByteArray &part = {}) {
        const std::optional<HttpRequestRecord> request = lastRequest(part);
        QVERIFY(request);
        QVERIFY2(request->target.endsWith("/chat/completions"), request->target.constData());
        QVERIFY2(request->body.contains("Can we meet on Friday at noon"), request->body.constData());
        QVERIFY2(request->header("authorization") == "Bearer road-secret-key", "the stored API key was not sent");
    }

private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsSet("VEXLO_TEST_SECRET_SERVICE"))
            QSKIP("needs the test session: an X display and a private keyring (scripts/test-session)");
        m_windowManager.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_windowManager.process.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        QVERIFY2(m_windowManager.process.waitForStarted(5000), "openbox did not start");
        QTRY_VERIFY2_WITH_TIMEOUT(xdotool({QStringLiteral("get_desktop")}), "openbox did not come up within 10 s",
                                  10000);
        const QByteArray stored =
            run(QStringLiteral("secret-tool"),
                {QStringLiteral("store"), QStringLiteral("--label=x"), QStringLiteral("service"),
                 QStringLiteral("com.ardelsun.vexlo.settings"), QStringLiteral("account"),
                 QStringLiteral("openai_api_key")},
                "road-secret-key");
        QVERIFY2(!stored.isNull(), "secret-tool could not store the API key");
    }

    void init() {
        m_home = std::make_unique<QTemporaryDir>();
        QVERIFY(m_home->isValid());
        m_server = std::make_unique<LoopbackHttpServer>();
        m_server->setHandler([](const HttpRequestRecord &) { return HttpReply::json(200, chatAnswer(kDraft)); });
        m_app = std::make_unique<Child>();
        m_client = std::make_unique<Client>();
    }

    void cleanup() {
        m_client.reset();
        m_app.reset();
        m_server.reset();
        m_hub.reset();
    }

    void cleanupTestCase() { m_windowManager.stop(); }

    void replyIsPastedIntoTheTextWindow() {
        writePreferences();
        startClient();
        startApp();
        if (QTest::currentTestFailed())
            return;
        captureAndPick(QStringLiteral("1"));
        if (QTest::currentTestFailed())
            return;
        answerTheReplyCard();
        if (QTest::currentTestFailed())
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
        placeLocalModel();
        if (QTest::currentTestFailed())
            return;
        writePreferences(ProviderOption::mlxLocal);
        startClient();
        startApp();
        if (QTest::currentTestFailed())
            return;
        captureAndPick(QStringLiteral("1"));
        if (QTest::currentTestFailed())
            return;
        answerTheReplyCard();
        if (QTest::currentTestFailed())
            return;
        // Loading the model and writing take a moment on a busy machine.
        waitForClientText(QString::fromUtf8(kLocalDraft), 30000);
        if (m_client->text != QString::fromUtf8(kLocalDraft))
            snapshot("road-local-failure.png");
        QCOMPARE(m_client->text, QString::fromUtf8(kLocalDraft));
        QCOMPARE(m_server->requests().size(), 0);
        QCOMPARE(m_hub->requests().size(), 0);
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
