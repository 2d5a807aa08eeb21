/*
 * Keeps one process-wide snapshot of the OAuth client settings behind a mutex. The first read
 * builds it from the environment, unless a replacement was installed earlier, in which case the
 * environment is not consulted. Readers receive copies, so a later replacement leaves values
 * already handed out unchanged.
 */
#include "connect/mcp_clients.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"

namespace connectors {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::utf8::TrimSpace(v)) : std::string();
}

// A secret file readable by others is refused: the secret would already be exposed.
std::string secretFile(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    base::LogCause("没能读取 Google 客户端密钥文件", "文件不存在");
    return {};
  }
  // One group or other permission bit is enough to refuse the file: 0600 & 077 is 0, while 0640 &
  // 077 is 040.
  if ((st.st_mode & 077) != 0) {
    base::LogCause("没有使用 Google 客户端密钥文件", "文件权限要为 600");
    return {};
  }
  auto text = base::ReadFile(path);
  if (!text) {
    base::LogCause("没能读取 Google 客户端密钥文件", text.error().message);
    return {};
  }
  return std::string(base::utf8::TrimSpace(*text));
}

std::mutex mu;
std::shared_ptr<const BuiltinClients> current;

}  // namespace

BuiltinClients LoadBuiltinClients() {
  BuiltinClients c;
  c.XClientID = env("KOLVANE_X_CLIENT_ID");
  c.GoogleClientID = env("KOLVANE_GOOGLE_CLIENT_ID");
  c.GoogleClientSecret = env("KOLVANE_GOOGLE_CLIENT_SECRET");
  // The file is a fallback for an unset or blank variable. With no path set either, secretFile
  // returns an empty secret without logging.
  if (c.GoogleClientSecret.empty()) c.GoogleClientSecret = secretFile(env("KOLVANE_GOOGLE_CLIENT_SECRET_FILE"));
  if (auto u = env("KOLVANE_GOOGLE_TOKEN_URL"); !u.empty()) c.GoogleTokenURL = u;
  c.RefusedClientID = env("KOLVANE_REFUSED_CLIENT_ID");
  return c;
}

BuiltinClients builtinClients() {
  std::lock_guard lk(mu);
  if (!current) current = std::make_shared<const BuiltinClients>(LoadBuiltinClients());
  return *current;
}

void SetBuiltinClients(BuiltinClients c) {
  std::lock_guard lk(mu);
  current = std::make_shared<const BuiltinClients>(std::move(c));
}

}  // namespace connectors
