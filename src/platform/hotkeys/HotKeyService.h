#pragma once

// System-wide hot keys. A hot key is a key code and modifier mask in the stored
// form of the application's shortcuts (a positional key code and the mask bits
// command 0x100, shift 0x200, option 0x800, control 0x1000); the backend maps
// them to its own keys (on X11: command is Super, option is Alt).
//
// registerHotKey grabs the combination for `id` in every application. It
// refuses a combination already held by another of our ids, one whose only
// modifier is Shift (or that has none), an unknown key code, and one the
// display server refuses (another client holds it). Registering an id first
// releases whatever that id held. `activated` is emitted on the GUI thread,
// once per press, with the press's server timestamp (0 when unknown).

#include <QObject>

#include <memory>

namespace vexlo::platform {

enum class HotKeyRegistration {
    registered,
    heldByOtherId,   // another of our ids holds the same combination
    notGlobal,       // no modifier but Shift (or none at all)
    unknownKey,      // the key code has no key on this keyboard
    refused,         // the display server refused the grab (another client holds it)
    unavailable,     // no hot-key support in this session
};

class HotKeyService : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~HotKeyService() override = default;

    virtual bool isAvailable() const = 0;
    virtual HotKeyRegistration registerHotKey(quint32 id, quint32 keyCode, quint32 modifiers) = 0;
    // Releases the id's grab; an id that holds nothing is no error.
    virtual void unregisterHotKey(quint32 id) = 0;

signals:
    void activated(quint32 id, quint32 timestamp);
};

std::unique_ptr<HotKeyService> makeNullHotKeyService();
// The X11 backend; none when it cannot be built in this process.
std::unique_ptr<HotKeyService> makeX11HotKeyService();

} // namespace vexlo::platform
