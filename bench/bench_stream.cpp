// Streaming replies: the SSE reader alone, the reader with each event decoded into a chunk, and
// the whole streaming path (HTTP client, writer task, message pipe) against the fake provider at
// full speed, each beside a plain loop over the same bytes measured in the same run.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/stream.h"
#include "net/sse.h"
#include "testing/fake_provider.h"

namespace {

using testing_support::FakeProvider;
using testing_support::FakeReply;

constexpr int kEvents = 20000;

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Timing {
  double wall = 0, cpu = 0;
};

template <class F>
Timing measure(int rounds, F&& f) {
  Timing best{1e9, 1e9};
  for (int i = 0; i < rounds; ++i) {
    auto w0 = std::chrono::steady_clock::now();
    double c0 = cpuSeconds();
    f();
    double cpu = cpuSeconds() - c0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    if (wall < best.wall) best = {wall, cpu};
  }
  return best;
}

std::vector<std::string> events() {
  std::vector<std::string> out;
  out.push_back(": keep-alive\n\n");
  for (int i = 0; i < kEvents; ++i) {
    std::string text = i % 3 ? "流式" : "tok" + std::to_string(i);
    out.push_back(FakeProvider::Delta(text, i % 10 == 0 ? "想" : ""));
  }
  out.push_back("data: [DONE]\n\n");
  return out;
}

}  // namespace

int main() {
  auto evs = events();
  std::string body;
  for (const auto& e : evs) body += e;

  // Baseline: one pass over the bytes, counting line feeds.
  volatile size_t sink = 0;
  Timing base = measure(20, [&] {
    size_t n = 0;
    for (char c : body) n += c == '\n';
    sink = n;
  });

  // The SSE reader in 4096-byte reads.
  size_t seen = 0;
  Timing sse = measure(20, [&] {
    net::SSEParser p(net::SSEParser::Mode::DataLines);
    size_t n = 0;
    auto emit = [&](net::SSEEvent&&) { return ++n, true; };
    for (size_t at = 0; at < body.size(); at += 4096) (void)p.Feed(std::string_view(body).substr(at, 4096), emit);
    (void)p.Finish(emit);
    seen = n;
  });

  // The reader with every event decoded into a chunk.
  size_t chunks = 0;
  Timing decode = measure(5, [&] {
    net::SSEParser p(net::SSEParser::Mode::DataLines);
    size_t n = 0;
    auto emit = [&](net::SSEEvent&& e) {
      if (e.data == "[DONE]") return false;
      auto c = model::deltaMessage(e.data);
      if (c && *c) ++n;
      return true;
    };
    for (size_t at = 0; at < body.size(); at += 4096) (void)p.Feed(std::string_view(body).substr(at, 4096), emit);
    chunks = n;
  });

  // End to end over loopback HTTP.
  FakeProvider fake;
  size_t streamed = 0;
  auto m = model::Endpoint{fake.BaseURL(), "sk-bench", ""}.Model(base::Context::Background(), "m");
  Timing e2e = measure(3, [&] {
    fake.PushChat(FakeReply::SSE(evs));
    auto r = m->Stream(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
    size_t n = 0;
    if (r)
      for (;;) {
        auto c = r->Recv();
        if (!c || !*c) break;
        ++n;
      }
    streamed = n;
  });

  std::printf("stream body: %zu bytes, %zu events, %zu chunks decoded, %zu chunks streamed\n", body.size(), seen,
              chunks, streamed);
  auto row = [&](const char* name, const Timing& t, size_t n) {
    std::printf("%-28s %9.3f ms  %10.0f chunks/s  %8.3f us CPU/chunk  %8.1fx byte loop\n", name, t.wall * 1e3,
                n / t.wall, t.cpu * 1e6 / n, t.wall / base.wall);
  };
  std::printf("%-28s %9.3f ms\n", "byte loop (baseline)", base.wall * 1e3);
  row("SSE reader", sse, seen);
  row("SSE reader + chunk decode", decode, chunks);
  row("end to end (HTTP, pipe)", e2e, streamed);
  std::printf("(end-to-end CPU includes the fake provider's thread)\n");
  return 0;
}
