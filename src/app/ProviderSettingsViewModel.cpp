/*
 * Holds the editable provider settings, writes them to the preferences as they change, and builds
 * generation providers from them. A setter updates its field, signals, persists, and then
 * refreshes whatever depends on it: the provider mode, the download flags or the validation
 * record. An endpoint counts as validated only while its URL, model name and key version match
 * those recorded by the last successful test. Keyring and network work runs in coroutines that
 * hold a QPointer to the model and test it after each wait, because the model may be destroyed
 * meanwhile.
 */
#include "app/ProviderSettingsViewModel.h"

#include "app/AppServices.h"
#include "app/AppState.h"
#include "app/KeychainStore.h"
#include "generation/OpenAIGenerationProvider.h"
#include "generation/NetworkSession.h"
#include "localmodels/LocalModelDescriptor.h"
#include "localmodels/LocalModelDownloader.h"
#include "localmodels/MLXVLMGenerationProvider.h"

#include <QPointer>

namespace vexlo {

// These strings are what persistSettings stores and the constructor compares against, so changing
// one makes existing preferences unreadable.
QString rawValue(ProviderOption option) {
    return option == ProviderOption::mlxLocal ? QStringLiteral("mlx_local") : QStringLiteral("openai_api");
}

// Strict counterpart of rawValue: unknown text gives nullopt and leaves the fallback to the
// caller, whereas the constructor treats anything but the local value as the API.
std::optional<ProviderOption> providerOptionFromRaw(const QString &raw) {
    if (raw == QLatin1String("openai_api"))
        return ProviderOption::openAIAPI;
    if (raw == QLatin1String("mlx_local"))
        return ProviderOption::mlxLocal;
    return std::nullopt;
}

QString displayName(ProviderOption option) {
    return option == ProviderOption::mlxLocal ? QStringLiteral("Local (MLX)") : QStringLiteral("OpenAI-Compatible API");
}

QList<ProviderOption> allProviderOptions() { return {ProviderOption::openAIAPI, ProviderOption::mlxLocal}; }

QString rawValue(ProviderMode mode) {
    switch (mode) {
    case ProviderMode::api:
        return QStringLiteral("API Mode");
    case ProviderMode::local:
        return QStringLiteral("Local Mode");
    case ProviderMode::notConfigured:
        return QStringLiteral("Not Configured");
    }
    // Reached only for a value outside the enumerators.
    return {};
}

namespace {

// Canonically equivalent texts compare equal.
bool sameText(const QString &a, const QString &b) {
    // QString compares code units, so an é typed as one character and an é made of e plus a
    // combining accent would differ without normalization. Case still matters.
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

} // namespace

// Loads the stored settings, with defaults for missing ones. The key itself is not read here, so
// an API provider starts as not configured until loadAPIKeyState has finished. The two refreshes
// come last because they depend on the selected provider and the model IDs.
ProviderSettingsViewModel::ProviderSettingsViewModel(AppState &app, QObject *parent) : QObject(parent), m_app(app) {
    Preferences &prefs = m_app.defaults();
    m_selectedProvider = prefs.string(providerKey) == QStringLiteral("mlx_local") ? ProviderOption::mlxLocal
                                                                                   : ProviderOption::openAIAPI;
    m_modelName = prefs.trimmedString(modelNameKey, defaultModelName);
    m_apiBaseURL = prefs.trimmedString(apiBaseURLKey, defaultAPIBaseURL);
    m_localModelID = loadLocalModel(localModelIDKey, false);
    m_localVisionModelID = loadLocalModel(localVisionModelIDKey, true);
    // The limit the local vision provider will apply.
    m_visionMaxOutputTokens = MLXVLMGenerationProvider::maxOutputTokens(&prefs);
    m_apiKeyVersion = prefs.intValue(apiKeyVersionKey).value_or(0);
    m_validatedAPIBaseURL = prefs.string(validatedAPIBaseURLKey);
    m_validatedAPIModelName = prefs.string(validatedAPIModelNameKey);
    m_validatedAPIKeyVersion = prefs.intValue(validatedAPIKeyVersionKey).value_or(0);
    refreshSelectedModelDownloadFlags();
    refreshProviderMode();
}

ProviderSettingsViewModel::~ProviderSettingsViewModel() = default;

// A network manager supplied by the services takes precedence over the shared one.
QNetworkAccessManager *ProviderSettingsViewModel::network() const {
    return m_app.services().network ? m_app.services().network : NetworkSession::shared();
}

// Accepts a stored ID only if the model is known and of the wanted category. A text model's ID
// found under the vision key, for instance, gives the default vision model instead.
QString ProviderSettingsViewModel::loadLocalModel(const QString &key, bool vision) const {
    const auto category = vision ? LocalModelCategory::vision : LocalModelCategory::text;
    const QString stored = m_app.defaults().trimmedString(key);
    if (!stored.isEmpty())
        if (const auto model = LocalModelDescriptor::lookup(stored); model && model->category == category)
            return stored;
    return LocalModelDescriptor::defaultModel(category).id;
}

QCoro::Task<> ProviderSettingsViewModel::loadAPIKeyState() {
    QPointer<ProviderSettingsViewModel> self(this);
    const auto keychain = m_app.keychain();
    // A save or removal that finishes while this read runs knows better.
    const qint64 versionAtStart = m_apiKeyVersion;
    bool configured = false;
    bool failed = false;
    try {
        const auto key = co_await keychain->read(keychain->apiKeyAccount());
        configured = key && !key->isEmpty();
    } catch (...) {
        // The failure is only noted here, because self has to be tested before any member is
        // touched.
        failed = true;
    }
    // Each successful save or removal raises the version. If the read began at version 4 and a
    // save made it 5 meanwhile, the result is out of date and is dropped.
    if (!self || m_apiKeyVersion != versionAtStart)
        co_return;
    // A failed read leaves configured false, so the API mode then shows as not configured in
    // addition to the error.
    m_isAPIKeyConfigured = configured;
    if (failed)
        m_app.setSettingsError(QStringLiteral("Could not read API key from keyring."));
    refreshProviderMode();
}

void ProviderSettingsViewModel::setSelectedProvider(ProviderOption provider) {
    m_selectedProvider = provider;
    emit changed();
    persistSettings();
    refreshProviderMode();
    refreshSelectedModelDownloadFlags();
}

void ProviderSettingsViewModel::setModelName(const QString &name) {
    const QString old = m_modelName;
    m_modelName = name;
    emit changed();
    handleEndpointFieldChange(old, name);
}

void ProviderSettingsViewModel::setAPIBaseURL(const QString &url) {
    const QString old = m_apiBaseURL;
    m_apiBaseURL = url;
    emit changed();
    handleEndpointFieldChange(old, url);
}

void ProviderSettingsViewModel::setLocalModelID(const QString &id) {
    m_localModelID = id;
    emit changed();
    persistSettings();
    refreshSelectedModelDownloadFlags();
}

// The download flags follow the vision model only in vision capture mode; otherwise the refresh
// looks at the text model again.
void ProviderSettingsViewModel::setLocalVisionModelID(const QString &id) {
    m_localVisionModelID = id;
    emit changed();
    persistSettings();
    refreshSelectedModelDownloadFlags();
}

// Signals the entered value first and the corrected one second, so a view that shows the raw entry
// is told to change it back. Entering 10 signals 10 and then 64; entering 5000 ends at 4096. Only
// the clamped value is stored.
void ProviderSettingsViewModel::setLocalVisionMaxOutputTokens(qint64 tokens) {
    m_visionMaxOutputTokens = tokens;
    emit changed();
    const qint64 clamped = std::clamp(tokens, minVisionMaxOutputTokens, maxVisionMaxOutputTokens);
    if (clamped != tokens) {
        m_visionMaxOutputTokens = clamped;
        emit changed();
    }
    persistSettings();
}

// The text is stored as typed, but only a change beyond surrounding blanks costs the validation:
// adding a trailing space to the model name keeps it, adding a letter clears it. Typing the old
// name back does not restore it, since the record is gone by then.
void ProviderSettingsViewModel::handleEndpointFieldChange(const QString &oldValue, const QString &newValue) {
    persistSettings();
    if (!sameText(oldValue.trimmed(), newValue.trimmed()))
        clearValidation();
}

// Writes the whole group on any change, so settings that were never edited are stored with their
// current values too.
void ProviderSettingsViewModel::persistSettings() {
    Preferences &prefs = m_app.defaults();
    prefs.setValue(providerKey, rawValue(m_selectedProvider));
    prefs.setValue(modelNameKey, m_modelName);
    prefs.setValue(apiBaseURLKey, m_apiBaseURL);
    prefs.setValue(localModelIDKey, m_localModelID);
    prefs.setValue(localVisionModelIDKey, m_localVisionModelID);
    prefs.setValue(localVisionMaxOutputTokensKey, m_visionMaxOutputTokens);
}

// Local mode does not depend on a downloaded model, only on the selection; the API mode needs a
// stored key but no validation.
void ProviderSettingsViewModel::refreshProviderMode() {
    m_providerName = displayName(m_selectedProvider);
    m_providerMode = m_selectedProvider == ProviderOption::mlxLocal ? ProviderMode::local
                     : m_isAPIKeyConfigured                         ? ProviderMode::api
                                                                    : ProviderMode::notConfigured;
    emit changed();
}

void ProviderSettingsViewModel::clearValidation() {
    m_validatedAPIBaseURL.reset();
    m_validatedAPIModelName.reset();
    // Key versions start at 0 and only count up, so -1 matches none of them. It is stored rather
    // than removed because a missing entry is loaded as 0, which would equal the version of a key
    // that was never changed.
    m_validatedAPIKeyVersion = -1;
    m_validationSuccess.reset();
    Preferences &prefs = m_app.defaults();
    prefs.remove(validatedAPIBaseURLKey);
    prefs.remove(validatedAPIModelNameKey);
    prefs.setValue(validatedAPIKeyVersionKey, qint64(-1));
    emit changed();
}

// Takes the tested values as arguments instead of reading the fields, which may have been edited
// while the test ran.
void ProviderSettingsViewModel::markAPIValidated(const QString &baseURL, const QString &modelName,
                                                 qint64 keyVersion) {
    m_validatedAPIBaseURL = baseURL;
    m_validatedAPIModelName = modelName;
    m_validatedAPIKeyVersion = keyVersion;
    Preferences &prefs = m_app.defaults();
    prefs.setValue(validatedAPIBaseURLKey, baseURL);
    prefs.setValue(validatedAPIModelNameKey, modelName);
    prefs.setValue(validatedAPIKeyVersionKey, keyVersion);
    emit changed();
}

// Compares the current settings with the recorded ones on each call, so no flag can go stale. If
// the test passed at key version 3 and a new key makes it 4, the result is false even with the
// same URL and model.
bool ProviderSettingsViewModel::isAPIConfigurationValidated() const {
    return m_isAPIKeyConfigured &&
           sameText(m_apiBaseURL.trimmed(), m_validatedAPIBaseURL.value_or(QString()).trimmed()) &&
           sameText(m_modelName.trimmed(), m_validatedAPIModelName.value_or(QString()).trimmed()) &&
           m_apiKeyVersion == m_validatedAPIKeyVersion;
}

// For a local model a running download is enough, which lets onboarding move on while it
// continues. The API has no such middle state and must be validated.
bool ProviderSettingsViewModel::isGenerationSetupUnderway() const {
    if (m_selectedProvider == ProviderOption::mlxLocal)
        return m_selectedDownloaded || m_selectedDownloading;
    return isAPIConfigurationValidated();
}

bool ProviderSettingsViewModel::isVisionCaptureMode() const {
    return m_app.captureUnderstandingMode() == CaptureUnderstandingMode::visionImage;
}

QString ProviderSettingsViewModel::activeModeSummary() const {
    return displayName(m_selectedProvider) + QStringLiteral(" • ") +
           (isVisionCaptureMode() ? QStringLiteral("Vision Image") : QStringLiteral("OCR Text"));
}

QString ProviderSettingsViewModel::dataHandlingDescription() const {
    const bool vision = isVisionCaptureMode();
    if (m_selectedProvider == ProviderOption::mlxLocal)
        return vision ? QStringLiteral("Captured screenshots remain on this computer for local Vision generation "
                                       "after a vision model is downloaded.")
                      : QStringLiteral("Local (MLX) runs recognized text entirely on this computer. No network calls "
                                       "are made for generation.");
    return vision ? QStringLiteral("Captured screenshots are sent to the configured API endpoint for Vision generation.")
                  : QStringLiteral("Recognized text is sent to the configured API endpoint. Screenshots stay on this "
                                   "computer.");
}

// Capture mode decides which local model is used, so the provider has to be built after the mode
// is settled. The API provider is handed the keychain rather than the key, so this method needs no
// wait for the keyring.
std::shared_ptr<GenerationProvider> ProviderSettingsViewModel::makeProvider() const {
    if (m_selectedProvider == ProviderOption::mlxLocal) {
        const bool vision = isVisionCaptureMode();
        auto &runtime = *m_app.services().localModels;
        const QString name = displayName(ProviderOption::mlxLocal);
        return vision ? std::shared_ptr<GenerationProvider>(runtime.makeVisionProvider(name, m_localVisionModelID))
                      : std::shared_ptr<GenerationProvider>(runtime.makeTextProvider(name, m_localModelID));
    }
    return std::make_shared<OpenAIGenerationProvider>(displayName(ProviderOption::openAIAPI), m_apiBaseURL,
                                                      m_app.keychain(), m_modelName, network(),
                                                      &m_app.clock());
}

// The version stands in for the key, so that a change can be noticed without keeping the key here.
// It is stored because the validation record it is compared with also survives a restart.
void ProviderSettingsViewModel::bumpAPIKeyVersion() {
    m_apiKeyVersion += 1;
    m_app.defaults().setValue(apiKeyVersionKey, m_apiKeyVersion);
}

// The key is taken by value because the coroutine is suspended during the keyring write, when a
// reference to the caller's string could dangle. Surrounding blanks are removed, and a key of
// blanks alone is refused before the keyring is used.
QCoro::Task<bool> ProviderSettingsViewModel::saveAPIKey(QString key) {
    QPointer<ProviderSettingsViewModel> self(this);
    const QString trimmed = key.trimmed();
    if (trimmed.isEmpty()) {
        m_app.setSettingsError(QStringLiteral("API key cannot be empty."));
        m_app.setSettingsNotice(std::nullopt);
        co_return false;
    }
    const auto keychain = m_app.keychain();
    bool saved = true;
    try {
        co_await keychain->saveKeychainItem(trimmed, keychain->apiKeyAccount());
    } catch (...) {
        saved = false;
    }
    // With the model gone there is nothing left to update, but the caller still learns whether the
    // write worked.
    if (!self)
        co_return saved;
    if (!saved) {
        m_app.setSettingsNotice(std::nullopt);
        m_app.setSettingsError(QStringLiteral("Could not save API key to keyring."));
        co_return false;
    }
    m_isAPIKeyConfigured = true;
    // The new version makes a loadAPIKeyState that is still reading discard its result, and keeps
    // a test of the previous key from counting for this one.
    bumpAPIKeyVersion();
    clearValidation();
    m_app.setSettingsError(std::nullopt);
    m_app.setSettingsNotice(QStringLiteral("API key saved in keyring."));
    refreshProviderMode();
    co_return true;
}

QCoro::Task<> ProviderSettingsViewModel::removeAPIKey() {
    QPointer<ProviderSettingsViewModel> self(this);
    const auto keychain = m_app.keychain();
    bool removed = true;
    try {
        co_await keychain->deleteKeychainItem(keychain->apiKeyAccount());
    } catch (...) {
        removed = false;
    }
    if (!self)
        co_return;
    // On failure the key is still taken to be stored, so the configured flag, the version and the
    // validation record stay as they were.
    if (!removed) {
        m_app.setSettingsNotice(std::nullopt);
        m_app.setSettingsError(QStringLiteral("Could not remove API key from keyring."));
        co_return;
    }
    m_isAPIKeyConfigured = false;
    bumpAPIKeyVersion();
    clearValidation();
    m_app.setSettingsError(std::nullopt);
    m_app.setSettingsNotice(QStringLiteral("API key removed."));
    refreshProviderMode();
}

QCoro::Task<> ProviderSettingsViewModel::validateAPIProvider() {
    // One test at a time: a call made while another is waiting returns without doing anything.
    if (m_validationInProgress)
        co_return;
    QPointer<ProviderSettingsViewModel> self(this);
    m_validationInProgress = true;
    m_validationError.reset();
    m_validationSuccess.reset();
    emit changed();
    // The values under test are taken now: an edit made while the test runs
    // must never be recorded as tested.
    const QString testedURL = m_apiBaseURL.trimmed();
    const QString testedModel = m_modelName.trimmed();
    const qint64 testedKeyVersion = m_apiKeyVersion;
    // The provider lives in the coroutine's frame, so it stays valid while its own connection test
    // is awaited.
    const OpenAIGenerationProvider provider(displayName(ProviderOption::openAIAPI), m_apiBaseURL, m_app.keychain(),
                                            m_modelName, network(), &m_app.clock());
    std::optional<QString> failure;
    try {
        co_await provider.testConnection();
    } catch (const GenerationProviderError &error) {
        // An error from the provider is shown in its own words; the others get a prefix that marks
        // them as unexpected.
        failure = error.description();
    } catch (const Error &error) {
        failure = QStringLiteral("Unexpected validation error: ") + error.description();
    } catch (const std::exception &error) {
        failure = QStringLiteral("Unexpected validation error: ") + QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    if (!failure) {
        // If the model name was changed from a to b during the test, a is recorded here and
        // isAPIConfigurationValidated goes on returning false for b.
        markAPIValidated(testedURL, testedModel, testedKeyVersion);
        m_app.setSettingsError(std::nullopt);
        m_app.setSettingsNotice(QStringLiteral("API provider validated."));
        m_validationSuccess = QStringLiteral("API provider validated.");
    } else {
        // A failed test also removes the record of an earlier pass, in memory and in the
        // preferences.
        clearValidation();
        m_validationError = failure;
        m_app.setSettingsNotice(std::nullopt);
        m_app.setSettingsError(failure);
    }
    // Cleared before refreshProviderMode, whose changed() signal then shows views the finished
    // test.
    m_validationInProgress = false;
    refreshProviderMode();
}

// Goes through the setters where they exist for a plain value and refreshes the download flags
// after each model change. The keyring is not touched: only the in-memory flag is cleared, and the
// next loadAPIKeyState sets it from what is stored.
void ProviderSettingsViewModel::resetToDefaults() {
    setSelectedProvider(ProviderOption::openAIAPI);
    setModelName(defaultModelName);
    setAPIBaseURL(defaultAPIBaseURL);
    m_localModelID = LocalModelDescriptor::defaultModel(LocalModelCategory::text).id;
    persistSettings();
    refreshSelectedModelDownloadFlags();
    m_localVisionModelID = LocalModelDescriptor::defaultModel(LocalModelCategory::vision).id;
    persistSettings();
    refreshSelectedModelDownloadFlags();
    setLocalVisionMaxOutputTokens(defaultVisionMaxOutputTokens);
    m_isAPIKeyConfigured = false;
    m_validationInProgress = false;
    m_validationError.reset();
    m_validationSuccess.reset();
    // The version is read back from the preferences instead of being raised, so it agrees with
    // what the next start will load; a missing entry gives 0.
    m_apiKeyVersion = m_app.defaults().intValue(apiKeyVersionKey).value_or(0);
    // Needed even after the setters above, which leave the validation record alone when the URL
    // and model name already had their default values.
    clearValidation();
    refreshSelectedModelDownloadFlags();
    refreshProviderMode();
}

QCoro::Task<bool> ProviderSettingsViewModel::isActiveLocalModelDownloaded() {
    // The ID is copied before the wait, so changing the selection or the capture mode meanwhile
    // does not alter which model is asked about.
    const QString id = isVisionCaptureMode() ? m_localVisionModelID : m_localModelID;
    co_return co_await m_app.services().modelDownloader().hasLocalSnapshot(id);
}

// Takes a snapshot of the downloader's state, so it has to run again whenever the model, the
// capture mode or the download changes. In states other than completed and downloading both flags
// are false.
void ProviderSettingsViewModel::refreshSelectedModelDownloadFlags() {
    const auto state = m_app.services().modelDownloader().stateOf(isVisionCaptureMode() ? m_localVisionModelID
                                                                                         : m_localModelID);
    m_selectedDownloaded = state.kind() == LocalModelDownloader::DownloadState::Kind::completed;
    m_selectedDownloading = state.kind() == LocalModelDownloader::DownloadState::Kind::downloading;
    emit changed();
}

} // namespace vexlo
