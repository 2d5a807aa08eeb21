// Feeds the SSE reader one input whole and in chunkings drawn from the input itself; the events
// (and whether the reading failed) must not depend on how the bytes arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/sse.h"

namespace {

struct Outcome {
  std::vector<std::string> events;  // type, id and data joined
  bool failed = false;
  bool operator==(const Outcome&) const = default;
};

Outcome run(net::SSEParser::Mode mode, std::string_view text, const std::vector<size_t>& cuts, size_t maxLine) {
  net::SSEParser p(mode, maxLine);
  Outcome o;
  auto emit = [&](net::SSEEvent&& e) {
    o.events.push_back(e.type + '\x1f' + e.id + '\x1f' + e.data);
    return e.data != "[DONE]";
  };
  size_t at = 0;
  for (size_t cut : cuts) {
    if (!p.Feed(text.substr(at, cut - at), emit)) {
      o.failed = true;
      return o;
    }
    at = cut;
  }
  if (!p.Feed(text.substr(at), emit) || !p.Finish(emit)) o.failed = true;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the line limit and seed the chunking; the rest is the stream.
  size_t maxLine = 8 + data[0] * 4;
  uint32_t seed = data[1] | 1u;
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  for (auto mode : {net::SSEParser::Mode::DataLines, net::SSEParser::Mode::Events}) {
    Outcome whole = run(mode, text, {}, maxLine);
    for (int round = 0; round < 3; ++round) {
      std::vector<size_t> cuts;
      uint32_t x = seed + static_cast<uint32_t>(round) * 2654435761u;
      for (size_t i = 1; i < text.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        if (x % (round + 2) == 0) cuts.push_back(i);
      }
      if (!(run(mode, text, cuts, maxLine) == whole)) abort();
    }
    // Byte by byte.
    std::vector<size_t> every;
    for (size_t i = 1; i < text.size(); ++i) every.push_back(i);
    if (!(run(mode, text, every, maxLine) == whole)) abort();
  }
  return 0;
}
