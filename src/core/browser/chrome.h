#pragma once
// Finding, launching, recognising and ending a bot's Chrome. Nothing here keeps state between
// calls; the session layer serialises these per profile folder.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "browser/proc_unix.h"

namespace browser {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every time limit of the browser automation. Tests shorten them before starting work.
struct Timings {
  Clock::duration launchWait = 15s;         // until a launched browser's debugging port answers
  Clock::duration poll = 100ms;             // between looks at the profile folder and the port
  Clock::duration endedRecheck = 300ms;     // last look after the browser process ended
  Clock::duration probe = 400ms;            // one HTTP probe of a debugging port
  Clock::duration failedLaunchReap = 1s;    // waiting for a failed launch's process to end
  Clock::duration closeOverCDP = 3s;        // asking a browser to close itself
  Clock::duration stopWait = 2s;            // waiting for a killed browser of a session
  Clock::duration connect = 10s;            // opening the debugging socket
  Clock::duration waitPage = 5s;            // finding a page target after connecting
  Clock::duration operation = 30s;          // one page operation
  Clock::duration hungProbe = 1s;           // a page that ran out the limit answering a trivial script
  Clock::duration settleGrace = 200ms;      // for a click or typing to start a navigation
  Clock::duration settleLimit = 10s;        // for that navigation to load
  Clock::duration quitWait = 4s;            // a closing browser ending, or its port going down
  Clock::duration quitKillWait = 1s;        // after killing a browser that did not close
  Clock::duration closeGrace = 5s;          // all sessions quitting at program exit
  Clock::duration closeKillWait = 1s;       // after killing them
};
Timings& timings();

// ---- Finding the browser ----------------------------------------------------------------------

// The browser executable: KOLVANE_CHROME when set (it alone decides), else the first existing
// candidate; kNoChrome otherwise.
base::Result<std::string> FindChrome();
// Debian's and Google's usual places, then every folder of PATH for the same names.
std::vector<std::string> chromeCandidates();
// Not blank, exists, and is not a folder.
bool fileExists(std::string_view path);

// ---- Addresses --------------------------------------------------------------------------------

// The parts of a URL that the automation looks at.
struct URLParts {
  std::string scheme;    // lower case
  std::string host;      // the authority without user info ("host:port")
  std::string hostname;  // host without port or IPv6 brackets
  std::string port;
  std::string path;      // with query
};
std::optional<URLParts> parseURL(std::string_view url);

// No error for an http or https URL with a host; kOnlyWeb otherwise.
base::Status CheckURL(std::string_view url);

// 1 to 5 ASCII digits.
bool numericPort(std::string_view s);
// The port of a debugging URL, or empty.
std::string portOf(std::string_view url);

// ---- The profile folder -----------------------------------------------------------------------

// "ws://127.0.0.1:<port><path>" from the folder's DevToolsActivePort, or none.
std::optional<std::string> readActivePort(const std::string& profile);
// The port answers the browser's version probe with status 200.
bool portUp(std::string_view port);
// The browser of this debugging URL answers on its port: the probe succeeds and names the same
// debugging socket (a port reused by another browser after a stale file does not count).
bool answers(std::string_view url);
// The folder is held by a live browser (its SingletonLock).
bool lockHeld(const std::string& profile);
// The process id at the end of a SingletonLock target ("host-1234"), or 0.
int pidFromLock(std::string_view target);

struct Discovery {
  enum Kind { Free, Attach, Busy } kind = Free;
  std::string url;  // for Attach
};
Discovery discover(const std::string& profile);

// ---- Launching and ending ---------------------------------------------------------------------

using StartFn = std::function<void(std::shared_ptr<Process>)>;

// Starts the browser on the profile folder and waits for its debugging socket; onStart (when
// given) receives the process before any waiting. A failure leaves no process behind.
base::Result<std::string> launchChrome(const std::string& exe, const std::string& profile, StartFn onStart = nullptr);
// The debugging URL once the port answers; fails early when the process ends.
base::Result<std::string> waitActivePort(const std::string& profile, const base::Context& ended);
// Returns when the URL's port stops answering or the limit passes.
void waitPortDown(std::string_view url, Clock::duration limit);
// Asks the browser to close itself over its debugging socket.
base::Status closeOverCDP(std::string_view url);

}  // namespace browser
