/*
 * Walks a key component by component and accepts it only when each one is a plain file name.
 */
#include "storage/StorageKey.h"

#include <climits>

#include "storage/AtomicFile.h"

namespace velmora::quillwren::storage {

bool isValidKeyComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos && !isPartialFileName(name);
}

bool isValidKey(std::string_view key) {
  for (;;) {
    size_t slash = key.find('/');
    // Example: "a//b" passes "a" and fails on the empty second part, as does "a/".
    if (!isValidKeyComponent(key.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    key.remove_prefix(slash + 1);
  }
}

}  // namespace velmora::quillwren::storage
