/*
 * Picks the backend name for one service from two environment variables: the service's own comes
 * first, the platform-wide one is read when that gave nothing. An empty string stands for "not
 * decided yet" between the steps, and the real name fills in last. Nothing is cached, so each call
 * reads the environment again and logs its result.
 */
#include "base/BackendChoice.h"

#include "base/Logging.h"

VEXLO_LOGGING_CATEGORY(lcPlatform, "platform")

namespace vexlo {

namespace {

// "" when unset; a known value as it is; an unknown value warned about and "".
QString readChoice(const char *variable, const QString &realName) {
    const QString value = qEnvironmentVariable(variable).trimmed().toLower();
    // value is already trimmed and lower case, so " X11 " matches a realName of "x11"; a realName
    // with capitals would not match.
    if (value.isEmpty() || value == QLatin1String("null") || value == realName)
        return value;
    if (value == QLatin1String("default") || value == QLatin1String("system"))
        return realName;
    qCWarning(lcPlatform, "Unknown value \"%s\" of %s; expected \"%s\" or \"null\"", qUtf8Printable(value), variable,
              qUtf8Printable(realName));
    return {};
}

} // namespace

BackendChoice chooseBackend(const QString &service, const QString &realName) {
    // Kept in a named variable because readChoice() gets a raw pointer into its bytes.
    const QByteArray serviceVariable = "VEXLO_" + service.toUtf8() + "_BACKEND";
    QString backend = readChoice(serviceVariable.constData(), realName);
    if (backend.isEmpty()) {
        // VEXLO_PLATFORM names a whole platform: "null", or the real one ("x11", "linux").
        const QString platform = qEnvironmentVariable("VEXLO_PLATFORM").trimmed().toLower();
        if (platform == QLatin1String("null"))
            backend = QStringLiteral("null");
        else if (!platform.isEmpty() && platform != QLatin1String("x11") && platform != QLatin1String("linux") &&
                 platform != QLatin1String("default") && platform != QLatin1String("system"))
            qCWarning(lcPlatform, "Unknown value \"%s\" of VEXLO_PLATFORM; expected \"x11\" or \"null\"",
                      qUtf8Printable(platform));
    }
    // Also reached with VEXLO_PLATFORM=x11: a service whose real backend is "psi" then gets "psi",
    // not "x11".
    if (backend.isEmpty())
        backend = realName;
    qCInfo(lcPlatform, "%s: %s backend", qUtf8Printable(service.toLower()), qUtf8Printable(backend));
    return {service, backend};
}

} // namespace vexlo
