/*
 * Checks how container structures turn into bytes and back, by comparing exact records, refusal
 * texts and round trips. A record is a big-endian length word, the definition name, a NUL and a
 * newline, then the packed fields; the length counts what follows it. Tests build a structure,
 * pack it or wrap it in a record, read it back through Cntr_Unpack or an in-memory stream, and
 * compare fields and texts. The definition table is shared by the whole process and keeps what
 * tests add under "test/", so the sweeps over the definitions leave those names out.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "wakeword/core/tests/CntrRecords.h"
#include "wakeword/core/tests/Owned.h"
#include "wakeword/core/wwe_cntr.h"

namespace cntr_test {
namespace {

using velmora::quillwren::testing::TempDir;
using wwe::testing::def;
using wwe::testing::Holder;
using wwe::testing::heapText;
using wwe::testing::heapValues;
using wwe::testing::hex;
using wwe::testing::runCommand;
using wwe::testing::packed;
using wwe::testing::record;
using OwnedStream = wwe::testing::Owned<ByteStream>;
using OwnedObject = wwe::testing::Owned<CntrObject>;


// Taking ints lets character literals, zeros and values above 127 stand in one list without
// narrowing errors. Bytes are appended one at a time, so a zero does not end the string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A 32-bit value as the packed form holds it.
std::string bigEndian32(uint32_t value) {
  // The shift binds before the mask, so each term picks one byte: 65537 (0x00010001) gives 0, 1,
  // 0, 1.
  return bytes({int(value >> 24), int(value >> 16 & 255), int(value >> 8 & 255), int(value & 255)});
}



// A file that cannot be opened gives the same empty string as an empty file, so a caller cannot
// tell the two apart.
std::string readFile(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, f)) out.append(chunk, n);
  std::fclose(f);
  return out;
}


// ---------------------------------------------------------------------------------------
// Record bytes

TEST(CntrRecord, OneIntHoldingFivePacksToTheKnownRecord) {
  CntrOneInt five{5};
  std::string r = record(def("oneint"), &five);
  // The length is 12: six name bytes, NUL and newline, and four for the value. It leaves out its
  // own four bytes, which is why the whole record measures 16 below.
  EXPECT_EQ(hex(r), hex(bytes({0, 0, 0, 0x0C, 'o', 'n', 'e', 'i', 'n', 't', 0, 0x0A, 0, 0, 0, 5})));
  OwnedObject object(Cntr_ObjCreate(nullptr, def("oneint"), nullptr));
  uint32_t size = 0;
  ASSERT_EQ(Cntr_ObjRecordSize(nullptr, object, &size), 0);
  EXPECT_EQ(size, 16u);
}

TEST(CntrRecord, ValuesPackBigEndianWhateverTheHost) {
  // Initializers follow the member order, the packed form does not: each length comes just before
  // its array and the zero word goes last. The key length 2 counts the terminating NUL of "k".
  KeyedS16 s16{heapText("k"), heapValues<int16_t>({0x1234}), 0, 2, 1};
  KeyedFloat f32{heapText("k"), heapValues<float>({1.0f}), 0, 2, 1};
  KeyedDouble f64{heapText("k"), heapValues<double>({1.0}), 0, 2, 1};
  const std::string key = bytes({0, 0, 0, 2, 'k', 0});
  EXPECT_EQ(hex(packed(def("keyed/s16"), &s16)), hex(key + bytes({0, 0, 0, 1, 0x12, 0x34}) +
                                                         bytes({0, 0, 0, 0})));
  EXPECT_EQ(hex(packed(def("keyed/float"), &f32)),
            hex(key + bytes({0, 0, 0, 1, 0x3F, 0x80, 0, 0}) + bytes({0, 0, 0, 0})));
  EXPECT_EQ(hex(packed(def("keyed/double"), &f64)),
            hex(key + bytes({0, 0, 0, 1, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}) + bytes({0, 0, 0, 0})));
  Cntr_Free(nullptr, def("keyed/s16"), &s16);
  Cntr_Free(nullptr, def("keyed/float"), &f32);
  Cntr_Free(nullptr, def("keyed/double"), &f64);
}

TEST(CntrRecord, WaveWithTwoSamplesAndNoValuesHasLengthEighteen) {
  // 18 is 4 name bytes, 2 for NUL and newline, 4 for the sample count, 4 for two samples and 4 for
  // the zero count of values. An array of length 0 may be null and adds nothing after its count.
  CntrWave wave{2, heapValues<int16_t>({-2, 3}), 0, nullptr};
  std::string r = record(def("wave"), &wave);
  EXPECT_EQ(hex(r), hex(bytes({0, 0, 0, 18, 'w', 'a', 'v', 'e', 0, 0x0A, 0, 0, 0, 2, 0xFF, 0xFE,
                               0, 3, 0, 0, 0, 0})));
  Cntr_Free(nullptr, def("wave"), &wave);
}

TEST(CntrRecord, RawWritesItsLengthBeforeTheBytes) {
  // Length 3 takes in the NUL of "ab", so the packed bytes end with a zero that is data.
  CntrRaw raw{reinterpret_cast<uint8_t*>(heapText("ab")), 3};
  EXPECT_EQ(hex(packed(def("raw"), &raw)), hex(bytes({0, 0, 0, 3, 'a', 'b', 0})));
  Cntr_Free(nullptr, def("raw"), &raw);
}

TEST(CntrRecord, SymbolSlotIsAlignedOnTheStreamPositionAndLowByteFirst) {
  // The flags end at position 4, so four padding bytes bring the slot to position 8. Eight slot
  // bytes and three more follow, which makes the 15 after the flags. Symbol 1 shows as a leading 1
  // because the slot is stored low byte first, unlike the big-endian flags before it.
  KeyedCodeStream code{7, 1, nullptr, nullptr, 0, 0};
  std::string p = packed(def("keyed/codestream"), &code);
  // flags, then at position 4: four alignment bytes, the slot, three trailing bytes.
  EXPECT_EQ(hex(p.substr(0, 4 + 15)),
            hex(bytes({0, 0, 0, 7, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
  uint32_t size = 0;
  ASSERT_EQ(Cntr_PackedSize(nullptr, def("keyed/codestream"), &code, &size), 0);
  EXPECT_EQ(size, p.size());
  ptrdiff_t index = 0;
  void* back = Cntr_Unpack(nullptr, def("keyed/codestream"), nullptr, p.data(), p.size(), &index);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(static_cast<KeyedCodeStream*>(back)->symbol, 1u);
  // The index must land on the very end: a reader that skipped the wrong amount of padding could
  // still get the symbol right.
  EXPECT_EQ(static_cast<size_t>(index), p.size());
  wwe::testing::freeStructure(def("keyed/codestream"), back);
}

TEST(CntrRecord, SixteenBitValuesDescribedAsWordsKeepTheirNeighbours) {
  WordGraph4 graph{};
  graph.value0 = 0xBEEF;
  graph.count = 1;
  graph.value14 = 9;
  graph.count15 = 2;
  Cntr_Alloc(nullptr, def("usearch/wordgraph4"), &graph, 1);
  std::string p = packed(def("usearch/wordgraph4"), &graph);
  // The first four bytes are 0x0001BEEF: value0 in the low half with the 1 of count above it, as
  // two adjacent 16-bit members look when read as one little-endian 32-bit word. Unpacking has to
  // restore both halves.
  EXPECT_EQ(hex(p.substr(0, 6)), hex(bytes({0, 1, 0xBE, 0xEF, 0, 1})));
  ptrdiff_t index = 0;
  auto* back = static_cast<WordGraph4*>(
      Cntr_Unpack(nullptr, def("usearch/wordgraph4"), nullptr, p.data(), p.size(), &index));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->value0, 0xBEEF);
  EXPECT_EQ(back->count, 1);
  EXPECT_EQ(back->count15, 2);
  EXPECT_NE(back->array16, nullptr);
  wwe::testing::freeStructure(def("usearch/wordgraph4"), back);
  Cntr_Free(nullptr, def("usearch/wordgraph4"), &graph);
}

// ---------------------------------------------------------------------------------------
// Definitions

TEST(CntrDefs, LookupFindsFirstAndLastAndNothingNearThem) {
  size_t count = 0;
  const Cntr_Def* const* defs = Cntr_Defs(&count);
  ASSERT_GT(count, 40u);
  // A strict comparison rules out duplicate names as well as disorder. Names added by other tests
  // start with "test/", which sorts before "wave", so the last-entry check below holds in whatever
  // order the tests run.
  for (size_t k = 1; k < count; ++k) EXPECT_LT(std::strcmp(defs[k - 1]->name, defs[k]->name), 0);
  for (size_t k : {size_t{0}, count - 1, count / 2}) {
    const Cntr_Def* found = nullptr;
    EXPECT_EQ(Cntr_DefFind(nullptr, defs[k]->name, &found), 0) << defs[k]->name;
    EXPECT_EQ(found, defs[k]);
  }
  EXPECT_STREQ(defs[count - 1]->name, "wave");
  // The near misses are a prefix and an extension of real names, the empty string, and a byte that
  // strcmp, comparing as unsigned, places after every entry.
  for (const char* near : {"wav", "waves", "", "keyed/strin", "keyed/stringx", "\xff"}) {
    Holder holder;
    const Cntr_Def* found = nullptr;
    EXPECT_EQ(Cntr_DefFind(holder, near, &found), 1) << near;
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(holder.text(), std::string("container \"") + near + "\" not found");
  }
}

// The counts are kept apart from the array because a case may use just one of the two field slots;
// the other is zero-filled and must not be read.
struct BadDefinition {
  const char* why;
  Cntr_Field field[2];
  uint32_t fieldCount;
  uint32_t size;
};

TEST(CntrDefs, RegistrationRefusesFieldsThatDoNotFitAndForeignDuplicates) {
  // For an array the third word is the index of its length field, for a plain field the number of
  // values. So the third case names a float as its length, the fourth names itself, and the second
  // puts four bytes at offset 6 of an 8-byte structure.
  const BadDefinition cases[] = {
      {"unknown block type", {{18, 0, 1, 0, 0, nullptr}}, 1, 8},
      {"outside structure", {{CNTR_U32, 6, 1, 0, 0, nullptr}}, 1, 8},
      {"length field must", {{CNTR_U8_ARRAY, 0, 1, 0, 0, nullptr}, {CNTR_F32, 8, 1, 0, 0, nullptr}}, 2, 16},
      {"length field must", {{CNTR_U8_ARRAY, 0, 0, 0, 0, nullptr}}, 1, 8},
      {"sub-structure", {{CNTR_STRUCT, 0, 1, 0, 0, "oneint"}}, 1, 8},
      {"data field must", {{CNTR_U32, 0, 2, 0, 0, nullptr}, {CNTR_NDVIEW, 8, 0, 0, 4, nullptr}}, 2, 16},
  };
  for (const auto& c : cases) {
    const Cntr_Def bad{"test/bad", c.size, c.fieldCount, c.field};
    Holder holder;
    EXPECT_EQ(Cntr_AddDefs(holder, &bad, 1), 1) << c.why;
    EXPECT_NE(holder.text().find(c.why), std::string::npos) << holder.text();
    // A refused definition must leave no trace in the table. That also lets the next case reuse
    // the name, and lets `bad` live on the stack.
    EXPECT_EQ(def("test/bad"), nullptr);
  }
  // These are static because the table keeps the pointer it is given, as the last check of this
  // test shows, so the definitions must outlive the test.
  static const Cntr_Field kOne[] = {{CNTR_U32, 0, 1, 0, 0, nullptr}};
  static const Cntr_Def kTest{"test/extra", 4, 1, kOne};
  static const Cntr_Def kImpostor{"oneint", 4, 1, kOne};
  Holder holder;
  EXPECT_EQ(Cntr_AddDefs(holder, &kImpostor, 1), 1);
  EXPECT_EQ(holder.text(), "container \"oneint\" is already defined");
  EXPECT_EQ(Cntr_AddDefs(nullptr, &kTest, 1), 0);
  // Adding is idempotent for the same object, while a different object under a taken name is
  // refused, as the impostor was.
  EXPECT_EQ(Cntr_AddDefs(nullptr, &kTest, 1), 0);  // the same definition again
  EXPECT_EQ(def("test/extra"), &kTest);
}

// ---------------------------------------------------------------------------------------
// Operations

TEST(CntrUnpack, IndexOutsideTheBufferFailsAndAnExactUnpackEndsAtTheLength) {
  CntrOneInt value{77};
  std::string p = packed(def("oneint"), &value);
  // The third case starts at a valid index but offers three bytes to a four-byte value, so it
  // fails while reading and not in the index checks.
  struct Case {
    ptrdiff_t index;
    size_t length;
    const char* text;
  } cases[] = {{-1, 4, "Cntr_Unpack index < 0."},
               {5, 4, "Cntr_Unpack index > segment length."},
               {0, 3, "Unexpected end-of-stream encountered."}};
  for (const auto& c : cases) {
    Holder holder;
    ptrdiff_t index = c.index;
    EXPECT_EQ(Cntr_Unpack(holder, def("oneint"), nullptr, p.data(), c.length, &index), nullptr);
    EXPECT_EQ(holder.text(), c.text);
    // A failed unpack leaves the caller's index where it was; it does not advance to the point of
    // failure.
    EXPECT_EQ(index, c.index);
  }
  ptrdiff_t index = 0;
  void* back = Cntr_Unpack(nullptr, def("oneint"), nullptr, p.data(), p.size(), &index);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(index, 4);
  EXPECT_EQ(static_cast<CntrOneInt*>(back)->value, 77u);
  // This structure is a single number and owns no arrays, so freeing the block itself is enough.
  memFree(back);
}

TEST(CntrClone, DefinitionsWithoutFieldsCannotBeCloned) {
  Holder holder;
  char nothing = 0;
  EXPECT_EQ(Cntr_Clone(holder, def("dnn/dnn"), &nothing), nullptr);
  EXPECT_EQ(holder.text(), "cannot clone an object with no visible fields");
  OwnedObject empty(Cntr_ObjCreate(nullptr, def("dnn/dnn"), nullptr));
  EXPECT_EQ(Cntr_ObjClone(nullptr, empty), nullptr);
}

TEST(CntrClone, ACloneSharesNoArrayWithItsSource) {
  // The lengths 4 and 6 include the NULs of "key" and "value"; with 3 and 5 the copied text would
  // lack its terminator and the string comparison below would run past it.
  KeyedString s{heapText("key"), heapText("value"), 3, 4, 6};
  auto* copy = static_cast<KeyedString*>(Cntr_Clone(nullptr, def("keyed/string"), &s));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->key, s.key);
  EXPECT_STREQ(copy->value, "value");
  EXPECT_EQ(copy->flags, 3u);
  wwe::testing::freeStructure(def("keyed/string"), copy);
  // Cntr_Free releases the arrays and clears their pointers but not the structure, which here is
  // on the stack. The clone is a heap block, so it goes through freeStructure instead.
  Cntr_Free(nullptr, def("keyed/string"), &s);
  EXPECT_EQ(s.key, nullptr);
}

TEST(CntrAlloc, ViewGetsItsDataLengthAndRowTable) {
  // A data length of 0 asks Cntr_Alloc to work it out from the shape: 2 * 3 = 6. The row table
  // points into the data, so row 1 starts at element 3.
  ArrayS2D matrix{{2, 3}, 0, nullptr, nullptr};
  ASSERT_EQ(Cntr_Alloc(nullptr, def("arrayS2D"), &matrix, 0), &matrix);
  EXPECT_EQ(matrix.length, 6u);
  ASSERT_NE(matrix.data, nullptr);
  ASSERT_NE(matrix.rows, nullptr);
  EXPECT_EQ(matrix.rows[0], matrix.data);
  EXPECT_EQ(matrix.rows[1], matrix.data + 3);
  Cntr_Free(nullptr, def("arrayS2D"), &matrix);
}

TEST(CntrAlloc, ViewWithADataLengthOtherThanItsShapeIsRefused) {
  Holder holder;
  // A length that is already set must equal the product of the dimensions; 5 against 2 * 3 is
  // refused, not corrected.
  ArrayS2D matrix{{2, 3}, 5, nullptr, nullptr};
  EXPECT_EQ(Cntr_Alloc(holder, def("arrayS2D"), &matrix, 0), nullptr);
  EXPECT_EQ(holder.text(), "invalid dimension values in N-dimensional array");
  Cntr_Free(nullptr, def("arrayS2D"), &matrix);
}

TEST(CntrAlloc, KeepFlagKeepsFilledArraysAndFreesEmptiedOnes) {
  KeyedString s{heapText("key"), heapText("v"), 0, 4, 0};
  // The old address is kept because equal text would not show whether the array was kept or
  // allocated afresh.
  char* key = s.key;
  ASSERT_EQ(Cntr_Alloc(nullptr, def("keyed/string"), &s, 1), &s);
  EXPECT_EQ(s.key, key);
  EXPECT_EQ(s.value, nullptr);  // its length is 0: freed
  Cntr_Free(nullptr, def("keyed/string"), &s);
}

TEST(CntrWrite, ViewWhoseDataDoesNotMatchItsShapeIsAnErrorNotAStop) {
  ArrayS2D matrix{{2, 3}, 0, nullptr, nullptr};
  Cntr_Alloc(nullptr, def("arrayS2D"), &matrix, 0);
  // Breaks the match after allocation, so the mismatch is first met by the writer. It must come
  // back as code 1 and a text naming both numbers, 5 and 6.
  matrix.length = 5;
  Holder holder;
  OwnedStream out(wweStreamFromBuffer(64, 1024));
  EXPECT_EQ(Cntr_Write(holder, def("arrayS2D"), &matrix, out), 1);
  EXPECT_EQ(holder.text(), "data block length (5) != dim[0]*dim[1]*...*dim[n] (6)\n");
  matrix.length = 6;
  Cntr_Free(nullptr, def("arrayS2D"), &matrix);
}

TEST(CntrObjRead, NameLinesWithoutNulOrTooLongAreRefused) {
  // "oneint" without a NUL before the newline is not found, although the name exists. The limit
  // lies between 253 and 254 characters: the first is read as a line and looked up, the second
  // fails before any lookup. The last case passes its length explicitly so that the NUL stays in
  // the string.
  struct Case {
    std::string line;
    std::string text;
  } cases[] = {
      {"oneint\n", "container \"oneint\" not found"},
      {std::string(253, 'x') + '\n', "container \"" + std::string(253, 'x') + "\" not found"},
      {std::string(254, 'x') + '\n', "Delimiter character not encountered."},
      {std::string("oneint\0", 7), "Unexpected end-of-stream encountered."},
  };
  for (const auto& c : cases) {
    std::string body = c.line;
    OwnedStream in(wweStreamFromMemory(body.data(), body.size(), 0));
    Holder holder;
    EXPECT_EQ(Cntr_ObjRead(holder, nullptr, in, nullptr), nullptr);
    EXPECT_EQ(holder.text(), c.text);
  }
}

TEST(CntrObjRead, GivenObjectKeepsItsDefinitionAndNoDataWhenTheFieldsFail) {
  // The name line is 14 bytes: 12 characters, NUL and newline. The key then claims nine bytes
  // where one is present, so the definition is already set on the object when its fields fail.
  std::string body = std::string("keyed/string\0\n", 14) + bytes({0, 0, 0, 9, 'a'});
  OwnedStream in(wweStreamFromMemory(body.data(), body.size(), 0));
  OwnedObject object(Cntr_ObjNew(0));
  Holder holder;
  EXPECT_EQ(Cntr_ObjRead(holder, object, in, nullptr), nullptr);
  EXPECT_EQ(object.get()->def, def("keyed/string"));
  EXPECT_EQ(object.get()->data, nullptr);
  EXPECT_EQ(holder.text(), "Unexpected end-of-stream encountered.");
}

TEST(CntrObjRead, RecordWithUnusedTrailingBytesIsSkippedToTheNextRecord) {
  CntrOneInt one{1};
  std::string first = record(def("oneint"), &one);
  // Adding 3 to the low length byte turns 12 into 15 without a carry. The reader must move on by
  // the stated length, or the second read would begin at "xyz".
  first[3] = static_cast<char>(first[3] + 3);  // three bytes the definition does not use
  first += "xyz";
  one.value = 2;
  std::string stream = first + record(def("oneint"), &one);
  OwnedStream in(wweStreamFromMemory(stream.data(), stream.size(), 0));
  for (uint32_t expected : {1u, 2u}) {
    OwnedObject object(Cntr_ObjReadRecord(nullptr, nullptr, in, nullptr));
    ASSERT_NE(object.get(), nullptr);
    EXPECT_EQ(static_cast<CntrOneInt*>(object.get()->data)->value, expected);
  }
}

TEST(CntrRead, ByteStreamFieldBecomesAWindowWhenASlotIsGiven) {
  // The text after the record serves to show where reading stops, both for the window and for the
  // stream beneath it.
  KeyedStream ks{0x80000000u, heapText("audio"), heapValues<uint8_t>({1, 2, 3, 4}), 6, 4};
  std::string r = record(def("keyed/stream"), &ks) + "tail";
  Cntr_Free(nullptr, def("keyed/stream"), &ks);
  {
    OwnedStream in(wweStreamFromMemory(r.data(), r.size(), 0));
    // The slot must hold null on entry; a filled one is refused at the end of this test.
    ByteStream* slot = nullptr;
    OwnedObject object(Cntr_ObjReadRecord(nullptr, nullptr, in, &slot));
    ASSERT_NE(object.get(), nullptr);
    ASSERT_NE(slot, nullptr);
    OwnedStream window(slot);
    auto* data = static_cast<KeyedStream*>(object.get()->data);
    // With a slot the payload stays out of the structure and is reached through the window alone;
    // the other fields are filled as usual.
    EXPECT_EQ(data->data, nullptr);
    EXPECT_STREQ(data->key, "audio");
    unsigned char got[8] = {};
    // Eight bytes are asked for and four arrive, so the window ends with its field and does not
    // run on into "tail".
    EXPECT_EQ(wweStreamRead(window, got, 1, sizeof got), 4u);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(got), 4)), "01 02 03 04");
    char tail[5] = {};
    EXPECT_EQ(wweStreamRead(in, tail, 1, 4), 4u);
    EXPECT_STREQ(tail, "tail");
  }
  OwnedStream in(wweStreamFromMemory(r.data(), r.size(), 0));
  OwnedObject object(Cntr_ObjReadRecord(nullptr, nullptr, in, nullptr));
  ASSERT_NE(object.get(), nullptr);
  auto* data = static_cast<KeyedStream*>(object.get()->data);
  ASSERT_NE(data->data, nullptr);
  EXPECT_EQ(data->data[3], 4);

  // Only "tail" is left in the stream, so a text about the slot, not about the input, shows that
  // the slot is checked before anything is read.
  ByteStream* filled = in.get();
  Holder holder;
  EXPECT_EQ(Cntr_ObjRead(holder, nullptr, in, &filled), nullptr);
  EXPECT_EQ(holder.text(), "ByteStream *s must be NULL");
}

// ---------------------------------------------------------------------------------------
// Round trips over every definition

std::vector<const Cntr_Def*> definitionsWithFields() {
  size_t count = 0;
  const Cntr_Def* const* defs = Cntr_Defs(&count);
  std::vector<const Cntr_Def*> out;
  for (size_t k = 0; k < count; ++k) {
    // Definitions without fields cannot be cloned, so the round trips could not pass for them. The
    // "test/" names depend on which tests ran earlier, and leaving them out keeps the random
    // sequence and the file count the same.
    if (defs[k]->fieldCount != 0 && std::strncmp(defs[k]->name, "test/", 5) != 0) {
      out.push_back(defs[k]);
    }
  }
  return out;
}

TEST(CntrRoundTrip, RandomStructuresOfEveryDefinitionPackUnpackCloneAndReadBackEqual) {
  // A fixed seed makes a failure repeatable; the trace names the definition and round.
  std::mt19937 random(1234);
  for (const Cntr_Def* d : definitionsWithFields()) {
    for (int round = 0; round < 25; ++round) {
      SCOPED_TRACE(std::string(d->name) + " round " + std::to_string(round));
      void* original = wwe::testing::randomStructure(d, random);
      std::string p = packed(d, original);
      ptrdiff_t index = 0;
      void* back = Cntr_Unpack(nullptr, d, nullptr, p.data(), p.size(), &index);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(static_cast<size_t>(index), p.size());
      std::string why;
      EXPECT_TRUE(wwe::testing::sameFields(d, original, back, &why)) << why;
      // Comparing the bytes as well backs up sameFields: a field it overlooked would still show
      // here.
      EXPECT_EQ(hex(packed(d, back)), hex(p));

      void* clone = Cntr_Clone(nullptr, d, original);
      ASSERT_NE(clone, nullptr);
      EXPECT_TRUE(wwe::testing::sameFields(d, original, clone, &why)) << why;

      std::string r = record(d, original);
      OwnedStream in(wweStreamFromMemory(r.data(), r.size(), 0));
      OwnedObject object(Cntr_ObjReadRecord(nullptr, nullptr, in, nullptr));
      ASSERT_NE(object.get(), nullptr);
      EXPECT_TRUE(wwe::testing::sameFields(d, original, object.get()->data, &why)) << why;
      // The reader must consume exactly the record, neither leaving bytes nor reading ahead.
      EXPECT_EQ(wweStreamGetMeta(in, WWE_STREAM_BYTES_READ), r.size());

      wwe::testing::freeStructure(d, original);
      wwe::testing::freeStructure(d, back);
      wwe::testing::freeStructure(d, clone);
    }
  }
}

TEST(CntrRoundTrip, PythonStructDecodesThePackedRecordsToTheSameValues) {
  TempDir dir;
  dir.write("defs.json", wwe::testing::definitionsJson());
  std::mt19937 random(99);
  int files = 0;
  for (const Cntr_Def* d : definitionsWithFields()) {
    for (int round = 0; round < 6; ++round) {
      void* data = wwe::testing::randomStructure(d, random);
      // Each record and its expected values share a base name, such as r0.rec and r0.json, and the
      // counter runs across all definitions so that no pair overwrites another.
      std::string base = "r" + std::to_string(files++);
      dir.write(base + ".rec", record(d, data));
      dir.write(base + ".json", wwe::testing::valuesJson(d, data));
      wwe::testing::freeStructure(d, data);
    }
  }
  int status = -1;
  std::string out = runCommand("/usr/bin/python3 " + velmora::quillwren::testing::sourceDir() +
                            "/wakeword/core/tests/cntr_decode.py " + dir.file("defs.json") + " " +
                            dir.path(),
                        &status);
  EXPECT_EQ(status, 0) << out;
  // The decoder's count must equal the number of pairs written, so one that skipped files would
  // fail even with exit status 0.
  EXPECT_EQ(out, "ok " + std::to_string(files) + "\n");
}

// ---------------------------------------------------------------------------------------
// Hostile input

struct TestNode {
  uint32_t count;
  TestNode* children;
};

// Registers a definition that contains itself, which is what allows nesting of arbitrary depth.
// Calling it again changes nothing, since it passes the same static object.
const Cntr_Def* nodeDef() {
  static const Cntr_Field kFields[] = {
      {CNTR_U32, offsetof(TestNode, count), 1, 0, 0, nullptr},
      {CNTR_STRUCT_ARRAY, offsetof(TestNode, children), 0, sizeof(TestNode), 0, "test/node"},
  };
  static const Cntr_Def kNode{"test/node", sizeof(TestNode), 2, kFields};
  Cntr_AddDefs(nullptr, &kNode, 1);
  return &kNode;
}

TEST(CntrHostile, NestingBeyondTheCapIsRefusedWithoutExhaustingTheStack) {
  const Cntr_Def* node = nodeDef();
  // Each word of 1 gives a node one child and the final 0 ends the chain, so the input nests
  // `depth` arrays. 64 is accepted and 65 refused; 100000 takes about 400 kB and would need as
  // many nested calls if depth were not capped.
  for (int depth : {10, CNTR_MAX_DEPTH, CNTR_MAX_DEPTH + 1, 100000}) {
    std::string p;
    for (int k = 0; k < depth; ++k) p += bytes({0, 0, 0, 1});
    p += bytes({0, 0, 0, 0});
    Holder holder;
    ptrdiff_t index = 0;
    void* back = Cntr_Unpack(holder, node, nullptr, p.data(), p.size(), &index);
    if (depth <= CNTR_MAX_DEPTH) {
      ASSERT_NE(back, nullptr) << depth << ": " << holder.text();
      wwe::testing::freeStructure(node, back);
    } else {
      EXPECT_EQ(back, nullptr);
      EXPECT_EQ(holder.text(), "container \"test/node\" nested deeper than 64 levels");
    }
  }
}

// Counts of elements whose definition stores nothing: the elements take no bytes.
struct TestEmpties {
  uint32_t count;
  uint32_t* items;
};

struct TestEmptiesList {
  uint32_t count;
  TestEmpties* lists;
};

void addEmptiesDefs() {
  static const Cntr_Field kEmpties[] = {
      {CNTR_U32, offsetof(TestEmpties, count), 1, 0, 0, nullptr},
      {CNTR_STRUCT_ARRAY, offsetof(TestEmpties, items), 0, sizeof(uint32_t), 0, "test/nothing"},
  };
  static const Cntr_Field kList[] = {
      {CNTR_U32, offsetof(TestEmptiesList, count), 1, 0, 0, nullptr},
      {CNTR_STRUCT_ARRAY, offsetof(TestEmptiesList, lists), 0, sizeof(TestEmpties), 0, "test/empties"},
  };
  // Each "test/nothing" element takes four bytes in memory and none in the record, so a four-byte
  // count could ask for any amount of memory. 65536 of them already need 256 KiB.
  static const Cntr_Def kDefs[] = {
      {"test/nothing", sizeof(uint32_t), 0, nullptr},
      {"test/empties", sizeof(TestEmpties), 2, kEmpties},
      {"test/emptiesList", sizeof(TestEmptiesList), 2, kList},
  };
  Cntr_AddDefs(nullptr, kDefs, 3);
}

// A record of `name` with packed `fields` and `trailing` bytes inside its stated length that
// no field uses.
std::string recordWith(const char* name, const std::string& fields, size_t trailing) {
  // The "\0\n" is built with an explicit length because its NUL would otherwise end it at once.
  // Trailing bytes are counted in the stated length: "test/empties" with one count and 40 extra
  // gives 12 + 2 + 4 + 40 = 58.
  std::string body = std::string(name) + std::string("\0\n", 2) + fields + std::string(trailing, 'x');
  return bigEndian32(static_cast<uint32_t>(body.size())) + body;
}

// Reads one record; "" with the object in *out, or the failure text.
std::string readOne(const std::string& r, CntrObject** out) {
  OwnedStream in(wweStreamFromMemory(const_cast<char*>(r.data()), r.size(), 0));
  Holder holder;
  *out = Cntr_ObjReadRecord(holder, nullptr, in, nullptr);
  if (*out == nullptr) return holder.text();
  // Takes a reference for the caller, who must give it up with rcRelease.
  rcRetain(*out);
  return "";
}

TEST(CntrHostile, ElementsThatStoreNothingReadAlikeWithOrWithoutUnusedBytes) {
  // 65536 is the largest total accepted. The list case reaches it in two parts, 30000 + 35536, so
  // the allowance is shared by the whole record and not granted per array.
  addEmptiesDefs();
  struct Case {
    const char* name;
    std::string fields;
  } cases[] = {
      {"test/empties", bigEndian32(1)},
      {"test/empties", bigEndian32(33)},
      {"test/empties", bigEndian32(65536)},
      {"test/emptiesList", bigEndian32(2) + bigEndian32(30000) + bigEndian32(35536)},
  };
  for (const auto& c : cases) {
    for (size_t trailing : {size_t{0}, size_t{40}}) {
      SCOPED_TRACE(hex(c.fields) + " and " + std::to_string(trailing) + " unused bytes");
      CntrObject* read = nullptr;
      ASSERT_EQ(readOne(recordWith(c.name, c.fields, trailing), &read), "");
      // The written record holds the counts alone; it must read back to the same counts.
      std::string again = record(read->def, read->data);
      EXPECT_EQ(hex(again), hex(recordWith(c.name, c.fields, 0)));
      CntrObject* reread = nullptr;
      EXPECT_EQ(readOne(again, &reread), "");
      std::string why;
      if (reread != nullptr) {
        EXPECT_TRUE(wwe::testing::sameFields(read->def, read->data, reread->data, &why)) << why;
        rcRelease(reread);
      }
      rcRelease(read);
    }
  }
  // Beyond the allowance of a record the counts are refused whatever follows them.
  struct Refused {
    const char* name;
    std::string fields;
    std::string text;
  } refused[] = {
      {"test/empties", bigEndian32(65537),
       "container \"test/empties\" field 1: 65537 elements of \"test/nothing\", which stores "
       "nothing, pass the 65536 a record may hold"},
      {"test/emptiesList", bigEndian32(2) + bigEndian32(40000) + bigEndian32(40000),
       "container \"test/empties\" field 1: 40000 elements of \"test/nothing\", which stores "
       "nothing, pass the 65536 a record may hold"},
  };
  for (const auto& c : refused) {
    // With 70000 unused bytes there is more than one byte for every refused element of the first
    // case, yet the text stays the same: the limit does not grow with the bytes that remain. In
    // the list case 40000 fits alone, and the second 40000 passes the limit.
    for (size_t trailing : {size_t{0}, size_t{70000}}) {
      CntrObject* read = nullptr;
      EXPECT_EQ(readOne(recordWith(c.name, c.fields, trailing), &read), c.text);
      if (read != nullptr) rcRelease(read);
    }
  }
}

TEST(CntrHostile, StatedLengthsBeyondTheDataFailAsEndOfStream) {
  // The shapes cover three traps: 2 * 3 against a length of 5; a huge dimension times 0, which
  // does equal the length 0 and is still refused; and 0x100000 squared, which is 2^40 and would
  // wrap to 0 in 32 bits and so match the length.
  struct Case {
    const char* name;
    std::string fields;
    const char* text;
  } cases[] = {
      {"keyed/string", bytes({0xFF, 0xFF, 0xFF, 0xF0, 'a'}), "Unexpected end-of-stream encountered."},
      {"keyed/double", bytes({0, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}), "Unexpected end-of-stream encountered."},
      {"dataflow/bin/config", bytes({0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), "Unexpected end-of-stream encountered."},
      {"dnn/cC/array", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 1}), "Unexpected end-of-stream encountered."},
      {"arrayS2D", bytes({0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 5, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5}),
       "invalid dimension values in N-dimensional array"},
      {"arrayS2D", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}),
       "invalid dimension values in N-dimensional array"},
      {"arrayS2D", bytes({0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0, 0, 0, 0}),
       "invalid dimension values in N-dimensional array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = std::string(c.name) + std::string("\0\n", 2) + c.fields;
    uint32_t length = static_cast<uint32_t>(body.size());
    // Each body is tried with its true length and with the largest one. Both must give the same
    // text, so an overstated record length neither hides the field's error nor replaces it.
    for (uint32_t stated : {length, 0xFFFFFFFFu}) {
      std::string r = bigEndian32(stated) + body;
      OwnedStream in(wweStreamFromMemory(r.data(), r.size(), 0));
      Holder holder;
      EXPECT_EQ(Cntr_ObjReadRecord(holder, nullptr, in, nullptr), nullptr);
      EXPECT_EQ(holder.text(), c.text);
    }
  }
}

// All 16 bytes are in the stream and only the stated length drops from 12 to 11, so the refusal
// has to come from that length and not from running out of data.
TEST(CntrHostile, RecordsShorterThanTheirFieldsAreRefused) {
  CntrOneInt value{1};
  std::string r = record(def("oneint"), &value);
  r[3] = static_cast<char>(r[3] - 1);  // the length now ends inside the value
  OwnedStream in(wweStreamFromMemory(r.data(), r.size(), 0));
  Holder holder;
  EXPECT_EQ(Cntr_ObjReadRecord(holder, nullptr, in, nullptr), nullptr);
  EXPECT_EQ(holder.text(), "Unexpected end-of-stream encountered.");
}

// Every truncation and a few thousand byte flips of valid records of every definition,
// written to a directory as a model reader would meet them on disk.
TEST(CntrHostile, DirectoryOfCorruptedAndTruncatedRecordsGivesCodesAndTexts) {
  TempDir dir;
  std::mt19937 random(7);
  std::vector<std::string> names;
  // The running count makes every name unique across both prefixes, so no file replaces another.
  auto write = [&](const char* prefix, const std::string& bytes) {
    names.push_back(prefix + std::to_string(names.size()));
    dir.write(names.back(), bytes);
  };
  for (const Cntr_Def* d : definitionsWithFields()) {
    void* data = wwe::testing::randomStructure(d, random);
    std::string r = record(d, data);
    wwe::testing::freeStructure(d, data);
    // Cuts run from the empty file to one byte short of the whole, so no complete record is among
    // them.
    for (size_t cut = 0; cut < r.size(); ++cut) write("cut", r.substr(0, cut));
    for (int flip = 0; flip < 60; ++flip) {
      std::string bad = r;
      // One, two or three bytes change per file, by turns. A position may repeat and a random byte
      // may equal the old one, so some files can remain valid records.
      for (int n = 0; n < 1 + flip % 3; ++n) {
        bad[random() % bad.size()] = static_cast<char>(random());
      }
      write("flip", bad);
    }
  }
  int failed = 0;
  for (const std::string& name : names) {
    std::string r = readFile(dir.file(name));
    OwnedStream in(wweStreamFromMemory(r.data(), r.size(), 0));
    Holder holder;
    CntrObject* object = Cntr_ObjReadRecord(holder, nullptr, in, nullptr);
    if (object == nullptr) {
      ++failed;
      // Each failure must leave a text; a null result with nothing in the holder counts as an
      // error.
      EXPECT_FALSE(holder.text().empty()) << name;
    } else {
      rcRelease(object);  // a flip that still makes a valid record
    }
  }
  // A flip inside a stored value still reads as a record, so not every file has to fail; the test
  // asks for more than half.
  EXPECT_GT(failed, static_cast<int>(names.size()) / 2);
}

}  // namespace
}  // namespace cntr_test
