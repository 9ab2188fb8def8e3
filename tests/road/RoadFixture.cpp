/*
 * Runs each step of a road against child processes and waits on visible results such as windows,
 * log text, requests and the client's reports. The order matters: startSession once, startRoad per
 * test, then preferences and any local model, then startClient, and startApp last, because the
 * application takes its environment, settings and hub address at start and the client's window is
 * activated after that. The steps share the temporary home, the loopback server, the hub and the
 * list of windows seen at start. A failed check returns only from the step it stands in, so
 * callers look at QTest::currentTestFailed() before going on.
 */
#include "RoadFixture.h"

#include "TestSupport.h"
#include "app/LocalModelSelection.h"
#include "app/PermissionsViewModel.h"
#include "base/Preferences.h"
#include "runtime/hub/HubClient.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QUrl>

namespace vexlo::test::road {

// Null means failure and an empty but non-null array means success without output; callers test
// isNull() and rely on that difference. It blocks for up to 5 s to start and 10 s to finish.
QByteArray run(const QString &program, const QStringList &arguments, const QByteArray &input,
               const QProcessEnvironment &env) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    if (!process.waitForStarted(5000))
        return {};
    // A command that reads its input to the end would wait until the timeout if the channel stayed
    // open. An empty, non-null input still closes it.
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(2000);
        return {};
    }
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    const QByteArray out = process.readAllStandardOutput();
    // Commands such as "xdotool key" print nothing, and a null array here would report their
    // success as a failure.
    return out.isNull() ? QByteArray("") : out;
}

bool xdotool(const QStringList &arguments) { return !run(QStringLiteral("xdotool"), arguments).isNull(); }

// One window id per output line: "11\n25\n" gives "11" and "25". A failed search and a search
// without matches both give an empty list, so a caller that polls simply asks again.
QList<QByteArray> visibleWindows(qint64 pid, const QString &name) {
    QStringList arguments{QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                          QString::number(pid)};
    if (!name.isEmpty())
        arguments << QStringLiteral("--name") << name;
    const QByteArray out = run(QStringLiteral("xdotool"), arguments);
    // Splitting an empty array gives one empty element, which would look like a window; trimming
    // also keeps the last newline from adding such an element.
    return out.trimmed().isEmpty() ? QList<QByteArray>{} : out.trimmed().split('\n');
}

// Does nothing for a process that has ended or was never started, so an explicit stop followed by
// the destructor is fine. The last wait lets the killed process end before its QProcess is
// destroyed.
void Child::stop() {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

// Takes what has arrived without waiting, so callers wait for output first. A later report
// replaces an earlier one.
void Client::read() {
    buffer += process.readAllStandardOutput();
    int end;
    // Output arrives in arbitrary pieces, so only whole lines are handled: "text a\nte" handles
    // "text a" and keeps "te" for the next read.
    while ((end = buffer.indexOf('\n')) >= 0) {
        const QByteArray line = buffer.left(end);
        buffer.remove(0, end + 1);
        const QList<QByteArray> parts = line.split(' ');
        // The window id is the second field, and the last four are x, y, width and height on
        // screen; the third is not used.
        if (line.startsWith("ready ") && parts.size() == 7) {
            window = parts[1];
            sentence = QRect(parts[3].toInt(), parts[4].toInt(), parts[5].toInt(), parts[6].toInt());
            ready = true;
        } else if (line.startsWith("text")) {
            // The value is percent-encoded, so a line break inside it cannot end the report: "text
            // Why%20not" sets "Why not". A bare "text" sets an empty string.
            text = QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(5)));
        }
    }
}

// Built as JSON objects rather than joined strings, so quotes and line breaks in the content are
// escaped. The content must be UTF-8.
QByteArray chatAnswer(const QByteArray &content) {
    QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")},
                        {QStringLiteral("content"), QString::fromUtf8(content)}};
    QJsonObject choice{{QStringLiteral("index"), 0},
                       {QStringLiteral("message"), message},
                       {QStringLiteral("finish_reason"), QStringLiteral("stop")}};
    QJsonObject body{{QStringLiteral("id"), QStringLiteral("road-1")},
                     {QStringLiteral("object"), QStringLiteral("chat.completion")},
                     {QStringLiteral("model"), QStringLiteral("road-model")},
                     {QStringLiteral("choices"), QJsonArray{choice}}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

void RoadFixture::startSession() {
    if (qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsSet("VEXLO_TEST_SECRET_SERVICE"))
        QSKIP("needs the test session: an X display and a private keyring (scripts/test-session)");
    m_windowManager.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_windowManager.process.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    QVERIFY2(m_windowManager.process.waitForStarted(5000), "openbox did not start");
    // A started process does not manage windows yet, so the query is repeated until it succeeds;
    // startApp needs a working window manager to activate the text window.
    QTRY_VERIFY2_WITH_TIMEOUT(xdotool({QStringLiteral("get_desktop")}), "openbox did not come up within 10 s", 10000);
    // The key goes in through standard input. RoadTest compares the authorization header with this
    // same value, so the two must change together.
    const QByteArray stored = run(QStringLiteral("secret-tool"),
                                  {QStringLiteral("store"), QStringLiteral("--label=x"), QStringLiteral("service"),
                                   QStringLiteral("com.ardelsun.vexlo.settings"), QStringLiteral("account"),
                                   QStringLiteral("openai_api_key")},
                                  "road-secret-key");
    QVERIFY2(!stored.isNull(), "secret-tool could not store the API key");
}

void RoadFixture::startRoad() {
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    m_server = std::make_unique<LoopbackHttpServer>();
    // Every request gets the same draft whatever its path or body, so tests look at the recorded
    // requests to see what was asked.
    m_server->setHandler([](const HttpRequestRecord &) { return HttpReply::json(200, chatAnswer(kDraft)); });
    m_app = std::make_unique<Child>();
    m_client = std::make_unique<Client>();
    // Rules set by one test would otherwise send the next test's application log to a file.
    m_appLogRules.clear();
}

// The client and the application stop before the servers they may still be talking to. The home
// stays until the next startRoad replaces it.
void RoadFixture::stopRoad() {
    m_client.reset();
    m_app.reset();
    m_server.reset();
    m_hub.reset();
}

// Starts from the system environment so that the display and the session's other settings reach
// the application. The config and cache folders must match the paths used in writePreferences and
// placeLocalModel.
QProcessEnvironment RoadFixture::appEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString root = m_home->path();
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
    // Models are looked for where a fresh home keeps them; anything the
    // application would fetch goes to the fake hub, which counts it.
    env.remove(QStringLiteral("VEXLO_HUB_CACHE"));
    // The hub exists only after placeLocalModel, which therefore has to run before startApp.
    if (m_hub)
        env.insert(QStringLiteral("HF_ENDPOINT"), m_hub->endpoint());
    // One engine worker leaves the machine's other cores to the rest.
    env.insert(QStringLiteral("VEXLO_ENGINE_THREADS"), QStringLiteral("1"));
    if (!m_appLogRules.isEmpty())
        env.insert(QStringLiteral("QT_LOGGING_RULES"), m_appLogRules);
    return env;
}

// Gives the whole log since the application started, so counts of a message are totals. A file
// that does not exist yet reads as empty, which lets callers poll.
QString RoadFixture::appLog() const {
    QFile file(m_home->filePath(QStringLiteral("app.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Needs the server from startRoad for its address, and must run before startApp.
void RoadFixture::writePreferences(ProviderOption provider, std::optional<LocalChoice> local) {
    const QString dir = m_home->path() + QStringLiteral("/config/ardelsun");
    QVERIFY(QDir().mkpath(dir));
    Preferences prefs(dir + QStringLiteral("/vexlo.ini"));
    prefs.setValue(ProviderSettingsViewModel::providerKey, rawValue(provider));
    // A vision choice also switches the capture mode, so that the image itself goes to the model;
    // a text choice leaves that mode unset.
    if (local && local->vision) {
        prefs.setValue(ProviderSettingsViewModel::localVisionModelIDKey, local->modelID);
        prefs.setValue(LocalModelSelection::visionDownloadCompletedKey, true);
        prefs.setValue(LocalModelSelection::visionPromptDismissedKey, true);
        prefs.setValue(AppState::captureUnderstandingModeKey, QStringLiteral("vision_image"));
    } else if (local) {
        prefs.setValue(ProviderSettingsViewModel::localModelIDKey, local->modelID);
        prefs.setValue(LocalModelSelection::textDownloadCompletedKey, true);
        prefs.setValue(LocalModelSelection::textPromptDismissedKey, true);
    }
    prefs.setValue(ProviderSettingsViewModel::modelNameKey, QStringLiteral("road-model"));
    prefs.setValue(ProviderSettingsViewModel::apiBaseURLKey, m_server->baseURL() + QStringLiteral("/v1"));
    // The onboarding's test request succeeded for this endpoint, model and key.
    prefs.setValue(ProviderSettingsViewModel::apiKeyVersionKey, 1);
    // Address, model name and key version repeat the values saved just above; change both sides
    // together, or the saved check no longer describes the current settings.
    prefs.setValue(ProviderSettingsViewModel::validatedAPIBaseURLKey, m_server->baseURL() + QStringLiteral("/v1"));
    prefs.setValue(ProviderSettingsViewModel::validatedAPIModelNameKey, QStringLiteral("road-model"));
    prefs.setValue(ProviderSettingsViewModel::validatedAPIKeyVersionKey, 1);
    prefs.setValue(PermissionsViewModel::onboardingCompletedKey, true);
    prefs.setValue(PermissionsViewModel::firstWorkflowSuccessKey, true);
    // The application is another process that reads this file, so the values have to be written
    // out before it starts.
    prefs.sync();
}

void RoadFixture::placeLocalModel(const QString &modelID, const QList<test::TinyModelFile> &modelFiles) {
    m_hub = std::make_unique<test::FakeHub>();
    m_hub->addRepository(modelID, QString(40, QLatin1Char('a')), test::FakeHub::modelFiles(modelFiles));
    QVERIFY(m_hub->listen());
    hub::HubClient client(nullptr, {}, hub::HubCache(m_home->path() + QStringLiteral("/cache/vexlo/hub")),
                          QUrl(m_hub->endpoint()));
    hub::SnapshotRequest download;
    // The model id must be one that parse accepts, such as "mlx-community/SmolLM3-3B-4bit",
    // because the result is dereferenced directly.
    download.repo = *hub::RepoId::parse(modelID);
    // The qualifier matters: a plain run would find this namespace's process runner.
    const QString folder = test::run(client.snapshot(download));
    for (const test::TinyModelFile &file : modelFiles)
        QVERIFY2(QFile::exists(folder + QLatin1Char('/') + file.path), qPrintable(file.path));
    // Forgets the download's own requests, so a later count of zero means the application fetched
    // nothing.
    m_hub->clearRequests();
}

void RoadFixture::startClient() {
    m_client->process.start(QStringLiteral(VEXLO_TEST_ROAD_CLIENT), {kSentence});
    QVERIFY2(m_client->process.waitForStarted(5000), "the text client did not start");
    QDeadlineTimer deadline(10000);
    // Also ends when the client exits, so a crash at start fails at once instead of after the full
    // 10 s.
    while (!m_client->ready && !deadline.hasExpired() && m_client->process.state() == QProcess::Running) {
        m_client->process.waitForReadyRead(100);
        m_client->read();
    }
    QVERIFY2(m_client->ready, "the text client did not show its window within 10 s");
}

// Needs a client that is ready, since its window is activated at the end.
void RoadFixture::startApp() {
    m_app->process.setProcessEnvironment(appEnvironment());
    if (m_appLogRules.isEmpty()) {
        m_app->process.setProcessChannelMode(QProcess::ForwardedChannels);
    } else {
        m_app->process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        m_app->process.setStandardErrorFile(m_home->filePath(QStringLiteral("app.log")));
    }
    m_app->process.start(QStringLiteral(VEXLO_APP_BINARY), {});
    QVERIFY2(m_app->process.waitForStarted(10000), "the application did not start");
    // It seeds its presets early in its start; the hot key is taken a moment later.
    const QString ini = m_home->path() + QStringLiteral("/config/ardelsun/vexlo.ini");
    // Each poll opens the file anew to see what the other process wrote. An early exit ends the
    // wait too and is reported by the last check of this method.
    QTRY_VERIFY2_WITH_TIMEOUT(Preferences(ini).contains(QStringLiteral("settings.presetsV1")) ||
                                  m_app->process.state() != QProcess::Running,
                              "the application did not seed its presets within 20 s", 20000);
    QTest::qWait(1000);
    // Must be taken before any capture: newWindows leaves out these ids, and an overlay listed
    // here would never count as new.
    m_shellWindows = visibleWindows(m_app->process.processId());
    // Without a tray the application shows its own window; the user goes
    // back to the text window before capturing.
    QVERIFY2(
        xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::fromLatin1(m_client->window)}),
        "the text client's window could not be activated");
    QVERIFY2(m_app->process.state() == QProcess::Running, "the application quit at start");
}

void RoadFixture::captureAndPick(const QString &digit) {
    QVERIFY2(xdotool({QStringLiteral("key"), QStringLiteral("super+shift+k")}), "xdotool failed");
    QTRY_VERIFY2_WITH_TIMEOUT(!newWindows().isEmpty(), "the selection overlay did not show within 5 s", 5000);
    QTest::qWait(300);
    // Four pixels of margin keep the edge letters inside. A sentence at 100,200 sized 300 by 40
    // gives a drag from 96,196 to 403,243, as right() and bottom() name the last pixel. RoadTest
    // repeats this margin to find where the pointer was left.
    const QRect r = m_client->sentence.adjusted(-4, -4, 4, 4);
    QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(r.left()), QString::number(r.top()),
                     QStringLiteral("mousedown"), QStringLiteral("1")}));
    // Gives the drag a movement while the button is held, between press and release.
    QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(r.center().x()), QString::number(r.center().y())}));
    QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(r.right()), QString::number(r.bottom()),
                     QStringLiteral("mouseup"), QStringLiteral("1")}));
    // The picker: a companion window shows once the capture is read; the
    // endpoint has not been called yet.
    QTRY_VERIFY2_WITH_TIMEOUT(!companionWindows().isEmpty(), "no picker showed within 10 s after the drag", 10000);
    // Counts from startRoad on, so no request may come before the capture.
    QCOMPARE(m_server->requests().size(), 0);
    QVERIFY(xdotool({QStringLiteral("key"), digit}));
}

// The card may fetch suggestions meanwhile; its field has the keyboard, so
// the user types at once and submits.
void RoadFixture::answerTheReplyCard() {
    QTRY_VERIFY2_WITH_TIMEOUT(!companionWindows().isEmpty(), "the reply card did not show", 5000);
    // The picker is a companion window as well, so the pause gives the card time to take its
    // place.
    QTest::qWait(500);
    // RoadTest finds the reply's request by these words in its body.
    QVERIFY(
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("say yes")}));
    QTest::qWait(300);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+Return")}));
}

// Running out of time is not a failure here; callers compare the text afterwards, often after
// taking a picture of the screen.
void RoadFixture::waitForClientText(const QString &expected, int ms) {
    QDeadlineTimer deadline(ms);
    while (m_client->text != expected && !deadline.hasExpired()) {
        m_client->process.waitForReadyRead(100);
        m_client->read();
    }
}

bool RoadFixture::answerReplyAfterCapture() {
    startClient();
    startApp();
    if (QTest::currentTestFailed())
        return false;
    captureAndPick(QStringLiteral("1"));
    if (QTest::currentTestFailed())
        return false;
    answerTheReplyCard();
    return !QTest::currentTestFailed();
}

void RoadFixture::walkTheLocalReplyRoad(const QString &modelID, const QList<test::TinyModelFile> &modelFiles,
                                        LocalChoice choice, const QByteArray &draft, int ms, const char *failureImage) {
    placeLocalModel(modelID, modelFiles);
    if (QTest::currentTestFailed())
        return;
    writePreferences(ProviderOption::mlxLocal, choice);
    // Also stops after a failure in writePreferences, since the current test's state is checked
    // inside.
    if (!answerReplyAfterCapture())
        return;
    waitForClientText(QString::fromUtf8(draft), ms);
    // The picture comes first because a failing QCOMPARE returns at once.
    if (m_client->text != QString::fromUtf8(draft))
        snapshot(failureImage);
    QCOMPARE(m_client->text, QString::fromUtf8(draft));
    QCOMPARE(m_server->requests().size(), 0);
    QCOMPARE(m_hub->requests().size(), 0);
}

QList<QByteArray> RoadFixture::newWindows(const QString &name) const {
    QList<QByteArray> windows = visibleWindows(m_app->process.processId(), name);
    // Compares ids, not titles: with "11" seen at start and "11" and "25" visible now, "25" is
    // left.
    windows.removeIf([this](const QByteArray &id) { return m_shellWindows.contains(id); });
    return windows;
}

QList<QByteArray> RoadFixture::companionWindows() const { return newWindows(QStringLiteral("^Vexlo$")); }

std::optional<HttpRequestRecord> RoadFixture::lastRequest(const QByteArray &part) const {
    const QList<HttpRequestRecord> requests = m_server->requests();
    // Searches from the newest back. The reply card may ask for suggestions too, so the newest
    // request need not be the one wanted.
    for (auto it = requests.crbegin(); it != requests.crend(); ++it) {
        if (it->body.contains(part))
            return *it;
    }
    return std::nullopt;
}

bool RoadFixture::waitForRequest(int ms, const QByteArray &part) {
    QDeadlineTimer deadline(ms);
    while (!lastRequest(part) && !deadline.hasExpired())
        QTest::qWait(50);
    // Looks once more, so a request that came in during the last pause still counts.
    return lastRequest(part).has_value();
}

void RoadFixture::snapshot(const char *name) {
    // Without a screen no picture is taken and the test's result is unchanged. Window 0 is the
    // whole screen, and a picture of the same name is overwritten.
    if (QScreen *screen = QGuiApplication::primaryScreen())
        screen->grabWindow(0).save(QStringLiteral(VEXLO_TEST_BINARY_DIR "/") + QLatin1String(name));
}

} // namespace vexlo::test::road
