#pragma once

namespace kobrethun::gui {

// The program's start-up: the shell with the managed InstallState and the command table, the
// application context built on its own thread, then the window's event loop until it closes.
// Every start-up failure ends the process.
void run();

}  // namespace kobrethun::gui
