/*
 * Builds the sentence shown for a malformed repository id, quoting that id.
 */
#include "runtime/hub/HubErrors.h"

namespace vexlo::hub {

QString InvalidRepositoryIdError::description() const {
    return QStringLiteral("“%1” is not a valid model repository id (expected “namespace/name”).").arg(m_id);
}

} // namespace vexlo::hub
