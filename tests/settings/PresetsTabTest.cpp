/*
 * Exercises preset management in the settings window: selecting, adding, hiding, reordering,
 * importing, exporting and resetting presets, along with the views for per-context defaults and
 * the user profile. Each case runs against a new application rig and a new set of scripted
 * dialogs. A case loads the store, queues the file paths and button answers the dialogs will give,
 * drives the view, and then checks the store, the view and the recorded dialog texts. Several
 * cases also reload from the saved preferences, to prove that a change was written out and not
 * just held in memory.
 */
#include "TestSupport.h"

#include "SettingsRig.h"

#include "capture/CaptureCoordinator.h"
#include "generation/ContextDefaults.h"
#include "generation/UserProfile.h"
#include "settings/ContextDefaultsSettingsView.h"
#include "settings/PersonalizationSettingsView.h"
#include "settings/PresetEditorView.h"
#include "settings/PresetImport.h"
#include "settings/PresetsSettingsView.h"

#include <QComboBox>
#include <QListView>
#include <QMimeData>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

using namespace vexlo;
using namespace vexlo::settings;
using namespace vexlo::test;
using namespace std::chrono_literals;

namespace {

// Builds a preset whose tones are numbered from t1, so tones = 2 gives t1 and t2, with t1 as the
// fixed default. An empty name becomes the upper-cased id ("a" gives "A"), which means a caller
// wanting a truly empty name has to clear it afterwards. The label copies the name, so an
// over-long name makes two over-long texts.
PresetOption preset(const QString &id, const QString &name = {}, int tones = 1) {
    PresetOption p;
    p.presetID = id;
    p.name = name.isEmpty() ? id.toUpper() : name;
    p.label = p.name;
    p.symbol = QStringLiteral("sparkles");
    for (int i = 0; i < tones; ++i)
        p.toneOptions.append(PresetTone{QStringLiteral("t%1").arg(i + 1), QStringLiteral("Tone %1").arg(i + 1), {}, {}, {}});
    p.defaultToneBehavior = DefaultToneBehavior::fixed(QStringLiteral("t1"));
    return p;
}

// Produces import bytes by running the presets through the store's own exporter, so the import
// cases read the format the program itself writes.
QByteArray document(const QList<PresetOption> &presets, Preferences &scratchPrefs) {
    PresetStore scratch(scratchPrefs);
    scratch.setPresets(presets);
    return scratch.exportPresets(false);
}

} // namespace

// The fixture for all cases. Qt Test calls init() and cleanup() around each test function and, for
// data-driven ones, around each data row, so no rig, dialog script or tab carries over from one
// row to the next.
class PresetsTabTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FlowRig> rig;
    // Plays the user. A case fills files and answers before calling the tab; asked then records
    // the panels and questions shown, and informed records the result notices.
    std::unique_ptr<ScriptedDialogs> dialogs;
    std::unique_ptr<PresetsSettingsView> tab;
    // Unlike the rig, this folder lives as long as the test object, so files from earlier cases
    // stay in it. Cases that reuse a name overwrite the old content.
    QTemporaryDir dir;

    PresetStore &store() { return rig->app().presetStore(); }
    ContextDefaultsStore &contexts() { return rig->app().contextDefaultsStore(); }

    // Puts one preset per id into the store and saves before the tab is built, so the tab starts
    // from the finished list with its first row selected. Cases that use the tab must call this
    // first, because init() leaves it null.
    void open(const QStringList &ids) {
        QList<PresetOption> list;
        for (const auto &id : ids)
            list << preset(id);
        store().setPresets(list);
        store().savePresets();
        tab = std::make_unique<PresetsSettingsView>(store(), contexts(), rig->app().userProfileStore(), &rig->app(),
                                                    rig->clock, *dialogs);
        tab->resize(720, 600);
        tab->show();
    }
    // Opening with WriteOnly truncates an older file of the same name. The file object closes on
    // return, so the bytes are flushed before the caller hands the path to the import.
    QString writeFile(const QString &name, const QByteArray &bytes) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    }
    // Uses a separate preferences file, so building an import document leaves the settings of the
    // running rig alone.
    QByteArray doc(const QList<PresetOption> &presets) {
        Preferences scratch(dir.filePath(QStringLiteral("scratch.ini")));
        return document(presets, scratch);
    }

private slots:
    // The rig has to exist and be started before a case reaches for its stores. Replacing the
    // dialogs here is fine because cleanup() has already destroyed the tab that referred to the
    // old ones.
    void init() {
        rig = std::make_unique<FlowRig>();
        rig->start();
        dialogs = std::make_unique<ScriptedDialogs>();
    }
    // The tab goes first because it was given references to stores and a clock that belong to the
    // rig.
    void cleanup() {
        tab.reset();
        rig.reset();
    }

    // Rows for where the selection goes after a delete: to the next row, or to the previous one
    // when the last row is deleted, or to nothing when the list becomes empty. Deleting a row that
    // isn't selected leaves the selection alone. An empty "after" means no selection.
    void selection_data() {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("deleted");
        QTest::addColumn<QString>("after");
        QTest::newRow("selected middle row") << QStringList{"a", "b", "c"} << "b" << "b" << "c";
        QTest::newRow("selected last row") << QStringList{"a", "b", "c"} << "c" << "c" << "b";
        QTest::newRow("only preset") << QStringList{"a"} << "a" << "a" << "";
        QTest::newRow("unselected row") << QStringList{"a", "b", "c"} << "a" << "c" << "a";
    }
    void selection() {
        QFETCH(QStringList, list);
        QFETCH(QString, selected);
        QFETCH(QString, deleted);
        QFETCH(QString, after);
        open(list);
        QCOMPARE(tab->selectedPresetID(), std::optional<QString>(list.first()));
        tab->selectPreset(selected);
        tab->removePreset(deleted);
        QCOMPARE(tab->selectedPresetID().value_or(QString()), after);
        QVERIFY(!presetIDs(store().presets()).contains(deleted));
        // The editor must follow the selection, and must be gone when nothing is selected.
        QCOMPARE(tab->editor() ? tab->editor()->presetID() : QString(), after);
    }

    void addHideMoveAndSections() {
        open({"a", "b", "c"});
        tab->addPreset();
        tab->addPreset();
        const auto &presets = store().presets();
        QCOMPARE(presets.size(), 5);
        QCOMPARE(presets[3].name, QStringLiteral("New Preset"));
        // Two presets added in a row share the name "New Preset", so the id has to tell them
        // apart.
        QVERIFY(presets[3].presetID != presets[4].presetID);
        QCOMPARE(tab->selectedPresetID(), std::optional<QString>(presets[4].presetID));
        QCOMPARE(presets[4].defaultToneBehavior, DefaultToneBehavior::fixed(QStringLiteral("default")));

        tab->selectPreset(QStringLiteral("b"));
        tab->toggleVisibility(QStringLiteral("b"));
        QCOMPARE(store().presets()[1].isVisible, false);
        // Hiding a preset does not take it out of this list, so it stays selected and can be shown
        // again.
        QCOMPARE(tab->selectedPresetID(), std::optional<QString>(QStringLiteral("b")));

        // Copied before the move, because afterwards position 3 in the store belongs to b.
        const QString added = presets[3].presetID;
        // The target is an insertion point counted in the list before the move. From a, b, c,
        // new1, new2, moving row 1 to 4 puts b in front of new2, which gives a, c, new1, b, new2,
        // so b ends at index 3. The selection follows the id and not the row number.
        tab->movePresets({1}, 4);
        QCOMPARE(presetIDs(store().presets()).mid(0, 4), (QStringList{"a", "c", added, "b"}));
        QCOMPARE(tab->selectedPresetID(), std::optional<QString>(QStringLiteral("b")));
        // Saved at once.
        QCOMPARE(presetIDs(PresetStore::loadStoredPresets(rig->app().defaults()).presets), presetIDs(store().presets()));

        tab->selectSection(PresetsSettingsView::PresetsSection::contextDefaults);
        // The editor exists in the manage section and is dropped on leaving it. Coming back must
        // build it again for the preset that was selected before, here b.
        QVERIFY(!tab->editor());
        tab->selectSection(PresetsSettingsView::PresetsSection::manage);
        QCOMPARE(tab->editor()->presetID(), QStringLiteral("b"));
    }

    void draggingARowReordersAndSaves() {
        open({"a", "b", "c"});
        tab->selectPreset(QStringLiteral("a"));
        auto *model = tab->list()->model();
        // mimeData() hands ownership to the caller, hence the unique_ptr. The drag is replayed on
        // the model directly, without mouse events.
        std::unique_ptr<QMimeData> mime(model->mimeData({model->index(0, 0)}));
        // Plain text is not a row.
        QMimeData plain;
        plain.setText(QStringLiteral("0"));
        QVERIFY(!model->canDropMimeData(&plain, Qt::MoveAction, 3, 0, {}));
        // Row 3 with no parent means below the last of three rows, so a moves from the top to the
        // end.
        model->dropMimeData(mime.get(), Qt::MoveAction, 3, 0, {});
        QCOMPARE(presetIDs(store().presets()), (QStringList{"b", "c", "a"}));
        QCOMPARE(presetIDs(PresetStore::loadStoredPresets(rig->app().defaults()).presets), (QStringList{"b", "c", "a"}));
        QCOMPARE(tab->selectedPresetID(), std::optional<QString>(QStringLiteral("a")));
        // Still three rows: the drop moved the row and did not insert a second copy.
        QCOMPARE(model->rowCount({}), 3);
    }

    void resetAsksFirst() {
        open({"a", "b"});
        // Answer 0 declines and must leave the list as it was; answer 1 below confirms.
        dialogs->answers = {0};
        QVERIFY(!tab->confirmAndResetToDefaults());
        QCOMPARE(presetIDs(store().presets()), (QStringList{"a", "b"}));
        QCOMPARE(dialogs->asked.last().title, QStringLiteral("Reset presets to defaults?"));
        dialogs->answers = {1};
        QVERIFY(tab->confirmAndResetToDefaults());
        QCOMPARE(store().presets(), PresetStore::seedPresets());
        QCOMPARE(tab->selectedPresetID(), std::optional<QString>(PresetStore::seedPresets().first().presetID));
    }

    void importDialogMessage() {
        QCOMPARE(PresetsSettingsView::importDialogMessage(1),
                 QStringLiteral("File contains 1 preset. Merge adds only presets with new IDs. Replace overwrites your current list."));
        // The first 23 characters reach exactly to the end of "presets", which is enough to check
        // the plural.
        QCOMPARE(PresetsSettingsView::importDialogMessage(3).left(23), QStringLiteral("File contains 3 presets"));
    }

    void importMergeAndReplace() {
        open({"a", "b"});
        // Shares its id with a stored preset but has another name, so a merge that overwrote
        // existing presets would show up as "Changed" in place of "A".
        auto changedA = preset("a", "Changed");
        const QString file = writeFile("three.json", doc({changedA, preset("b"), preset("c")}));
        // Merge: only new ids, existing presets untouched.
        dialogs->files = {file};
        // In the import question, 0 is Merge, 1 is Replace and 2 is Cancel.
        dialogs->answers = {0};
        tab->importPresetsFromFile();
        // Entry 0 of asked is the file panel, so the merge or replace question is entry 1.
        QCOMPARE(dialogs->asked[1].message, PresetsSettingsView::importDialogMessage(3));
        QCOMPARE(presetIDs(store().presets()), (QStringList{"a", "b", "c"}));
        QCOMPARE(store().presets()[0].name, QStringLiteral("A"));
        QCOMPARE(dialogs->informed.last().title, QStringLiteral("Import Complete"));
        QVERIFY(!dialogs->informed.last().failure);
        // The file holds a, b and c while the store has a and b, so c is added and two are
        // skipped.
        QCOMPARE(dialogs->informed.last().message, QStringLiteral("Imported 3 presets: added 1, skipped 2 duplicate IDs."));
        // Replace keeps the selection when it survives.
        tab->selectPreset(QStringLiteral("b"));
        dialogs->files = {writeFile("one.json", doc({preset("b", "Bee")}))};
        dialogs->answers = {1};
        tab->importPresetsFromFile();
        QCOMPARE(dialogs->informed.last().message, QStringLiteral("Replaced your preset list with 1 preset."));
        QCOMPARE(presetIDs(store().presets()), QStringList{"b"});
        QCOMPARE(tab->selectedPresetID(), std::optional<QString>(QStringLiteral("b")));
        // The id stays b while its content changes, so the editor must reload its working copy. If
        // it compared ids alone it would go on showing "B", and a later edit could write the old
        // values back.
        QCOMPARE(tab->editor()->working().name, QStringLiteral("Bee"));
        // Cancel in the dialog, and a cancelled panel, change nothing.
        const int shown = int(dialogs->informed.size());
        dialogs->files = {file};
        dialogs->answers = {2};
        tab->importPresetsFromFile();
        // An empty optional stands for closing the file panel without choosing. The notice count
        // must stay the same, since cancelling is not reported as a failure.
        dialogs->files = {std::nullopt};
        tab->importPresetsFromFile();
        QCOMPARE(dialogs->informed.size(), shown);
        QCOMPARE(presetIDs(store().presets()), QStringList{"b"});
    }

    void importFailures_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        QTest::newRow("not json") << QByteArray("hello") << "This file is not a valid preset export.";
        QTest::newRow("other shape") << QByteArray(R"({"a":1})") << "This file is not a valid preset export.";
        QTest::newRow("schema 2") << QByteArray(R"({"schemaVersion":2,"presets":[]})")
                                  << "This preset file uses schema version 2, which this build doesn't support.";
        // The padding alone is 2 MB, so the JSON around it pushes the file over the limit. The
        // document is otherwise well formed with schema version 1, which leaves its size as the
        // reason for the message.
        QByteArray big = "{\"schemaVersion\":1,\"presets\":[],\"pad\":\"" + QByteArray(2 * 1024 * 1024, 'x') + "\"}";
        QTest::newRow("larger than 2 MB") << big << "This file is larger than 2 MB, too large to be a preset export.";
    }
    void importFailures() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        open({"a"});
        dialogs->files = {writeFile("bad.json", bytes)};
        tab->importPresetsFromFile();
        QCOMPARE(dialogs->informed.size(), 1);
        QCOMPARE(dialogs->informed[0].title, QStringLiteral("Import Failed"));
        QVERIFY(dialogs->informed[0].failure);
        QCOMPARE(dialogs->informed[0].message, message);
        QCOMPARE(dialogs->asked.size(), 1); // the panel only, no merge/replace question
        QCOMPARE(presetIDs(store().presets()), QStringList{"a"});
    }

    // Replacing with a file of no presets would empty the list in one click.
    void replaceWithNoPresetsIsRefused() {
        open({"a", "b"});
        dialogs->files = {writeFile("empty.json", R"({"schemaVersion":1,"presets":[]})")};
        // Queues Replace, the answer that would have emptied the list.
        dialogs->answers = {1};
        tab->importPresetsFromFile();
        QCOMPARE(dialogs->informed.last().title, QStringLiteral("Import Failed"));
        QVERIFY(dialogs->informed.last().message.startsWith(QStringLiteral("This file contains no presets.")));
        QCOMPARE(presetIDs(store().presets()), (QStringList{"a", "b"}));
    }

    // An imported file is untrusted: its hot keys and texts are checked.
    void importedHotkeysAndTextsAreChecked_data() {
        QTest::addColumn<quint32>("keyCode");
        QTest::addColumn<quint32>("modifiers");
        QTest::addColumn<bool>("kept");
        const quint32 cmd = VexloShortcut::cmdKey, shift = VexloShortcut::shiftKey, ctrl = VexloShortcut::controlKey,
                      opt = VexloShortcut::optionKey;
        QTest::newRow("Super+Alt+J kept") << 38u << (cmd | opt) << true;
        QTest::newRow("Ctrl+Shift+J kept") << 38u << (ctrl | shift) << true;
        QTest::newRow("no modifier") << 38u << 0u << false;
        QTest::newRow("Shift only") << 38u << shift << false;
        QTest::newRow("unknown key code") << 0xFFFFu << cmd << false;
        QTest::newRow("huge key code") << 0x12345678u << cmd << false;
        QTest::newRow("unknown modifier bit") << 38u << (cmd | 0x1u) << false;
        QTest::newRow("the capture key") << 40u << (cmd | shift) << false;
        QTest::newRow("another preset's key") << 41u << (cmd | opt) << false;
    }
    void importedHotkeysAndTextsAreChecked() {
        QFETCH(quint32, keyCode);
        QFETCH(quint32, modifiers);
        QFETCH(bool, kept);
        open({"a"});
        auto a = store().presets()[0];
        // Occupies the combination that the "another preset's key" row tries to import.
        a.hotkey = VexloShortcut{41, VexloShortcut::cmdKey | VexloShortcut::optionKey, QStringLiteral("x")};
        store().updatePreset(a);
        // A name of 40 characters also gives a label of 40, and the template has 2100. That makes
        // the three shortened texts counted in the message; name and template are cut to 32 and
        // 2000.
        auto imported = preset("new", QString(40, 'n'));
        imported.promptTemplate = QString(2100, 't');
        imported.hotkey = VexloShortcut{keyCode, modifiers, QStringLiteral("<b>lies</b>")};
        dialogs->files = {writeFile("keys.json", doc({imported}))};
        dialogs->answers = {0};
        tab->importPresetsFromFile();
        const PresetOption &added = store().presets().last();
        // A rejected hot key costs the preset its key only; the preset itself is still added.
        QCOMPARE(added.presetID, QStringLiteral("new"));
        QCOMPARE(added.name.size(), 32);
        QCOMPARE(added.promptTemplate.size(), 2000);
        QCOMPARE(added.hotkey.has_value(), kept);
        if (kept)
            QVERIFY(!added.hotkey->displayString.contains(QStringLiteral("lies")));
        const QString message = dialogs->informed.last().message;
        QCOMPARE(message.contains(QStringLiteral("Dropped 1 hot key")), !kept);
        QVERIFY(message.contains(QStringLiteral("Shortened 3 over-long texts"))); // name, label, template
    }

    // One item above each limit must be refused outright, not trimmed. The ids p0, p1 and so on
    // are distinct, so duplicates can't be what causes the exception. The function is called
    // directly, without a tab or a file.
    void importCountsAreBounded() {
        QList<PresetOption> many;
        for (int i = 0; i < PresetImportLimits::maxPresets + 1; ++i)
            many << preset(QStringLiteral("p%1").arg(i));
        QVERIFY_THROWS_EXCEPTION(MessageError, sanitizeImportedPresets(many, {}, std::nullopt, {}));
        auto toneful = preset("x", "X", PresetImportLimits::maxTonesPerPreset + 1);
        QVERIFY_THROWS_EXCEPTION(MessageError, sanitizeImportedPresets({toneful}, {}, std::nullopt, {}));
    }

    void exportAndImportAgain() {
        open({"a", "b", "c"});
        const QString path = dir.filePath(QStringLiteral("out.json"));
        dialogs->files = {path};
        tab->exportPresetsToFile();
        // For an export, the recorded panel message is the suggested file name.
        QCOMPARE(dialogs->asked.last().message, QStringLiteral("vexlo-presets.json"));
        QCOMPARE(dialogs->informed.last().title, QStringLiteral("Export Complete"));
        QCOMPARE(dialogs->informed.last().message, QStringLiteral("Exported 3 presets to out.json."));
        // A copy, not a reference, so the removal below doesn't change it. Removing a preset first
        // makes the import do real work: the list must come back equal in content and order.
        const auto before = store().presets();
        tab->removePreset(QStringLiteral("a"));
        dialogs->files = {path};
        dialogs->answers = {1};
        tab->importPresetsFromFile();
        QCOMPARE(store().presets(), before);
        // An empty list exports an empty array; a destination that cannot be
        // written reports the failure.
        store().setPresets({});
        dialogs->files = {path};
        tab->exportPresetsToFile();
        QCOMPARE(dialogs->informed.last().message, QStringLiteral("Exported 0 presets to out.json."));
        // The parent folders don't exist, so the file can't be created there.
        dialogs->files = {dir.filePath(QStringLiteral("no/such/folder/out.json"))};
        tab->exportPresetsToFile();
        QCOMPARE(dialogs->informed.last().title, QStringLiteral("Export Failed"));
    }

    void contextDefaults() {
        auto odd = preset("__none__", "Odd", 2);
        auto other = preset("__preset_default__", "", 1);
        // Cleared by hand because preset() replaces an empty name. The label keeps its text, so
        // the menu's "Untitled" shows that the entry is built from the name.
        other.name.clear();
        auto hidden = preset("h", "Hidden");
        hidden.isVisible = false;
        store().setPresets({odd, other, hidden});
        ContextDefaultsSettingsView view(contexts(), store());
        // These pointers are used through all the edits below, so the view has to refill its combo
        // boxes and not replace them.
        auto *presets = view.presetMenu(SourceContext::chat);
        auto *tones = view.toneMenu(SourceContext::chat);
        QCOMPARE(presets->count(), 3); // "No override" and the two visible presets
        QCOMPARE(presets->itemText(2), QStringLiteral("Untitled"));
        QVERIFY(!tones->isEnabled());
        QVERIFY(!view.clearButton(SourceContext::chat)->isEnabled());
        // A preset whose id reads like the "no override" entry can be chosen.
        presets->setCurrentIndex(1);
        // QComboBox emits activated for a user's choice but not for setCurrentIndex(), so the
        // signal is sent by hand.
        emit presets->activated(1);
        QCOMPARE(contexts().entries().value(SourceContext::chat).presetID, std::optional<QString>(QStringLiteral("__none__")));
        QVERIFY(tones->isEnabled());
        // "Preset default" plus two tones, which makes index 2 the tone t2.
        QCOMPARE(tones->count(), 3);
        emit tones->activated(2);
        QCOMPARE(contexts().entries().value(SourceContext::chat).toneID, std::optional<QString>(QStringLiteral("t2")));
        // Another preset without that tone drops the tone.
        emit presets->activated(2);
        // The preset chosen now offers only t1, so a stored t2 would point to nothing.
        QCOMPARE(contexts().entries().value(SourceContext::chat).toneID, std::nullopt);
        QCOMPARE(contexts().entries().value(SourceContext::chat).presetID,
                 std::optional<QString>(QStringLiteral("__preset_default__")));
        // "Preset default" clears only the tone; "No override" the entry.
        emit tones->activated(0);
        QVERIFY(contexts().entries().contains(SourceContext::chat));
        emit presets->activated(0);
        QVERIFY(!contexts().entries().contains(SourceContext::chat));
        // An entry naming a hidden preset shows "No override" but can be cleared.
        contexts().setEntries({{SourceContext::email, ContextDefault{QStringLiteral("h"), QStringLiteral("t1")}}});
        // The hidden preset isn't in the menu, so index 0 is shown although an entry is stored.
        // The clear button therefore has to depend on the stored entry and not on the menu index,
        // and the tooltip explains the difference.
        QCOMPARE(view.presetMenu(SourceContext::email)->currentIndex(), 0);
        QVERIFY(!view.toneMenu(SourceContext::email)->isEnabled());
        QVERIFY(view.clearButton(SourceContext::email)->isEnabled());
        QVERIFY(view.presetMenu(SourceContext::email)->toolTip().contains(QStringLiteral("Clear removes")));
        view.clearButton(SourceContext::email)->click();
        QVERIFY(contexts().entries().isEmpty());
        QVERIFY(!view.clearButton(SourceContext::email)->isEnabled());
        QVERIFY(view.presetMenu(SourceContext::email)->toolTip().isEmpty());
        // Clearing must reach the saved preferences too, or the entry would be back after a
        // restart.
        QVERIFY(ContextDefaultsStore::load(rig->app().defaults()).isEmpty());
    }

    void personalization() {
        auto &profiles = rig->app().userProfileStore();
        PersonalizationSettingsView view(profiles);
        // isVisible() is true only when the parent widgets are shown as well, so the label checks
        // need this.
        view.show();
        QVERIFY(view.findChild<QLabel *>(QStringLiteral("profileLineEmpty"))->isVisible());
        QTest::keyClick(view.findChild<QLineEdit *>(QStringLiteral("role")), 'x');
        QCOMPARE(view.findChild<QLabel *>(QStringLiteral("profileLine"))->text(), QStringLiteral("User profile: role=x"));
        // Each text is longer than its field allows: 100 is cut to 64, 700 to 600 and 90 to 80.
        // The limits are checked on the stored profile, and for the sign-off on the saved one too.
        view.editField(PersonalizationSettingsView::Field::displayName, QString(100, 'n'));
        view.editField(PersonalizationSettingsView::Field::writingStyle, QString(700, 's'));
        view.editField(PersonalizationSettingsView::Field::signoff, QString(90, 'o'));
        QCOMPARE(profiles.profile().displayName.size(), 64);
        QCOMPARE(profiles.profile().writingStyle.size(), 600);
        QCOMPARE(profiles.profile().signoff.size(), 80);
        QCOMPARE(UserProfileStore::loadStoredProfile(rig->app().defaults()).signoff.size(), 80);
        // Set on the store and not through the view, so this also checks that the view follows
        // outside changes. A name of blanks counts as empty for the profile line, yet the input
        // keeps the blanks as they were given.
        profiles.setProfile(UserProfile{QStringLiteral("  "), {}, {}, {}});
        QVERIFY(view.findChild<QLabel *>(QStringLiteral("profileLineEmpty"))->isVisible());
        QCOMPARE(view.findChild<QLineEdit *>(QStringLiteral("displayName"))->text(), QStringLiteral("  "));
    }
};

// The Q_OBJECT class is defined in this source file, so its moc output has to be included below,
// after the full class definition.
VEXLO_TEST_CLASS(PresetsTabTest)
#include "PresetsTabTest.moc"
