#pragma once

// The single owner of the application's global hot keys: id 1 (capture), id 2
// (recall) and one stable slot per preset from 1000 on. A preset keeps its
// slot for the life of the manager, also after it lost its hot key; slots are
// never reused. The grabs themselves are the platform's hot-key service; a
// press is dispatched on a later turn of the event loop, and its action is
// looked up only then, so an action removed meanwhile does not run.

#include "capture/VexloShortcut.h"
#include "platform/hotkeys/HotKeyService.h"

#include <QHash>
#include <QObject>

#include <functional>
#include <map>

namespace vexlo {

class GlobalShortcutManager : public QObject {
    Q_OBJECT
public:
    enum class BuiltInHotKey { capture = 1, recall = 2 };
    static constexpr quint32 firstPresetSlot = 1000;

    // hotKeys must outlive the manager.
    explicit GlobalShortcutManager(platform::HotKeyService &hotKeys, QObject *parent = nullptr);
    ~GlobalShortcutManager() override;

    // Releases what the id held, then grabs the shortcut; true when registered.
    bool registerShortcut(const VexloShortcut &shortcut, quint32 id);
    platform::HotKeyRegistration lastRegistration() const { return m_lastRegistration; }
    void unregisterBuiltIn(BuiltInHotKey kind);
    void setTrigger(quint32 id, std::function<void()> action);
    quint32 slotID(const QString &presetID);
    bool hasSlot(const QString &presetID) const { return m_presetSlots.contains(presetID); }
    void unregisterPresetSlot(quint32 slot);
    void fire(quint32 id);
    bool isRegistered(quint32 id) const { return m_registered.contains(id); }
    bool hasTrigger(quint32 id) const { return m_triggers.contains(id); }

private:
    platform::HotKeyService &m_hotKeys;
    QSet<quint32> m_registered;
    std::map<quint32, std::function<void()>> m_triggers;
    QHash<QString, quint32> m_presetSlots;
    quint32 m_nextSlot = firstPresetSlot;
    platform::HotKeyRegistration m_lastRegistration = platform::HotKeyRegistration::unavailable;
};

} // namespace vexlo
