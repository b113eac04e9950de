// libFuzzer entry: the container record reader on hostile bytes. Every record that reads
// back must pack and read again to the same fields; anything else must fail with a text.
//
// The first byte picks the mode: even values feed the bytes as they are (length, name line
// and fields all hostile); odd values put a valid header for definition data[1] in front of
// the remaining bytes, so the fuzzer reaches the field readers without guessing names.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wakeword/core/tests/CntrRecords.h"
#include "wakeword/core/wwe_cntr.h"

namespace {

struct TreeNode {
  uint32_t count;
  TreeNode* children;
};

// A self-nesting definition, so the nesting cap is exercised too.
void addNestingDefinition() {
  static const Cntr_Field kFields[] = {
      {CNTR_U32, offsetof(TreeNode, count), 1, 0, 0, nullptr},
      {CNTR_STRUCT_ARRAY, offsetof(TreeNode, children), 0, sizeof(TreeNode), 0, "fuzz/node"},
  };
  static const Cntr_Def kNode{"fuzz/node", sizeof(TreeNode), 2, kFields};
  Cntr_AddDefs(nullptr, &kNode, 1);
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void checkRecord(CntrObject* object) {
  std::string first = wwe::testing::record(object->def, object->data);
  ByteStream* again = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(first.data(), first.size(), 0)));
  GS_Result* holder = GS_ResultNew();
  CntrObject* back = Cntr_ObjReadRecord(holder, nullptr, again, nullptr);
  if (back == nullptr) fail("a written record does not read back", std::string(object->def->name) + ": " + holder->text);
  std::string why;
  if (!wwe::testing::sameFields(object->def, object->data, back->data, &why)) {
    fail("record changed on its way through the packed form", std::string(object->def->name) + ": " + why);
  }
  rcRelease(back);
  rcRelease(again);
  GS_ResultFree(holder);
}

void readAll(const std::string& bytes, bool withSlot) {
  ByteStream* in = static_cast<ByteStream*>(
      rcRetain(wweStreamFromMemory(const_cast<char*>(bytes.data()), bytes.size(), 0)));
  GS_Result* holder = GS_ResultNew();
  for (int n = 0; n < 16; ++n) {
    ByteStream* slot = nullptr;
    GS_ResultClear(holder);
    CntrObject* object = Cntr_ObjReadRecord(holder, nullptr, in, withSlot ? &slot : nullptr);
    if (object == nullptr) {
      if (holder->text[0] == '\0') fail("failure without a text", "");
      if (slot != nullptr) fail("failed read left a window behind", "");
      break;
    }
    rcRetain(object);
    if (slot == nullptr) checkRecord(object);
    rcRelease(slot);
    rcRelease(object);
  }
  GS_ResultFree(holder);
  rcRelease(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (addNestingDefinition(), true);
  (void)ready;
  if (size < 2) return 0;
  std::string bytes;
  if (data[0] % 2 == 0) {
    bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    size_t count = 0;
    const Cntr_Def* const* defs = Cntr_Defs(&count);
    const Cntr_Def* def = defs[data[1] % count];
    std::string body = std::string(def->name) + std::string("\0\n", 2) +
                       std::string(reinterpret_cast<const char*>(data + 2), size - 2);
    uint32_t length = static_cast<uint32_t>(body.size());
    if (data[0] & 2) length = length / 2;  // records that claim fewer bytes than they hold
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(length >> shift));
    bytes += body;
  }
  readAll(bytes, (data[0] & 4) != 0);
  return 0;
}
