#pragma once

// Where drafts are written and what is needed to write them there: the
// provider (the OpenAI-compatible endpoint or a local model), the endpoint's
// base URL and model name, whether an API key is stored, whether the endpoint
// passed a connection test with exactly the current key, URL and model, and
// the chosen local text and vision models. Each setting is stored as soon as
// it changes; the key lives in the keyring. makeProvider builds a fresh
// provider for every request. GUI thread only.

#include "base/Async.h"
#include "generation/GenerationTypes.h"

#include <QObject>

class QNetworkAccessManager;

#include <memory>
#include <optional>

namespace vexlo {

class AppState;

enum class ProviderOption { openAIAPI, mlxLocal };
QString rawValue(ProviderOption option);
std::optional<ProviderOption> providerOptionFromRaw(const QString &raw);
QString displayName(ProviderOption option);
QList<ProviderOption> allProviderOptions();

enum class ProviderMode { api, local, notConfigured };
// "API Mode", "Local Mode", "Not Configured".
QString rawValue(ProviderMode mode);

class ProviderSettingsViewModel : public QObject {
    Q_OBJECT
public:
    static inline const QString defaultModelName = QStringLiteral("gpt-4.1-mini");
    static inline const QString defaultAPIBaseURL = QStringLiteral("https://api.openai.com/v1");
    static constexpr qint64 defaultVisionMaxOutputTokens = 1024;
    static constexpr qint64 minVisionMaxOutputTokens = 64;
    static constexpr qint64 maxVisionMaxOutputTokens = 4096;

    static inline const QString providerKey = QStringLiteral("settings.provider");
    static inline const QString modelNameKey = QStringLiteral("settings.modelName");
    static inline const QString apiBaseURLKey = QStringLiteral("settings.apiBaseURL");
    static inline const QString localModelIDKey = QStringLiteral("settings.localModelID");
    static inline const QString localVisionModelIDKey = QStringLiteral("settings.localVisionModelID");
    static inline const QString localVisionMaxOutputTokensKey = QStringLiteral("settings.localVisionMaxOutputTokens");
    static inline const QString apiKeyVersionKey = QStringLiteral("settings.apiKeyVersion");
    static inline const QString validatedAPIBaseURLKey = QStringLiteral("settings.validatedAPIBaseURL");
    static inline const QString validatedAPIModelNameKey = QStringLiteral("settings.validatedAPIModelName");
    static inline const QString validatedAPIKeyVersionKey = QStringLiteral("settings.validatedAPIKeyVersion");

    explicit ProviderSettingsViewModel(AppState &app, QObject *parent = nullptr);
    ~ProviderSettingsViewModel() override;

    // Reads the stored key (the keyring may block, so it is awaited); sets
    // isAPIKeyConfigured, or the settings error when the keyring fails.
    QCoro::Task<> loadAPIKeyState();

    ProviderMode providerMode() const { return m_providerMode; }
    const QString &providerName() const { return m_providerName; }
    ProviderOption selectedProvider() const { return m_selectedProvider; }
    void setSelectedProvider(ProviderOption provider);
    const QString &modelName() const { return m_modelName; }
    void setModelName(const QString &name);
    const QString &apiBaseURL() const { return m_apiBaseURL; }
    void setAPIBaseURL(const QString &url);
    const QString &localModelID() const { return m_localModelID; }
    void setLocalModelID(const QString &id);
    const QString &localVisionModelID() const { return m_localVisionModelID; }
    void setLocalVisionModelID(const QString &id);
    qint64 localVisionMaxOutputTokens() const { return m_visionMaxOutputTokens; }
    void setLocalVisionMaxOutputTokens(qint64 tokens);

    bool isAPIKeyConfigured() const { return m_isAPIKeyConfigured; }
    bool isAPIValidationInProgress() const { return m_validationInProgress; }
    const std::optional<QString> &apiValidationErrorMessage() const { return m_validationError; }
    const std::optional<QString> &apiValidationSuccessMessage() const { return m_validationSuccess; }
    bool isSelectedLocalModelDownloaded() const { return m_selectedDownloaded; }
    bool isSelectedLocalModelDownloading() const { return m_selectedDownloading; }
    qint64 apiKeyVersion() const { return m_apiKeyVersion; }

    // A new provider for the current settings; nothing is cached or checked.
    std::shared_ptr<GenerationProvider> makeProvider() const;
    QCoro::Task<bool> saveAPIKey(QString key);
    QCoro::Task<> removeAPIKey();
    QCoro::Task<> validateAPIProvider();
    bool isAPIConfigurationValidated() const;
    bool isGenerationSetupUnderway() const;
    QString activeModeSummary() const;
    QString dataHandlingDescription() const;
    void persistSettings();
    void refreshProviderMode();
    void clearValidation();
    bool isVisionCaptureMode() const;
    void resetToDefaults();

    // Whether the active local model (vision model in vision mode) is on disk.
    QCoro::Task<bool> isActiveLocalModelDownloaded();
    // The download flags of the active local model, from the downloader.
    void refreshSelectedModelDownloadFlags();

signals:
    void changed();

private:
    void handleEndpointFieldChange(const QString &oldValue, const QString &newValue);
    void markAPIValidated(const QString &baseURL, const QString &modelName, qint64 keyVersion);
    void bumpAPIKeyVersion();
    QString loadLocalModel(const QString &key, bool vision) const;
    QNetworkAccessManager *network() const;

    AppState &m_app;
    ProviderMode m_providerMode = ProviderMode::notConfigured;
    QString m_providerName;
    ProviderOption m_selectedProvider = ProviderOption::openAIAPI;
    QString m_modelName;
    QString m_apiBaseURL;
    QString m_localModelID;
    QString m_localVisionModelID;
    qint64 m_visionMaxOutputTokens = defaultVisionMaxOutputTokens;
    bool m_isAPIKeyConfigured = false;
    bool m_validationInProgress = false;
    std::optional<QString> m_validationError;
    std::optional<QString> m_validationSuccess;
    bool m_selectedDownloaded = false;
    bool m_selectedDownloading = false;
    qint64 m_apiKeyVersion = 0;
    std::optional<QString> m_validatedAPIBaseURL;
    std::optional<QString> m_validatedAPIModelName;
    qint64 m_validatedAPIKeyVersion = 0;
};

} // namespace vexlo
