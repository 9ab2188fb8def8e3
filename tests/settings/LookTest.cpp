/*
 * Walks the settings window through its tabs, dialogs and unusual states, once for each colour
 * scheme, and saves a picture of each state; the few assertions guard the setup, not the looks.
 * renderScreens applies a scheme and calls renderAll, which builds a rig, fills the stores, opens
 * one window and goes from tab to tab, handing over to renderAdvancedStates and renderDialogs on
 * the way. All of these steps share the rig, the window and the scripted dialogs, so a step starts
 * from whatever the one before it left. A step that changes state must therefore put back what
 * later pictures rely on.
 */
#include "TestSupport.h"

#include "SettingsRig.h"

#include "app/LaunchAtLoginViewModel.h"
#include "app/PermissionsViewModel.h"
#include "app/ProviderSettingsViewModel.h"
#include "capture/CaptureCoordinator.h"
#include "generation/ContextDefaults.h"
#include "generation/UserProfile.h"
#include "settings/HotkeysSettingsTab.h"
#include "settings/PermissionsResetSections.h"
#include "settings/PersonalizationSettingsView.h"
#include "settings/PresetEditorView.h"
#include "settings/PresetsSettingsView.h"
#include "settings/ProviderSettingsSections.h"
#include "settings/SettingsView.h"

#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTemporaryDir>

using namespace vexlo;
using namespace vexlo::settings;
using namespace vexlo::test;

// Renders every built screen in its main states to PNG files in the build tree
// (screens/), light and dark, for a reviewer to look at.
class LookTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FlowRig> rig;
    // One instance serves every data row, so the asked and informed lists still hold the previous
    // scheme's entries until renderDialogs clears them.
    ScriptedDialogs dialogs;

    // The whole content of a scroll area, however long.
    static void renderWhole(QScrollArea *area, const QString &name) {
        QWidget *content = area->widget();
        // Keeps the visible width but takes the full preferred height, so the grab also paints
        // what would be scrolled out of sight in the window.
        content->resize(area->viewport()->width(), content->sizeHint().height());
        // Lets the layout work caused by the resize run first; otherwise the grab could show the
        // old arrangement.
        QApplication::processEvents();
        content->grab().save(screenshotPath(name));
    }

    // The Advanced tab for each provider and capture mode, then with a stored
    // key and both footer messages.
    void renderAdvancedStates(SettingsView *view, const QString &scheme) {
        auto &settings = rig->app().providerSettingsViewModel();
        // The caller must have selected the Advanced tab already. If the current tab is not a
        // scroll area the cast gives null, and QVERIFY then leaves this helper only, not
        // renderAll.
        auto *area = qobject_cast<QScrollArea *>(view->tabs()->currentWidget());
        QVERIFY(area);
        // Two providers times two capture modes give four pictures, with names ending in
        // -advanced-api-ocr, -advanced-api-vision, -advanced-local-ocr and -advanced-local-vision.
        const QList<QPair<ProviderOption, QString>> providers{{ProviderOption::openAIAPI, QStringLiteral("api")},
                                                              {ProviderOption::mlxLocal, QStringLiteral("local")}};
        const QList<QPair<CaptureUnderstandingMode, QString>> modes{
            {CaptureUnderstandingMode::ocrText, QStringLiteral("ocr")},
            {CaptureUnderstandingMode::visionImage, QStringLiteral("vision")}};
        for (const auto &[provider, providerName] : providers)
            for (const auto &[mode, modeName] : modes) {
                settings.setSelectedProvider(provider);
                rig->app().setCaptureUnderstandingMode(mode);
                rig->settle();
                renderWhole(area, scheme + QStringLiteral("-advanced-") + providerName + QLatin1Char('-') + modeName);
            }
        // The loop ends on the local provider with vision, so both settings are put back before
        // the API key is entered.
        settings.setSelectedProvider(ProviderOption::openAIAPI);
        rig->app().setCaptureUnderstandingMode(CaptureUnderstandingMode::ocrText);
        auto *sections = view->providerSections();
        sections->apiKeyField()->setText(QStringLiteral("sk-look"));
        sections->saveAPIKey();
        // Saving the key finishes later, through the event loop. The second text is typed only
        // after that, so the picture shows a stored key together with new input in the field.
        QTRY_VERIFY(!sections->isKeyOperationRunning());
        sections->apiKeyField()->setText(QStringLiteral("sk-typed"));
        rig->app().setSettingsError(QStringLiteral("Could not remove API key from keyring."));
        rig->settle();
        renderWhole(area, scheme + QStringLiteral("-advanced-api-stored-messages"));
        // Clears both footer messages so that they do not show up in the permission pictures.
        rig->app().setSettingsNotice(std::nullopt);
        rig->app().setSettingsError(std::nullopt);
        // Both permissions missing, then a relaunch pending.
        auto &permissions = rig->app().permissionsViewModel();
        // The probes are plain flags. The view model learns of a change only through the refresh
        // calls that follow.
        rig->permissions->screen = false;
        rig->permissions->accessibility = false;
        permissions.refreshScreenRecordingState();
        permissions.refreshAccessibilityState();
        rig->settle();
        renderWhole(area, scheme + QStringLiteral("-advanced-permissions-missing"));
        // The relaunch state is a flag of its own, set here while the screen probe still answers
        // false.
        permissions.setScreenCaptureNeedsRelaunch(true);
        rig->settle();
        renderWhole(area, scheme + QStringLiteral("-advanced-permissions-relaunch"));
        // Puts the granted state back for the rest of the run: probes first, then the relaunch
        // flag, then a refresh so that the view model reads the new answers.
        rig->permissions->screen = true;
        rig->permissions->accessibility = true;
        permissions.setScreenCaptureNeedsRelaunch(false);
        permissions.refreshScreenRecordingState();
        permissions.refreshAccessibilityState();
    }

    // Every question and result the window shows on its way through a reset,
    // an export, an import and a failed import, as the application's message
    // boxes draw them, and the file panel with its message.
    void renderDialogs(SettingsWindow *window, const QString &scheme) {
        auto *tab = window->view()->presetsTab();
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("presets.json"));
        const QString broken = dir.filePath(QStringLiteral("broken.json"));
        QFile garbage(broken);
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write("{ not json");
        garbage.close();
        dialogs.asked.clear();
        dialogs.informed.clear();
        // Answer 1 is Cancel in this question, so the app data stays in place for the later
        // pictures.
        dialogs.answers = {1};
        window->findChild<PermissionsResetSections *>()->confirmReset();
        // Here answer 0 is the one that declines, as the false result confirms. The position of
        // the accepting button differs between the two reset questions.
        dialogs.answers = {0};
        QVERIFY(!tab->confirmAndResetToDefaults());
        dialogs.files = {file};
        tab->exportPresetsToFile();
        // Imports the file that was just exported, so this import reads real preset data while the
        // next one reads the broken file.
        dialogs.files = {file};
        dialogs.answers = {2};
        tab->importPresetsFromFile();
        dialogs.files = {broken};
        tab->importPresetsFromFile();
        QList<ScriptedDialogs::Shown> shown;
        // Entries without choices are left out. Questions go into the list first and informed
        // entries after them, and the test for question in the loop below relies on that order.
        for (const auto &asked : std::as_const(dialogs.asked))
            if (!asked.choices.isEmpty())
                shown.append(asked);
        shown.append(dialogs.informed);
        // A missing or an extra box fails here instead of quietly shifting the numbers in the
        // picture names.
        QCOMPARE(shown.size(), 5);
        for (int i = 0; i < shown.size(); ++i) {
            // The informed entries are the tail of the list. With two of them among five, indexes
            // 0 to 2 are questions and 3 and 4 are results or failures.
            const bool question = i < shown.size() - dialogs.informed.size();
            const MessageKind kind = question           ? MessageKind::question
                                     : shown[i].failure ? MessageKind::failure
                                                        : MessageKind::result;
            auto box = makeMessageBox(window, shown[i].title, shown[i].message, shown[i].choices, kind);
            box->show();
            QString slug = shown[i].title.toLower();
            // Each run of characters outside a to z becomes one hyphen, and a hyphen left at the
            // end is removed below. "Delete it?" turns into "delete-it-" and then "delete-it".
            slug.replace(QRegularExpression(QStringLiteral("[^a-z]+")), QStringLiteral("-"));
            render(box.get(), scheme + QStringLiteral("-dialog-") + QString::number(i + 1) + QLatin1Char('-') +
                                  slug.remove(QRegularExpression(QStringLiteral("-$"))));
        }
        auto panel = makeJsonFileDialog(window, QStringLiteral("Import Presets"),
                                        QStringLiteral("Choose a Vexlo preset export JSON file."));
        // Opens the panel on the temporary directory, so it lists the files made here and not the
        // user's own. The panel is declared after the directory and so is destroyed before the
        // directory is removed.
        panel->setDirectory(dir.path());
        panel->resize(640, 420);
        panel->show();
        render(panel.get(), scheme + QStringLiteral("-dialog-import-file"));
    }

    void renderAll(const QString &scheme) {
        rig = std::make_unique<FlowRig>();
        rig->start();
        auto &store = rig->app().presetStore();
        auto presets = PresetStore::seedPresets();
        // The local list stays in use after it is stored: the context defaults further down take
        // their ids from it. That needs at least three seed presets and two tones in the first.
        // This hidden preset becomes the stale override later.
        presets[1].isVisible = false;
        // The editor's warnings: blank name, an unknown placeholder, an over-long example.
        presets[0].name = QStringLiteral(" ");
        // Only {{client}} is unknown here; {{my_name}} is a supported placeholder and should not
        // appear in the warning.
        presets[0].promptTemplate = QStringLiteral("Reply to {{client}} as {{my_name}}.");
        presets[0].toneOptions[0].writingSamples = {
            WritingSample{QStringLiteral("S1"), QString(820, 'a'), QStringLiteral("Thanks, will do.")}};
        store.setPresets(presets);
        rig->app().userProfileStore().setProfile(
            UserProfile{QStringLiteral("Rovan"), QStringLiteral("Product Manager"), QStringLiteral("Short and warm."), {}});
        rig->app().contextDefaultsStore().setEntries(
            {{SourceContext::email, ContextDefault{presets[0].presetID, std::nullopt}}});

        // Built after the stores are filled, so the views start out with the prepared presets,
        // profile and context default.
        SettingsWindow window(rig->app(), dialogs, RuntimeEnvironment::development);
        window.resize(720, 760);
        window.show();
        auto *view = window.view();
        view->setSelectedTab(SettingsTab::general);
        render(&window, scheme + QStringLiteral("-general"));
        // Start at login switched on, then waiting for approval (the switch disabled).
        auto &login = rig->app().launchAtLoginViewModel();
        login.setStatus(LaunchAtLoginViewModel::Status::enabled);
        render(&window, scheme + QStringLiteral("-general-login-on"));
        login.setStatus(LaunchAtLoginViewModel::Status::requiresApproval);
        render(&window, scheme + QStringLiteral("-general-login-approval"));
        // Switches the login state back off before the tab is left.
        login.setStatus(LaunchAtLoginViewModel::Status::disabled);
        view->setSelectedTab(SettingsTab::hotkeys);
        render(&window, scheme + QStringLiteral("-hotkeys"));
        auto *hotkeys = window.findChild<HotkeysSettingsTab *>();
        QVERIFY(hotkeys);
        hotkeys->captureRecordButton()->click();
        render(&window, scheme + QStringLiteral("-hotkeys-recording"));
        // The second click ends the recording, so no recorder is left waiting for keys behind the
        // next tabs.
        hotkeys->captureRecordButton()->click();
        view->setSelectedTab(SettingsTab::advanced);
        // This picture is of the window as a user sees it. The helper called next renders the full
        // scroll content instead and needs this tab to stay selected.
        render(&window, scheme + QStringLiteral("-advanced"));
        renderAdvancedStates(view, scheme);
        view->setSelectedTab(SettingsTab::presets);
        auto *tab = view->presetsTab();
        auto *editor = tab->editor();
        QVERIFY(editor);
        // Opens the first tone because it holds the over-long example. The loop then clicks only
        // the visible toggles, as those of collapsed tones are hidden.
        editor->toggleToneExpansion(editor->working().toneOptions[0].id);
        for (auto *toggle : editor->findChildren<QToolButton *>(QStringLiteral("examplesToggle")))
            if (toggle->isVisible())
                toggle->click();
        // Carries out pending deleteLater calls now, so that widgets already replaced are gone
        // before the picture is taken.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTest::qWait(250); // the chevrons finish turning
        render(&window, scheme + QStringLiteral("-presets"));
        renderWhole(editor, scheme + QStringLiteral("-preset-editor-warnings"));
        // The hot-key sheet with a conflict.
        editor->setHotkey(rig->app().captureCoordinator().shortcut());
        QDialog *sheet = editor->showHotkeySheet();
        render(sheet, scheme + QStringLiteral("-hotkey-sheet-conflict"));
        // Closing the sheet writes the conflicting hotkey to the store, so the first preset keeps
        // it from here on.
        sheet->reject();
        tab->selectSection(PresetsSettingsView::PresetsSection::personalization);
        render(&window, scheme + QStringLiteral("-presets-personalization"));
        auto *personalization = window.findChild<PersonalizationSettingsView *>();
        QVERIFY(personalization);
        // A scroll area's content is a child of its viewport, so the area itself is two parents
        // up. Another container in between would make the cast null, and renderWhole needs a real
        // area.
        renderWhole(qobject_cast<QScrollArea *>(personalization->parentWidget()->parentWidget()),
                    scheme + QStringLiteral("-presets-personalization-whole"));
        tab->selectSection(PresetsSettingsView::PresetsSection::contextDefaults);
        render(&window, scheme + QStringLiteral("-presets-context-defaults"));
        // Overrides with a preset and a tone; the stale one (hidden preset) keeps Clear.
        rig->app().contextDefaultsStore().setEntries(
            {{SourceContext::chat, ContextDefault{presets[0].presetID, presets[0].toneOptions[1].id}},
             {SourceContext::code, ContextDefault{presets[2].presetID, std::nullopt}},
             {SourceContext::document, ContextDefault{presets[1].presetID, std::nullopt}}});
        render(&window, scheme + QStringLiteral("-presets-context-defaults-set"));
        // A name far longer than the list is wide.
        tab->selectSection(PresetsSettingsView::PresetsSection::manage);
        // Taken from the store and not from the local list, because the editor has written changes
        // since that list was made.
        auto longNamed = store.presets()[2];
        longNamed.name = QStringLiteral("Quarterly board update for investors, finance and the whole leadership team");
        store.updatePreset(longNamed);
        tab->selectPreset(longNamed.presetID);
        rig->settle();
        render(&window, scheme + QStringLiteral("-presets-long-name"));
        // Must come before the store is emptied, since the export and the import need presets to
        // work on.
        renderDialogs(&window, scheme);
        // No presets at all.
        store.setPresets({});
        rig->settle();
        render(&window, scheme + QStringLiteral("-presets-empty"));
        rig.reset();
    }

private slots:
    // Fusion under a complete light and dark palette, then the style and
    // palette the application picks up from the desktop by itself.
    void renderScreens_data() {
        // The scheme travels as an int, which QFETCH reads without a metatype declaration for the
        // enum.
        QTest::addColumn<int>("scheme");
        for (Scheme scheme : {Scheme::light, Scheme::dark, Scheme::desktop})
            QTest::newRow(qPrintable(schemeName(scheme))) << int(scheme);
    }
    void renderScreens() {
        QFETCH(int, scheme);
        applyScheme(Scheme(scheme));
        renderAll(schemeName(Scheme(scheme)));
        // Reached even when a QVERIFY inside renderAll fails, because that only returns from
        // renderAll. The next row or test class then starts from the desktop's own look.
        applyScheme(Scheme::desktop);
    }
};

VEXLO_TEST_CLASS(LookTest)
#include "LookTest.moc"
