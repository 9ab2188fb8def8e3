#pragma once

// Which implementation of a platform service this process uses. Every service
// has a real backend (named after what it talks to: "x11", "libsecret",
// "psi", ...) and "null", a working implementation that reports the service as
// unavailable. The choice is read from the environment, once per service:
//   VEXLO_<SERVICE>_BACKEND  (for example VEXLO_HOTKEYS_BACKEND=null)
//   VEXLO_PLATFORM           (null: every service uses its null backend)
// An unknown value is warned about and the real backend is used; the choice is
// logged under "com.ardelsun.vexlo.platform".

#include <QString>

namespace vexlo {

struct BackendChoice {
    QString service;  // upper-case service name, e.g. "HOTKEYS"
    QString backend;  // the chosen backend: realName or "null"
    bool isNull() const { return backend == QLatin1String("null"); }
};

// Reads the environment for `service` (upper case, as in the variable name)
// whose real backend is called `realName`.
BackendChoice chooseBackend(const QString &service, const QString &realName);

} // namespace vexlo
