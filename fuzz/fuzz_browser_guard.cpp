// Button texts, field names and page addresses come from any web page. Whatever the bytes, the
// classifier and the address rules must not crash, and a sensitive verdict always names a kind
// the confirmation card knows, with a site and a description.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browser/chrome.h"
#include "browser/guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  (void)browser::CheckURL(in);
  (void)browser::portOf(in);

  browser::Target t;
  t.URL = in;
  t.Text = in;
  t.Name = in;
  t.Label = in;
  t.Autocomplete = in;
  t.Submits = true;
  t.Fields.push_back(browser::Field{in, in, in, in, in});
  for (auto [a, sensitive] : {browser::ClassifyClick(t), browser::ClassifyType(t)}) {
    if (sensitive && (a.Op == "敏感操作" || a.Detail.empty() || a.Domain.empty())) std::abort();
    if (!sensitive && !a.Kind.empty()) std::abort();
  }
  return 0;
}
