#pragma once

// A whole AppState on the capture tests' fakes, with its own model downloader
// over a fake model hub (one small repository per catalogue model) and a cache
// in a temporary folder, plus the shell's windows (tray menu, onboarding,
// local model selection). Preferences can be seeded before start().

#include "FakeHub.h"
#include "FlowRig.h"

#include "app/LocalModelSelection.h"
#include "app/ShellWindows.h"
#include "localmodels/LocalModelDownloader.h"

#include <QTemporaryDir>

#include <memory>

namespace vexlo::test {

class SetupRig {
public:
    SetupRig();
    ~SetupRig();

    // What the permission probes answer at start.
    bool screenGranted = true;
    bool accessibilityGranted = true;
    std::unique_ptr<Preferences> preferences;
    std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
    ManualClock clock;
    FakePermissions *permissions = nullptr;
    ScriptedRuntime *runtime = nullptr;
    FakeHotKeys *hotKeys = nullptr;
    FakeSelector *selector = nullptr;
    std::unique_ptr<FakeHub> hub;
    std::shared_ptr<hub::HubClient> hubClient;
    std::unique_ptr<LocalModelDownloader> downloader;
    qint64 physicalMemory = 16LL * 1024 * 1024 * 1024;

    // Seeds a validated endpoint with a saved key ("sk-test").
    void seedValidatedEndpoint();
    // Seeds the first successful run.
    void seedFirstRun();
    // Puts a catalogue model into the cache as a finished download would.
    void precache(const QString &modelId);

    AppState &start();
    AppState &app() { return *m_app; }
    // A local model selection of its own (tests of the selection alone; the
    // shell has another).
    LocalModelSelection &selection();
    // The onboarding and tray, built on demand (after start()).
    ShellWindows &shell();
    void settle();
    // Lets the downloader refresh its states from the cache.
    void refreshDownloads();

private:
    QTemporaryDir m_dir;
    bool m_seededKey = false;
    std::unique_ptr<AppState> m_app;
    std::unique_ptr<LocalModelSelection> m_selection;
    std::unique_ptr<ShellWindows> m_shell;
};

} // namespace vexlo::test
