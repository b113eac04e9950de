// Reads phone levels, one a line: the segment count n, n triples "score begin end", then 22
// numbers (mean and deviation of each of the eleven summary features); writes the eleven
// features and their standardised values, one level a line.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "wakeword/search/qualify/wwe_qualify.h"
#include "wakeword/search/wwe_search.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    uint32_t n = 0;
    if (!(in >> n)) continue;
    std::vector<int32_t> scores(n);
    std::vector<uint16_t> begins(n), ends(n);
    for (uint32_t k = 0; k < n; ++k) in >> scores[k] >> begins[k] >> ends[k];
    float table[22] = {};
    for (float& v : table) in >> v;
    ResultSeglist level{};
    level.count = n;
    level.begins = begins.data();
    level.ends = ends.data();
    level.segmentScores = scores.data();
    double f[11];
    if (nnpqPhoneFeatures(&level, f) != 0) {
      std::printf("none\n");
      continue;
    }
    for (double v : f) std::printf("%.17g ", v);
    for (int k = 0; k < 11; ++k)
      std::printf("%d ", nnpqStandardise(static_cast<float>(f[k]), table[2 * k], table[2 * k + 1]));
    std::printf("\n");
  }
  return 0;
}
