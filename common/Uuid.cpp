/*
 * Builds the text digit by digit from one generator, created on first use and shared by all
 * callers under its mutex.
 */
#include "common/Uuid.h"

#include <mutex>
#include <random>

namespace velmora::quillwren {
namespace {
struct UuidGenerator {
  std::mutex mutex;  // the loop and voice threads both make UUIDs
  std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<int> hexDigit{0, 15};
  std::uniform_int_distribution<int> variantDigit{8, 11};
};

UuidGenerator& generator() {
  // Never deleted, so threads still running during static destruction can use it.
  static UuidGenerator* instance = new UuidGenerator();
  return *instance;
}
}  // namespace

std::string generateUuid() {
  static constexpr char kHex[] = "0123456789abcdef";
  UuidGenerator& g = generator();
  std::lock_guard lock(g.mutex);
  // Starting from dashes, the four skipped positions already hold their separators.
  std::string text(36, '-');
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    if (i == 14)
      text[i] = '4';
    else if (i == 19)
      text[i] = kHex[g.variantDigit(g.engine)];
    else
      text[i] = kHex[g.hexDigit(g.engine)];
  }
  return text;
}
}  // namespace velmora::quillwren
