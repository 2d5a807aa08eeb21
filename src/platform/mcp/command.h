#pragma once
// The transport over a local command's standard streams: newline-delimited JSON-RPC on its
// standard input and output. The child runs in its own process group so that closing ends it and
// everything it started. Its standard error is drained and only the last few KiB are kept, so a
// chatty server can neither block on a full pipe nor grow our memory. A server that exits or stops
// reading while a request is written to it fails that write (never a SIGPIPE for the program, and
// never a writer stuck past its context or past Close).
#include <string>
#include <vector>

#include "mcp/client.h"

namespace mcp {

inline constexpr size_t kStderrKeep = 8 * 1024;
inline constexpr size_t kMaxMessage = 64u << 20;  // a longer line ends the connection
// How long the child has to leave after its input is closed, and after SIGTERM. Close itself
// returns at once; this runs in the background.
inline constexpr auto kCloseGrace = std::chrono::milliseconds(500);

struct CommandSpec {
  std::string command;             // a name without "/" is looked up in our own PATH
  std::vector<std::string> args;
  std::vector<std::string> env;    // the child's whole environment, "NAME=value"
  std::string dir;                 // working folder; empty keeps ours
};

std::unique_ptr<Transport> NewCommandTransport(CommandSpec spec);

// For a program on its way out: waits up to grace for the commands being closed to end (their
// input is closed, then they get SIGTERM), then kills every command still running, closed or
// not, with everything in its process group. Returns once they have ended.
void EndCommands(std::chrono::milliseconds grace);

// The command's path as it would be run: a name with "/" as it is, else the first executable
// match in our PATH. Errors like "exec: "x": executable file not found in $PATH".
base::Result<std::string> LookPath(const std::string& command);

}  // namespace mcp
