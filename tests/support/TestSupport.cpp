#include "TestSupport.h"

namespace vexlo::test {

std::vector<RegisteredClass> &registry() {
    static std::vector<RegisteredClass> classes;
    return classes;
}

} // namespace vexlo::test
