#pragma once

// A picture of one whole screen, as the region selector shows it while the
// user drags. It is taken on the hot key's path, before the selector's
// windows map, so it has to be quick.
//
// On X11 the server writes the pixels through the MIT-SHM extension straight
// into memory shared with this process, and the image wraps that memory
// without a copy. A grabber keeps its segment for the next grab once every
// image of the last one has gone: fresh memory costs a page fault per page on
// both sides, which is most of a full-screen grab's time. That path is taken
// when the server has the extension and a single X screen whose pixels are
// plain 32-bit xRGB in this machine's byte order, and when the screen's place
// in device pixels is known (no scaling, or a single monitor). Otherwise, or
// when the shared grab fails (a remote display cannot share memory), the
// picture comes through QScreen::grabWindow.
//
// The image is Format_RGB32 (every pixel opaque) with the screen's device
// pixel ratio; null when neither path works. GUI thread only.

#include <QImage>
#include <QScreen>

#include <memory>

namespace vexlo::platform {

class ScreenGrabber {
public:
    ScreenGrabber();
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber &) = delete;
    ScreenGrabber &operator=(const ScreenGrabber &) = delete;

    QImage grab(QScreen *screen);
    // Whether the last grab came through shared memory.
    bool lastGrabWasShared() const { return m_lastShared; }

    struct Segment;

private:
    QImage grabShared(QScreen *screen);

    // The segment of the last shared grab; its images hold it too.
    std::shared_ptr<Segment> m_segment;
    bool m_lastShared = false;
};

} // namespace vexlo::platform
