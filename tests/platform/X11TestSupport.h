#pragma once

// What the platform tests need of a real X server: a second X client of their
// own (to hold grabs and to synthesize input through XTest, as a user's
// keyboard and mouse would), peer application processes, and a window manager.

#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <QColor>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <memory>
#include <optional>



namespace vexlo::test {

// True when the tests run on an X server (DISPLAY set and Qt on xcb).
bool onX11();

// The colour the pattern client paints at screen pixel (x, y).
inline QRgb patternColor(int x, int y) { return qRgb(x % 251, y % 241, (x * 7 + y * 13) % 256); }

class TestDisplay {
public:
    TestDisplay();
    ~TestDisplay();
    TestDisplay(const TestDisplay &) = delete;
    TestDisplay &operator=(const TestDisplay &) = delete;

    bool isOpen() const { return m_connection != nullptr; }
    xcb_connection_t *connection() const { return m_connection; }
    xcb_window_t root() const { return m_root; }

    xcb_keycode_t keycode(quint32 keysym) const;
    // Grabs the key of `keysym` with exactly `mask` on the root window; false when refused.
    bool grabKey(quint32 keysym, quint16 mask);
    void ungrabKey(quint32 keysym, quint16 mask);

    // XTest input.
    void key(quint32 keysym, bool press);
    void rawKey(xcb_keycode_t keycode, bool press);
    // Gives a keycode without symbols the keysyms (lower, upper) and returns it; 0 when none is free.
    xcb_keycode_t mapSpareKeycode(quint32 lower, quint32 upper);
    void unmapKeycode(xcb_keycode_t keycode);
    // Presses the keys in order, then releases them in reverse order.
    void chord(std::initializer_list<quint32> keysyms);
    void movePointer(int x, int y);
    void button(int button, bool press);
    // Waits until the server has handled everything sent so far.
    void sync();

private:
    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_key_symbols_t *m_symbols = nullptr;
};

// A child X client (clients/X11Client.cpp).
class ClientProcess {
public:
    ~ClientProcess();
    // Starts the client and waits until it announces its window; false on failure.
    bool start(const QStringList &arguments);
    quint64 windowId() const { return m_windowId; }
    qint64 processId() const { return m_processId; }
    // The text field's latest text (text mode), after processing pending output.
    QString text();
    void kill();

private:
    void readLines();
    QProcess m_process;
    QByteArray m_buffer;
    quint64 m_windowId = 0;
    qint64 m_processId = 0;
    QString m_text;
};

// openbox on the test display, for the tests where activation matters.
class WindowManager {
public:
    ~WindowManager() { stop(); }
    bool start();
    void stop();

private:
    QProcess m_process;
};

} // namespace vexlo::test
