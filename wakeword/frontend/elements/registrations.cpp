/*
 * Collects the registration functions of this layer in one static table of names and function
 * pointers and hands it to the core in a single call, whose result goes back to the caller.
 */
#include "wakeword/frontend/elements/registrations.h"

namespace wwe::element {

int addRegistrations() {
  // Static storage keeps the rows valid after the function returns. Each row pairs a function with
  // its own name as text.
  static const DataFlowRegistration kTable[] = {
      {"d51cl", d51cl}, {"e54ec", e54ec}, {"h52bc", h52bc}, {"x553u", x553u}, {"l524p", l524p},
      {"g521x", g521x}, {"v520w", v520w}, {"k54an", k54an}, {"x54by", x54by}, {"g54ca", g54ca},
      {"v52cf", v52cf}, {"t53cc", t53cc}, {"b53ao", b53ao}, {"w54fq", w54fq}, {"d54df", d54df},
      {"c530b", c530b}, {"s531u", s531u}, {"x532s", x532s}, {"s533j", s533j}, {"v534w", v534w},
      {"z536e", z536e}, {"i537u", i537u}, {"j535e", j535e}, {"p538c", p538c}, {"v539n", v539n},
      {"t552k", t552k},
      // Endpointing: history, voice-activity detectors, configuration selection, debugging.
      {"b52fp", b52fp},
      {"w551j", w551j},
      {"r550t", r550t},
      {"y523g", y523g},
      {"u52ao", u52ao},
      {"y51fl", y51fl},
      {"z51et", z51et},
      // The cepstral feature extractors and the denoiser.
      {"n52dn", n52dn}, {"f52ey", f52ey}, {"r53bm", r53bm},
  };
  // The count is taken from the table, so a new row needs no other change here.
  return dfAddRegistrations(kTable, sizeof kTable / sizeof kTable[0]);
}

}  // namespace wwe::element
