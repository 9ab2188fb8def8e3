#pragma once

#include <QString>

#include <optional>

namespace vexlo::hub {

// A model repository on the hub, "namespace/name".
struct RepoId {
    QString ns;
    QString name;

    QString id() const { return ns + QLatin1Char('/') + name; }
    // The repository's folder name in the cache: "models--ns--name".
    QString folderName() const;

    // Splits at the first "/", dropping empty pieces; valid only when exactly
    // two pieces result and each is a name the hub itself accepts (letters,
    // digits, "-", "_", "." ; no "--" or ".."; not starting or ending with "-"
    // or "."; at most 96 characters). Anything else could name a path outside
    // the cache or a different address, so it is refused.
    static std::optional<RepoId> parse(const QString &text);

    friend bool operator==(const RepoId &, const RepoId &) = default;
};

} // namespace vexlo::hub
