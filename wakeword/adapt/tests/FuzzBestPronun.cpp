// Pronunciation cleaning and word-search compilation on hostile texts: the first byte splits the
// input into a word (a user name) and a pronunciation (from transcription or recognition).
// Either is refused with a code or compiled; nothing faults, and a refused word never reaches
// grammar source.

#include <cstddef>
#include <cstdint>
#include <string>

#include "wakeword/adapt/trig/wwe_adapt_bestpronun.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/grammar/wwe_grammar.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Names* names =
      wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"k", "ae", "t", "s", "iy", "?", "sil"}));
  static AdaptObject* adapt = [] {
    AdaptObject* object = nullptr;
    Adapt_create(&object);
    object->verbosity = 0;
    return object;
  }();
  if (size == 0) return 0;
  const size_t split = data[0] < size ? data[0] : size - 1;
  const std::string word(reinterpret_cast<const char*>(data) + 1, split);
  const std::string pronunciation(reinterpret_cast<const char*>(data) + 1 + split, size - 1 - split);

  AdaptTriggerEnrollSettings settings{};
  settings.vowels = const_cast<char*>("ae iy");
  settings.pauses = const_cast<char*>("sil");
  char* cleaned = nullptr;
  int32_t vowels = 0;
  if (pronunSanitize(adapt, &settings, pronunciation.c_str(), &cleaned, &vowels) == 0) {
    SearchModel* search = nullptr;
    FastSearch* fast = nullptr;
    const int rc = compileWordFastSearch(adapt, word.c_str(), cleaned, names, 10.0f, -320, -320, 100, 0, &search, &fast,
                                         ADAPT_FIND_BP_WORD_DELAY, data[0] & 1, (data[0] >> 1) & 1);
    if (rc == 0 && !grammarIsPlainWord(word.c_str(), nullptr)) __builtin_trap();
    fastSearchFree(fast);
    searchFree(search);
  }
  memFree(cleaned);
  return 0;
}
