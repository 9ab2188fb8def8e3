#pragma once

// The upper sections of the Advanced tab, in order: "Provider" (where drafts
// are generated and the resulting mode), "Data Handling" (the capture
// understanding picker, the active mode and what leaves the computer),
// "OpenAI-Compatible API" (base URL, model name and the API key; shown for the
// API provider) and "Local Vision Output" (the response limit; shown for the
// local provider in vision mode). Sections appear and disappear at once when
// the provider or the capture mode changes.
//
// There is no apply step: the provider, the endpoint fields and the response
// limit go to ProviderSettingsViewModel as they change, which stores them. The
// API key goes only to the keyring, through "Save API Key"; its field is
// masked, never shows the stored key and is emptied as soon as a save starts,
// whatever the outcome. Keyring work runs as a task (an unlock prompt may take
// a while) and the window stays responsive; while one key operation runs the
// key buttons wait for it. Outcomes are reported by the view model through
// AppState's settings notice and error.
//
// The capture understanding picker is only placed here; the Settings view
// owns its value and its write-back (captureModePicker()).

#include <QPointer>
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace vexlo {

class AppState;
class ProviderSettingsViewModel;

namespace settings {

class SegmentedControl;

class ProviderSettingsSections : public QWidget {
    Q_OBJECT
public:
    explicit ProviderSettingsSections(AppState &app, QWidget *parent = nullptr);

    QComboBox *providerPicker() const { return m_provider; }
    QLabel *stateValue() const { return m_state; }
    SegmentedControl *captureModePicker() const { return m_captureMode; }
    QLabel *activeModeValue() const { return m_activeMode; }
    QLabel *dataHandlingCaption() const { return m_dataHandling; }
    QWidget *apiSection() const { return m_apiSection; }
    QLineEdit *baseURLField() const { return m_baseURL; }
    QLineEdit *modelNameField() const { return m_modelName; }
    QLineEdit *apiKeyField() const { return m_apiKey; }
    QPushButton *saveKeyButton() const { return m_saveKey; }
    QPushButton *removeKeyButton() const { return m_removeKey; }
    QLabel *storedValue() const { return m_stored; }
    QWidget *localVisionSection() const { return m_visionSection; }
    QLabel *responseLimitValue() const { return m_limit; }
    QToolButton *responseLimitDown() const { return m_limitDown; }
    QToolButton *responseLimitUp() const { return m_limitUp; }
    // True while a save or removal of the key is with the keyring.
    bool isKeyOperationRunning() const { return m_keyOperationRunning; }

    void saveAPIKey();
    void removeAPIKey();
    void refresh();

private:
    void stepResponseLimit(int direction);
    void refreshKeyButtons();

    AppState &m_app;
    ProviderSettingsViewModel &m_settings;
    QComboBox *m_provider = nullptr;
    QLabel *m_state = nullptr;
    SegmentedControl *m_captureMode = nullptr;
    QLabel *m_activeMode = nullptr;
    QLabel *m_dataHandling = nullptr;
    QWidget *m_apiSection = nullptr;
    QLineEdit *m_baseURL = nullptr;
    QLineEdit *m_modelName = nullptr;
    QLineEdit *m_apiKey = nullptr;
    QPushButton *m_saveKey = nullptr;
    QPushButton *m_removeKey = nullptr;
    QLabel *m_stored = nullptr;
    QWidget *m_visionSection = nullptr;
    QLabel *m_limit = nullptr;
    QToolButton *m_limitDown = nullptr;
    QToolButton *m_limitUp = nullptr;
    bool m_keyOperationRunning = false;
};

} // namespace settings
} // namespace vexlo
