#pragma once
// Opening web addresses in the user's browser. Only http and https addresses with a host and
// without blanks, control characters or backslashes are opened, by argv (never a shell).
#include <string>
#include <string_view>

#include "base/error.h"

namespace gui {

// The trimmed address when it may be opened, else empty.
std::string WebAddress(std::string_view text);

// Hands the address to xdg-open (found on PATH) and returns at once; the child is reaped on a
// thread of its own.
base::Status OpenWebAddress(std::string_view address);

}  // namespace gui
