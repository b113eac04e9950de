// Phone labels made distinct before two searches are merged: a phone of one search that the
// other also names gets a suffix, in the search's labels and in its names object, so the
// merged search's phone results still tell the two apart.

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "wakeword/search/enroll/wwe_enroll.h"
#include "wakeword/search/search_internal.h"

namespace {

using wwsearch::copyArray;

constexpr int kRefused = 32;

bool otherHasPhone(const SearchModel* other, const std::string& name) {
  for (uint32_t p = other->wordCount; p < other->labelCount; ++p)
    if (name == searchLabel(other, p)) return true;
  return false;
}

std::string uniqueName(const std::string& base, const char* suffix, const SearchModel* other) {
  std::string name = base + suffix;
  while (otherHasPhone(other, name)) name += suffix;
  return name;
}

// Appends `text` to a memAlloc pool of `size` bytes; the new text's offset.
uint32_t appendText(char** pool, uint32_t* size, const std::string& text) {
  const uint32_t at = *size;
  auto* grown = static_cast<char*>(memAlloc(at + text.size() + 1));
  if (at > 0) std::memcpy(grown, *pool, at);
  std::memcpy(grown + at, text.c_str(), text.size() + 1);
  memFree(*pool);
  *pool = grown;
  *size = static_cast<uint32_t>(at + text.size() + 1);
  return at;
}

// Points a record named `oldName` at `newName`, once per old offset and never for a special
// phone; whether it did.
bool renameNamedRecord(const std::string& oldName, uint32_t* nameOffset, char** pool, const std::string& newName,
                       uint32_t* poolSize, std::set<uint32_t>& changed) {
  if (*nameOffset >= *poolSize || oldName != *pool + *nameOffset) return false;
  if (changed.count(*nameOffset) != 0 || isSpecialPhone(oldName.c_str())) return false;
  changed.insert(*nameOffset);
  *nameOffset = appendText(pool, poolSize, newName);
  return true;
}

}  // namespace

extern "C" int isSpecialPhone(const char* name) {
  if (name == nullptr) return 0;
  for (const char* special : {".pau", ".garbage", ".any", ".nota"})
    if (std::strcmp(name, special) == 0) return 1;
  return 0;
}

extern "C" char* uniquePhoneLabel(const char* base, const char* suffix, const SearchModel* other) {
  const std::string name = other != nullptr && suffix != nullptr && suffix[0] != '\0'
                               ? uniqueName(base != nullptr ? base : "", suffix, other)
                               : std::string(base != nullptr ? base : "") + (suffix != nullptr ? suffix : "");
  return copyArray(name.c_str(), name.size() + 1);
}

extern "C" int namesAppendPhonemes(const SearchModel* other, SearchModel* search, Names* names, const char* suffix,
                                   CompileError* error) {
  compileErrorClear(error);
  if (search == nullptr || names == nullptr) {
    compileErrorSet(error, kRefused, "NULL search or names object");
    std::printf("NULL search or names object\n");
    return -1;
  }
  if (suffix == nullptr || suffix[0] == '\0') {
    compileErrorSet(error, kRefused, "appendStr is NULL or zero length");
    std::printf("appendStr is NULL or zero length\n");
    return -2;
  }
  if (other == nullptr) return 0;
  std::set<uint32_t> changed;  // offsets into the unit text whose name has changed
  for (uint32_t p = search->wordCount; p < search->labelCount; ++p) {
    const std::string label = searchLabel(search, p);
    if (isSpecialPhone(label.c_str()) || !otherHasPhone(other, label)) continue;
    const std::string renamed = uniqueName(label, suffix, other);
    search->labelOffsets[p] = appendText(&search->labelText, &search->labelTextSize, renamed);
    for (uint16_t u = 0; u < names->unitCount; ++u)
      renameNamedRecord(label, &names->units[u].nameOffset, &names->unitText, renamed, &names->unitTextSize, changed);
    for (uint16_t c = 0; c < names->categoryCount; ++c) {
      NamesCategory& category = names->categories[c];
      if (!renameNamedRecord(label, &category.nameOffset, &names->unitText, renamed, &names->unitTextSize, changed))
        continue;
      // The category's unit gets a suffixed name of its own.
      if (category.unit >= names->unitCount) continue;
      uint32_t* unitName = &names->units[category.unit].nameOffset;
      const std::string unitOld = names->unitText + *unitName;
      renameNamedRecord(unitOld, unitName, &names->unitText, uniqueName(unitOld, suffix, other), &names->unitTextSize,
                        changed);
    }
  }
  return 0;
}
