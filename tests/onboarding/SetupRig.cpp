/*
 * Builds a whole AppState for a test in two stages. Construction prepares the preferences file,
 * the fake hub and its client, so seeding and precaching work before any application exists.
 * start() then puts fakes into a service set and creates the AppState from it, and selection() and
 * shell() are built on that AppState at first use. The raw pointers to the fakes are borrowed from
 * the service set and stay null until start() has run.
 */
#include "SetupRig.h"

#include "TestSupport.h"
#include "app/KeychainStore.h"
#include "app/PermissionsViewModel.h"
#include "app/ProviderSettingsViewModel.h"

namespace vexlo::test {

SetupRig::SetupRig() {
    preferences = std::make_unique<Preferences>(m_dir.filePath(QStringLiteral("prefs.ini")));
    hub = std::make_unique<FakeHub>();
    // Each catalogue model gets its own letter: the first has an id of forty 'a' and weights
    // patterned from 'a', the second uses 'b', so repositories can be told apart.
    char seed = 'a';
    for (const auto &model : LocalModelDescriptor::catalog()) {
        hub->addRepository(model.id, QString(40, QLatin1Char(seed)),
                           {FakeHub::smallFile(QStringLiteral("config.json"), "{\"seed\":1}"),
                            FakeHub::lfsFile(QStringLiteral("model.safetensors"),
                                             FakeHub::patternBytes(4096, seed))});
        ++seed;
    }
    hub->listen();
    hubClient = std::make_shared<hub::HubClient>(nullptr, QString(),
                                                 hub::HubCache(m_dir.filePath(QStringLiteral("hub"))),
                                                 QUrl(hub->endpoint()));
}

SetupRig::~SetupRig() {
    // The shell and the selection refer to the AppState, and the AppState's services hold a plain
    // pointer to the downloader, so the users go before what they use.
    m_shell.reset();
    m_selection.reset();
    m_app.reset();
    downloader.reset();
}

void SetupRig::seedValidatedEndpoint() {
    // Both key versions are 1, and the URL and model are the defaults, so the stored validation
    // fits the settings start() will load.
    preferences->setValue(ProviderSettingsViewModel::apiKeyVersionKey, qint64(1));
    preferences->setValue(ProviderSettingsViewModel::validatedAPIBaseURLKey, ProviderSettingsViewModel::defaultAPIBaseURL);
    preferences->setValue(ProviderSettingsViewModel::validatedAPIModelNameKey,
                          ProviderSettingsViewModel::defaultModelName);
    preferences->setValue(ProviderSettingsViewModel::validatedAPIKeyVersionKey, qint64(1));
    secrets->items.insert({QString::fromLatin1(KeychainStore::applicationService),
                           QString::fromLatin1(KeychainStore::applicationAPIKeyAccount)},
                          QByteArray("sk-test"));
    m_seededKey = true;
}

void SetupRig::seedFirstRun() { preferences->setValue(PermissionsViewModel::firstWorkflowSuccessKey, true); }

void SetupRig::precache(const QString &modelId) {
    hub::SnapshotRequest request;
    request.repo = *hub::RepoId::parse(modelId);
    const auto result = awaitResult(hubClient->snapshot(request));
    QVERIFY(!result.error);
}

AppState &SetupRig::start() {
    downloader = std::make_unique<LocalModelDownloader>(hubClient);
    auto services = AppServices::null();
    auto &p = *services->platform;
    auto pe = std::make_unique<FakePermissions>();
    // The flags are copied here, so changing them on the rig after start() has no effect; use the
    // permissions pointer instead.
    pe->screen = screenGranted;
    pe->accessibility = accessibilityGranted;
    permissions = pe.get();
    p.permissions = std::move(pe);
    auto h = std::make_unique<FakeHotKeys>();
    hotKeys = h.get();
    p.hotKeys = std::move(h);
    auto se = std::make_unique<FakeSelector>();
    selector = se.get();
    p.regionSelector = std::move(se);
    p.screenshots = std::make_unique<FakeScreenshots>();
    p.secrets = secrets;
    auto rt = std::make_unique<ScriptedRuntime>();
    runtime = rt.get();
    services->localModels = std::move(rt);
    services->clock = &clock;
    services->downloader = downloader.get();
    auto keychain = std::make_shared<KeychainStore>(QString::fromLatin1(KeychainStore::applicationService),
                                                    QString::fromLatin1(KeychainStore::applicationAPIKeyAccount),
                                                    secrets);
    m_app = std::make_unique<AppState>(*preferences, keychain, services);
    settle();
    // The keyring is read off the GUI thread.
    if (m_seededKey)
        QTest::qWaitFor([this] { return m_app->providerSettingsViewModel().isAPIKeyConfigured(); }, 5000);
    settle();
    return *m_app;
}

LocalModelSelection &SetupRig::selection() {
    if (!m_selection) {
        // Captured by value: changing physicalMemory after the first call does not reach the
        // selection already built.
        const qint64 memory = physicalMemory;
        m_selection = std::make_unique<LocalModelSelection>(*m_app, [memory] { return memory; });
    }
    return *m_selection;
}

ShellWindows &SetupRig::shell() {
    if (!m_shell)
        m_shell = std::make_unique<ShellWindows>(*m_app);
    return *m_shell;
}

void SetupRig::settle() {
    // Handling one event may queue another, so a single drain would not be enough.
    for (int i = 0; i < 5; ++i)
        ManualClock::drainEvents();
}

void SetupRig::refreshDownloads() {
    awaitResult(downloader->refreshDownloadStates());
    settle();
}

} // namespace vexlo::test
