#pragma once

// Starting this application when the user logs in: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/com.ardelsun.vexlo.desktop.

#include <QString>

#include <memory>

namespace vexlo::platform {

class AutostartService {
public:
    enum class Status {
        enabled,       // the entry exists and starts this executable
        notRegistered, // no entry (or one that is switched off)
        notFound,      // the entry cannot be read or points elsewhere
    };

    virtual ~AutostartService() = default;
    virtual Status status() const = 0;
    // Writes or removes the entry; throws MessageError with the reason on failure.
    virtual void setEnabled(bool enabled) = 0;
};

std::unique_ptr<AutostartService> makeNullAutostartService();
std::unique_ptr<AutostartService> makeXdgAutostartService();

} // namespace vexlo::platform
