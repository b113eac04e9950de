// Searches as OpenFst text acceptors over their word labels, for the reference script:
// "merge SEED" prints the first of two random searches, "--", the second, "--" and their merge
// (word labels with the prefixes "a:" and "b:"); "align" prints the enrollment alignment search
// made from a one-word phrase with the labels "*sil", "*any" and "*nota"; "batch [FILE]" runs
// one of those a line, each ended by "exit N".

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wakeword/search/enroll/tests/EnrollTesting.h"
#include "wakeword/search/enroll/wwe_enroll.h"
#include "tools/CommandBatch.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

// Every path from a start state to a final state, spelling the word markers of the states
// it passes (state i's node pair is 2i+1 -> 2i+2, the entry node 0, the exit node 2S+1).
void printWordLanguage(const SearchModel* m, const char* prefix) {
  const uint32_t S = m->stateCount;
  uint32_t next = 2 * S + 2;  // nodes between a state's word arcs
  for (uint32_t k = 0; k < m->startCount; ++k) std::printf("0 %u <eps>\n", 2 * m->startStates[k] + 1);
  for (uint32_t i = 0; i < S; ++i) {
    const uint32_t start = m->transitionIndex[i] & SEARCH_TRANSITION_START_MASK;
    const bool predImplicit = m->predecessorCount[i] == SEARCH_LIST_IMPLICIT;
    const bool succImplicit = m->successorCount[i] == SEARCH_LIST_IMPLICIT;
    const uint32_t preds = predImplicit ? 0 : m->predecessorCount[i];
    std::vector<uint32_t> successors;
    uint32_t at = 2 * i + 1;
    if (succImplicit) successors.push_back(i - 1);
    for (uint32_t k = 0; !succImplicit && k < m->successorCount[i]; ++k) {
      const uint32_t e = m->transitions[start + preds + k];
      if (e < S) {
        successors.push_back(e);
      } else if (e - S < m->wordCount && searchLabel(m, e - S)[0] != '\0') {
        std::printf("%u %u %s%s\n", at, next, prefix, searchLabel(m, e - S));
        at = next++;
      }
    }
    std::printf("%u %u <eps>\n", at, 2 * i + 2);
    for (uint32_t s : successors) std::printf("%u %u <eps>\n", 2 * i + 2, 2 * s + 1);
  }
  for (uint32_t k = 0; k < m->finalCount; ++k) std::printf("%u %u <eps>\n", 2 * m->finalStates[k] + 2, 2 * S + 1);
  std::printf("%u\n", 2 * S + 1);
}

}  // namespace

int align() {
  wwenroll::testing::OwnedNames names(
      wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"hh", "eh", "ll", "ow"})));
  wwenroll::testing::OwnedSearch search = wwenroll::testing::phraseChain(names.get(), {"hh", "eh", "ll", "ow"}, "hello");
  if (int rc = spotter2aligner(search.get(), names.get(), "*sil", "*any", "*nota", 0, "hello"); rc != 0) {
    std::fprintf(stderr, "spotter2aligner: %d\n", rc);
    return 1;
  }
  printWordLanguage(search.get(), "");
  return 0;
}

int command(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "align") return align();
  if (argc != 3 || std::string(argv[1]) != "merge") {
    std::fprintf(stderr, "usage: %s merge SEED | align | batch [FILE]\n", argv[0]);
    return 2;
  }
  const auto seed = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  SearchModel* a = wwsearch::testing::buildSearch(wwsearch::testing::randomSpec(20 + seed % 17, 12, seed, false));
  SearchModel* b = wwsearch::testing::buildSearch(wwsearch::testing::randomSpec(15 + seed % 13, 9, seed + 1000, false));
  CompileError error;
  SearchModel* merged = concatSearch(a, b, "a:", "b:", &error);
  if (merged == nullptr) {
    std::fprintf(stderr, "merge refused: %s\n", error.text);
    return 1;
  }
  char why[256] = "";
  if (searchValidate(merged, why, sizeof why) != 0) {
    std::fprintf(stderr, "merged search inconsistent: %s\n", why);
    return 1;
  }
  printWordLanguage(a, "a:");
  std::printf("--\n");
  printWordLanguage(b, "b:");
  std::printf("--\n");
  printWordLanguage(merged, "");
  searchFree(a);
  searchFree(b);
  searchFree(merged);
  return 0;
}

int main(int argc, char** argv) { return tools::runCommandOrBatch(argc, argv, command); }
