#pragma once

// What every road test needs to walk the whole road as a user does, with the
// real application binary: a fresh home, a window manager, a loopback
// endpoint, the peer text window, the fake hub with a downloaded local model,
// and the user's moves (hot key, drag over the sentence, preset key, typing
// into the reply card) driven from the outside with xdotool.

#include "FakeHub.h"
#include "LoopbackHttpServer.h"
#include "TinyModel.h"
#include "app/AppState.h"
#include "app/ProviderSettingsViewModel.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace vexlo::test::road {

// The sentence the peer window shows, and the endpoint's draft.
inline const QString kSentence = QStringLiteral("Can we meet on Friday at noon");
inline const QByteArray kDraft = "Friday at noon works for me";

// Runs a short command to its end; its standard output, or a null array when it failed.
QByteArray run(const QString &program, const QStringList &arguments, const QByteArray &input = {},
               const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

bool xdotool(const QStringList &arguments);

// Visible windows of a process (the application's selection overlay, its companion).
// With a name, only windows of that title (the companion is "Vexlo").
QList<QByteArray> visibleWindows(qint64 pid, const QString &name = {});

// A child process stopped (TERM, then KILL) when the holder goes.
struct Child {
    QProcess process;
    ~Child() { stop(); }
    void stop();
};

// The peer text client: the sentence's rectangle on screen and the field's text.
struct Client : Child {
    QByteArray buffer;
    QByteArray window;
    QRect sentence;
    QString text;
    bool ready = false;

    void read();
};

// A chat-completions answer with the given content.
QByteArray chatAnswer(const QByteArray &content);

class RoadFixture : public QObject {
    Q_OBJECT

protected:
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<LoopbackHttpServer> m_server;
    Child m_windowManager;
    std::unique_ptr<Child> m_app;
    std::unique_ptr<Client> m_client;
    // The application's own windows once it has started (without a tray, the
    // window that stands in for it): not the selector's, not the companion's.
    QList<QByteArray> m_shellWindows;

    std::unique_ptr<test::FakeHub> m_hub;

    // Once per class: the window manager and the stored API key. Skips
    // outside the test session.
    void startSession();
    void stopSession() { m_windowManager.stop(); }
    // Per test: a fresh home, an endpoint that answers kDraft, no processes yet.
    void startRoad();
    void stopRoad();

    QProcessEnvironment appEnvironment() const;

    // Logging rules for the application (QT_LOGGING_RULES); when set, what it
    // logs goes to a file in the fresh home instead of the test's output,
    // and appLog() reads it.
    QString m_appLogRules;
    QString appLog() const;

    // What the onboarding saves for the OpenAI-compatible endpoint, and, with
    // the local provider chosen, what a user who then picked the local model
    // and downloaded it has: a text model, or in vision mode a vision model.
    struct LocalChoice {
        QString modelID;
        bool vision = false;
    };
    void writePreferences(ProviderOption provider = ProviderOption::openAIAPI,
                          std::optional<LocalChoice> local = std::nullopt);

    // A local model's snapshot, downloaded from the fake hub into the hub
    // cache of the fresh home (where the application looks under its
    // XDG_CACHE_HOME), as the model downloader leaves it.
    void placeLocalModel(const QString &modelID, const QList<test::TinyModelFile> &modelFiles);

    void startClient();
    void startApp();
    // Hot key, drag over the sentence, wait for the picker, press the digit.
    void captureAndPick(const QString &digit);
    // Reply asks what the reply should say; the user types it and submits.
    void answerTheReplyCard();
    // Reads the client's reports until its field holds `expected` or the time is up.
    void waitForClientText(const QString &expected, int ms);

    // Starts the text window and the application, captures the sentence,
    // picks Reply and answers its card. False when a step failed.
    bool answerReplyAfterCapture();

    // The reply road with a downloaded local model: the user captures, picks
    // Reply, answers its card and gets `draft` pasted into the text window
    // within `ms`; neither the endpoint nor the hub is asked. A failure leaves
    // a picture of the screen under `failureImage`.
    void walkTheLocalReplyRoad(const QString &modelID, const QList<test::TinyModelFile> &modelFiles, LocalChoice choice,
                               const QByteArray &draft, int ms, const char *failureImage);

    // Visible windows of the application other than those it showed at start.
    QList<QByteArray> newWindows(const QString &name = {}) const;
    QList<QByteArray> companionWindows() const;

    // The last request the server received whose body holds `part` (any
    // request for an empty part); none when there is none.
    std::optional<HttpRequestRecord> lastRequest(const QByteArray &part = {}) const;
    // Waits until the server has received a request whose body holds `part`.
    bool waitForRequest(int ms, const QByteArray &part = {});

    // The screen as it stands, into the build tree, to look at after a failure.
    static void snapshot(const char *name);
};

} // namespace vexlo::test::road
