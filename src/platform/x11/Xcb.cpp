/*
 * Wraps the X requests the platform code needs, over the connection Qt already holds. The helpers
 * fetch that connection through connection() when called and return an empty, zero or fallback
 * value when there is none. Requests block until the server replies. Two caches save repeated
 * requests: atoms by name, and the keyboard symbols with their modifier masks, which
 * keyboardMappingChanged() drops.
 */
#include "platform/x11/Xcb.h"

#include <QGuiApplication>
#include <QHash>

#include <cstring>

#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

namespace vexlo::platform::x11 {

namespace {

// These are keysyms, not keycodes: keycodes depend on the keyboard, so maskFor() looks up which
// keys carry these symbols.
constexpr quint32 kNumLock = 0xff7f;
constexpr quint32 kSuperL = 0xffeb, kSuperR = 0xffec;
constexpr quint32 kAltL = 0xffe9, kAltR = 0xffea, kMetaL = 0xffe7, kMetaR = 0xffe8;

// Owns the symbol table. The three masks mean something only while masksKnown is true, so reset()
// can leave their old values in place.
struct KeyboardCache {
    xcb_key_symbols_t *symbols = nullptr;
    bool masksKnown = false;
    quint16 numLock = 0, super = 0, alt = 0;

    ~KeyboardCache() { reset(); }
    void reset() {
        if (symbols)
            xcb_key_symbols_free(symbols);
        symbols = nullptr;
        masksKnown = false;
    }
};

KeyboardCache &keyboard() {
    static KeyboardCache cache;
    return cache;
}

xcb_key_symbols_t *symbols() {
    KeyboardCache &k = keyboard();
    // A missing connection is not remembered: the next call tries again.
    if (!k.symbols && connection())
        k.symbols = xcb_key_symbols_alloc(connection());
    return k.symbols;
}

// The modifier bit (1 << index) whose keys include one of `keysyms`.
quint16 maskFor(std::initializer_list<quint32> keysyms, quint16 fallback) {
    xcb_connection_t *c = connection();
    xcb_key_symbols_t *syms = symbols();
    if (!c || !syms)
        return fallback;
    XcbReply<xcb_get_modifier_mapping_reply_t> reply(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (!reply)
        return fallback;
    // The reply is one flat table of eight rows, one per modifier, each perModifier long. With 4
    // keys per row, key 1 of modifier 4 is at 4 * 4 + 1 = 17.
    const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(reply.get());
    const int perModifier = reply->keycodes_per_modifier;
    for (int mod = 0; mod < 8; ++mod) {
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t code = codes[mod * perModifier + i];
            // Code 0 marks an unused place in the row.
            if (code == 0)
                continue;
            // A key can carry the symbol on a shifted or other level only, so the first four
            // columns are searched, not just the plain one.
            for (int column = 0; column < 4; ++column) {
                const xcb_keysym_t sym = xcb_key_symbols_get_keysym(syms, code, column);
                for (quint32 wanted : keysyms) {
                    // The lowest matching modifier wins. Row 4 gives 1 << 4 = 16, which is
                    // XCB_MOD_MASK_2.
                    if (sym == wanted)
                        return quint16(1u << mod);
                }
            }
        }
    }
    return fallback;
}

void loadMasks() {
    KeyboardCache &k = keyboard();
    if (k.masksKnown)
        return;
    // The fallbacks are the customary places of these modifiers, used when the server's mapping
    // cannot be read or names none of the keys.
    k.numLock = maskFor({kNumLock}, XCB_MOD_MASK_2);
    k.super = maskFor({kSuperL, kSuperR}, XCB_MOD_MASK_4);
    k.alt = maskFor({kAltL, kAltR, kMetaL, kMetaR}, XCB_MOD_MASK_1);
    k.masksKnown = true;
}

} // namespace

xcb_connection_t *connection() {
    auto *app = qGuiApp;
    if (!app)
        return nullptr;
    // Null when Qt runs on a platform other than X11. The connection belongs to Qt, so callers
    // must not close it.
    auto *x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return nullptr;
    xcb_connection_t *c = x11->connection();
    // An XCB connection does not recover from an error, so a broken one is treated as none.
    if (!c || xcb_connection_has_error(c))
        return nullptr;
    return c;
}

xcb_window_t defaultRoot() {
    xcb_connection_t *c = connection();
    if (!c)
        return 0;
    // Takes the first screen the server lists. The 0 returned on failure is not a window, and
    // property() rejects it.
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    return screen ? screen->root : 0;
}

std::vector<xcb_window_t> rootWindows() {
    std::vector<xcb_window_t> roots;
    if (xcb_connection_t *c = connection()) {
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it))
            roots.push_back(it.data->root);
    }
    return roots;
}

xcb_atom_t atom(const char *name) {
    // Only successful lookups are stored, so a failed one is tried again. The cache has no lock:
    // calls must stay on one thread.
    static QHash<QByteArray, xcb_atom_t> cache;
    const QByteArray key(name);
    if (const auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    xcb_connection_t *c = connection();
    if (!c)
        return XCB_ATOM_NONE;
    // The 0 asks the server to create the atom if it does not exist yet, so an unknown name still
    // gets a value.
    XcbReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, quint16(key.size()), key.constData()), nullptr));
    if (!reply)
        return XCB_ATOM_NONE;
    cache.insert(key, reply->atom);
    return reply->atom;
}

std::optional<QByteArray> property(xcb_window_t window, xcb_atom_t prop, xcb_atom_t type) {
    xcb_connection_t *c = connection();
    if (!c || !window || prop == XCB_ATOM_NONE)
        return std::nullopt;
    // Long enough for any title or class; longer values are cut.
    XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, prop, type, 0, 16384), nullptr));
    // A missing property has no type. One of a different type than asked for comes back with its
    // real type and no data, so it yields an empty array here, not nullopt.
    if (!reply || reply->type == XCB_ATOM_NONE)
        return std::nullopt;
    // This length is in bytes, while the request counts units of four: 16384 units allow 65536
    // bytes.
    const int length = xcb_get_property_value_length(reply.get());
    return QByteArray(static_cast<const char *>(xcb_get_property_value(reply.get())), length);
}

std::optional<quint32> cardinalProperty(xcb_window_t window, xcb_atom_t prop, xcb_atom_t type) {
    const std::optional<QByteArray> value = property(window, prop, type);
    // Also turns away the empty value that property() gives for a wrong type. From a longer list,
    // only the first item is read.
    if (!value || value->size() < 4)
        return std::nullopt;
    quint32 v;
    std::memcpy(&v, value->constData(), 4);
    return v;
}

std::optional<xcb_window_t> windowProperty(xcb_window_t window, xcb_atom_t prop) {
    return cardinalProperty(window, prop, XCB_ATOM_WINDOW);
}

bool windowExists(xcb_window_t window) {
    xcb_connection_t *c = connection();
    if (!c || !window)
        return false;
    XcbReply<xcb_generic_error_t> error;
    xcb_generic_error_t *raw = nullptr;
    XcbReply<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), &raw));
    // XCB leaves the error for the caller to free, so it is held until return. A window that is
    // gone gives an error and no reply.
    error.reset(raw);
    return reply != nullptr;
}

std::optional<xcb_window_t> parentOf(xcb_window_t window) {
    xcb_connection_t *c = connection();
    if (!c || !window)
        return std::nullopt;
    xcb_generic_error_t *raw = nullptr;
    XcbReply<xcb_query_tree_reply_t> reply(xcb_query_tree_reply(c, xcb_query_tree(c, window), &raw));
    XcbReply<xcb_generic_error_t> error(raw);
    // A root window has no parent, so a walk up the tree ends here.
    if (!reply || reply->parent == XCB_WINDOW_NONE || reply->parent == window)
        return std::nullopt;
    return reply->parent;
}

bool hasEwmhWindowManager() {
    const xcb_window_t root = defaultRoot();
    // The window manager names a window of its own on the root. The property can outlive a manager
    // that crashed, so the window itself is checked too.
    const std::optional<xcb_window_t> check = windowProperty(root, atom("_NET_SUPPORTING_WM_CHECK"));
    return check && *check && windowExists(*check);
}

quint16 numLockMask() {
    loadMasks();
    return keyboard().numLock;
}

quint16 superMask() {
    loadMasks();
    return keyboard().super;
}

quint16 altMask() {
    loadMasks();
    return keyboard().alt;
}

std::vector<xcb_keycode_t> keycodesForKeysym(quint32 keysym) {
    std::vector<xcb_keycode_t> codes;
    xcb_key_symbols_t *syms = symbols();
    if (!syms)
        return codes;
    // Several keys can carry one keysym. The list ends with XCB_NO_SYMBOL and must be freed.
    XcbReply<xcb_keycode_t> list(xcb_key_symbols_get_keycode(syms, keysym));
    if (!list)
        return codes;
    for (const xcb_keycode_t *p = list.get(); *p != XCB_NO_SYMBOL; ++p)
        codes.push_back(*p);
    return codes;
}

// To be called when the keyboard mapping changes; the next lookup reads the symbols and masks
// afresh.
void keyboardMappingChanged() { keyboard().reset(); }

bool hasXTest() {
    xcb_connection_t *c = connection();
    if (!c)
        return false;
    // This reply is cached and owned by the connection, so unlike the others it must not be freed.
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_test_id);
    return ext && ext->present;
}

} // namespace vexlo::platform::x11
