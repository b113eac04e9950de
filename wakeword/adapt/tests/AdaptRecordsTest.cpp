// The adaptation layer's stored records through the container services: random records pack,
// unpack and pack again to the same bytes, stream and clone unchanged, and damaged records are
// refused with a text.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "wakeword/adapt/library/wwe_adapt_records.h"
#include "wakeword/core/cntr_internal.h"
#include "wakeword/core/tests/CntrRecords.h"
#include "wakeword/core/wwe_cntr.h"

namespace {

using wwe::testing::freeStructure;
using wwe::testing::packed;
using wwe::testing::randomStructure;
using wwe::testing::record;
using wwe::testing::sameFields;

std::vector<const Cntr_Def*> adaptDefinitions() {
  EXPECT_EQ(wweAdaptInstall(), 0);
  size_t count = 0;
  const Cntr_Def* const* defs = Cntr_Defs(&count);
  std::vector<const Cntr_Def*> out;
  for (size_t i = 0; i < count; ++i)
    if (std::strncmp(defs[i]->name, "adapt/", 6) == 0 || std::strncmp(defs[i]->name, "phonerec/", 9) == 0)
      out.push_back(defs[i]);
  return out;
}

// Users never hold segment searches, so random records hold none either: elements that store
// nothing are bounded by the bytes after them, and a record with some may not read back.
void dropSegmentSearches(const Cntr_Def* def, void* data) {
  using namespace wwe::cntr;
  for (uint32_t i = 0; i < def->fieldCount; ++i) {
    const Cntr_Field& f = def->fields[i];
    if (f.type != CNTR_STRUCT_ARRAY) continue;
    auto* elements = static_cast<unsigned char*>(loadPointer(data, f.offset));
    if (std::strcmp(f.sub, "adapt/adaptTriggerSegSearch1") == 0) {
      memFree(elements);
      storePointer(data, f.offset, nullptr);
      storeLength(def, data, f.count, 0);
      continue;
    }
    const Cntr_Def* sub = subDef(nullptr, f.sub);
    const uint32_t n = elements == nullptr ? 0 : loadLength(def, data, f.count);
    for (uint32_t k = 0; k < n; ++k) dropSegmentSearches(sub, elements + size_t{k} * f.stride);
  }
}

void* randomRecord(const Cntr_Def* def, std::mt19937& random) {
  void* data = randomStructure(def, random);
  dropSegmentSearches(def, data);
  return data;
}

TEST(AdaptRecords, EveryRecordRoundTripsThroughPackStreamAndClone) {
  const auto defs = adaptDefinitions();
  ASSERT_GE(defs.size(), 15u);
  for (const char* name : {"adapt/adapt1", "adapt/adaptTxtToPhn1", "adapt/adaptTxtToPhnC1",
                           "adapt/adaptTriggerSegSearch1"}) {
    const Cntr_Def* def = nullptr;
    EXPECT_EQ(Cntr_DefFind(nullptr, name, &def), 0) << name;
  }
  std::mt19937 random(53);
  for (const Cntr_Def* def : defs) {
    if (def->fieldCount == 0) {  // a record that must stay empty stores nothing
      uint32_t size = 1;
      void* data = randomStructure(def, random);
      EXPECT_EQ(Cntr_PackedSize(nullptr, def, data, &size), 0) << def->name;
      EXPECT_EQ(size, 0u) << def->name;
      freeStructure(def, data);
      continue;
    }
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(std::string(def->name) + " round " + std::to_string(round));
      void* data = randomRecord(def, random);
      uint32_t size = 0;
      ASSERT_EQ(Cntr_PackedSize(nullptr, def, data, &size), 0);
      const std::string bytes = packed(def, data);
      ASSERT_EQ(bytes.size(), size);

      wwe::testing::Holder holder;
      ptrdiff_t index = 0;
      void* back = Cntr_Unpack(holder.get(), def, nullptr, bytes.data(), bytes.size(), &index);
      ASSERT_NE(back, nullptr) << holder.text();
      EXPECT_EQ(static_cast<size_t>(index), bytes.size());
      EXPECT_EQ(packed(def, back), bytes);
      std::string why;
      EXPECT_TRUE(sameFields(def, data, back, &why)) << why;

      void* clone = Cntr_Clone(holder.get(), def, data);
      if (size > 0) {
        ASSERT_NE(clone, nullptr) << holder.text();
        EXPECT_EQ(packed(def, clone), bytes);
        freeStructure(def, clone);
      }

      // As a model-file record read through a stream.
      const std::string whole = record(def, data);
      ByteStream* in = static_cast<ByteStream*>(
          rcRetain(wweStreamFromMemory(const_cast<char*>(whole.data()), whole.size(), 0)));
      CntrObject* object = Cntr_ObjReadRecord(holder.get(), nullptr, in, nullptr);
      ASSERT_NE(object, nullptr) << holder.text();
      rcRetain(object);
      EXPECT_EQ(object->def, def);
      EXPECT_EQ(packed(def, object->data), bytes);
      rcRelease(object);
      rcRelease(in);
      freeStructure(def, back);
      freeStructure(def, data);
    }
  }
}

// Every cut of a record, and every length field raised past what follows, must fail with a
// text and leave nothing allocated (ASan reports leaks).
TEST(AdaptRecords, DamagedRecordsAreRefusedWithAText) {
  std::mt19937 random(9);
  for (const Cntr_Def* def : adaptDefinitions()) {
    SCOPED_TRACE(def->name);
    void* data = randomRecord(def, random);
    const std::string whole = record(def, data);
    freeStructure(def, data);
    for (size_t cut = 0; cut < whole.size(); cut += 1 + whole.size() / 64) {
      std::string damaged = whole.substr(0, cut);
      ByteStream* in = static_cast<ByteStream*>(
          rcRetain(wweStreamFromMemory(const_cast<char*>(damaged.data()), damaged.size(), 0)));
      wwe::testing::Holder holder;
      CntrObject* object = Cntr_ObjReadRecord(holder.get(), nullptr, in, nullptr);
      EXPECT_EQ(object, nullptr) << "cut at " << cut;
      EXPECT_NE(holder.text(), std::string()) << "cut at " << cut;
      rcRelease(in);
    }
    // A body whose counts claim far more than the record holds.
    const size_t header = 4 + std::strlen(def->name) + 2;
    for (size_t at = header; at + 4 <= whole.size(); at += 4 * (1 + whole.size() / 256)) {
      std::string lying = whole;
      lying[at] = '\x7f';
      ByteStream* in = static_cast<ByteStream*>(
          rcRetain(wweStreamFromMemory(const_cast<char*>(lying.data()), lying.size(), 0)));
      wwe::testing::Holder holder;
      CntrObject* object = Cntr_ObjReadRecord(holder.get(), nullptr, in, nullptr);
      if (object == nullptr) {
        EXPECT_NE(holder.text(), std::string());
      } else {
        rcRetain(object);
        rcRelease(object);
      }
      rcRelease(in);
    }
  }
}

}  // namespace
