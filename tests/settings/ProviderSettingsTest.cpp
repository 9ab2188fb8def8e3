/*
 * Drives the Advanced tab through its own widgets and checks each action in up to three places:
 * what the widgets show, what the preferences hold and what the fake keyring holds. Every test
 * function works on the rig that init() built, and openAdvanced() has to come before sections() or
 * footer(), since both read through the view. Provider and field edits are checked straight after
 * the input. Key operations finish later, so those tests call waitForKeyring() before looking at
 * the stored state, and settle the rig before reading the footer messages.
 */
#include "TestSupport.h"

#include "SettingsRig.h"
#include "settings/SettingsStyle.h"

#include "app/KeychainStore.h"
#include "app/ProviderSettingsViewModel.h"
#include "settings/ProviderSettingsSections.h"
#include "settings/SettingsView.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>

using namespace vexlo;
using namespace vexlo::settings;
using namespace vexlo::test;

// The Advanced tab's provider, data handling, API and local vision sections on
// a whole AppState: real stores on temporary preferences, the in-memory
// keyring behind the real keyring store (its lock stands in for a keyring
// that is slow to answer).
class ProviderSettingsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FlowRig> rig;
    // init() does not renew this object, so anything scripted or recorded here lasts beyond a
    // single test function.
    ScriptedDialogs dialogs;
    // Null until openAdvanced() runs. It is declared after the rig and the dialogs, so it is
    // destroyed before them even if cleanup() has not reset it.
    std::unique_ptr<SettingsView> view;
    // Refers into the rig, so it is valid only between init() and cleanup().
    AppState &app() { return rig->app(); }
    ProviderSettingsViewModel &settings() { return app().providerSettingsViewModel(); }
    ProviderSettingsSections *sections() { return view->providerSections(); }
    // Finds a footer label by its object name. findChild() gives null for an unknown name and the
    // tests use the result directly, so a renamed label has to be renamed here too.
    QLabel *footer(const char *name) { return view->findChild<QLabel *>(QLatin1String(name)); }

    // The window has to be shown with this tab selected because isVisible() is true only when a
    // widget's ancestors are visible as well. Without that, the visibility checks on the sections
    // would fail whatever the provider.
    void openAdvanced() {
        view = std::make_unique<SettingsView>(app(), dialogs, RuntimeEnvironment::production);
        view->setSelectedTab(SettingsTab::advanced);
        view->show();
        rig->settle();
    }
    // Reads the fake keyring's items directly, without the application's store, so a test sees
    // what was really written and not what the window believes. It takes the keyring's mutex, so
    // call it only after a test that locked the mutex has released it.
    std::optional<QByteArray> storedKey() {
        QMutexLocker lock(&rig->secrets->mutex);
        const auto key = qMakePair(QString::fromLatin1(KeychainStore::applicationService),
                                   QString::fromLatin1(KeychainStore::applicationAPIKeyAccount));
        // A missing entry is told apart from an empty one: value() alone would return an empty
        // array for both.
        if (!rig->secrets->items.contains(key))
            return std::nullopt;
        return rig->secrets->items.value(key);
    }
    // Acts as a user choosing from the list. setCurrentIndex() does not emit activated(), which Qt
    // keeps for user choices, so the signal is sent by hand. Nothing is settled here, which lets
    // callers check what changes within the call itself.
    void chooseProvider(ProviderOption option) {
        auto *picker = sections()->providerPicker();
        const int index = picker->findData(rawValue(option));
        picker->setCurrentIndex(index);
        emit picker->activated(index);
    }
    // Clicks the segment, 1 for the vision image and 0 for OCR text, and then settles, because the
    // window passes a new mode to the application only on a later turn of the event loop.
    void chooseCaptureMode(CaptureUnderstandingMode mode) {
        auto *picker = sections()->captureModePicker();
        picker->button(mode == CaptureUnderstandingMode::visionImage ? 1 : 0)->click();
        rig->settle();
    }
    // Replaces the field's text with real key events. Unlike setText(), which clears the undo
    // history, typing leaves steps that undo() could bring back, and the save test depends on
    // that.
    void typeKey(const QString &key) {
        sections()->apiKeyField()->setFocus();
        sections()->apiKeyField()->clear();
        QTest::keyClicks(sections()->apiKeyField(), key);
    }
    // Keeps the event loop running while it polls, so that the end of a key operation can be
    // delivered. Check the stored key or the status labels only after this returns.
    void waitForKeyring() { QTRY_VERIFY(!sections()->isKeyOperationRunning()); }

private slots:
    // Qt Test calls this before each test function and again before each data row, so a key or
    // preference saved by one row is not there for the next.
    void init() {
        rig = std::make_unique<FlowRig>();
        rig->start();
    }
    // The view was built on the rig's AppState, so it has to go first.
    void cleanup() {
        view.reset();
        rig.reset();
    }

    // The four combinations of provider and capture mode. The API section depends on the provider
    // alone, while the local vision section needs both the local provider and the vision image:
    // "api, vision" expects true and false, "local, vision" expects false and true.
    void sectionsFollowProviderAndCaptureMode_data() {
        QTest::addColumn<int>("provider");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("api");
        QTest::addColumn<bool>("vision");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("description");
        using P = ProviderOption;
        using M = CaptureUnderstandingMode;
        // No key is stored in a new rig, so the API rows expect "Not Configured". The local rows
        // expect "Local Mode" although the key is missing there too.
        QTest::newRow("api, ocr") << int(P::openAIAPI) << int(M::ocrText) << true << false << "Not Configured"
                                  << "OpenAI-Compatible API • OCR Text"
                                  << "Recognized text is sent to the configured API endpoint.";
        QTest::newRow("api, vision") << int(P::openAIAPI) << int(M::visionImage) << true << false << "Not Configured"
                                     << "OpenAI-Compatible API • Vision Image"
                                     << "Captured screenshots are sent to the configured API endpoint";
        QTest::newRow("local, ocr") << int(P::mlxLocal) << int(M::ocrText) << false << false << "Local Mode"
                                    << "Local (MLX) • OCR Text" << "Local (MLX) runs recognized text entirely";
        QTest::newRow("local, vision") << int(P::mlxLocal) << int(M::visionImage) << false << true << "Local Mode"
                                       << "Local (MLX) • Vision Image" << "Captured screenshots remain on this";
    }
    void sectionsFollowProviderAndCaptureMode() {
        QFETCH(int, provider);
        QFETCH(int, mode);
        QFETCH(bool, api);
        QFETCH(bool, vision);
        QFETCH(QString, state);
        QFETCH(QString, summary);
        QFETCH(QString, description);
        openAdvanced();
        // The mode comes first because choosing it settles the rig. The provider comes last and is
        // not settled, so the checks below see only what its change updates immediately.
        chooseCaptureMode(CaptureUnderstandingMode(mode));
        chooseProvider(ProviderOption(provider));
        // At once, without a turn of the event loop.
        QCOMPARE(sections()->apiSection()->isVisible(), api);
        QCOMPARE(sections()->localVisionSection()->isVisible(), vision);
        QCOMPARE(sections()->stateValue()->text(), state);
        QCOMPARE(sections()->activeModeValue()->text(), summary);
        // The rows hold just the beginning of each caption, hence startsWith(). On failure the
        // whole caption is printed.
        QVERIFY2(sections()->dataHandlingCaption()->text().startsWith(description),
                 qPrintable(sections()->dataHandlingCaption()->text()));
        // The preference holds the provider's raw value as a string, not the enum's number that
        // the data rows carry.
        QCOMPARE(app().defaults().string(ProviderSettingsViewModel::providerKey),
                 std::optional<QString>(rawValue(ProviderOption(provider))));
    }

    // The typed address has to survive hiding the API section, and a model name set while the
    // section is hidden has to appear when it returns.
    void switchingBackRestoresTheStoredEndpoint() {
        openAdvanced();
        sections()->baseURLField()->setFocus();
        // With everything selected, the first typed character replaces the default address instead
        // of adding to it.
        sections()->baseURLField()->selectAll();
        QTest::keyClicks(sections()->baseURLField(), QStringLiteral("http://127.0.0.1:8080/v1"));
        chooseProvider(ProviderOption::mlxLocal);
        QVERIFY(!sections()->apiSection()->isVisible());
        // Changed elsewhere while hidden: the fields follow.
        settings().setModelName(QStringLiteral("local-llama"));
        chooseProvider(ProviderOption::openAIAPI);
        QVERIFY(sections()->apiSection()->isVisible());
        QCOMPARE(sections()->baseURLField()->text(), QStringLiteral("http://127.0.0.1:8080/v1"));
        QCOMPARE(sections()->modelNameField()->text(), QStringLiteral("local-llama"));
        // The address was never confirmed with Return, so this also shows that typing alone saves
        // it.
        QCOMPARE(app().defaults().string(ProviderSettingsViewModel::apiBaseURLKey),
                 std::optional<QString>("http://127.0.0.1:8080/v1"));
    }

    // A trailing space is saved but keeps the endpoint's validation; another
    // character forgets it.
    void endpointEditsForgetValidationOnlyForRealChanges_data() {
        QTest::addColumn<QString>("field");
        // Each value is used twice: as the object name that finds the field and to pick the
        // preference key that the edit should change.
        QTest::newRow("base URL") << "baseURL";
        QTest::newRow("model name") << "modelName";
    }
    void endpointEditsForgetValidationOnlyForRealChanges() {
        QFETCH(QString, field);
        auto &prefs = app().defaults();
        // Both validated values are set to the defaults before the view opens, so the test begins
        // with an endpoint that counts as validated.
        prefs.setValue(ProviderSettingsViewModel::validatedAPIBaseURLKey, ProviderSettingsViewModel::defaultAPIBaseURL);
        prefs.setValue(ProviderSettingsViewModel::validatedAPIModelNameKey, ProviderSettingsViewModel::defaultModelName);
        openAdvanced();
        auto *edit = sections()->findChild<QLineEdit *>(field);
        const QString before = edit->text();
        edit->setFocus();
        // Moves the cursor to the end without selecting, so the space is appended and each
        // Backspace removes one character.
        edit->end(false);
        QTest::keyClick(edit, Qt::Key_Space);
        const QString key = field == QLatin1String("baseURL") ? ProviderSettingsViewModel::apiBaseURLKey
                                                              : ProviderSettingsViewModel::modelNameKey;
        // The preference keeps the space as typed; trimming matters only when the endpoint is
        // compared with the validated one.
        QCOMPARE(prefs.string(key), std::optional<QString>(before + QLatin1Char(' ')));
        QVERIFY(prefs.contains(ProviderSettingsViewModel::validatedAPIBaseURLKey));
        // The first Backspace removes the space and the second a real character: "abc" became "abc
        // ", then returns to "abc" and ends as "ab". Only that last text differs from the
        // validated endpoint once trimmed.
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClick(edit, Qt::Key_Backspace);
        QCOMPARE(prefs.string(key), std::optional<QString>(before.chopped(1)));
        // Checked for both rows, so an edited model name has to forget the validated base URL as
        // well.
        QVERIFY(!prefs.contains(ProviderSettingsViewModel::validatedAPIBaseURLKey));
        QCOMPARE(edit->text(), before.chopped(1));
    }

    void saveKeyIsDisabledForBlankInput_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("spaces and tabs") << " \t  " << false;
        QTest::newRow("key") << "sk-test" << true;
    }
    void saveKeyIsDisabledForBlankInput() {
        QFETCH(QString, typed);
        QFETCH(bool, enabled);
        openAdvanced();
        // setText() is used because a typed Tab would move the focus instead of entering the
        // field.
        sections()->apiKeyField()->setText(typed);
        QCOMPARE(sections()->saveKeyButton()->isEnabled(), enabled);
        // An added line break must not change the outcome: blank input stays blank, and a key
        // followed by a break, as pasted text may have, can still be saved.
        sections()->apiKeyField()->setText(typed + QStringLiteral("\n"));
        QCOMPARE(sections()->saveKeyButton()->isEnabled(), enabled);
    }

    void savingStoresTheTrimmedKeyWithoutFreezingTheWindow() {
        openAdvanced();
        QCOMPARE(sections()->storedValue()->text(), QStringLiteral("Not Configured"));
        QVERIFY(!sections()->removeKeyButton()->isEnabled());
        QCOMPARE(sections()->apiKeyField()->echoMode(), QLineEdit::Password);
        // The spaces around the key are there to be trimmed: the keyring must end up with
        // "sk-live-123".
        typeKey(QStringLiteral("  sk-live-123  "));
        // The keyring answers late (an unlock prompt): the window goes on.
        rig->secrets->mutex.lock();
        // This thread holds the keyring's lock while it clicks, so the store's work has to wait on
        // another thread for the window to carry on. The checks up to the unlock all run during
        // that wait.
        QTest::mouseClick(sections()->saveKeyButton(), Qt::LeftButton);
        QVERIFY(sections()->apiKeyField()->text().isEmpty());
        // Emptying the field is not enough if undo can bring the key back, so the undo history
        // must be gone too.
        sections()->apiKeyField()->undo();
        QVERIFY(sections()->apiKeyField()->text().isEmpty());
        rig->settle();
        QVERIFY(sections()->isKeyOperationRunning());
        QVERIFY(!sections()->saveKeyButton()->isEnabled());
        QVERIFY(!sections()->removeKeyButton()->isEnabled());
        // Typed text would normally enable the save button. While an operation runs it must stay
        // disabled, so that a second save cannot start.
        typeKey(QStringLiteral("sk-other"));
        QVERIFY(!sections()->saveKeyButton()->isEnabled());
        // Has to come before the wait: the operation cannot finish while the lock is held, and
        // storedKey() needs the same lock.
        rig->secrets->mutex.unlock();
        waitForKeyring();
        QCOMPARE(storedKey(), std::optional<QByteArray>("sk-live-123"));
        QCOMPARE(sections()->storedValue()->text(), QStringLiteral("Saved in keyring"));
        QCOMPARE(sections()->stateValue()->text(), QStringLiteral("API Mode"));
        QVERIFY(sections()->removeKeyButton()->isEnabled());
        QVERIFY(sections()->saveKeyButton()->isEnabled()); // "sk-other" is still typed
        rig->settle();
        QCOMPARE(footer("settingsNotice")->text(), QStringLiteral("API key saved in keyring."));
        QVERIFY(footer("settingsNotice")->isVisible());
        QVERIFY(!footer("settingsError")->isVisible());
        // The stored key is never shown.
        for (auto *edit : view->findChildren<QLineEdit *>())
            QVERIFY(!edit->text().contains(QStringLiteral("sk-live")));
    }

    void aFailedSaveEmptiesTheFieldAndKeepsTheStoredState() {
        openAdvanced();
        typeKey(QStringLiteral("sk-first"));
        sections()->saveAPIKey();
        waitForKeyring();
        // Set only after the first save has finished, so there is a stored key for the failing
        // save to leave untouched.
        rig->secrets->failAll = true;
        typeKey(QStringLiteral("sk-second"));
        // Return in the field starts a save just as the button does.
        QTest::keyClick(sections()->apiKeyField(), Qt::Key_Return);
        // Checked before the result is known: the field is emptied when the save starts, so a
        // failed save does not give the typed key back.
        QVERIFY(sections()->apiKeyField()->text().isEmpty());
        waitForKeyring();
        rig->settle();
        QCOMPARE(sections()->storedValue()->text(), QStringLiteral("Saved in keyring"));
        QCOMPARE(footer("settingsError")->text(), QStringLiteral("Could not save API key to keyring."));
        QVERIFY(footer("settingsError")->isVisible());
        QVERIFY(!footer("settingsNotice")->isVisible());
        rig->secrets->failAll = false;
        QCOMPARE(storedKey(), std::optional<QByteArray>("sk-first"));
    }

    void anEmptyKeyReachingTheSaveIsReported() {
        openAdvanced();
        sections()->apiKeyField()->setText(QStringLiteral("   "));
        // The save button is disabled for blank text, so the call is made directly to reach the
        // check behind it.
        sections()->saveAPIKey();
        QVERIFY(sections()->apiKeyField()->text().isEmpty());
        waitForKeyring();
        rig->settle();
        QCOMPARE(footer("settingsError")->text(), QStringLiteral("API key cannot be empty."));
        QVERIFY(!storedKey());
    }

    void removingTheKey() {
        openAdvanced();
        typeKey(QStringLiteral("sk-first"));
        sections()->saveAPIKey();
        waitForKeyring();
        // A failed removal keeps the stored state; a typed key is left alone.
        rig->secrets->failAll = true;
        typeKey(QStringLiteral("sk-typed"));
        // The button is enabled because the first save succeeded. After the failed removal it has
        // to remain usable, as the second click below depends on it.
        QTest::mouseClick(sections()->removeKeyButton(), Qt::LeftButton);
        waitForKeyring();
        rig->settle();
        QCOMPARE(footer("settingsError")->text(), QStringLiteral("Could not remove API key from keyring."));
        QCOMPARE(sections()->storedValue()->text(), QStringLiteral("Saved in keyring"));
        QCOMPARE(sections()->apiKeyField()->text(), QStringLiteral("sk-typed"));
        rig->secrets->failAll = false;
        QTest::mouseClick(sections()->removeKeyButton(), Qt::LeftButton);
        waitForKeyring();
        rig->settle();
        QVERIFY(!storedKey());
        QCOMPARE(sections()->storedValue()->text(), QStringLiteral("Not Configured"));
        QCOMPARE(sections()->stateValue()->text(), QStringLiteral("Not Configured"));
        QVERIFY(!sections()->removeKeyButton()->isEnabled());
        QCOMPARE(footer("settingsNotice")->text(), QStringLiteral("API key removed."));
        // The error from the first attempt must give way to the notice of the second.
        QVERIFY(!footer("settingsError")->isVisible());
    }

    void responseLimitSteps() {
        openAdvanced();
        // The limit's controls appear only for the local provider with the vision image, so both
        // are chosen before any click.
        chooseCaptureMode(CaptureUnderstandingMode::visionImage);
        chooseProvider(ProviderOption::mlxLocal);
        QVERIFY(sections()->localVisionSection()->isVisible());
        QCOMPARE(sections()->responseLimitValue()->text(), QStringLiteral("1024 tokens"));
        // Each click takes away 128 tokens: 1024 - 7 * 128 = 128.
        for (int i = 0; i < 7; ++i)
            QTest::mouseClick(sections()->responseLimitDown(), Qt::LeftButton);
        QCOMPARE(sections()->responseLimitValue()->text(), QStringLiteral("128 tokens"));
        // Another full step would give 0, so the value stops at the minimum of 64 and the button
        // is disabled.
        QTest::mouseClick(sections()->responseLimitDown(), Qt::LeftButton);
        QCOMPARE(settings().localVisionMaxOutputTokens(), qint64(64));
        QVERIFY(!sections()->responseLimitDown()->isEnabled());
        // Steps count from the current value and do not snap to multiples of 128: 64 + 128 = 192.
        QTest::mouseClick(sections()->responseLimitUp(), Qt::LeftButton);
        QCOMPARE(sections()->responseLimitValue()->text(), QStringLiteral("192 tokens"));
        QCOMPARE(app().defaults().intValue(ProviderSettingsViewModel::localVisionMaxOutputTokensKey),
                 std::optional<qint64>(192));
        // A value between steps, close to the maximum: 4000 + 128 = 4128 is held at 4096.
        settings().setLocalVisionMaxOutputTokens(4000);
        QTest::mouseClick(sections()->responseLimitUp(), Qt::LeftButton);
        QCOMPARE(sections()->responseLimitValue()->text(), QStringLiteral("4096 tokens"));
        QVERIFY(!sections()->responseLimitUp()->isEnabled());
    }

    void noticeComesBeforeError() {
        openAdvanced();
        app().setSettingsNotice(QStringLiteral("Saved."));
        // Setting an error leaves an earlier notice in place, so both labels are visible and their
        // order can be compared.
        app().setSettingsError(QStringLiteral("Failed."));
        rig->settle();
        QVERIFY(footer("settingsNotice")->isVisible());
        QVERIFY(footer("settingsError")->isVisible());
        QVERIFY(footer("settingsNotice")->geometry().bottom() <= footer("settingsError")->geometry().top());
        QVERIFY(footer("settingsError")->geometry().top() > sections()->geometry().bottom());
    }
};

VEXLO_TEST_CLASS(ProviderSettingsTest)
#include "ProviderSettingsTest.moc"
