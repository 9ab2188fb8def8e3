/*
 * Checks how edits in the preset editor reach the preset store and what the editor refuses or
 * corrects on the way. An edit changes the editor's working copy at once and queues a save, which
 * runs after a pause measured on the rig's clock; flushing, choosing another preset, hiding the
 * tab or closing the hotkey sheet writes it sooner. Tests read working() for the immediate effect
 * and stored() for what was written, and move time with step(). Each test must call open() before
 * it touches the tab or the editor.
 */
#include "TestSupport.h"

#include "SettingsRig.h"
#include "settings/SettingsStyle.h"

#include "base/Text.h"
#include "generation/ContextDefaults.h"
#include "generation/PresetIcons.h"
#include "generation/UserProfile.h"
#include "settings/PresetEditorView.h"
#include "settings/PresetsSettingsView.h"
#include "settings/ShortcutRecorder.h"
#include "capture/CaptureCoordinator.h"

#include <QDialog>

#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

using namespace vexlo;
using namespace vexlo::settings;
using namespace vexlo::test;
using namespace std::chrono_literals;

namespace {

// Builds a preset with predictable parts: three tones get the ids t1, t2 and t3 and the labels
// "Tone 1" to "Tone 3". The default is fixed on t1, so at least one tone is needed for it to name
// a real one.
PresetOption custom(const QString &id, const QString &name, int tones = 2) {
    PresetOption p;
    p.presetID = id;
    p.kind = PresetOption::Kind::reply;
    p.name = name;
    p.label = name;
    p.symbol = QStringLiteral("envelope");
    p.promptTemplate = QStringLiteral("Write it.");
    for (int i = 0; i < tones; ++i)
        p.toneOptions.append(PresetTone{QStringLiteral("t%1").arg(i + 1), QStringLiteral("Tone %1").arg(i + 1),
                                        QStringLiteral("Be %1.").arg(i + 1), std::nullopt, {}});
    p.defaultToneBehavior = DefaultToneBehavior::fixed(QStringLiteral("t1"));
    return p;
}

// Gives null when no preset has the id. The pointer is good only until the store changes its list,
// so the tests look a preset up again after a write.
const PresetOption *stored(PresetStore &store, const QString &id) {
    for (const auto &p : store.presets())
        if (p.presetID == id)
            return &p;
    return nullptr;
}

} // namespace

class PresetEditorTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FlowRig> rig;
    // Replaced by init for each test, at a time when cleanup has already dropped the tab that uses
    // the old one.
    std::unique_ptr<ScriptedDialogs> dialogs;
    std::unique_ptr<PresetsSettingsView> tab;

    PresetStore &store() { return rig->app().presetStore(); }
    // Valid only after open() has built the tab.
    PresetEditorView *editor() { return tab->editor(); }

    // A tab on three custom presets, "a" selected.
    void open(QList<PresetOption> presets = {custom("a", "Alpha"), custom("b", "Beta"), custom("c", "Gamma")}) {
        // The presets are stored before the tab is built, because the tab starts on the first
        // preset of the list it finds. Tests choose what is edited by what they put first.
        rig->app().presetStore().setPresets(presets);
        rig->app().presetStore().savePresets();
        // The tab gets the rig's clock, so the pause before a save passes only as fast as the
        // tests step it.
        tab = std::make_unique<PresetsSettingsView>(store(), rig->app().contextDefaultsStore(),
                                                    rig->app().userProfileStore(), &rig->app(), rig->clock, *dialogs);
        tab->resize(720, 640);
        tab->show();
    }

private slots:
    void init() {
        rig = std::make_unique<FlowRig>();
        rig->start();
        dialogs = std::make_unique<ScriptedDialogs>();
    }
    void cleanup() {
        // The tab refers to stores owned by the rig, so it must be destroyed first.
        tab.reset();
        rig.reset();
    }

    void typingIsSavedOnceAfterThePause() {
        open();
        // Created after open(), so that writes made during the setup are not counted.
        QSignalSpy saves(&store(), &PresetStore::presetsChanged);
        auto *detail = editor()->findChild<QLineEdit *>(QStringLiteral("presetDetail"));
        // Ten keys at 100 ms apart take a full second, much longer than the pause. Nothing is
        // saved meanwhile, so each key must start the pause afresh.
        for (QChar c : QStringLiteral("0123456789")) {
            QTest::keyClick(detail, c.toLatin1());
            rig->step(100ms);
        }
        QCOMPARE(saves.count(), 0);
        QCOMPARE(stored(store(), "a")->detail, QString());
        // 100 ms have already passed since the last key, so this makes 250 ms in all and the
        // single save comes due.
        rig->step(150ms);
        rig->settle();
        QCOMPARE(saves.count(), 1);
        QCOMPARE(stored(store(), "a")->detail, QStringLiteral("0123456789"));
    }

    void textsAreCutToTheirLimits_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("typed");
        QTest::addColumn<int>("kept");
        // Both numbers count characters as the user sees them. The rows cover text well over a
        // limit, one character over it, and exactly at it, where nothing may be lost.
        QTest::newRow("name") << "name" << 40 << 32;
        QTest::newRow("label") << "label" << 33 << 32;
        QTest::newRow("detail") << "detail" << 81 << 80;
        QTest::newRow("template") << "template" << 2100 << 2000;
        QTest::newRow("template at the limit") << "template" << 2000 << 2000;
    }
    void textsAreCutToTheirLimits() {
        QFETCH(QString, field);
        QFETCH(int, typed);
        QFETCH(int, kept);
        open();
        // Family emoji: several code points, one character as the user sees it.
        const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
        QString text;
        // Even positions get an x and odd ones a family emoji of 8 UTF-16 units. The first 32
        // characters are thus 16 + 16 * 8 = 144 units, so a cut made by string length would stop
        // far too early or split an emoji.
        for (int i = 0; i < typed; ++i)
            text += (i % 2) ? family : QStringLiteral("x");
        if (field == "name")
            editor()->setName(text);
        else if (field == "label")
            editor()->setLabel(text);
        else if (field == "detail")
            editor()->setDetail(text);
        else
            editor()->setPromptTemplate(text);
        editor()->flushPendingSave();
        const PresetOption *p = stored(store(), "a");
        const QString value = field == "name" ? p->name : field == "label" ? p->label : field == "detail" ? p->detail : p->promptTemplate;
        // Counts whole visible characters; size() would count UTF-16 units and give a much larger
        // number.
        QCOMPARE(text::characterCount(value), kept);
        // What is kept must be an unchanged beginning of the text: only the end is cut off.
        QVERIFY(text.startsWith(value));
        // The counter uses the same way of counting, so both template rows end at 2000/2000.
        if (field == "template")
            QCOMPARE(editor()->findChild<QLabel *>(QStringLiteral("templateCounter"))->text(), QStringLiteral("%1/2000").arg(kept));
    }

    void aBlankNameHidesThePresetUntilItHasAName() {
        open();
        auto *name = editor()->findChild<QLineEdit *>(QStringLiteral("presetName"));
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("   "));
        QVERIFY(editor()->findChild<QLabel *>(QStringLiteral("nameWarning"))->isVisible());
        // A name made of spaces counts as blank for the warning, but the header still shows it as
        // typed. Only a truly empty name turns into "Untitled" further down.
        QCOMPARE(editor()->findChild<QLabel *>(QStringLiteral("editorHeaderName"))->text(), QStringLiteral("   "));
        editor()->flushPendingSave();
        // The preset was visible before; saving it with a blank name is what hides it.
        QCOMPARE(stored(store(), "a")->isVisible, false);
        QCOMPARE(stored(store(), "a")->name, QStringLiteral("   "));
        name->selectAll();
        QTest::keyClick(name, Qt::Key_Backspace);
        QCOMPARE(editor()->findChild<QLabel *>(QStringLiteral("editorHeaderName"))->text(), QStringLiteral("Untitled"));
        QCOMPARE(editor()->findChild<QLineEdit *>(QStringLiteral("presetLabel"))->placeholderText(), QStringLiteral("Label"));
        QTest::keyClicks(name, QStringLiteral("Named"));
        // Lets the normal pause run out this time instead of flushing. The save with a real name
        // makes the preset visible again without any further action.
        rig->step(250ms);
        QCOMPARE(stored(store(), "a")->isVisible, true);
        QVERIFY(!editor()->findChild<QLabel *>(QStringLiteral("nameWarning"))->isVisible());
        // The label's placeholder follows the name, and falls back to the word "Label" while the
        // name is empty.
        QCOMPARE(editor()->findChild<QLineEdit *>(QStringLiteral("presetLabel"))->placeholderText(), QStringLiteral("Named"));
    }

    void iconChoices() {
        auto globe = custom("a", "Alpha");
        globe.symbol = QStringLiteral("globe");
        auto unknown = custom("b", "Beta");
        unknown.symbol = QStringLiteral("no.such.symbol");
        open({globe, unknown});
        const QStringList choices = editor()->symbolChoices();
        // The icon in use is moved to the front, and the count below makes sure that it is not
        // listed a second time at its usual place.
        QCOMPARE(choices.first(), QStringLiteral("globe"));
        QCOMPARE(choices.count(QStringLiteral("globe")), 1);
        for (const auto &name : choices)
            QVERIFY2(PresetIcons::contains(name), qPrintable(name));
        QVERIFY(editor()->findChild<QToolButton *>(QStringLiteral("symbol:globe"))->isChecked());
        // Clicking the selected icon saves nothing.
        editor()->findChild<QToolButton *>(QStringLiteral("symbol:globe"))->click();
        QVERIFY(!editor()->hasPendingSave());

        tab->selectPreset(QStringLiteral("b"));
        // A stored symbol without an icon is not offered as a choice, so the list begins with its
        // ordinary first entry.
        QVERIFY(!editor()->symbolChoices().contains(QStringLiteral("no.such.symbol")));
        QCOMPARE(editor()->symbolChoices().first(), QStringLiteral("sparkles"));
        // No icon stands for the unknown symbol, so none may look selected.
        for (auto *cell : editor()->findChildren<QToolButton *>())
            if (cell->objectName().startsWith("symbol:"))
                QVERIFY(!cell->isChecked());
    }

    void choosingAnotherPresetWritesTheEditAtOnce() {
        open();
        editor()->setDetail(QStringLiteral("edited"));
        // Only 100 ms pass, too short for the queued save. The detail found in the store
        // afterwards was therefore written by the change of preset.
        rig->step(100ms);
        tab->selectPreset(QStringLiteral("b"));
        QCOMPARE(stored(store(), "a")->detail, QStringLiteral("edited"));
        QCOMPARE(editor()->presetID(), QStringLiteral("b"));
        // The queued save never runs; opening a preset and leaving it
        // without editing writes nothing.
        QSignalSpy saves(&store(), &PresetStore::presetsChanged);
        // Longer than the pause, so a save left over from preset "a" would show up in the count.
        rig->step(300ms);
        tab->selectPreset(QStringLiteral("c"));
        rig->step(300ms);
        QCOMPARE(saves.count(), 0);
    }

    void hidingTheEditorWritesPendingEdits() {
        open();
        editor()->setDetail(QStringLiteral("before hide"));
        // The clock is not moved, so the write has to come from hiding the tab.
        tab->hide();
        QCOMPARE(stored(store(), "a")->detail, QStringLiteral("before hide"));
    }

    // The editor never writes stale data over newer data.
    void theEditorNeverUndoesNewerStoreChanges_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("hidden from the list") << "hide";
        QTest::newRow("remembered tone") << "remember";
        QTest::newRow("reset to defaults") << "reset";
        QTest::newRow("replacing import") << "replace";
    }
    void theEditorNeverUndoesNewerStoreChanges() {
        QFETCH(QString, change);
        auto a = custom("a", "Alpha");
        // Starts with no remembered tone, so the working copy opened from it is out of date once
        // the "remember" row records t2 in the store.
        a.defaultToneBehavior = DefaultToneBehavior::rememberLastUsed();
        // The reset row edits a preset that has the id of the first seed preset. The reset then
        // replaces the very preset that is open, with an edit still waiting.
        auto reply = PresetStore::seedPresets().first();
        const QString openID = change == "reset" ? reply.presetID : QStringLiteral("a");
        QList<PresetOption> list{a, custom("b", "Beta")};
        if (change == "reset")
            list.prepend(custom(reply.presetID, "My old reply"));
        open(list);
        QCOMPARE(editor()->presetID(), openID);
        // Left unsaved, so that the change in each row meets a queued edit.
        editor()->setDetail(QStringLiteral("pending edit"));

        if (change == "hide") {
            tab->toggleVisibility(QStringLiteral("a"));
            rig->step(250ms);
            // Both changes must survive: the new visibility and the edit that was waiting.
            QCOMPARE(stored(store(), "a")->isVisible, false);
            QCOMPARE(stored(store(), "a")->detail, QStringLiteral("pending edit"));
        } else if (change == "remember") {
            // Goes straight to the store, past the editor. The delayed save must add the edit
            // without putting back the empty remembered tone from the time of opening.
            store().recordLastUsedTone(QStringLiteral("a"), QStringLiteral("t2"));
            rig->step(250ms);
            QCOMPARE(stored(store(), "a")->defaultToneBehavior, DefaultToneBehavior::rememberLastUsed(QStringLiteral("t2")));
            QCOMPARE(stored(store(), "a")->detail, QStringLiteral("pending edit"));
        } else if (change == "reset") {
            // In this question answer 1 is the accepting one.
            dialogs->answers = {1};
            QVERIFY(tab->confirmAndResetToDefaults());
            // Well past the pause, so a queued save that outlived the reset would have spoiled the
            // seed presets by now.
            rig->step(1s);
            QCOMPARE(store().presets(), PresetStore::seedPresets());
            QCOMPARE(editor()->working(), PresetStore::seedPresets().first());
        } else {
            auto fromFile = custom("a", "From file");
            QList<PresetOption> file{fromFile};
            // A second store on the same defaults, used only to produce export data that holds a
            // different preset under the id "a".
            PresetStore scratch(rig->app().defaults());
            scratch.setPresets(file);
            tab->applyPresetImport(scratch.exportPresets(false), true);
            rig->step(1s);
            QCOMPARE(stored(store(), "a")->name, QStringLiteral("From file"));
            // The preset from the file has no detail, so an empty one shows that the waiting edit
            // was dropped and not merged into the import.
            QCOMPARE(stored(store(), "a")->detail, QString());
            QCOMPARE(editor()->working().name, QStringLiteral("From file"));
        }
    }

    void directHotkeyConflicts_data() {
        QTest::addColumn<quint32>("keyCode");
        QTest::addColumn<quint32>("modifiers");
        QTest::addColumn<QString>("warning");
        const quint32 cmd = VexloShortcut::cmdKey, shift = VexloShortcut::shiftKey, opt = VexloShortcut::optionKey;
        // Key code 40 is K, as the warning text shows. Capture and recall use the same key and
        // differ only in the second modifier.
        QTest::newRow("capture") << 40u << (cmd | shift) << "Duplicates the capture shortcut (Super+Shift+K). Pick a different combination.";
        QTest::newRow("recall") << 40u << (cmd | opt) << "Duplicates the recall shortcut (Super+Alt+K). Pick a different combination.";
        // A hidden preset still occupies its hotkey.
        QTest::newRow("hidden preset") << 38u << cmd << "Duplicates the hotkey assigned to Beta. Pick a different combination.";
        QTest::newRow("unnamed preset") << 37u << cmd << "Duplicates the hotkey assigned to another preset. Pick a different combination.";
        // The same key as Beta's but with Shift added: key and modifiers must both match to be a
        // conflict.
        QTest::newRow("other modifiers") << 38u << (cmd | shift) << "";
    }
    void directHotkeyConflicts() {
        QFETCH(quint32, keyCode);
        QFETCH(quint32, modifiers);
        QFETCH(QString, warning);
        auto a = custom("a", "Alpha");
        // The display text does not fit the key, so a conflict can be found only by comparing key
        // code and modifiers.
        a.hotkey = VexloShortcut{keyCode, modifiers, QStringLiteral("stale")};
        auto b = custom("b", "Beta");
        b.isVisible = false;
        b.hotkey = VexloShortcut{38, VexloShortcut::cmdKey, QStringLiteral("⌘J")};
        // With an empty name there is nothing to quote, which leads to the wording "another
        // preset" in the warning.
        auto c = custom("c", "");
        c.hotkey = VexloShortcut{37, VexloShortcut::cmdKey, QStringLiteral("⌘L")};
        // Gives the recall shortcut a definite value before the tab opens, so that the recall row
        // has something to clash with.
        rig->app().captureCoordinator().setRecallShortcut(CaptureCoordinator::defaultRecallShortcut());
        open({a, b, c});
        QCOMPARE(editor()->hotkeyWarning(), warning);
        QCOMPARE(editor()->findChild<QLabel *>(QStringLiteral("hotkeyWarning"))->isVisible(), !warning.isEmpty());
    }

    void hotkeySheetWritesAtOnceWhenClosed() {
        open();
        QCOMPARE(editor()->findChild<QLabel *>(QStringLiteral("hotkeyText"))->text(), QStringLiteral("Not set"));
        QDialog *sheet = editor()->showHotkeySheet();
        auto *clear = sheet->findChild<QPushButton *>(QStringLiteral("clearHotkey"));
        // With no hotkey set there is nothing to clear.
        QVERIFY(!clear->isEnabled());
        sheet->findChild<QPushButton *>(QStringLiteral("recordHotkey"))->click();
        auto *recorder = sheet->findChild<ShortcutRecorder *>();
        QVERIFY(recorder->isRecording());
        // The Meta modifier is what the label shows as Super, so this chord reads "Super+Ctrl+J".
        QTest::keyClick(recorder, Qt::Key_J, Qt::MetaModifier | Qt::ControlModifier);
        QVERIFY(!recorder->isRecording());
        QVERIFY(clear->isEnabled());
        QCOMPARE(editor()->findChild<QLabel *>(QStringLiteral("hotkeyText"))->text(), QStringLiteral("Super+Ctrl+J"));
        // Still within the pause: the editor already shows the new hotkey while the store has
        // none.
        rig->step(100ms);
        QVERIFY(!stored(store(), "a")->hotkey);
        // The clock stands still from here on, so the hotkey in the store was written by closing
        // the sheet. The check for a pending save then shows that no second write is queued.
        sheet->findChild<QPushButton *>(QStringLiteral("doneHotkey"))->click();
        QVERIFY(stored(store(), "a")->hotkey);
        QCOMPARE(stored(store(), "a")->hotkey->keyCode, 38u);
        QVERIFY(!editor()->hasPendingSave());
        // Clear in a new sheet; closing it any other way writes too.
        sheet = editor()->showHotkeySheet();
        sheet->findChild<QPushButton *>(QStringLiteral("clearHotkey"))->click();
        sheet->reject();
        QVERIFY(!stored(store(), "a")->hotkey);
    }

    void addingAndDeletingTones_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<int>("deleted");
        QTest::addColumn<QString>("after");
        // Text before the colon is the kind and text after it the tone id; the number is the index
        // to delete. Losing the fixed tone t1 moves the default to t2, the first one left.
        QTest::newRow("fixed on the deleted tone") << "fixed:t1" << 0 << "fixed:t2";
        QTest::newRow("fixed on another tone") << "fixed:t3" << 0 << "fixed:t3";
        // A remembered tone that is deleted is forgotten and not replaced by a neighbour; nothing
        // after the colon means none remembered.
        QTest::newRow("remembered the deleted tone") << "remember:t2" << 1 << "remember:";
        QTest::newRow("remembered another tone") << "remember:t3" << 1 << "remember:t3";
    }
    void addingAndDeletingTones() {
        QFETCH(QString, before);
        QFETCH(int, deleted);
        QFETCH(QString, after);
        // Turns the short form from the table into a behaviour: "fixed:t2" is fixed on t2,
        // "remember:t3" remembers t3, and "remember:" splits into a kind and an empty part, which
        // becomes no tone.
        auto behavior = [](const QString &s) {
            const auto parts = s.split(':');
            if (parts[0] == "fixed")
                return DefaultToneBehavior::fixed(parts[1]);
            return DefaultToneBehavior::rememberLastUsed(parts[1].isEmpty() ? std::nullopt : std::optional<QString>(parts[1]));
        };
        auto a = custom("a", "Alpha", 3);
        a.defaultToneBehavior = behavior(before);
        open({a});
        editor()->deleteTone(deleted);
        QCOMPARE(editor()->working().defaultToneBehavior, behavior(after));
        QCOMPARE(editor()->working().toneOptions.size(), 2);
    }

    void theLastToneCannotBeDeleted() {
        open({custom("a", "Alpha", 1)});
        auto *remove = editor()->findChild<QToolButton *>(QStringLiteral("deleteTone"));
        QVERIFY(!remove->isEnabled());
        QCOMPARE(remove->toolTip(), QStringLiteral("Each preset needs at least one tone"));
        // A direct call gets past the disabled button, so deleteTone has to refuse the last tone
        // by itself, and without queuing a save.
        editor()->deleteTone(0);
        QCOMPARE(editor()->working().toneOptions.size(), 1);
        QVERIFY(!editor()->hasPendingSave());
        QCOMPARE(editor()->findChild<QLabel *>(QStringLiteral("singleDefaultTone"))->text(), QStringLiteral("Default: Tone 1"));

        editor()->findChild<QToolButton *>(QStringLiteral("addTone"))->click();
        const auto &added = editor()->working().toneOptions.last();
        // New ids are "tone_" and eight lowercase hex digits, for example tone_0a1b2c3d, so they
        // cannot collide with the short ids used here.
        QVERIFY(QRegularExpression(QStringLiteral("^tone_[0-9a-f]{8}$")).match(added.id).hasMatch());
        QCOMPARE(added.label, QStringLiteral("New Tone"));
        QVERIFY(editor()->expandedToneIDs().contains(added.id));
        // Only visible buttons count, since cards already replaced may still exist as hidden
        // children. With two tones either one may be deleted.
        for (auto *button : editor()->findChildren<QToolButton *>(QStringLiteral("deleteTone")))
            if (button->isVisible())
                QVERIFY(button->isEnabled());
    }

    void toneLanguage() {
        open();
        // A language of nothing but spaces is stored as no language at all, while one with text
        // keeps its surrounding spaces as typed.
        editor()->setToneLanguage(0, QStringLiteral("   "));
        QCOMPARE(editor()->working().toneOptions[0].language, std::nullopt);
        editor()->setToneLanguage(0, QStringLiteral(" German "));
        QCOMPARE(editor()->working().toneOptions[0].language, std::optional<QString>(QStringLiteral(" German ")));
        // The preset has two tones, so index 7 must be ignored; it may neither crash nor add a
        // tone.
        editor()->setToneLabel(7, QStringLiteral("out of range"));
        QCOMPARE(editor()->working().toneOptions.size(), 2);
    }

    void draggingATone_data() {
        QTest::addColumn<QString>("dragged");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("order");
        // The dragged tone takes the target's index: t2 dropped on t3 lands behind it, while t3
        // dropped on t1 lands in front.
        QTest::newRow("second onto third") << "t2" << "t3" << QStringList{"t1", "t3", "t2"};
        QTest::newRow("third onto first") << "t3" << "t1" << QStringList{"t3", "t1", "t2"};
        QTest::newRow("onto itself") << "t2" << "t2" << QStringList{"t1", "t2", "t3"};
    }
    void draggingATone() {
        QFETCH(QString, dragged);
        QFETCH(QString, target);
        QFETCH(QStringList, order);
        open({custom("a", "Alpha", 3)});
        // Expanded before the drag, so the check at the end shows that the open state follows the
        // tone's id and not its position.
        editor()->toggleToneExpansion(dragged);
        editor()->beginToneDrag(dragged);
        editor()->moveDraggedTone(dragged, target);
        editor()->endToneDrag();
        QStringList ids;
        for (const auto &t : editor()->working().toneOptions)
            ids << t.id;
        QCOMPARE(ids, order);
        QVERIFY(editor()->expandedToneIDs().contains(dragged));
        // Ending the drag has to clear the dragged id; while it is set, cards accept the move.
        QVERIFY(!editor()->draggedToneID());
    }

    // A tone drag that was abandoned leaves nothing behind: plain text dropped
    // later from another application never moves a tone.
    void onlyAToneDragMovesATone() {
        open({custom("a", "Alpha", 3)});
        // Find the card of t3 (a drop target).
        QWidget *card = nullptr;
        for (auto *w : editor()->findChildren<QFrame *>())
            if (w->objectName() == "vexloToneCard" && w->findChild<QLineEdit *>("toneName")->text() == "Tone 3")
                card = w;
        QVERIFY(card);
        // Sends a drag-enter event straight to the card and reports whether it was accepted. No
        // drop follows, because entering a card is already enough to move a tone.
        auto enter = [&](QMimeData *mime) {
            QDragEnterEvent event(QPoint(5, 5), Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(card, &event);
            return event.isAccepted();
        };
        // A drag of t1 started and was abandoned outside every card.
        editor()->beginToneDrag(QStringLiteral("t1"));
        editor()->endToneDrag();
        QMimeData plain;
        plain.setText(QStringLiteral("t1"));
        // The text is a valid tone id, yet it is refused because it does not come with the
        // editor's own mime type.
        QVERIFY(!enter(&plain));
        QMimeData stale;
        stale.setData(PresetEditorView::toneMimeType, "t1");
        // The type and the id are right, but no drag is running. Whether the card accepts the
        // event is left open; only the order and the pending save are checked.
        enter(&stale);
        QCOMPARE(editor()->working().toneOptions[0].id, QStringLiteral("t1"));
        QVERIFY(!editor()->hasPendingSave());
        // A running drag of this editor moves.
        editor()->beginToneDrag(QStringLiteral("t1"));
        // The same data as before now moves the tone, so the running drag makes the difference.
        // Entering the card of t3 puts t1 at index 2.
        QVERIFY(enter(&stale));
        QCOMPARE(editor()->working().toneOptions[2].id, QStringLiteral("t1"));
    }

    void defaultToneBehaviour() {
        auto a = custom("a", "Alpha", 2);
        a.defaultToneBehavior = DefaultToneBehavior::fixed(QStringLiteral("t2"));
        open({a});
        // The fixed tone is carried over: "Always Tone 2" becomes "remember last used" with t2
        // already remembered.
        editor()->applyDefaultToneKind(DefaultToneBehavior::Kind::rememberLastUsed);
        QCOMPARE(editor()->working().defaultToneBehavior, DefaultToneBehavior::rememberLastUsed(QStringLiteral("t2")));
        QCOMPARE(editor()->findChild<QLabel *>(QStringLiteral("lastUsedTone"))->text(), QStringLiteral("Last used: Tone 2"));
        QVERIFY(editor()->findChild<QPushButton *>(QStringLiteral("resetLastUsedTone"))->isEnabled());
        editor()->findChild<QPushButton *>(QStringLiteral("resetLastUsedTone"))->click();
        // After the reset no tone is remembered. The label shows a dash, and the preview falls
        // back to the first tone.
        QCOMPARE(editor()->lastUsedToneLabel(), QStringLiteral("\u2014"));
        QCOMPARE(editor()->findChild<QLabel *>(QStringLiteral("previewTone"))->text(), QStringLiteral("Tone: Tone 1"));
        editor()->applyDefaultToneKind(DefaultToneBehavior::Kind::fixed);
        // With nothing remembered to carry over, the fixed default becomes the first tone, not the
        // earlier t2.
        QCOMPARE(editor()->working().defaultToneBehavior, DefaultToneBehavior::fixed(QStringLiteral("t1")));
        // A remembered id that no tone has reads "—", Reset stays enabled.
        editor()->applyDefaultToneKind(DefaultToneBehavior::Kind::rememberLastUsed);
        // Writes the queued edits first, so that the update made through the store below does not
        // meet a waiting save.
        editor()->flushPendingSave();
        auto ghost = editor()->working();
        ghost.defaultToneBehavior = DefaultToneBehavior::rememberLastUsed(QStringLiteral("gone"));
        store().updatePreset(ghost);
        QCOMPARE(editor()->lastUsedToneLabel(), QStringLiteral("\u2014"));
    }

    // Clicking the segment already chosen changes nothing: "Remember last
    // used" with nothing remembered remembers nothing, "Always" keeps its tone.
    void defaultToneSegmentAlreadyChosenChangesNothing() {
        auto a = custom("a", "Alpha", 2);
        a.defaultToneBehavior = DefaultToneBehavior::rememberLastUsed();
        auto b = custom("b", "Beta", 2);
        b.defaultToneBehavior = DefaultToneBehavior::fixed(QStringLiteral("t2"));
        open({a, b});
        // Looked up anew at each use, because the control may be rebuilt after a choice and an old
        // pointer would then be dangling.
        auto kind = [&] { return editor()->findChild<SegmentedControl *>(QStringLiteral("defaultToneKind")); };
        // Segment 0 is "Always" and segment 1 is "Remember last used".
        QCOMPARE(kind()->current(), 1);
        kind()->button(1)->click();
        // Removes replaced widgets that still wait for deletion; until then findChild could return
        // an old one with the same name.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(editor()->working().defaultToneBehavior, DefaultToneBehavior::rememberLastUsed());
        QVERIFY(!editor()->findChild<QPushButton *>(QStringLiteral("resetLastUsedTone"))->isEnabled());
        // Keyboard: the arrow that points past the chosen end changes nothing either.
        kind()->setFocus();
        QTest::keyClick(kind(), Qt::Key_Right);
        QCOMPARE(editor()->working().defaultToneBehavior, DefaultToneBehavior::rememberLastUsed());
        editor()->flushPendingSave();
        QCOMPARE(stored(store(), "a")->defaultToneBehavior, DefaultToneBehavior::rememberLastUsed());

        tab->selectPreset(QStringLiteral("b"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(kind()->current(), 0);
        // If this click were treated as a change, the fixed tone could fall back to t1. It has to
        // stay t2.
        kind()->button(0)->click();
        QCOMPARE(editor()->working().defaultToneBehavior, DefaultToneBehavior::fixed(QStringLiteral("t2")));
        // A real change still goes through, and the arrow keys choose.
        kind()->setFocus();
        // From segment 0 the right arrow reaches segment 1. The switch carries t2 over, just as a
        // click would.
        QTest::keyClick(kind(), Qt::Key_Right);
        QCOMPARE(editor()->working().defaultToneBehavior, DefaultToneBehavior::rememberLastUsed(QStringLiteral("t2")));
    }

    void composedPromptPreview() {
        auto a = custom("a", "Alpha", 1);
        // One case for each rule: spaces inside the braces are allowed, names are case sensitive
        // so {{My_Name}} is unknown, and {{1st}} begins with a digit and is not reported as a
        // placeholder.
        a.promptTemplate = QStringLiteral("Hi {{ client }} from {{my_name}} {{My_Name}} {{1st}}");
        a.toneOptions[0].promptInstruction = QStringLiteral("Mention {{client}}.");
        open({a});
        // {{client}} occurs in the template and in the tone's instruction but is listed once, in
        // the order of first appearance.
        QCOMPARE(editor()->previewUnknownPlaceholders(), (QStringList{"client", "My_Name"}));
        auto *warning = editor()->findChild<QLabel *>(QStringLiteral("previewWarning"));
        QVERIFY(warning->isVisible());
        QVERIFY(warning->text().contains(QStringLiteral(
            "Unknown placeholder(s) left as-is: {{client}}, {{My_Name}}. Supported: {{my_name}}, {{my_role}}, "
            "{{my_signoff}}, {{date}}, {{time}}.")));
        // A supported placeholder is still there in the preview text, not replaced by a value.
        QVERIFY(editor()->previewComposedText().contains(QStringLiteral("{{my_name}}")));
        editor()->setPromptTemplate(QStringLiteral("Plain."));
        // Both texts contained {{client}}, so the warning goes away only once the template and the
        // instruction have been changed.
        editor()->setToneInstruction(0, QString());
        QVERIFY(!warning->isVisible());
    }

    void writingSamples() {
        open({custom("a", "Alpha", 1)});
        // Six calls for a limit of five: the last one must do nothing.
        for (int i = 0; i < 6; ++i)
            editor()->addWritingSample(0);
        const auto &samples = editor()->working().toneOptions[0].writingSamples;
        QCOMPARE(samples.size(), 5);
        QSet<QString> ids;
        for (const auto &s : samples) {
            // Sample ids have the form of a UUID in upper case. The set then shows that all five
            // differ.
            QVERIFY(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$").match(s.id).hasMatch());
            ids.insert(s.id);
        }
        QCOMPARE(ids.size(), 5);
        editor()->toggleToneExpansion(QStringLiteral("t1"));
        // Opening the tone may replace its widgets; the old ones must be gone before the button is
        // looked up by name.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auto *add = editor()->findChild<QToolButton *>(QStringLiteral("addExample"));
        QVERIFY(!add->isEnabled());
        QCOMPARE(add->toolTip(), QStringLiteral("Limit is 5 examples per tone"));

        editor()->setWritingSampleText(0, 1, PresetEditorView::SampleText::source, QStringLiteral("second"));
        // Moves the sample at index 1 to index 0. Its text has to travel with it, as the next
        // check shows.
        editor()->moveWritingSample(0, 1, 0);
        QCOMPARE(editor()->writingSampleText(0, 0, PresetEditorView::SampleText::source), QStringLiteral("second"));
        // Index 9 is out of range and must leave all five samples alone.
        editor()->deleteWritingSample(0, 9);
        QCOMPARE(editor()->working().toneOptions[0].writingSamples.size(), 5);
        editor()->deleteWritingSample(0, 0);
        QCOMPARE(editor()->working().toneOptions[0].writingSamples.size(), 4);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Looked up again because the row may have been rebuilt after the deletion. With four
        // samples there is room for one more.
        add = editor()->findChild<QToolButton *>(QStringLiteral("addExample"));
        QVERIFY(add->isEnabled());
    }

    void importedToneWithSevenSamplesKeepsThem() {
        auto a = custom("a", "Alpha", 1);
        // Puts seven samples and over-long texts into the preset directly, past the limit that
        // addWritingSample applies.
        for (int i = 0; i < 7; ++i)
            a.toneOptions[0].writingSamples.append(WritingSample{QString::number(i), QString(801, 'x'), QStringLiteral("o")});
        open({a});
        editor()->toggleToneExpansion(QStringLiteral("t1"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QLabel *counter = nullptr;
        // Counters in hidden rows are skipped by asking the parent, which leaves the one that
        // belongs to the opened tone.
        for (auto *l : editor()->findChildren<QLabel *>(QStringLiteral("exampleCounter")))
            if (!l->parentWidget()->isHidden())
                counter = l;
        QVERIFY(counter);
        QCOMPARE(counter->text(), QStringLiteral("7/5"));
        // Over the limit nothing more can be added, but the samples already there are not cut down
        // to five.
        editor()->addWritingSample(0);
        QCOMPARE(editor()->working().toneOptions[0].writingSamples.size(), 7);
    }
};

VEXLO_TEST_CLASS(PresetEditorTest)
#include "PresetEditorTest.moc"
