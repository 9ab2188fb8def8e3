#pragma once

// Every platform service the application uses, chosen once at start. load()
// reads the environment (see base/BackendChoice.h): each service gets its real
// backend unless VEXLO_PLATFORM=null or VEXLO_<SERVICE>_BACKEND=null asks for
// the null one; a real backend that cannot run in this session (no X server,
// no pressure-stall information) falls back to the null one, and the log says
// so. null() gives a bundle of null services; tests replace the members they
// fake. Members are declared so that a service is destroyed before the
// services it was built on.

#include "platform/autostart/AutostartService.h"
#include "platform/clipboard/ClipboardService.h"
#include "platform/desktop/DesktopService.h"
#include "platform/hotkeys/HotKeyService.h"
#include "platform/memorypressure/MemoryPressureSource.h"
#include "platform/ocr/TextRecognizer.h"
#include "platform/paste/PasteService.h"
#include "platform/permissions/PermissionProbe.h"
#include "platform/screenshot/ScreenshotService.h"
#include "platform/secret/SecretBackend.h"
#include "platform/selector/RegionSelector.h"
#include "platform/sleep/SleepNotifier.h"
#include "platform/window/WindowService.h"

#include <memory>

namespace vexlo::platform {

struct PlatformServices {
    PlatformServices() = default;
    PlatformServices(const PlatformServices &) = delete;
    PlatformServices &operator=(const PlatformServices &) = delete;

    std::shared_ptr<secret::SecretBackend> secrets;
    std::unique_ptr<WindowService> windows;
    std::unique_ptr<ScreenshotService> screenshots;
    std::unique_ptr<PermissionProbe> permissions;
    std::unique_ptr<ClipboardService> clipboard;
    std::unique_ptr<DesktopService> desktop;
    std::unique_ptr<AutostartService> autostart;
    std::unique_ptr<TextRecognizer> textRecognizer;
    std::unique_ptr<MemoryPressureSource> memoryPressure;
    std::unique_ptr<SleepNotifier> sleep;
    std::unique_ptr<HotKeyService> hotKeys;
    std::unique_ptr<PasteService> paste;           // uses windows and clipboard
    std::unique_ptr<RegionSelector> regionSelector; // uses screenshots and windows

    static std::unique_ptr<PlatformServices> load();
    static std::unique_ptr<PlatformServices> null();
};

} // namespace vexlo::platform
