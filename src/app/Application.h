#pragma once

namespace vexlo {

// Starts the tray application and runs it until Quit, SIGINT or SIGTERM.
int runApplication(int argc, char **argv);

} // namespace vexlo
