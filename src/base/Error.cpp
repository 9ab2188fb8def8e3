/*
 * Builds the what() text on demand and keeps it in the object, so the returned pointer outlives
 * the call.
 */
#include "base/Error.h"

namespace vexlo {

const char *Error::what() const noexcept {
    try {
        m_what = description().toStdString();
    } catch (...) {
        return "error";
    }
    return m_what.c_str();
}

QString CancelledError::description() const {
    return QStringLiteral("The operation was cancelled.");
}

} // namespace vexlo
