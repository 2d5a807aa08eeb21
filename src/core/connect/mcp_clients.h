#pragma once
// The OAuth clients the program itself signs in with, and the one client id it refuses. They are
// settings, never literals of the source: read once from the environment (the Google secret also
// from an owner-only file) when first needed. An empty value turns that client off; an empty value
// never matches an empty id.
#include <string>

namespace connectors {

struct BuiltinClients {
  std::string XClientID;           // KOLVANE_X_CLIENT_ID: public client of both X servers
  std::string GoogleClientID;      // KOLVANE_GOOGLE_CLIENT_ID
  std::string GoogleClientSecret;  // KOLVANE_GOOGLE_CLIENT_SECRET, or the file named by
                                   // KOLVANE_GOOGLE_CLIENT_SECRET_FILE (mode 0600 or stricter)
  // The only token endpoint the Google secret is ever sent to (KOLVANE_GOOGLE_TOKEN_URL).
  std::string GoogleTokenURL = "https://oauth2.googleapis.com/token";
  std::string RefusedClientID;     // KOLVANE_REFUSED_CLIENT_ID
};

// Reads the environment (and the secret file) once; later calls return copies of the same values.
BuiltinClients builtinClients();
// Replaces the values (tests; also a start-up that reads them from elsewhere).
void SetBuiltinClients(BuiltinClients c);
// Reads the values from the environment as builtinClients() does at first use.
BuiltinClients LoadBuiltinClients();

// id is not empty and equals the configured value, which is not empty either.
inline bool sameClient(const std::string& id, const std::string& configured) {
  return !configured.empty() && id == configured;
}

}  // namespace connectors
