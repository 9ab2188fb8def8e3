#include "app/Application.h"

#include <QtGlobal>

int main(int argc, char **argv) {
    // The icons live in the core library's resources.
    Q_INIT_RESOURCE(resources);
    return vexlo::runApplication(argc, argv);
}
