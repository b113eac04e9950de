/*
 * Compiles JSON layout descriptions into streams of packet words and checks the result in three
 * ways: by loading it into a test runtime and reading objects back, by comparing it with exact
 * expected words, and by dumping it as text. Each test starts from CompileLayout; its stream then
 * goes to the loader, the dumper or the encipherer. Malformed descriptions must throw
 * std::runtime_error with a message that names the fault. The load test and the encipher test use
 * the same fixture file, and no state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "common/testing/TestSupport.h"
#include "dsp-runtime/CDspLib.h"
#include "dsp-runtime/LayoutLoader.h"
#include "dsp-runtime/Objects.h"
#include "dsp-runtime/TuningPacket.h"
#include "dsp-runtime/ValueAccess.h"
#include "dsp-runtime/testing/TestClasses.h"
#include "tools/LayoutCompiler.h"

namespace velmora::dsp::tools {
namespace {

using nlohmann::json;
using testing::TestRuntime;

// A missing fixture is not checked for here: json::parse throws on the unreadable stream, and the
// test that called fails with that exception.
json vuiDescription() {
  std::ifstream in(quillwren::testing::sourceDir() + "/tools/fixtures/vui-test.json");
  return json::parse(in);
}

TEST(LayoutCompiler, VoiceDescriptionLoadsWithItsNamedObjects) {
  const CompiledLayout layout = CompileLayout(vuiDescription());
  EXPECT_EQ(layout.ids.at("in"), 1u);
  EXPECT_EQ(layout.ids.at("out"), 2u);
  EXPECT_EQ(layout.ids.at("vrState"), 30006u);
  // By default the stream is framed by a reset packet and a start packet. Tests that compare exact
  // words set "reset" and "start" to false to leave both out. Each of these packets is a single
  // word, though its length field says 2, because the field is one more than the number of words
  // held.
  EXPECT_EQ(layout.stream.front(), packetHeader(OP_STOP_AND_RESET, 2));
  EXPECT_EQ(layout.stream.back(), packetHeader(OP_START_LAYOUT, 2));

  TestRuntime rt(1 << 16);
  uint32_t offset = 1;
  // Asserted, since the lookups and reads below mean nothing unless the whole stream loaded.
  ASSERT_EQ(LoadLayoutArray(rt.instance(), layout.stream.data(), uint32_t(layout.stream.size()), &offset, nullptr),
            DSP_OK);
  for (uint32_t id : {30003u, 30006u, 30008u, 30009u, 30010u, 30013u, 30014u, 30016u, 30017u, 30031u, 30032u, 30034u}) {
    ObjectRef object;
    EXPECT_EQ(FindObjectById(rt.instance(), id, object), DSP_OK) << id;
    EXPECT_EQ(object.classId, testing::TEST_CONTROL_WORDS) << id;
  }
  // Pointer members point at the object's own words, so array reads land on the value words.
  uint32_t mics[4] = {};
  EXPECT_EQ(ReadValues(rt.instance(), valueAddress(30008, 8), 0, 4, mics), DSP_OK);
  EXPECT_EQ(std::vector<uint32_t>(mics, mics + 4), (std::vector<uint32_t>{1, 1, 1, 1}));
  uint32_t frequency = 0;
  EXPECT_EQ(ReadWord(rt.instance(), valueAddress(30016, 10), 0, &frequency), DSP_OK);
  // ReadWord returns the raw 32 bits, so the float has to be converted back before it is compared.
  EXPECT_EQ(wordToFloat(frequency), 80.0f);
}

// -1 and 4294967295 both become 0xFFFFFFFF, 2.5 becomes its float bit pattern, and the strings
// "0x10" and "42" are read as hexadecimal and decimal. The class may be a string too.
TEST(LayoutCompiler, WordsAreIntegersFloatsOrIntegerStrings) {
  const json description = {
      {"reset", false},
      {"start", false},
      {"modules", {{{"name", "m"}, {"class", "0xBEEF090B"}, {"words", {1, -1, 2.5, "0x10", "42", 4294967295u, 0, 0}}}}}};
  const CompiledLayout layout = CompileLayout(description);
  // The packet holds 12 words: the header, the class, a 0, the word count 8 and the eight words.
  // Its length field is therefore 13.
  const std::vector<uint32_t> expected = {packetHeader(OP_CREATE_MODULE, 13), 0xBEEF090B, 0, 8, 1, 0xFFFFFFFF,
                                          floatToWord(2.5f), 0x10, 42, 0xFFFFFFFF, 0, 0};
  EXPECT_EQ(layout.stream, expected);
}

// Each message is only a fragment to be found in the exception text, so wording around it can
// change freely. The limits are tested from just outside: 4294967296 is the first value that needs
// 33 bits, and 1048577 is 0x100001, above the highest object id 0xFFFFF.
TEST(LayoutCompiler, BadDescriptionsNameTheirFault) {
  struct Case {
    const char* what;
    json description;
    const char* message;
  };
  json tooMany = {{"modules", {{{"name", "m"}, {"class", 1}, {"words", std::vector<int>(300, 0)}}}}};
  const Case cases[] = {
      {"not an object", json::array(), "JSON object"},
      {"unknown wire", {{"modules", {{{"name", "m"}, {"class", 1}, {"inputs", {"nowhere"}}}}}}, "no object"},
      {"word too large", {{"modules", {{{"name", "m"}, {"class", 1}, {"words", {4294967296u}}}}}}, "32 bits"},
      {"word not a number", {{"modules", {{{"name", "m"}, {"class", 1}, {"words", {"x12"}}}}}}, "not a 32-bit word"},
      {"too many words", tooMany, "longer than the loaders take"},
      {"name taken", {{"wires", {{{"name", "w"}, {"blockSize", 4}}, {{"name", "w"}, {"blockSize", 4}}}}}, "taken"},
      {"wire without block size", {{"wires", {{{"name", "w"}}}}}, "blockSize"},
      {"module without class", {{"modules", {{{"name", "m"}}}}}, "class"},
      {"bad state", {{"modules", {{{"name", "m"}, {"class", 1}, {"state", "sleeping"}}}}}, "state"},
      {"bad pin", {{"wires", {{{"name", "w"}, {"blockSize", 4}}}}, {"bindings", {{{"wire", "w"}, {"pin", "side"}}}}},
       "pin must be"},
      {"address without member", {{"values", {{{"at", "w"}, {"value", 1}}}}}, "object:member"},
      {"value without value", {{"wires", {{{"name", "w"}, {"blockSize", 4}}}}, {"values", {{{"at", "w:3"}}}}},
       "needs \"value\""},
      {"opcode too large", {{"packets", {{300}}}}, "not a byte"},
      {"named id past 20 bits", {{"wires", {{{"name", "w"}, {"blockSize", 4}, {"id", 1048577}}}}}, "0xFFFFF"},
      {"object id past 20 bits", {{"values", {{{"at", "1048577:5"}, {"value", 1}}}}}, "0xFFFFF"},
      {"divider 0", {{"layouts", {{{"name", "l"}, {"divider", 0}}}}}, "divider"},
  };
  for (const Case& c : cases) {
    try {
      CompileLayout(c.description);
      // Reached only if nothing was thrown. JSON library exceptions do not derive from
      // std::runtime_error, so one that escapes the compiler is not caught below and fails the
      // test too.
      ADD_FAILURE() << c.what << ": compiled";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// Wires, values and pointers may name objects by number and addresses as numbers.
TEST(LayoutCompiler, NumericWireIdsAndAddressesAreTaken) {
  const json description = {
      {"reset", false},
      {"start", false},
      {"bindings", {{{"wire", 1}, {"pin", "input"}}}},
      {"pointers", {{{"at", 4105}, {"to", 4106}}}},
      {"values", {{{"at", 4104}, {"value", 7}}, {{"at", 4104}, {"words", {1, 2}}}}}};
  const CompiledLayout layout = CompileLayout(description);
  // Address 4104 is 4096 + 8, meaning member 8 of object 1, and the mask word has bit 8 set to
  // match; 4105 and 4106 are members 9 and 10. A single "value" and a "words" list give different
  // packets: the list form carries its count, 2, ahead of the words.
  const std::vector<uint32_t> expected = {
      packetHeader(OP_BIND_WIRE_TO_PIN, 4), 1, INPUT_PIN_CODE,
      packetHeader(OP_SET_POINTER_MEMBER, 5), 4105, 4106, 0,
      packetHeader(OP_SET_VALUE_MASKED, 6), 4104, 7, 1u << 8, 0,
      packetHeader(OP_SET_VALUES_MASKED, 8), 4104, 0, 1u << 8, 2, 1, 2};
  EXPECT_EQ(layout.stream, expected);
}

TEST(LayoutCompiler, EncipheredFormDumpsLikeThePlainOne) {
  const CompiledLayout layout = CompileLayout(vuiDescription());
  const std::vector<uint32_t> enciphered = EncipherLayout(layout.stream, DEFAULT_LAYOUT_PASS_PHRASE);
  // One signature word comes first and whole blocks follow, so the size less one has to divide
  // evenly.
  EXPECT_EQ((enciphered.size() - 1) % LAYOUT_BLOCK_WORDS, 0u);
  EXPECT_EQ(enciphered[0], LAYOUT_SIGNATURE);
  EXPECT_EQ(EncipherLayout(layout.stream, DEFAULT_LAYOUT_PASS_PHRASE), enciphered);  // deterministic

  const LayoutKey key = DeriveLayoutKey(DEFAULT_LAYOUT_PASS_PHRASE);
  std::string plainText, encipheredText, wrongText;
  EXPECT_EQ(DumpLayout(layout.stream, nullptr, plainText), DSP_OK);
  EXPECT_EQ(DumpLayout(enciphered, &key, encipheredText), DSP_OK);
  EXPECT_EQ(plainText, encipheredText);
  // 0x7533 is 30003, so this line gives object 4 the first of the ids that the load test looks up.
  EXPECT_NE(plainText.find(": RenameObject (86) 0x00000004 0x00007533\n"), std::string::npos) << plainText;
  const LayoutKey wrong = DeriveLayoutKey("another phrase");
  EXPECT_EQ(DumpLayout(enciphered, &wrong, wrongText), DSP_BAD_ENCRYPTED_HEADER);
  // With the wrong key the dump stops at position 0 and its text holds the error alone, with no
  // wrongly deciphered packets.
  EXPECT_EQ(wrongText, "0: error -95\n");

  // Another stream gets another key modifier, so equal blocks do not encipher alike.
  std::vector<uint32_t> other = layout.stream;
  // The packet is added at the end, so the two streams begin with the same words and a difference
  // near the start must come from the key.
  other.push_back(packetHeader(OP_CONSTANT_3, 2));
  const std::vector<uint32_t> otherEnciphered = EncipherLayout(other, DEFAULT_LAYOUT_PASS_PHRASE);
  // Compares words 65 to 128, past the signature and the 64 words after it. Both enciphered
  // streams must hold at least 129 words for these iterators to be valid.
  EXPECT_NE(std::vector<uint32_t>(otherEnciphered.begin() + 65, otherEnciphered.begin() + 129),
            std::vector<uint32_t>(enciphered.begin() + 65, enciphered.begin() + 129));
}

}  // namespace
}  // namespace velmora::dsp::tools
