/*
 * Turns the environment name compiled into the build into a RuntimeEnvironment. The text passes
 * through parseRuntimeEnvironment, which normalises it, then runtimeEnvironmentFromRaw, which
 * compares it with the spellings given by rawValue; load wraps the result and shared keeps one
 * copy.
 */
#include "app/AppRuntimeConfig.h"

#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

#ifndef VEXLO_APP_ENV
#define VEXLO_APP_ENV ""
#endif

namespace vexlo {

QString rawValue(RuntimeEnvironment environment) {
    switch (environment) {
    case RuntimeEnvironment::development:
        return QStringLiteral("development");
    case RuntimeEnvironment::staging:
        return QStringLiteral("staging");
    case RuntimeEnvironment::production:
        return QStringLiteral("production");
    }
    // Reached only by a value outside the enumerators; the result is then a null string.
    return {};
}

std::optional<RuntimeEnvironment> runtimeEnvironmentFromRaw(const QString &raw) {
    // A new enumerator has to be added here as well as in rawValue, or its text is never
    // recognised.
    for (auto environment :
         {RuntimeEnvironment::development, RuntimeEnvironment::staging, RuntimeEnvironment::production})
        if (raw == rawValue(environment))
            return environment;
    return std::nullopt;
}

std::optional<RuntimeEnvironment> parseRuntimeEnvironment(const std::optional<QString> &text) {
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // The match is case-sensitive, so " Staging " has to become "staging" first.
    return runtimeEnvironmentFromRaw(trimmed.toLower());
}

std::optional<AppRuntimeConfig> AppRuntimeConfig::load(const std::optional<QString> &entry) {
    const auto environment = parseRuntimeEnvironment(entry);
    if (!environment)
        return std::nullopt;
    AppRuntimeConfig config;
    config.environment = *environment;
    return config;
}

const AppRuntimeConfig &AppRuntimeConfig::shared() {
    static const AppRuntimeConfig config = [] {
        const auto loaded = load(QString::fromUtf8(VEXLO_APP_ENV));
        if (!loaded) {
            std::fprintf(stderr, "%s\n", fatalMessage);
            std::abort();
        }
        return *loaded;
    }();
    return config;
}

} // namespace vexlo
