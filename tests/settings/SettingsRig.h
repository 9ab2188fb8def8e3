#pragma once

// A Settings window on a whole AppState (the capture tests' rig: fakes at the
// platform's edges, a stepped clock, real stores on a temporary preferences
// file) and a dialog service that answers from a script and records what was
// asked and shown.

#include "FlowRig.h"
#include "SchemePalettes.h"

#include "app/AppState.h"
#include "generation/PresetStore.h"
#include "settings/SettingsDialogs.h"

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QToolButton>
#include <QWidget>

#include <deque>

namespace vexlo::test {

struct ScriptedDialogs : settings::SettingsDialogs {
    struct Shown {
        QString title;
        QString message;
        QStringList buttons;
        QList<Button> choices; // the buttons with their roles
        bool failure = false;  // a result reporting a failure
    };
    std::deque<int> answers;              // indexes of buttons, in order of questions
    std::deque<std::optional<QString>> files; // answers of the file panels
    QList<Shown> asked;
    QList<Shown> informed;

    int ask(QWidget *, const QString &title, const QString &message, const QList<Button> &buttons) override {
        Shown shown{title, message, {}, buttons, false};
        for (const auto &b : buttons)
            shown.buttons.append(b.title);
        asked.append(shown);
        if (answers.empty())
            return -1;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void inform(QWidget *, const QString &title, const QString &message, bool failure = false) override {
        informed.append({title, message, {QStringLiteral("OK")}, {{QStringLiteral("OK"), Role::normal}}, failure});
    }
    std::optional<QString> nextFile() {
        if (files.empty())
            return std::nullopt;
        auto f = files.front();
        files.pop_front();
        return f;
    }
    std::optional<QString> openJsonFile(QWidget *, const QString &title, const QString &) override {
        asked.append({title, {}, {}, {}, false});
        return nextFile();
    }
    std::optional<QString> saveJsonFile(QWidget *, const QString &title, const QString &, const QString &name) override {
        asked.append({title, name, {}, {}, false});
        return nextFile();
    }
};

inline QStringList presetIDs(const QList<PresetOption> &presets) {
    QStringList ids;
    for (const auto &p : presets)
        ids << p.presetID;
    return ids;
}

// Where rendered screens go: the build tree, beside the test executable.
inline QString screenshotPath(const QString &name) {
    QDir dir(QStringLiteral(VEXLO_TEST_BINARY_DIR));
    dir.mkpath(QStringLiteral("screens"));
    return dir.filePath(QStringLiteral("screens/") + name + QStringLiteral(".png"));
}

// The dark scheme the screens are rendered in: complete, disabled colours
// included.
inline QPalette darkPalette() { return fullDarkPalette(); }

// The colour of the most opaque pixel of a drawn symbol: its ink.
inline QColor mostOpaqueInk(const QImage &image) {
    QColor found;
    int bestAlpha = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > bestAlpha) {
                bestAlpha = c.alpha();
                found = c;
            }
        }
    found.setAlpha(255);
    return found;
}

inline void render(QWidget *widget, const QString &name) {
    QApplication::processEvents();
    widget->grab().save(screenshotPath(name));
}

} // namespace vexlo::test
