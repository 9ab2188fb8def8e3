#pragma once

// The first card of the onboarding: connect a provider. A segmented picker
// chooses between the OpenAI-compatible endpoint (API key in a password field,
// stored in the keyring by "Save & Test" and never shown again; base URL; model
// name; a validation request) and a local model (the active catalogue model
// with its download). A badge tells whether the step is ready, under way or
// still required. Everything shown comes from the provider settings, the
// permissions model, the local model selection and the downloader; the card
// keeps only what is being typed. refresh() updates it in place, so a field
// keeps its focus while its owner changes.

#include "settings/SettingsStyle.h"

#include <QWidget>

class QAbstractButton;
namespace vexlo::settings {
class SegmentedControl;
class SymbolLabel;
class SymbolTextLabel;
} // namespace vexlo::settings
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace vexlo {

class AppState;
class LocalModelDownloader;
class LocalModelSelection;
namespace setupstyle {
class Capsule;
}

class AISetupStep : public QWidget {
    Q_OBJECT
public:
    AISetupStep(AppState &app, LocalModelSelection &selection, LocalModelDownloader &downloader,
                QWidget *parent = nullptr);

    void refresh();

    // For tests: the controls a user meets.
    QLineEdit *apiKeyField() const { return m_keyField; }
    QLineEdit *baseURLField() const { return m_baseURLField; }
    QLineEdit *modelField() const { return m_modelField; }
    QPushButton *saveAndTestButton() const { return m_saveButton; }
    QPushButton *replaceKeyButton() const { return m_replaceButton; }
    QPushButton *useSavedKeyButton() const { return m_useSavedButton; }
    QLabel *messageLabel() const { return m_message; }
    setupstyle::Capsule *badge() const { return m_badge; }
    QAbstractButton *providerButton(int index) const;
    bool isReplacingSavedAPIKey() const { return m_replacing; }
    // The "Save & Test" steps; the returned task ends when the validation did.
    void saveAndTest();

private:
    void rebuildLocalRows();

    AppState &m_app;
    LocalModelSelection &m_selection;
    LocalModelDownloader &m_downloader;
    bool m_replacing = false;

    settings::SymbolLabel *m_headerSymbol = nullptr;
    setupstyle::Capsule *m_badge = nullptr;
    settings::SegmentedControl *m_providers = nullptr;
    QWidget *m_apiPanel = nullptr;
    QWidget *m_localPanel = nullptr;
    QWidget *m_savedRow = nullptr;
    QWidget *m_keyRow = nullptr;
    QWidget *m_useSavedRow = nullptr;
    QLineEdit *m_keyField = nullptr;
    QLineEdit *m_baseURLField = nullptr;
    QLineEdit *m_modelField = nullptr;
    QPushButton *m_saveButton = nullptr;
    QPushButton *m_replaceButton = nullptr;
    QPushButton *m_useSavedButton = nullptr;
    settings::SymbolTextLabel *m_message = nullptr;
    settings::SymbolTextLabel *m_localName = nullptr;
    QLabel *m_localSummary = nullptr;
    QVBoxLayout *m_localRows = nullptr;
    QString m_localRowsKey;
};

} // namespace vexlo
