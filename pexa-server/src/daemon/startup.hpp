// The entry point of pexa-server.
#pragma once

namespace pexa::daemon {

// Dispatches the command line; serving never returns.
int run(int argc, char** argv);

}  // namespace pexa::daemon
