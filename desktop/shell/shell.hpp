// The desktop shell: GTK 3 and WebKitGTK 4.1. One window "main" whose web view shows the front end
// carried inside the program through the custom scheme quorvane://localhost, with the bridge object in
// every page of that origin, native file pickers and the system browser as opener.
#pragma once

namespace pexa::desk::shell {

// Builds the shell, sets up the window and runs the event loop; the program's exit status.
int run(int argc, char** argv);

}  // namespace pexa::desk::shell
