/*
 * Runs an HTTP server on a thread of its own and answers two kinds of GET: a JSON listing of one
 * commit's files, and the bytes of a single file. Both build the answer anew for each request from
 * the fixture folder overlaid with the files a test has set, so a change shows in the next
 * request. Overrides come first: a set status ends either kind of request, and replacement bytes
 * count only for single files. Handlers run on server threads while the test calls the setters, so
 * the override maps and the request log share one mutex.
 */
#pragma once
// A plugin repository host on 127.0.0.1 for catalog tests: raw files at
// /<owner>/<repo>/<commit>/<path> and the recursive file tree at
// /repos/<owner>/<repo>/git/trees/<commit>, both read from testing/fixtures/catalog/<owner>/<repo>/<commit>.
// The tree is generated from the folder (git blob SHA-1 of every file). Tests can add or replace
// files, serve other bytes than the tree names, answer with a status, mark the tree truncated and
// slow the manifests down. Header-only: include it in a test that links dep_httplib.
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/support.h"

namespace testing_support {

// Git hashes a header before the content: "hi" is hashed as the nine bytes "blob 2", NUL, "hi".
// The result is in lower-case hex.
inline std::string GitBlobSHA1(const std::string& bytes) {
  std::string data = "blob " + std::to_string(bytes.size());
  // Pushed as a char, because a NUL inside an appended C string would end the string and be lost.
  data.push_back('\0');
  data += bytes;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    // High half first, so the byte 0xa5 gives "a5" and the 20 bytes of a SHA-1 give 40 digits.
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

class CatalogServer {
 public:
  explicit CatalogServer(fs::path root = Fixture("catalog")) : root_(std::move(root)) {
    // Must be registered before the raw route: handlers are tried in order, and the raw pattern
    // would also match a tree URL, with "repos" taken as the owner.
    srv_.Get(R"(/repos/([^/]+)/([^/]+)/git/trees/([^/]+))", [this](const httplib::Request& q, httplib::Response& r) {
      seen(q);
      serveTree(q.matches[1], q.matches[2], q.matches[3], q, r);
    });
    // Only the last group may contain slashes, so a file in nested folders arrives as one path.
    srv_.Get(R"(/([^/]+)/([^/]+)/([^/]+)/(.+))", [this](const httplib::Request& q, httplib::Response& r) {
      seen(q);
      serveRaw(q.matches[1], q.matches[2], q.matches[3], q.matches[4], r);
    });
    // One request per connection: a kept-alive connection of a client would hold the server's
    // stop up to its keep-alive time-out.
    srv_.set_keep_alive_max_count(1);
    // The port is known before the thread starts, so Base() is right as soon as the constructor
    // returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~CatalogServer() {
    // stop() makes listen_after_bind() return, which lets the join finish; destroying a thread
    // that is still joinable would terminate the process.
    srv_.stop();
    thread_.join();
  }
  CatalogServer(const CatalogServer&) = delete;
  CatalogServer& operator=(const CatalogServer&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Keys are "<owner>/<repo>/<commit>/<path>".
  void SetFile(const std::string& key, std::string bytes) {
    std::lock_guard lk(mu_);
    // A key that also exists in the folder hides the folder's file, and the tree then names the
    // hash and size of these bytes.
    files_[key] = std::move(bytes);
  }
  // Served instead of the file's bytes; the tree keeps naming the real ones.
  void Corrupt(const std::string& key, std::string bytes) {
    std::lock_guard lk(mu_);
    // Looked up before the real files, so a key works here even when no such file exists.
    corrupt_[key] = std::move(bytes);
  }
  // A status for a raw file key, or for "tree".
  void SetStatus(const std::string& key, int status) {
    std::lock_guard lk(mu_);
    // Wins over Corrupt() for the same key. "tree" applies to the trees of all repositories and
    // commits at once.
    status_[key] = status;
  }
  // Changes only the flag in the answer; the listing itself stays complete.
  void SetTruncated(bool t) { truncated_ = t; }
  void SetManifestDelay(std::chrono::milliseconds d) { delay_ = d; }

  // The highest count since construction; it is not reset between phases of a test.
  int MaxManifestsInFlight() const { return maxInFlight_; }
  std::set<std::string> UserAgents() const {
    std::lock_guard lk(mu_);
    // Returns a copy, since a handler may insert into the set as soon as the lock is released.
    return agents_;
  }
  std::set<std::string> Accepts() const {
    std::lock_guard lk(mu_);
    return accepts_;
  }
  std::vector<std::string> Paths() const {
    std::lock_guard lk(mu_);
    return paths_;
  }

 private:
  // Called before a request is answered, so refused ones are logged too. The sets merge equal
  // header values, with an empty string for a missing header, while paths_ keeps repeats in order.
  void seen(const httplib::Request& q) {
    std::lock_guard lk(mu_);
    agents_.insert(q.get_header_value("User-Agent"));
    accepts_.insert(q.get_header_value("Accept"));
    paths_.push_back(q.path);
  }

  // Every file of one repository commit: the folder's, then the added ones.
  std::map<std::string, std::string> filesOf(const std::string& prefix) {
    std::map<std::string, std::string> out;
    fs::path dir = root_ / prefix;
    // A missing folder is no error: a commit may consist only of files set by the test. With
    // neither, the map is empty and the callers answer 404.
    if (fs::is_directory(dir))
      for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) out[it->path().lexically_relative(dir).generic_string()] = ReadFile(it->path());
    // Locks the mutex itself, so a caller must not hold it. The disk is read before this point to
    // keep the lock short.
    std::lock_guard lk(mu_);
    // The added slash keeps commit "c1" from also taking the files of "c10". With prefix "a/b/c1",
    // the key "a/b/c1/x/plugin.json" becomes "x/plugin.json".
    for (const auto& [k, v] : files_)
      if (k.rfind(prefix + "/", 0) == 0) out[k.substr(prefix.size() + 1)] = v;
    return out;
  }

  void serveTree(const std::string& owner, const std::string& repo, const std::string& commit,
                 const httplib::Request& q, httplib::Response& r) {
    {
      // The scope ends before filesOf() is called, which locks the same mutex.
      std::lock_guard lk(mu_);
      if (auto it = status_.find("tree"); it != status_.end()) {
        r.status = it->second;
        return;
      }
    }
    if (q.get_param_value("recursive") != "1") {
      r.status = 400;
      return;
    }
    auto files = filesOf(owner + "/" + repo + "/" + commit);
    if (files.empty()) {
      r.status = 404;
      return;
    }
    std::set<std::string> folders;
    std::string body = "{\"sha\":\"" + commit + "\",\"tree\":[";
    bool first = true;
    auto add = [&](const std::string& entry) {
      body += (first ? "" : ",") + entry;
      first = false;
    };
    for (const auto& [path, bytes] : files) {
      // Emits each parent folder once, outermost first: "a/b/c.txt" adds "a", then "a/b", then the
      // file. A later "a/d.txt" adds only its file, since "a" is already in the set.
      for (size_t s = path.find('/'); s != std::string::npos; s = path.find('/', s + 1))
        if (folders.insert(path.substr(0, s)).second)
          add("{\"path\":\"" + path.substr(0, s) + "\",\"mode\":\"040000\",\"type\":\"tree\",\"sha\":\"0\"}");
      add("{\"path\":\"" + path + "\",\"mode\":\"100644\",\"type\":\"blob\",\"sha\":\"" + GitBlobSHA1(bytes) +
          "\",\"size\":" + std::to_string(bytes.size()) + "}");
    }
    body += std::string("],\"truncated\":") + (truncated_ ? "true" : "false") + "}";
    r.set_content(body, "application/json");
  }

  void serveRaw(const std::string& owner, const std::string& repo, const std::string& commit, const std::string& path,
                httplib::Response& r) {
    std::string prefix = owner + "/" + repo + "/" + commit;
    std::string key = prefix + "/" + path;
    // Tests the ending only, 11 being the length of "plugin.json", so a manifest in any subfolder
    // counts.
    bool manifest = path.size() >= 11 && path.compare(path.size() - 11, 11, "plugin.json") == 0;
    // Counts a manifest request as in flight until serveRaw() returns, by whichever return it
    // leaves.
    struct InFlight {
      CatalogServer* s;
      bool on;
      InFlight(CatalogServer* srv, bool m) : s(srv), on(m) {
        if (!on) return;
        int now = ++s->inFlight_;
        int prev = s->maxInFlight_.load();
        // Raises the maximum without a lock. A failed exchange reloads prev: with now 3 and prev
        // 2, if another thread stores 4 first, prev becomes 4 and the loop ends without lowering
        // it.
        while (now > prev && !s->maxInFlight_.compare_exchange_weak(prev, now)) {
        }
      }
      ~InFlight() {
        if (on) --s->inFlight_;
      }
    } guard(this, manifest);
    // Sleeps while counted but without the mutex, so that parallel manifest requests overlap and
    // can be seen in the maximum.
    if (manifest && delay_.count() > 0) std::this_thread::sleep_for(delay_);
    {
      std::lock_guard lk(mu_);
      if (auto it = status_.find(key); it != status_.end()) {
        r.status = it->second;
        return;
      }
      if (auto it = corrupt_.find(key); it != corrupt_.end()) {
        r.set_content(it->second, "application/octet-stream");
        return;
      }
    }
    auto files = filesOf(prefix);
    auto it = files.find(path);
    if (it == files.end()) {
      r.status = 404;
      r.set_content("404: Not Found", "text/plain");
      return;
    }
    r.set_content(it->second, "text/plain");
  }

  fs::path root_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_, corrupt_;
  std::map<std::string, int> status_;
  std::set<std::string> agents_, accepts_;
  std::vector<std::string> paths_;
  std::atomic<bool> truncated_{false};
  std::chrono::milliseconds delay_{0};
  // Atomic because InFlight changes them without holding mu_.
  std::atomic<int> inFlight_{0}, maxInFlight_{0};
};

}  // namespace testing_support
