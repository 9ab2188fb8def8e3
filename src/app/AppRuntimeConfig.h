#pragma once

// Which kind of build this is (development, staging or production), compiled
// in from the CMake cache variable VEXLO_APP_ENV and read once per process.
// Only the Settings window looks at it (a notice for non-production builds).
// A missing or unknown value is a defect of the build: the process stops.

#include <QList>
#include <QString>

#include <optional>

namespace vexlo {

enum class RuntimeEnvironment { development, staging, production };

// Exactly "development", "staging" or "production".
QString rawValue(RuntimeEnvironment environment);
std::optional<RuntimeEnvironment> runtimeEnvironmentFromRaw(const QString &raw);

// Trimmed and folded to lower case, then one of the three raw texts; none for
// a missing, blank or unknown text.
std::optional<RuntimeEnvironment> parseRuntimeEnvironment(const std::optional<QString> &text);

class AppRuntimeConfig {
public:
    static inline const char *fatalMessage =
        "Missing or invalid APP_ENV in the build settings. Set to development, staging, or production.";

    RuntimeEnvironment environment = RuntimeEnvironment::production;

    // The configuration of this build, made on first use; stops the process
    // with fatalMessage when the compiled-in value is not valid.
    static const AppRuntimeConfig &shared();
    // The configuration for an entry; none when it is not valid (shared() stops then).
    static std::optional<AppRuntimeConfig> load(const std::optional<QString> &entry);
};

} // namespace vexlo
