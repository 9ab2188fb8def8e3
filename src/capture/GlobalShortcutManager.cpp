/*
 * Keeps three tables side by side: ids now grabbed, actions by id, and slots by preset. Grabs and
 * actions are set by separate calls, so an id may have one without the other. A press goes from
 * the service's signal through a posted call to fire.
 */
#include "capture/GlobalShortcutManager.h"

#include "base/Async.h"

#include <QPointer>

namespace vexlo {

GlobalShortcutManager::GlobalShortcutManager(platform::HotKeyService &hotKeys, QObject *parent)
    : QObject(parent), m_hotKeys(hotKeys) {
    QPointer<GlobalShortcutManager> self(this);
    connect(&m_hotKeys, &platform::HotKeyService::activated, this, [self](quint32 id, quint32) {
        // The posted call may run after the manager is gone, so self is tested then and not when
        // the signal arrives.
        postToEventLoop([self, id] {
            if (self)
                self->fire(id);
        });
    });
}

GlobalShortcutManager::~GlobalShortcutManager() {
    for (quint32 id : std::as_const(m_registered))
        m_hotKeys.unregisterHotKey(id);
}

bool GlobalShortcutManager::registerShortcut(const VexloShortcut &shortcut, quint32 id) {
    // A built-in id keeps its action here, but a preset slot loses it even if the grab then fails.
    // Call setTrigger for a preset after this method.
    if (id == quint32(BuiltInHotKey::capture) || id == quint32(BuiltInHotKey::recall))
        unregisterBuiltIn(BuiltInHotKey(id));
    else
        unregisterPresetSlot(id);
    m_lastRegistration = m_hotKeys.registerHotKey(id, shortcut.keyCode, shortcut.carbonModifiers);
    if (m_lastRegistration != platform::HotKeyRegistration::registered)
        return false;
    m_registered.insert(id);
    return true;
}

void GlobalShortcutManager::unregisterBuiltIn(BuiltInHotKey kind) {
    const quint32 id = quint32(kind);
    if (m_registered.remove(id))
        m_hotKeys.unregisterHotKey(id);
}

void GlobalShortcutManager::setTrigger(quint32 id, std::function<void()> action) {
    if (action)
        m_triggers[id] = std::move(action);
    else
        m_triggers.erase(id);
}

quint32 GlobalShortcutManager::slotID(const QString &presetID) {
    if (const auto it = m_presetSlots.constFind(presetID); it != m_presetSlots.cend())
        return *it;
    // The first preset gets 1000, the next 1001.
    const quint32 slot = m_nextSlot++;
    m_presetSlots.insert(presetID, slot);
    return slot;
}

void GlobalShortcutManager::unregisterPresetSlot(quint32 slot) {
    if (m_registered.remove(slot))
        m_hotKeys.unregisterHotKey(slot);
    m_triggers.erase(slot);
}

void GlobalShortcutManager::fire(quint32 id) {
    const auto it = m_triggers.find(id);
    if (it == m_triggers.end())
        return;
    auto action = it->second; // the action may replace itself
    action();
}

} // namespace vexlo
