/*
 * Builds the bundle of services, either from real backends with a null fallback or from null ones
 * throughout. load() passes the services through pick() one by one, except the secrets, and leaves
 * paste and regionSelector to the end because their real backends are handed pointers to services
 * made earlier. null() takes no such pointers.
 */
#include "platform/services/PlatformServices.h"

#include "base/BackendChoice.h"
#include "base/Logging.h"

VEXLO_DECLARE_LOGGING_CATEGORY(lcPlatform)

namespace vexlo::platform {

namespace {

// The real backend when chosen and buildable here, else the null one.
template <typename T, typename Real, typename Null>
std::unique_ptr<T> pick(const char *service, const char *realName, Real makeReal, Null makeNull) {
    // The service name selects the setting to read, and the real name is the backend proposed for
    // it.
    const BackendChoice choice = chooseBackend(QString::fromLatin1(service), QString::fromLatin1(realName));
    if (!choice.isNull()) {
        // makeReal runs only when the real backend was chosen, and reports that it cannot run by
        // returning nullptr. Without an X connection, makeX11RegionSelector does so, and the log
        // gets "SELECTOR: the x11 backend cannot run in this session; using null".
        if (std::unique_ptr<T> real = makeReal())
            return real;
        qCWarning(lcPlatform, "%s: the %s backend cannot run in this session; using null", service, realName);
    }
    return makeNull();
}

} // namespace

std::unique_ptr<PlatformServices> PlatformServices::load() {
    auto s = std::make_unique<PlatformServices>();
    // The secret backend is chosen by its own function, so pick()'s fallback and warning do not
    // apply to it.
    s->secrets = secret::defaultSecretBackend();
    s->windows = pick<WindowService>("WINDOW", "x11", makeX11WindowService, makeNullWindowService);
    s->screenshots = pick<ScreenshotService>("SCREENSHOT", "x11", makeX11ScreenshotService, makeNullScreenshotService);
    s->permissions = pick<PermissionProbe>("PERMISSIONS", "x11", makeX11PermissionProbe, makeNullPermissionProbe);
    s->clipboard = pick<ClipboardService>("CLIPBOARD", "x11", makeX11ClipboardService, makeNullClipboardService);
    s->desktop = pick<DesktopService>("DESKTOP", "freedesktop", makeFreedesktopService, makeNullDesktopService);
    s->autostart = pick<AutostartService>("AUTOSTART", "xdg", makeXdgAutostartService, makeNullAutostartService);
    s->textRecognizer =
        pick<TextRecognizer>("OCR", "tesseract", makeTesseractTextRecognizer, makeNullTextRecognizer);
    s->memoryPressure = pick<MemoryPressureSource>("MEMORYPRESSURE", "psi", makePsiMemoryPressureSource,
                                                   makeNullMemoryPressureSource);
    s->sleep = pick<SleepNotifier>("SLEEP", "logind", makeLogindSleepNotifier, makeNullSleepNotifier);
    s->hotKeys = pick<HotKeyService>("HOTKEYS", "x11", makeX11HotKeyService, makeNullHotKeyService);
    // Plain pointers that own nothing; the bundle keeps the services alive. They must be read
    // after the picks above, and replacing one of these services later would leave its dependents
    // with a pointer to a destroyed object.
    WindowService *windows = s->windows.get();
    ScreenshotService *screenshots = s->screenshots.get();
    ClipboardService *clipboard = s->clipboard.get();
    s->paste = pick<PasteService>(
        "PASTE", "x11", [windows, clipboard] { return makeX11PasteService(windows, clipboard); },
        makeNullPasteService);
    // The lambda gives pick() a maker without arguments. The maker takes the screenshots first and
    // the windows second.
    s->regionSelector = pick<RegionSelector>(
        "SELECTOR", "x11", [windows, screenshots] { return makeX11RegionSelector(screenshots, windows); },
        makeNullRegionSelector);
    return s;
}

// Does not consult the backend choice, so the result is the same in any environment.
std::unique_ptr<PlatformServices> PlatformServices::null() {
    auto s = std::make_unique<PlatformServices>();
    s->secrets = secret::makeNullSecretBackend();
    s->windows = makeNullWindowService();
    s->screenshots = makeNullScreenshotService();
    s->permissions = makeNullPermissionProbe();
    s->clipboard = makeNullClipboardService();
    s->desktop = makeNullDesktopService();
    s->autostart = makeNullAutostartService();
    s->textRecognizer = makeNullTextRecognizer();
    s->memoryPressure = makeNullMemoryPressureSource();
    s->sleep = makeNullSleepNotifier();
    s->hotKeys = makeNullHotKeyService();
    s->paste = makeNullPasteService();
    s->regionSelector = makeNullRegionSelector();
    return s;
}

} // namespace vexlo::platform
