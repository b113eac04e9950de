// libFuzzer entry: the developer marker of an enrollment input on hostile text. The pointer
// carries no length, so the caller's contract is a NUL-terminated text: the input is handed
// over with a terminator, once raw and once behind the marker and its 's'. Every call must
// return without a sanitizer report; outputs are freed.

#include <cstdint>
#include <cstring>
#include <vector>

#include "wakeword/adapt/trig/wwe_adapt_enroll.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

const Names* inventory() {
  static Names* names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"k", "ae", "t"}));
  return names;
}

void parse(AdaptObject* adapt, const std::vector<char>& text, float periodMs) {
  Seglist* states = nullptr;
  char* pronunciation = nullptr;
  adaptParseEnrollMarker(adapt, text.data(), inventory(), periodMs, &states, &pronunciation);
  seglistFree(states);
  memFree(pronunciation);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AdaptObject* adapt = [] {
    AdaptObject* a = nullptr;
    Adapt_create(&a);
    a->verbosity = 0;
    return a;
  }();
  const float periods[] = {10.0f, 0.25f, 30.0f};
  const float period = periods[size % 3];
  std::vector<char> raw(data, data + size);
  raw.push_back('\0');
  parse(adapt, raw, period);
  std::vector<char> marked = {'\xDE', '\xAD', '\xBE', '\xEF', 's'};
  marked.insert(marked.end(), data, data + size);
  marked.push_back('\0');
  parse(adapt, marked, period);
  return 0;
}
