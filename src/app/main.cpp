#include "app/Application.h"

int main(int argc, char **argv) {
    return vexlo::runApplication(argc, argv);
}
