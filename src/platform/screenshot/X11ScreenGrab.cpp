#include "platform/screenshot/ScreenGrab.h"

#include "base/Logging.h"
#include "platform/x11/Xcb.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QSysInfo>

#include <optional>

#include <xcb/shm.h>

#include <sys/ipc.h>
#include <sys/shm.h>

VEXLO_LOGGING_CATEGORY(lcScreenGrab, "screengrab")

namespace vexlo::platform {

namespace {

// The server refused to attach a segment (a remote display): not asked again.
bool g_sharingRefused = false;

// What the shared-memory path needs to know about the server, asked once:
// whether it has MIT-SHM and whether the default screen's root holds 32-bit
// xRGB pixels in this machine's byte order (so the bytes are a Format_RGB32
// image as they stand).
struct SharedGrabSupport {
    bool usable = false;
    xcb_window_t root = XCB_NONE;
};

const SharedGrabSupport &sharedGrabSupport(xcb_connection_t *c) {
    static const SharedGrabSupport support = [c] {
        SharedGrabSupport s;
        const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_shm_id);
        if (!ext || !ext->present)
            return s;
        const xcb_setup_t *setup = xcb_get_setup(c);
        const bool littleEndian = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
        if (setup->image_byte_order != (littleEndian ? XCB_IMAGE_ORDER_LSB_FIRST : XCB_IMAGE_ORDER_MSB_FIRST))
            return s;
        // Several X screens (each its own root): which root a QScreen is on is
        // not told publicly, so those setups take Qt's path.
        if (xcb_setup_roots_length(setup) != 1)
            return s;
        const xcb_screen_t *screen = xcb_setup_roots_iterator(setup).data;
        if (!screen || screen->root_depth != 24)
            return s;
        bool fourBytes = false;
        for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
            fourBytes |= f.data->depth == 24 && f.data->bits_per_pixel == 32 && f.data->scanline_pad == 32;
        if (!fourBytes)
            return s;
        const xcb_visualtype_t *visual = nullptr;
        for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual; xcb_depth_next(&d)) {
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
                if (v.data->visual_id == screen->root_visual) {
                    visual = v.data;
                    break;
                }
            }
        }
        if (!visual || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff)
            return s;
        s.usable = true;
        s.root = screen->root;
        return s;
    }();
    return support;
}

// The screen's rectangle on the root window in device pixels, or none when it
// cannot be told for sure: with scaling, Qt's logical geometry maps back to
// device pixels reliably only for a screen that is the whole root. (A
// rectangle past the root's edge makes the server refuse the grab.)
std::optional<QRect> nativeGeometry(xcb_connection_t *c, QScreen *screen, const SharedGrabSupport &support) {
    if (screen->devicePixelRatio() == 1.0)
        return screen->geometry().isEmpty() ? std::nullopt : std::optional<QRect>(screen->geometry());
    if (QGuiApplication::screens().size() != 1)
        return std::nullopt;
    x11::XcbReply<xcb_get_geometry_reply_t> root(xcb_get_geometry_reply(c, xcb_get_geometry(c, support.root), nullptr));
    if (!root || root->width == 0 || root->height == 0)
        return std::nullopt;
    return QRect(0, 0, root->width, root->height);
}

} // namespace

// A shared segment attached on both sides; freed when the grabber and every
// image over it have let go.
struct ScreenGrabber::Segment {
    xcb_connection_t *connection = nullptr;
    xcb_shm_seg_t seg = 0;
    void *address = nullptr;
    QSize size;

    ~Segment() {
        // The connection may have gone with the application; the server then
        // detached the segment itself when the client disconnected.
        if (x11::connection() == connection) {
            xcb_shm_detach(connection, seg);
            xcb_flush(connection);
        }
        shmdt(address);
    }

    // A new segment for `size` pixels attached to the server, or none.
    static std::shared_ptr<Segment> attach(xcb_connection_t *c, QSize size) {
        const size_t bytes = size_t(size.width()) * 4 * size_t(size.height());
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0)
            return nullptr;
        void *address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void *>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return nullptr;
        }
        const xcb_shm_seg_t seg = xcb_generate_id(c);
        x11::XcbReply<xcb_generic_error_t> error(xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(id), 0)));
        // Both sides hold the segment now (or the server refused it): marked
        // removed, it is freed once the last of them lets go, even after a crash.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            shmdt(address);
            g_sharingRefused = true;
            qCInfo(lcScreenGrab, "the server cannot share memory (error %d); grabbing through the socket",
                   int(error->error_code));
            return nullptr;
        }
        auto segment = std::make_shared<Segment>();
        segment->connection = c;
        segment->seg = seg;
        segment->address = address;
        segment->size = size;
        return segment;
    }
};

namespace {

void releaseImageHold(void *info) { delete static_cast<std::shared_ptr<ScreenGrabber::Segment> *>(info); }

} // namespace

ScreenGrabber::ScreenGrabber() = default;
ScreenGrabber::~ScreenGrabber() = default;

QImage ScreenGrabber::grab(QScreen *screen) {
    m_lastShared = false;
    if (!screen)
        return {};
    QImage image = grabShared(screen);
    if (!image.isNull()) {
        m_lastShared = true;
        return image;
    }
    const QPixmap pixmap = screen->grabWindow(0);
    if (pixmap.isNull())
        return {};
    image = pixmap.toImage();
    if (image.format() != QImage::Format_RGB32)
        image.convertTo(QImage::Format_RGB32);
    return image;
}

QImage ScreenGrabber::grabShared(QScreen *screen) {
    xcb_connection_t *c = x11::connection();
    if (!c)
        return {};
    const SharedGrabSupport &support = sharedGrabSupport(c);
    if (!support.usable || g_sharingRefused)
        return {};
    const std::optional<QRect> rect = nativeGeometry(c, screen, support);
    if (!rect)
        return {};
    // The segment is written again only when no image of the last grab is left.
    if (!m_segment || m_segment.use_count() > 1 || m_segment->connection != c || m_segment->size != rect->size())
        m_segment = Segment::attach(c, rect->size());
    if (!m_segment)
        return {};
    // Depth 24: the top byte of each pixel is left out of the plane mask (the
    // server then sends it as zero), and set opaque below.
    xcb_generic_error_t *error = nullptr;
    x11::XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, support.root, int16_t(rect->x()), int16_t(rect->y()), uint16_t(rect->width()),
                          uint16_t(rect->height()), 0x00ffffff, XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment->seg, 0),
        &error));
    x11::XcbReply<xcb_generic_error_t> getError(error);
    if (!reply || getError) {
        m_segment.reset();
        return {};
    }
    // Format_RGB32 pixels are 0xffRRGGBB, and Qt reads the top byte in some
    // conversions.
    auto *pixels = static_cast<quint32 *>(m_segment->address);
    const size_t count = size_t(rect->width()) * size_t(rect->height());
    for (size_t i = 0; i < count; ++i)
        pixels[i] |= 0xff000000u;
    QImage image(static_cast<uchar *>(m_segment->address), rect->width(), rect->height(), qsizetype(rect->width()) * 4,
                 QImage::Format_RGB32, releaseImageHold, new std::shared_ptr<Segment>(m_segment));
    // No copy: the image is neither shared nor read-only.
    image.setDevicePixelRatio(screen->devicePixelRatio());
    return image;
}

} // namespace vexlo::platform
