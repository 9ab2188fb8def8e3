/*
 * Keeps the class list in a function-local static, so registrars running during static
 * initialisation find it built whatever the link order.
 */
#include "TestSupport.h"

namespace vexlo::test {

std::vector<RegisteredClass> &registry() {
    static std::vector<RegisteredClass> classes;
    return classes;
}

std::chrono::milliseconds awaitTimeout() {
    bool ok = false;
    // An unset, malformed, zero or negative value gives 5000 ms.
    const qint64 fromEnvironment = qEnvironmentVariableIntValue("VEXLO_TEST_AWAIT_TIMEOUT_MS", &ok);
    return std::chrono::milliseconds(ok && fromEnvironment > 0 ? fromEnvironment : 5000);
}

} // namespace vexlo::test
