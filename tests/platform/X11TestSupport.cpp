/*
 * Gives the tests an X connection of their own for injected input and runs the helper processes
 * they need. Input and mapping changes end in sync(), so the server has handled them when the call
 * returns. The child client reports over standard output, and its lines are parsed only inside
 * start() and text(), so the ids and text stay unchanged between those calls. Starting a process
 * includes waiting, under a deadline, until it is usable.
 */
#include "X11TestSupport.h"

#include "platform/x11/Xcb.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>

namespace vexlo::test {

bool onX11() { return platform::x11::connection() != nullptr; }

TestDisplay::TestDisplay() {
    int screenNumber = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &screenNumber);
    // A failed connect still returns an object that must be released. m_connection then stays
    // null, so check isOpen() before calling anything else.
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return;
    }
    m_connection = c;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The screen number comes from the display name: ":0.1" advances once, to the second root.
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    m_root = it.data->root;
    m_symbols = xcb_key_symbols_alloc(c);
}

TestDisplay::~TestDisplay() {
    // Goes first because the symbol table still refers to the connection.
    if (m_symbols)
        xcb_key_symbols_free(m_symbols);
    if (m_connection)
        xcb_disconnect(m_connection);
}

xcb_keycode_t TestDisplay::keycode(quint32 keysym) const {
    // The table holds the mapping requested at construction, so keysyms added by mapSpareKeycode()
    // are not found here; press those with rawKey(). An unknown keysym gives 0.
    xcb_keycode_t *codes = xcb_key_symbols_get_keycode(m_symbols, keysym);
    const xcb_keycode_t code = codes ? codes[0] : 0;
    std::free(codes);
    return code;
}

bool TestDisplay::grabKey(quint32 keysym, quint16 mask) {
    const xcb_void_cookie_t cookie = xcb_grab_key_checked(m_connection, 0, m_root, mask, keycode(keysym),
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    // Waits for the server's verdict; no error means the grab was granted.
    xcb_generic_error_t *error = xcb_request_check(m_connection, cookie);
    std::free(error);
    return error == nullptr;
}

void TestDisplay::ungrabKey(quint32 keysym, quint16 mask) {
    xcb_ungrab_key(m_connection, keycode(keysym), m_root, mask);
    sync();
}

// Sends half a keystroke: a pressed key stays down until its release is sent.
void TestDisplay::key(quint32 keysym, bool press) {
    xcb_test_fake_input(m_connection, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode(keysym), XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
    sync();
}

void TestDisplay::rawKey(xcb_keycode_t keycode, bool press) {
    xcb_test_fake_input(m_connection, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE,
                        0, 0, 0);
    sync();
}

xcb_keycode_t TestDisplay::mapSpareKeycode(quint32 lower, quint32 upper) {
    const xcb_setup_t *setup = xcb_get_setup(m_connection);
    // With keycodes 8 to 255 the count is 248, which still fits the quint8 below.
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t *reply = xcb_get_keyboard_mapping_reply(
        m_connection, xcb_get_keyboard_mapping(m_connection, xcb_keycode_t(first), quint8(count)), nullptr);
    if (!reply)
        return 0;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    xcb_keycode_t spare = 0;
    // Searches from the top for a row with no keysyms. With first = 8 and 7 keysyms per keycode, i
    // = 247 reads entries 1729 to 1735 and stands for keycode 255.
    for (int i = count - 1; i >= 0 && !spare; --i) {
        bool empty = true;
        for (int j = 0; j < per; ++j)
            empty = empty && syms[i * per + j] == 0;
        if (empty)
            spare = xcb_keycode_t(first + i);
    }
    std::free(reply);
    if (!spare)
        return 0;
    const xcb_keysym_t mapping[2] = {lower, upper};
    xcb_change_keyboard_mapping(m_connection, 1, spare, 2, mapping);
    sync();
    return spare;
}

// The mapping is shared by the whole server, so undo mapSpareKeycode() here or other clients keep
// seeing it.
void TestDisplay::unmapKeycode(xcb_keycode_t keycode) {
    const xcb_keysym_t mapping[2] = {0, 0};
    xcb_change_keyboard_mapping(m_connection, 1, keycode, 2, mapping);
    sync();
}

void TestDisplay::chord(std::initializer_list<quint32> keysyms) {
    for (quint32 k : keysyms)
        key(k, true);
    for (auto it = std::rbegin(keysyms); it != std::rend(keysyms); ++it)
        key(*it, false);
}

void TestDisplay::movePointer(int x, int y) {
    // Detail 0 makes x and y absolute positions on the root window.
    xcb_test_fake_input(m_connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, qint16(x), qint16(y), 0);
    sync();
}

void TestDisplay::button(int button, bool press) {
    xcb_test_fake_input(m_connection, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, quint8(button),
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
}

void TestDisplay::sync() {
    // Requests on one connection are handled in order, so any reply proves the earlier ones are
    // done; its content is unused.
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

ClientProcess::~ClientProcess() { kill(); }

bool ClientProcess::start(const QStringList &arguments) {
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(VEXLO_TEST_X11_CLIENT), arguments);
    if (!m_process.waitForStarted(5000))
        return false;
    QDeadlineTimer deadline(10000);
    // Id 0 means not announced yet. A client that exits early ends the wait before the 10 seconds
    // are up.
    while (m_windowId == 0 && !deadline.hasExpired() && m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(100);
        readLines();
        QCoreApplication::processEvents();
    }
    return m_windowId != 0;
}

QString ClientProcess::text() {
    // Waits 10 ms at most, so a recent change may still be missing; callers poll.
    m_process.waitForReadyRead(10);
    readLines();
    return m_text;
}

void ClientProcess::kill() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void ClientProcess::readLines() {
    m_buffer += m_process.readAllStandardOutput();
    int end;
    // Output can arrive in pieces: from "ready 41 7\nte" the first line is handled and "te" waits
    // for the rest.
    while ((end = m_buffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        if (line.startsWith("ready ")) {
            const QList<QByteArray> parts = line.split(' ');
            m_windowId = parts.value(1).toULongLong();
            m_processId = parts.value(2).toLongLong();
        } else if (line.startsWith("text ")) {
            // An emptied field arrives as "text " with nothing after it and gives an empty string
            // here.
            m_text = QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(5)));
        } else if (line == "text") {
            m_text.clear();
        }
    }
}

bool WindowManager::start() {
    // m_process is never started in this case, so stop() leaves that manager running.
    if (platform::x11::hasEwmhWindowManager())
        return true; // one is already running on this display
    m_process.setProgram(QStringLiteral("openbox"));
    m_process.setArguments({QStringLiteral("--sm-disable")});
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(5000))
        return false;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // A started process may not manage windows yet, so poll until it announces itself.
        if (platform::x11::hasEwmhWindowManager())
            return true;
        QTest::qWait(50);
    }
    return false;
}

void WindowManager::stop() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
}

} // namespace vexlo::test
