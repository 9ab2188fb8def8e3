#include "generation/PresetIcons.h"

#include "base/Text.h"

namespace vexlo::PresetIcons {

namespace {

struct Symbol {
    const char *name;      // the symbol name stored in presets
    const char *themeIcon; // freedesktop icon-theme name standing in for it
};

constexpr Symbol kSymbols[] = {
    {"sparkles", "starred"},
    {"arrowshape.turn.up.left", "mail-reply-sender"},
    {"text.alignleft", "format-justify-left"},
    {"character.bubble", "preferences-desktop-locale"},
    {"list.bullet.rectangle", "view-list-details"},
    {"lightbulb", "dialog-information"},
    {"envelope", "mail-message"},
    {"bubble.left", "user-available"},
    {"text.bubble", "mail-message-new"},
    {"quote.bubble", "format-text-blockquote"},
    {"doc.text", "text-x-generic"},
    {"pencil", "document-edit"},
    {"wand.and.stars", "tools-wizard"},
    {"globe", "applications-internet"},
    {"checkmark.circle", "emblem-default"},
    {"questionmark.circle", "help-about"},
    {"list.bullet", "view-list-text"},
    {"magnifyingglass", "edit-find"},
    {"chevron.left.forwardslash.chevron.right", "text-x-script"},
    {"book", "accessories-dictionary"},
    {"briefcase", "applications-office"},
    {"person", "user-identity"},
    {"star", "starred"},
    {"bolt", "system-run"},
    {"flag", "flag"},
    {"tag", "tag"},
    {"heart", "emblem-favorite"},
};

const Symbol *find(const QString &name) {
    const QString key = text::trimmed(name);
    if (key.isEmpty())
        return nullptr;
    for (const auto &symbol : kSymbols) {
        if (key == QLatin1String(symbol.name))
            return &symbol;
    }
    return nullptr;
}

} // namespace

bool contains(const QString &name) { return find(name) != nullptr; }

QString displaySymbol(const QString &name) {
    const Symbol *symbol = find(name);
    return QString::fromLatin1(symbol ? symbol->name : fallbackSymbol);
}

QStringList symbolNames() {
    QStringList names;
    for (const auto &symbol : kSymbols)
        names << QString::fromLatin1(symbol.name);
    return names;
}

QIcon icon(const QString &name) {
    const Symbol *symbol = find(name);
    if (!symbol)
        symbol = &kSymbols[0];
    return QIcon::fromTheme(QString::fromLatin1(symbol->themeIcon));
}

} // namespace vexlo::PresetIcons
