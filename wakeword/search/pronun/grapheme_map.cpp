// Grapheme mapping by context: characters to symbols of a sorted list, then each position's
// output from the first context table that knows the symbols around it.

#include <algorithm>
#include <string>
#include <vector>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/grammar/grammar_internal.h"
#include "wakeword/search/pronun/wwe_pronun.h"
#include "wakeword/search/search_internal.h"

using wwsearch::fail;

namespace {

// Turns text into symbol indices and replaces each position by looking up the symbols around it in
// hash tables of fixed-size records. A record holds left + 1 + right key symbols, then an output
// count, then the outputs. graphemeMapByContext tries the tables in stored order through
// findRecord; it does not check them itself, so graphemeTablesValidate has to pass beforehand.
uint32_t keyLength(const GraphemeTable& t) { return t.left + 1u + t.right; }

bool allZero(const uint16_t* key, uint32_t count) {
  return std::all_of(key, key + count, [](uint16_t v) { return v == 0; });
}

// The record of `key` in table `t`, or nullptr.
const uint16_t* findRecord(const GraphemeTable& t, const uint16_t* key) {
  const uint32_t length = keyLength(t), size = GRAPHEME_RECORD_SIZE(&t);
  // Linear probing from the hash slot: with 8 slots and a start of 6 it visits 6, 7, 0. A slot
  // whose key symbols are all zero is empty and ends the search; a full table ends it after one
  // round. slotCount must not be 0.
  const uint32_t start = graphemeKeyHash(key, length) % t.slotCount;
  uint32_t slot = start;
  do {
    const uint16_t* record = t.records + size_t{slot} * size;
    if (allZero(record, length)) return nullptr;
    uint32_t k = 0;
    while (k < length && key[k] == record[k]) ++k;
    if (k == length) return record;
    slot = slot + 1 == t.slotCount ? 0 : slot + 1;
  } while (slot != start);
  return nullptr;
}

}  // namespace

extern "C" {

// Records are found only if they were placed by this same formula. Key {2, 4} gives 3 * 179 = 537,
// then 537 * 5 = 2685. Swapped symbols give the same hash, so findRecord has to compare the whole
// key.
uint32_t graphemeKeyHash(const uint16_t* key, uint32_t count) {
  if (count == 0) return 0;
  uint32_t h = (key[0] + 1u) * 179u;
  for (uint32_t k = 1; k < count; ++k) h = (h * (1u + key[k])) & 0xffffffu;
  return h;
}

int graphemeTablesValidate(const GraphemeTables* g, char* why, size_t n) {
  if (g == nullptr) return fail(why, n, "no grapheme tables");
  if ((g->inputCount != 0) != (g->input != nullptr) || (g->outputCount != 0) != (g->output != nullptr) ||
      (g->tableCount != 0) != (g->tables != nullptr))
    return fail(why, n, "grapheme lists disagree with their counts");
  if (g->inputCount > 0xffff || g->outputCount > 0xffff) return fail(why, n, "more than 65535 grapheme symbols");
  // graphemeMapByContext searches this list with lower_bound, which needs rising order.
  for (uint32_t k = 1; k < g->inputCount; ++k)
    if (g->input[k] <= g->input[k - 1]) return fail(why, n, "grapheme input list not ascending at %u", k);
  for (uint32_t k = 0; k < g->tableCount; ++k) {
    const GraphemeTable& t = g->tables[k];
    if (keyLength(t) > GRAPHEME_MAX_CONTEXT) return fail(why, n, "grapheme table %u context too long", k);
    if ((t.slotCount != 0) != (t.records != nullptr)) return fail(why, n, "grapheme table %u has no records", k);
    // Hashes of 24 bits stay below this limit, so no key could start at a slot beyond it.
    if (t.slotCount > (1u << 24)) return fail(why, n, "grapheme table %u too large", k);
    const uint32_t size = GRAPHEME_RECORD_SIZE(&t);
    for (uint32_t s = 0; s < t.slotCount; ++s) {
      const uint16_t* record = t.records + size_t{s} * size;
      const uint16_t outputs = record[keyLength(t)];
      if (outputs > t.outputMax) return fail(why, n, "grapheme table %u slot %u: %u outputs", k, s, outputs);
      for (uint32_t o = 0; o < outputs; ++o)
        if (record[keyLength(t) + 1 + o] >= g->outputCount)
          return fail(why, n, "grapheme table %u slot %u: output outside the list", k, s);
    }
  }
  return 0;
}

char* graphemeMapByContext(const GraphemeTables* g, const char* text) {
  if (g == nullptr || text == nullptr) return nullptr;
  // The padded text as symbols; characters outside the input list are dropped.
  const std::string padded = std::string(" ") + text + " ";
  std::vector<uint16_t> symbols;
  for (size_t at = 0; at < padded.size();) {
    uint32_t c = 0;
    const int length = wwgrammar::decodeChar(padded.data() + at, padded.size() - at, &c);
    if (length == 0) {
      // The text ends here; its closing pad still counts.
      c = ' ';
      at = padded.size();
    } else {
      at += static_cast<size_t>(length);
    }
    const uint32_t* found = std::lower_bound(g->input, g->input + g->inputCount, c);
    if (found != g->input + g->inputCount && *found == c) symbols.push_back(static_cast<uint16_t>(found - g->input));
  }
  std::string out;
  for (size_t p = 0; p < symbols.size(); ++p) {
    for (uint32_t k = 0; k < g->tableCount; ++k) {
      const GraphemeTable& t = g->tables[k];
      // A context reaching past either end is skipped: with left 1, position 0 does not fit. This
      // also keeps p - left from going below 0.
      if (t.slotCount == 0 || p < t.left || p + t.right >= symbols.size()) continue;
      const uint16_t* record = findRecord(t, symbols.data() + p - t.left);
      if (record == nullptr) continue;
      const uint16_t outputs = record[keyLength(t)];
      for (uint32_t o = 0; o < outputs; ++o) wwgrammar::encodeChar(g->output[record[keyLength(t) + 1 + o]], out);
      // The first table with a record settles the position, even if that record lists no outputs.
      // Without a match the position adds nothing.
      break;
    }
  }
  // The terminator is copied too, so an empty result is still a valid string.
  return wwsearch::copyArray(out.c_str(), out.size() + 1);
}

}  // extern "C"
