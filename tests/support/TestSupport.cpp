#include "TestSupport.h"

namespace vexlo::test {

std::vector<RegisteredClass> &registry() {
    static std::vector<RegisteredClass> classes;
    return classes;
}

QString fixturePath(const QString &relative) {
#ifdef VEXLO_TEST_SOURCE_DIR
    return QStringLiteral(VEXLO_TEST_SOURCE_DIR "/") + relative;
#else
    return relative;
#endif
}

} // namespace vexlo::test
