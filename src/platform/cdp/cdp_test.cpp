/*
 * Exercises the HTTP probe, the connection and the page work against a real browser and a local
 * web server. Browser starts the process and finds its debugging address, Site serves one page,
 * and deadPort gives an address that refuses. The main connection test is one sequence whose steps
 * build on each other: attach, navigate, evaluate, close the tab, then close the browser.
 */
#include "cdp/cdp.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cdp/socket.h"
#include "testing/helpers.h"
#include "testing/support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

// A headless browser on a fresh profile, started the way the program starts it.
class Browser {
 public:
  Browser() {
    testing_support::HelperOptions o;
    o.argv = {testing_support::ChromiumWrapper(), "--user-data-dir=" + profile_.path().string(), "--remote-debugging-port=0",
              "--remote-debugging-address=127.0.0.1", "--no-first-run", "about:blank"};
    browser_ = testing_support::Helper(o);
    auto until = std::chrono::steady_clock::now() + 15s;
    while (browser_.ok() && std::chrono::steady_clock::now() < until) {
      std::string s = testing_support::ReadFile(profile_ / "DevToolsActivePort");
      auto nl = s.find('\n');
      // The file may be read before it is fully written, so some text after the line break is
      // required.
      if (nl != std::string::npos && s.size() > nl + 1) {
        port_ = s.substr(0, nl);
        std::string path = s.substr(nl + 1);
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
        url_ = "ws://127.0.0.1:" + port_ + path;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // True once the browser has ended by itself.
  bool Wait(std::chrono::milliseconds limit = 5000ms) { return browser_.Wait(limit).has_value(); }
  const std::string& url() const { return url_; }
  const std::string& port() const { return port_; }

 private:
  TempDir profile_;
  testing_support::Helper browser_;  // declared after the profile: ends before it is removed
  std::string port_, url_;
};

class Site {
 public:
  Site() {
    srv_.Get("/", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<html><head><title>首页</title></head><body><p id=t>你好</p></body></html>", "text/html; charset=utf-8");
    });
    // Bound before the thread starts, so url() has the port as soon as the constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Site() {
    srv_.stop();
    th_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
};

// A loopback port that refuses connections: bound once, then closed.
int deadPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is still 0, so the system picks a free one, and getsockname reads it back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Each use makes a fresh deadline, so the steps of a test do not share one time budget.
base::Context timeout(std::chrono::milliseconds d = 10000ms) { return base::Context::Background().WithTimeout(d); }

TEST(HttpDo, VersionProbeAndLimits) {
  Browser b;
  ASSERT_FALSE(b.url().empty());
  auto r = cdp::HttpDo(timeout(), "GET", "http://127.0.0.1:" + b.port() + "/json/version", 4096);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  auto j = base::ParseJSON(r->body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["webSocketDebuggerUrl"], b.url());

  // A reply longer than 16 bytes fails the read at the body limit; it is not cut short.
  auto small = cdp::HttpDo(timeout(), "GET", "http://127.0.0.1:" + b.port() + "/json/version", 16);
  EXPECT_FALSE(small);
  // A 404 is still a complete reply, so HttpDo succeeds.
  auto nf = cdp::HttpDo(timeout(), "GET", "http://127.0.0.1:" + b.port() + "/nothing-here", 4096);
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
}

TEST(HttpDo, RefusedAndBadAddress) {
  int port = deadPort();
  EXPECT_FALSE(cdp::HttpDo(timeout(), "GET", "http://127.0.0.1:" + std::to_string(port) + "/", 4096));
  // Refused by the scheme check, before any connection is tried.
  EXPECT_FALSE(cdp::HttpDo(timeout(), "GET", "ftp://127.0.0.1/", 4096));
}

TEST(Conn, PageWorkAndLoss) {
  Browser b;
  Site site;
  ASSERT_FALSE(b.url().empty());
  auto c = cdp::Conn::Dial(timeout(), b.url());
  ASSERT_TRUE(c) << c.error().message;
  auto conn = *c;

  auto targets = cdp::GetTargets(timeout(), *conn);
  ASSERT_TRUE(targets) << targets.error().message;
  EXPECT_TRUE(std::any_of(targets->begin(), targets->end(), [](const cdp::TargetInfo& t) { return t.type == "page"; }));

  auto id = cdp::CreateTarget(timeout(), *conn, "about:blank");
  ASSERT_TRUE(id) << id.error().message;
  auto page = cdp::Page::Attach(timeout(), conn, *id);
  ASSERT_TRUE(page) << page.error().message;
  auto& p = **page;

  ASSERT_TRUE(p.Navigate(timeout(), site.url("/"))) << "navigate";
  auto title = p.Evaluate(timeout(), "document.title");
  ASSERT_TRUE(title);
  EXPECT_EQ(*title, "首页");
  auto obj = p.Evaluate(timeout(), "(() => ({a: [1, 'x'], b: document.getElementById('t').textContent}))()");
  ASSERT_TRUE(obj);
  EXPECT_EQ(base::MarshalUTF8(*obj), R"({"a":[1,"x"],"b":"你好"})");
  auto undef = p.Evaluate(timeout(), "undefined");
  ASSERT_TRUE(undef);
  EXPECT_TRUE(undef->is_null());
  auto threw = p.Evaluate(timeout(), "(() => { throw new Error('boom'); })()");
  ASSERT_FALSE(threw);
  EXPECT_TRUE(cdp::ScriptThrew(threw.error()));
  auto badSyntax = p.Evaluate(timeout(), "(");
  ASSERT_FALSE(badSyntax);

  auto png = p.Screenshot(timeout());
  ASSERT_TRUE(png) << png.error().message;
  // The eight-byte PNG signature shows that the base64 text was decoded.
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // An unreachable address is a failed navigation, and the page stays usable.
  EXPECT_FALSE(p.Navigate(timeout(), "http://127.0.0.1:" + std::to_string(deadPort()) + "/"));
  EXPECT_TRUE(p.Evaluate(timeout(), "1 + 1"));

  // A cancelled caller ends a call at once.
  auto cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(p.Evaluate(cancelled, "1"));

  // Closing the tab ends the page's life but not the connection's.
  EXPECT_FALSE(p.Life().Done());
  ASSERT_TRUE(conn->Call(timeout(), "Target.closeTarget", base::Json{{"targetId", *id}}));
  // The tab's end comes as an event on the reading thread, possibly after the command's reply, so
  // the test waits and does not read Done() at once.
  EXPECT_TRUE(p.Life().WaitFor(5s));
  EXPECT_FALSE(conn->Life().Done());

  // Browser.close over a second connection ends the browser and this connection with it.
  ASSERT_TRUE(cdp::CloseBrowser(timeout(3000ms), b.url()));
  EXPECT_TRUE(conn->Life().WaitFor(5s));
  EXPECT_TRUE(b.Wait());
  // Fails whether Call finds closedErr_ already set or onClosed fails its entry.
  EXPECT_FALSE(conn->Call(timeout(), "Target.getTargets"));
}

TEST(Conn, DialFailures) {
  EXPECT_FALSE(cdp::Conn::Dial(timeout(), "ws://127.0.0.1:" + std::to_string(deadPort()) + "/devtools/browser/x"));
  // Rejected while the address is parsed: the scheme must be ws.
  EXPECT_FALSE(cdp::Conn::Dial(timeout(), "http://127.0.0.1/"));
  // A peer that accepts but never answers the handshake: the dial ends with its context.
  httplib::Server mute;
  mute.Get("/.*", [](const httplib::Request&, httplib::Response&) { std::this_thread::sleep_for(500ms); });
  int mport = mute.bind_to_any_port("127.0.0.1");
  std::thread th([&] { mute.listen_after_bind(); });
  // The 300 ms deadline ends before the handler's 500 ms sleep, so Dial stops waiting because of
  // ctx and not because of a reply.
  auto r = cdp::Conn::Dial(timeout(300ms), "ws://127.0.0.1:" + std::to_string(mport) + "/x");
  EXPECT_FALSE(r);
  mute.stop();
  th.join();
}

}  // namespace
