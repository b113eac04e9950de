/*
 * Drives the tuning packet interpreter end to end: a test builds a runtime, sends it one packet
 * and checks the reply words and the runtime's state afterwards. A packet is a header with its
 * length in the upper half and the opcode in the lower, then arguments, then the XOR of the words
 * before. Replies share that shape with a zero lower half, and word 1 usually carries the status.
 * Tests mostly start from a Scene, whose objects get ids in creation order; some instead build
 * their objects through packets, where later packets depend on the ids that earlier ones produced.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "dsp-runtime/Layouts.h"
#include "dsp-runtime/Objects.h"
#include "dsp-runtime/TuningInterpreter.h"
#include "dsp-runtime/TuningPacket.h"
#include "dsp-runtime/ValueAccess.h"
#include "dsp-runtime/Wires.h"
#include "dsp-runtime/tests/DspTestSupport.h"

namespace velmora::dsp::testing {
namespace {

class InterpreterTest : public DspTest {};

constexpr uint32_t ANY_STATUS = 0x7FFF0000;  // the row does not check word 1
// Packs the channel count into bits 0 to 9 and the block size from bit 10 up, under a constant 4
// in the top four bits. wireFormat(2, 8) gives 0x40002002. Above 1023, a channel count would run
// into the block bits.
uint32_t wireFormat(uint32_t channels, uint32_t block) { return (4u << 28) | (block << 10) | channels; }
uint32_t f(float v) { return floatToWord(v); }

// A small scene: wire 1 -> gain 3 -> wire 2, parameter holder 4 (array of 4 words), layout 5
// holding the gain module.
struct Scene {
  // Members initialise in declaration order and ids follow creation order, so moving one of these
  // lines renumbers the objects. The runtime has to come first because the other initialisers call
  // it.
  TestRuntime rt{65536};
  uint32_t in = rt.wire(1, 4);
  uint32_t out = rt.wire(1, 4);
  // The initial word 2.0 becomes public word 0, which packets reach as value index 8 of a module.
  uint32_t gain = rt.module(TEST_GAIN, {in, out}, {f(2.0f)});
  // Public words 0 to 2 start as 7, 4 and 0 and sit at value indices 8, 9 and 10. The array tests
  // go through index 11.
  uint32_t holder = rt.module(TEST_PARAMETER_HOLDER, {}, {7, 4, 0}, 0);
  // Two slots, of which the constructor fills slot 0. Slot 1 stays free for the opcode that adds
  // modules.
  uint32_t layout = rt.layout(2);
  Scene() {
    const uint32_t ids[] = {gain};
    AddModulesToLayout(rt.instance(), layout, 0, ids, 1);
  }
  // Builds the header and checksum around the arguments. The capacity bounds both directions: a
  // longer packet is refused, and a reply that would not fit is replaced by a short refusal.
  Reply run(uint32_t opcode, std::initializer_list<uint32_t> args, uint32_t capacity = 64) {
    return runTuningPacket(rt.instance(), makeTuningPacket(opcode, args), capacity);
  }
};

TEST_F(InterpreterTest, ConstantOpcodeAnswersInPlace) {
  Scene scene;
  // Written out by hand to pin down the format without the packet helper: length 3, opcode 10, one
  // argument, then the XOR of the first two words.
  const std::vector<uint32_t> packet = {0x3000A, 5, 0x30000 ^ 0xA ^ 5};
  const Reply reply = runTuningPacket(scene.rt.instance(), packet);
  EXPECT_EQ(reply.code, DSP_OK);
  // The reply is length 3 over a zero lower half, the constant 3, and the checksum 0x30000 ^ 3 =
  // 0x30003.
  EXPECT_EQ(reply.words, (std::vector<uint32_t>{0x30000, 3, 0x30003}));
}

TEST_F(InterpreterTest, RefusedPacketsRunNothingAndAnswerInThreeWords) {
  Scene scene;
  const uint32_t address = valueAddress(scene.gain, 8);
  std::vector<uint32_t> flipped = makeTuningPacket(OP_WRITE_WORD, {address, f(9.0f), 0});
  // Word 2 is the new value, changed after the checksum was computed, so the XOR no longer
  // matches. Running the packet anyway would alter the gain, which the last check of this test
  // would notice.
  flipped[2] ^= 0x100;  // one bit off
  // Intact, but five words long: header, three arguments and checksum. Its row allows only four.
  std::vector<uint32_t> tooLong = makeTuningPacket(OP_WRITE_WORD, {address, f(9.0f), 0});
  std::vector<uint32_t> unknown200 = makeTuningPacket(200, {});
  std::vector<uint32_t> unknown0 = makeTuningPacket(0, {1, 2});
  struct Case {
    const char* what;
    std::vector<uint32_t> packet;
    uint32_t capacity;
    int32_t code;
  };
  const Case cases[] = {
      {"one flipped bit", flipped, 0, DSP_BAD_CHECKSUM},
      {"longer than the buffer", tooLong, 4, DSP_PACKET_TOO_LONG},
      {"opcode 200", unknown200, 0, DSP_UNKNOWN_OPCODE},
      {"opcode 0", unknown0, 0, DSP_UNKNOWN_OPCODE},
  };
  // The code appears both as the interpreter's result and in word 1 of the reply, so a client that
  // sees only the reply learns the reason too.
  for (const Case& c : cases) {
    const Reply reply = runTuningPacket(scene.rt.instance(), c.packet, c.capacity);
    EXPECT_EQ(reply.code, c.code) << c.what;
    EXPECT_EQ(reply.length(), 3u) << c.what;
    EXPECT_EQ(reply.status(), c.code) << c.what;
  }
  EXPECT_EQ(scene.rt.moduleWords(scene.gain).publicWord(0), f(2.0f));  // nothing was written
}

TEST_F(InterpreterTest, PacketOfLengthZeroRunsWithoutChecksumTest) {
  Scene scene;
  // The header is the bare opcode, so its length half is zero. The last word is no valid checksum,
  // yet the packet runs.
  const Reply reply = runTuningPacket(scene.rt.instance(), {OP_CONSTANT_3, 0xDEADBEEF, 0x12345678});
  EXPECT_EQ(reply.code, DSP_OK);
  EXPECT_EQ(reply.words, (std::vector<uint32_t>{0x30000, 3, 0x30003}));
  // Without a length there are no arguments either.
  EXPECT_EQ(runTuningPacket(scene.rt.instance(), {OP_READ_WORD, valueAddress(scene.gain, 8), 0, 0}).status(),
            DSP_WRONG_WORD_COUNT);
}

TEST_F(InterpreterTest, EveryOpcodeOutsideTheProtocolIsUnknown) {
  const std::set<uint32_t> known = {1,  2,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,  15,  16,  19,  20,  21,
                                    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,  35,  36,  37,  38,  39,
                                    40, 41, 42, 43, 44, 46, 47, 48, 54, 58, 60, 61, 62,  63,  77,  81,  82,  84,
                                    85, 86, 87, 90, 92, 93, 94, 98, 99, 100, 101, 102, 103, 104, 105, 108, 110, 111, 112};
  // The comparison works both ways: an opcode in the set must be recognised and one outside it
  // must not. Known opcodes may still refuse the empty argument list, but with a different code. A
  // new opcode has to be added to the set.
  for (uint32_t opcode = 0; opcode < 256; ++opcode) {
    // Some opcodes stop or reset the runtime, so each one gets a fresh scene.
    Scene scene;
    const Reply reply = scene.run(opcode, {});
    EXPECT_EQ(reply.code == DSP_UNKNOWN_OPCODE, known.count(opcode) == 0) << "opcode " << opcode;
  }
}

TEST_F(InterpreterTest, RepliesHaveTheProtocolsLengths) {
  // Value index 3 of a wire leads to its samples; the index argument that follows in the packet
  // selects one of them.
  const auto in = [](const Scene& s) { return valueAddress(s.in, 3); };
  struct Case {
    std::vector<uint32_t> opcodes;
    // Arguments are computed from a scene because ids and value addresses exist only once its
    // objects do.
    std::function<std::vector<uint32_t>(const Scene&)> args;
    // Counts the header and checksum as well. Reading four values therefore gives 7: header,
    // status, four values, checksum.
    uint32_t length;
    uint32_t status;
  };
  using Args = std::vector<uint32_t>;
  // Opcodes grouped in one row must accept the same arguments and answer alike. ANY_STATUS marks
  // rows where word 1 is something else, such as a new object's id, or the checksum in a two-word
  // reply. Opcode 58 appears twice because its reply grows with the output count: header, status,
  // two more words, three samples and checksum make 8.
  const std::vector<Case> cases = {
      {{1}, [](const Scene& s) { return Args{s.gain, 0x100}; }, 3, 0},
      {{2}, [](const Scene& s) { return Args{s.gain, 0x100}; }, 3, 0},
      {{4, 46}, [](const Scene& s) { return Args{s.gain}; }, 4, 0},
      {{5}, [](const Scene&) { return Args{INPUT_PIN_CODE}; }, 11, 0},
      {{6}, [](const Scene&) { return Args{f(48000.0f), wireFormat(2, 8), 8, 0}; }, 4, ANY_STATUS},
      {{7}, [](const Scene& s) { return Args{s.in, INPUT_PIN_CODE}; }, 3, 0},
      {{8, 102}, [](const Scene& s) { return Args{valueAddress(s.gain, 8), 0}; }, 4, 0},
      {{9, 48, 104}, [](const Scene& s) { return Args{valueAddress(s.gain, 8), f(1.0f), 0}; }, 3, 0},
      {{10}, [](const Scene&) { return Args{}; }, 3, 3},
      {{11}, [](const Scene&) { return Args{}; }, 9, 0},
      {{12, 110}, [](const Scene&) { return Args{}; }, 2, ANY_STATUS},
      {{13}, [](const Scene&) { return Args{}; }, 3, TestClassTable().count},
      {{14}, [](const Scene&) { return Args{0}; }, 5, TEST_PASS_THROUGH},
      {{15}, [](const Scene& s) { return Args{TEST_COUNTER, 0x101, 1, s.in, s.out, 0}; }, 4, ANY_STATUS},
      {{16}, [](const Scene&) { return Args{4, 1}; }, 4, ANY_STATUS},
      {{19}, [](const Scene& s) { return Args{s.gain, 1}; }, 3, 0},
      {{20}, [](const Scene& s) { return Args{s.gain}; }, 3, 0},
      {{21}, [](const Scene& s) { return Args{s.gain}; }, 3, 0},
      {{22}, [](const Scene& s) { return Args{s.layout}; }, 5, 0},
      {{23}, [](const Scene&) { return Args{}; }, 5, 0},
      {{24}, [](const Scene& s) { return Args{s.in}; }, 5, 0},
      {{25}, [](const Scene&) { return Args{}; }, 12, 0},
      {{26}, [](const Scene&) { return Args{INPUT_PIN_CODE}; }, 12, 0},
      {{27, 28}, [](const Scene&) { return Args{}; }, 3, 0},
      {{29, 98}, [=](const Scene& s) { return Args{in(s), 0, 4}; }, 7, 0},
      {{30, 100}, [=](const Scene& s) { return Args{in(s), 1, 2, 5, 6}; }, 3, 0},
      {{31}, [](const Scene&) { return Args{}; }, 3, 4},
      {{32, 33, 42}, [](const Scene&) { return Args{}; }, 11, uint32_t(DSP_NOT_SUPPORTED)},
      {{34}, [](const Scene&) { return Args{}; }, 4, uint32_t(DSP_NOT_SUPPORTED)},
      {{35}, [](const Scene&) { return Args{0, 2}; }, 6, uint32_t(DSP_NOT_SUPPORTED)},
      {{36, 37, 38, 39, 40, 44}, [](const Scene&) { return Args{}; }, 3, uint32_t(DSP_NOT_SUPPORTED)},
      {{41, 94}, [](const Scene&) { return Args{}; }, 14, 0},
      {{43}, [](const Scene&) { return Args{}; }, 5, 0},
      {{47}, [](const Scene& s) { return Args{s.layout, 1, s.gain}; }, 3, 0},
      {{54}, [](const Scene&) { return Args{}; }, 3, 0},
      {{58}, [](const Scene&) { return Args{uint32_t(-1)}; }, 7, 0},
      {{58}, [=](const Scene& s) { return Args{0, in(s), 0, valueAddress(s.out, 3), 0, 4, 3, 1, 2, 3, 4}; }, 8, 0},
      {{60, 105}, [](const Scene& s) { return Args{valueAddress(s.gain, 8), f(3.0f), 0x100, 0}; }, 3, 0},
      {{61, 101}, [](const Scene& s) { return Args{valueAddress(s.holder, 11), 1, 0, 2, 8, 9}; }, 3, 0},
      {{62, 103}, [](const Scene& s) { return Args{valueAddress(s.gain, 8), 0, 0}; }, 4, 0},
      {{63, 99}, [](const Scene& s) { return Args{valueAddress(s.holder, 11), 0, 0, 4}; }, 7, 0},
      {{77}, [](const Scene& s) { return Args{valueAddress(s.holder, 10), valueAddress(s.holder, 8), 0}; }, 3, 0},
      {{81}, [](const Scene&) { return Args{10}; }, 3, 0},
      {{82, 87, 90, 92}, [](const Scene&) { return Args{1, 2}; }, 3, 0},
      {{84}, [](const Scene& s) { return Args{valueAddress(s.layout, 16)}; }, 4, 0},
      {{85}, [](const Scene& s) { return Args{s.in}; }, 8, 0},
      {{86}, [](const Scene& s) { return Args{s.gain, 30001}; }, 3, 0},
      {{93}, [](const Scene&) { return Args{}; }, 3, 0},
      {{108}, [](const Scene&) { return Args{}; }, 3, 0},
      {{111}, [](const Scene&) { return Args{0, 2, 0, 0xFFFF0000}; }, 6, 0},
      {{112}, [](const Scene&) { return Args{2, packetHeader(OP_CONSTANT_3, 2), packetHeader(OP_CONSTANT_4, 2)}; }, 4, 0},
  };
  for (const Case& c : cases) {
    for (uint32_t opcode : c.opcodes) {
      // A new scene for each opcode keeps renames, resets and writes from one run out of the next.
      Scene scene;
      const std::vector<uint32_t> args = c.args(scene);
      const Reply reply = runTuningPacket(scene.rt.instance(), makeTuningPacket(opcode, args), 4105);
      // The code says whether the packet was accepted and dispatched. It stays DSP_OK even for the
      // unsupported opcodes, which report DSP_NOT_SUPPORTED in the status word.
      EXPECT_EQ(reply.code, DSP_OK) << "opcode " << opcode;
      EXPECT_EQ(reply.length(), c.length) << "opcode " << opcode;
      if (c.status != ANY_STATUS) {
        EXPECT_EQ(reply.words.at(1), c.status) << "opcode " << opcode;
      }
    }
  }
}

TEST_F(InterpreterTest, EchoInvertsTheWordsItCarries) {
  Scene scene;
  Reply reply = scene.run(OP_ECHO_INVERTED, {0x55, 2, 0x00000000, 0xFFFF0000});
  // The first argument, 0x55, does not come back; the second is the count. The reply holds status
  // 0, the count 2 and both words with their bits inverted, so its length is 6.
  EXPECT_EQ(reply.words, (std::vector<uint32_t>{0x60000, 0, 2, 0xFFFFFFFF, 0x0000FFFF, 0x60000 ^ 2 ^ 0xFFFFFFFF ^ 0xFFFF}));
  reply = scene.run(OP_ECHO_INVERTED, {0x55, 0});
  EXPECT_EQ(reply.words, (std::vector<uint32_t>{0x40000, 0, 0, 0x40000}));
  // A count beyond the words the packet carries is refused, not read past the packet.
  reply = scene.run(OP_ECHO_INVERTED, {0x55, 3, 1, 2});
  EXPECT_EQ(reply.status(), DSP_WRONG_WORD_COUNT);
  EXPECT_EQ(reply.length(), 3u);
}

TEST_F(InterpreterTest, PacketListRunsUpTo200WordsAndNamesTheFailingPacket) {
  Scene scene;
  std::vector<uint32_t> args = {201};
  // The resize keeps the count in front and appends 201 one-word packets. A packet stored in a
  // list has no checksum word, though its header length still counts one, so length 2 takes up a
  // single word.
  args.resize(202, packetHeader(OP_CONSTANT_3, 2));
  // The whole packet is 204 words long, so the usual capacity of 64 would refuse it before the
  // list limit is reached.
  Reply reply = runTuningPacket(scene.rt.instance(), makeTuningPacket(OP_PACKET_LIST, args), 4105);
  EXPECT_EQ(reply.words.at(1), uint32_t(DSP_BAD_ARGUMENT));
  EXPECT_EQ(reply.words.at(2), 0u);

  args[0] = 200;
  // Drops the last stored packet, so the list matches its new count of 200, the largest accepted.
  args.resize(201);
  reply = runTuningPacket(scene.rt.instance(), makeTuningPacket(OP_PACKET_LIST, args), 4105);
  EXPECT_EQ(reply.status(), DSP_OK);
  EXPECT_EQ(reply.words.at(2), 0u);

  // Three packets; the second reads an object that does not exist.
  std::vector<uint32_t> list;
  appendStoredPacket(list, OP_CONSTANT_3, {});
  appendStoredPacket(list, OP_WRITE_WORD, {valueAddress(scene.gain, 8), f(5.0f), 0});
  appendStoredPacket(list, OP_READ_WORD, {valueAddress(99, 8), 0});
  appendStoredPacket(list, OP_WRITE_WORD, {valueAddress(scene.gain, 8), f(6.0f), 0});
  args = {uint32_t(list.size())};
  args.insert(args.end(), list.begin(), list.end());
  reply = runTuningPacket(scene.rt.instance(), makeTuningPacket(OP_PACKET_LIST, args), 4105);
  // The list answers with the failing packet's own status, and word 2 gives that packet's offset
  // in stored words.
  EXPECT_EQ(reply.status(), DSP_NO_SUCH_OBJECT);
  EXPECT_EQ(reply.words.at(2), 5u);  // 1 + 4 stored words before it
  // The write before the failure stays in effect and the one after it never runs, so the gain is
  // 5.0 rather than 2.0 or 6.0.
  EXPECT_EQ(scene.rt.moduleWords(scene.gain).publicWord(0), f(5.0f));

  // A list inside a list runs from a list area of its own.
  std::vector<uint32_t> inner = {2, packetHeader(OP_CONSTANT_3, 2), packetHeader(OP_CONSTANT_4, 2)};
  std::vector<uint32_t> outer;
  appendStoredPacket(outer, OP_PACKET_LIST, std::span<const uint32_t>(inner));
  appendStoredPacket(outer, OP_WRITE_WORD, {valueAddress(scene.gain, 8), f(7.0f), 0});
  args = {uint32_t(outer.size())};
  args.insert(args.end(), outer.begin(), outer.end());
  // The write of 7.0 comes after the inner list. If running the inner list overwrote the outer
  // one's words, this write would be lost.
  reply = runTuningPacket(scene.rt.instance(), makeTuningPacket(OP_PACKET_LIST, args), 64);
  EXPECT_EQ(reply.status(), DSP_OK);
  EXPECT_EQ(scene.rt.moduleWords(scene.gain).publicWord(0), f(7.0f));
}

TEST_F(InterpreterTest, UnsupportedOpcodesHonourOnlyReplyLengthsThatFit) {
  Scene scene;
  // The second argument asks for extra reply words: 2 gives a reply of 6. When the requested size
  // exceeds the buffer, the three-word refusal is sent instead.
  EXPECT_EQ(scene.run(OP_UNSUPPORTED_35, {0, 2}).length(), 6u);
  const Reply tooLong = scene.run(OP_UNSUPPORTED_35, {0, 0xFFFFFFF0}, 16);
  EXPECT_EQ(tooLong.length(), 3u);
  EXPECT_EQ(tooLong.status(), DSP_NOT_SUPPORTED);
}

TEST_F(InterpreterTest, ShortPacketsAndRepliesPastTheBufferAreRefused) {
  Scene scene;
  const uint32_t in = valueAddress(scene.in, 3);
  struct Case {
    const char* what;
    uint32_t opcode;
    std::vector<uint32_t> args;
    uint32_t capacity;             // 0: room enough
    // The shape of a refusal depends on the opcode. A wire creation answers id 0 and then the
    // status, a module creation gives the status twice, and a packet list gives the status and an
    // offset.
    std::vector<uint32_t> expect;  // reply words 1 .. length-2
  };
  // In the capacity rows the packet itself fits, so it is the reply that gets refused. Reading
  // four values is a 5-word packet but needs a 7-word reply, one more than the capacity of 6. In
  // the module rows, 0x101 means one input and one output pin, and the next word counts the
  // initial words.
  const Case cases[] = {
      {"read word without index", OP_READ_WORD, {valueAddress(scene.gain, 8)}, 0,
       {uint32_t(DSP_WRONG_WORD_COUNT), 0}},
      {"wire without extra word", OP_CREATE_WIRE, {f(48000.0f), wireFormat(1, 4), 4}, 0,
       {0, uint32_t(DSP_WRONG_WORD_COUNT)}},
      {"module missing its initial word", OP_CREATE_MODULE, {TEST_GAIN, 0x101, 1, scene.in, scene.out}, 0,
       {uint32_t(DSP_WRONG_WORD_COUNT), uint32_t(DSP_WRONG_WORD_COUNT)}},
      {"module with 65 pins", OP_CREATE_MODULE, {TEST_GAIN, 65, 0}, 0,
       {uint32_t(DSP_OUT_OF_RANGE), uint32_t(DSP_OUT_OF_RANGE)}},
      {"write values with fewer words than counted", OP_WRITE_VALUES, {in, 0, 3, 1, 2}, 0,
       {uint32_t(DSP_WRONG_WORD_COUNT)}},
      {"set values with fewer words than counted", OP_SET_VALUES_MASKED, {in, 0, 0, 1}, 0,
       {uint32_t(DSP_WRONG_WORD_COUNT)}},
      {"target information into 5 words", OP_TARGET_INFO, {}, 5, {uint32_t(DSP_OUT_OF_RANGE)}},
      {"read values past the buffer", OP_READ_VALUES, {in, 0, 4}, 6, {uint32_t(DSP_OUT_OF_RANGE)}},
      {"fetch values past the buffer", OP_FETCH_VALUES_MASKED, {in, 0, 0, 100}, 8, {uint32_t(DSP_OUT_OF_RANGE)}},
      {"pump output past the buffer", OP_PUMP_LAYOUT_WITH_DATA, {0, in, 0, in, 0, 0, 20}, 12,
       {uint32_t(DSP_OUT_OF_RANGE)}},
      {"pump input beyond the packet", OP_PUMP_LAYOUT_WITH_DATA, {0, in, 0, in, 0, 4, 0, 1}, 0,
       {uint32_t(DSP_WRONG_WORD_COUNT)}},
      {"packet list beyond the packet", OP_PACKET_LIST, {5, 1}, 0, {uint32_t(DSP_WRONG_WORD_COUNT), 0}},
  };
  for (const Case& c : cases) {
    const Reply r = runTuningPacket(scene.rt.instance(), makeTuningPacket(c.opcode, c.args), c.capacity ? c.capacity : 64);
    // The range below drops the header and the checksum, so it is valid only when the reply has at
    // least two words.
    ASSERT_GE(r.words.size(), 2u) << c.what;
    EXPECT_EQ(std::vector<uint32_t>(r.words.begin() + 1, r.words.end() - 1), c.expect) << c.what;
  }
}

TEST_F(InterpreterTest, ValueOpcodesPassThePacketsMask) {
  Scene scene;
  const uint32_t address = valueAddress(scene.gain, 8);
  // The log is shared by the test classes and outlives a scene, so it is cleared before masks are
  // read from it.
  testClassLog() = TestClassLog{};
  // Arguments are address, value, mask and index. The masked read further down has no value, so
  // its mask comes second.
  EXPECT_EQ(scene.run(OP_SET_VALUE_MASKED, {address, f(0.5f), 0x100, 0}).status(), DSP_OK);
  EXPECT_EQ(testClassLog().lastSetMask, 0x100u);
  // Word 9 follows the public word at index 8. It changes only if the module's set function ran
  // after the value was stored, which a plain write would not show.
  EXPECT_EQ(wordToFloat(scene.rt.moduleWords(scene.gain).words()[9]), 0.5f);  // re-derived by set
  const Reply get = scene.run(OP_GET_VALUE_MASKED, {address, 0x1234, 0});
  EXPECT_EQ(testClassLog().lastGetMask, 0x1234u);
  EXPECT_EQ(get.words.at(2), f(0.5f));
  // An unknown id gives DSP_OBJECT_NOT_FOUND here, while the object query opcodes answer
  // DSP_NO_SUCH_OBJECT. Clients can see the difference, so keep the two codes apart.
  EXPECT_EQ(scene.run(OP_CALL_SET, {99, 1}).status(), DSP_OBJECT_NOT_FOUND);
  EXPECT_EQ(scene.run(OP_CALL_SET, {scene.in, 1}).status(), DSP_NOT_A_MODULE);
  EXPECT_EQ(scene.run(OP_CALL_GET, {scene.gain, 0x77}).status(), DSP_OK);
  EXPECT_EQ(testClassLog().lastGetMask, 0x77u);

  // Pointer members: point the holder's public word 2 at its public word 0, then follow it.
  EXPECT_EQ(scene.run(OP_SET_POINTER_MEMBER, {valueAddress(scene.holder, 10), valueAddress(scene.holder, 8), 0})
                .status(),
            DSP_OK);
  // The third argument of valueAddress asks for the pointer to be followed: index 10 now points at
  // index 8, which holds 7.
  EXPECT_EQ(scene.run(OP_READ_WORD, {valueAddress(scene.holder, 10, true), 0}).words.at(2), 7u);
  // Index 16 of a layout is its first module slot, which the scene filled with the gain.
  EXPECT_EQ(scene.run(OP_GET_POINTED_OBJECT_ID, {valueAddress(scene.layout, 16)}).words.at(2), scene.gain);
  // The last argument is an offset from the target. One this large leaves the heap, so the pointer
  // is refused rather than stored.
  EXPECT_EQ(scene.run(OP_SET_POINTER_MEMBER, {valueAddress(scene.holder, 10), valueAddress(scene.holder, 8),
                                              0x7FFFFFFF})
                .status(),
            DSP_OUT_OF_RANGE);
}

TEST_F(InterpreterTest, ObjectsAndPinsAreReportedOverPackets) {
  Scene scene;
  Reply reply = scene.run(OP_GET_OBJECT_CLASS, {scene.gain});
  EXPECT_EQ(reply.words.at(2), TEST_GAIN);
  reply = scene.run(OP_GET_OBJECT_CLASS, {77});
  EXPECT_EQ(reply.status(), DSP_NO_SUCH_OBJECT);
  EXPECT_EQ(reply.words.at(2), 0u);

  reply = scene.run(OP_FIRST_OBJECT, {});
  // The walk starts at the oldest object, and the reply gives status, id and class. Going on from
  // the holder reaches the layout, which was created last and so ends the walk.
  EXPECT_EQ(std::vector<uint32_t>(reply.words.begin() + 1, reply.words.begin() + 4),
            (std::vector<uint32_t>{0, scene.in, CLASS_WIRE}));
  reply = scene.run(OP_NEXT_OBJECT, {scene.holder});
  EXPECT_EQ(reply.words.at(2), scene.layout);
  EXPECT_EQ(reply.words.at(3), CLASS_LAYOUT);
  EXPECT_EQ(scene.run(OP_NEXT_OBJECT, {scene.layout}).status(), DSP_NO_SUCH_OBJECT);

  reply = scene.run(OP_WIRE_INFO, {scene.in});
  // After the status come the class, the sample rate as float bits, the packed format, the 4
  // samples and the extra word, as they were given at creation.
  EXPECT_EQ(std::vector<uint32_t>(reply.words.begin() + 1, reply.words.end() - 1),
            (std::vector<uint32_t>{0, CLASS_WIRE, f(48000.0f), wireFormat(1, 4), 4, 0}));
  EXPECT_EQ(scene.run(OP_WIRE_INFO, {scene.gain}).status(), DSP_NOT_A_WIRE);

  EXPECT_EQ(scene.run(OP_BIND_WIRE_TO_PIN, {scene.in, INPUT_PIN_CODE}).status(), DSP_OK);
  reply = scene.run(OP_PIN_INFO, {INPUT_PIN_CODE});
  EXPECT_EQ(reply.words.at(2), CLASS_INPUT_PIN);
  EXPECT_EQ(reply.words.at(3), scene.in);
  EXPECT_EQ(scene.run(OP_PIN_INFO, {3}).status(), DSP_NO_SUCH_PIN);
  reply = scene.run(OP_FIRST_PIN, {});
  EXPECT_EQ(reply.words.at(2), INPUT_PIN_CODE);
  EXPECT_EQ(reply.words.at(4), 1u);  // buffer A set by the binding
  reply = scene.run(OP_NEXT_PIN, {INPUT_PIN_CODE});
  EXPECT_EQ(reply.words.at(2), OUTPUT_PIN_CODE);
  EXPECT_EQ(scene.run(OP_NEXT_PIN, {OUTPUT_PIN_CODE}).status(), DSP_NO_PIN);

  // Valid class indices run from 0 to count - 1, so the count itself is the first one refused.
  reply = scene.run(OP_CLASS_INFO, {TestClassTable().count});
  EXPECT_EQ(reply.status(), DSP_CLASS_INDEX_RANGE);
  reply = scene.run(OP_TARGET_INFO, {});
  EXPECT_EQ(reply.words.at(6), 0x06130314u);
  EXPECT_EQ(reply.words.at(12), LAYOUT_SIGNATURE);

  // From here on the gain answers only to 30010, which is why the state queries below use that id.
  // The refusals that follow cover a taken id, a number not allowed as a name, and an unknown
  // object.
  EXPECT_EQ(scene.run(OP_RENAME_OBJECT, {scene.gain, 30010}).status(), DSP_OK);
  EXPECT_EQ(scene.run(OP_RENAME_OBJECT, {scene.holder, 30010}).status(), DSP_ID_TAKEN);
  EXPECT_EQ(scene.run(OP_RENAME_OBJECT, {scene.holder, 20}).status(), DSP_NOT_A_NAMED_ID);
  EXPECT_EQ(scene.run(OP_RENAME_OBJECT, {99, 30011}).status(), DSP_OBJECT_NOT_FOUND);
  // This opcode returns the state itself in the status word, so MODULE_ACTIVE or MODULE_MUTE
  // stands where others put DSP_OK.
  EXPECT_EQ(scene.run(OP_GET_MODULE_STATE, {30010}).status(), MODULE_ACTIVE);
  EXPECT_EQ(scene.run(OP_SET_MODULE_STATE, {30010, 2}).status(), DSP_OK);
  EXPECT_EQ(scene.run(OP_GET_MODULE_STATE, {30010}).status(), MODULE_MUTE);
  EXPECT_EQ(scene.run(OP_GET_MODULE_STATE, {scene.in}).status(), DSP_NOT_A_MODULE);
}

// The hooks below capture nothing and count here instead. The test zeroes both counters before
// installing them.
int g_starts = 0;
int g_stops = 0;

TEST_F(InterpreterTest, StartStopAndResetOpcodesDriveTheHooks) {
  Scene scene;
  RuntimeInstance& instance = scene.rt.instance();
  g_starts = g_stops = 0;
  instance.startHook = [](RuntimeInstance&) -> int32_t {
    ++g_starts;
    return DSP_OK;
  };
  instance.stopHook = [](RuntimeInstance&) -> int32_t {
    ++g_stops;
    return DSP_OK;
  };
  ASSERT_EQ(scene.run(OP_BIND_WIRE_TO_PIN, {scene.in, INPUT_PIN_CODE}).status(), DSP_OK);
  // Copied before the start, because starting points a bound wire at the pin's buffer B. The copy
  // is what the restore opcode is checked against.
  const HeapRef ownBuffer = scene.rt.wireWords(scene.in).buffer;

  EXPECT_EQ(scene.run(OP_START_LAYOUT, {}).status(), DSP_OK);
  EXPECT_EQ(g_starts, 1);
  EXPECT_EQ(scene.rt.wireWords(scene.in).buffer, scene.rt.inputPin().bufferB);
  EXPECT_EQ(scene.run(OP_RESTORE_PIN_BUFFERS, {}).status(), DSP_OK);
  EXPECT_EQ(scene.rt.wireWords(scene.in).buffer, ownBuffer);
  EXPECT_EQ(scene.run(OP_STOP_LAYOUT, {}).status(), DSP_OK);
  EXPECT_EQ(g_stops, 1);

  // This reply has no status word. With only a header before it, the checksum equals the header.
  EXPECT_EQ(scene.run(OP_STOP_AND_RESET, {}).words, (std::vector<uint32_t>{0x20000, 0x20000}));
  EXPECT_EQ(g_stops, 2);
  ObjectRef first;
  EXPECT_EQ(GetFirstObject(instance, first), DSP_NO_SUCH_OBJECT);

  // The reset removed the first scene's objects, so the other two variants each get a new scene.
  // They borrow the same stop hook and keep adding to the one counter.
  Scene again;
  again.rt.instance().stopHook = instance.stopHook;
  EXPECT_EQ(again.run(OP_STOP_RESET_REPORT, {}).length(), 3u);
  EXPECT_EQ(g_stops, 3);
  Scene third;
  third.rt.instance().stopHook = instance.stopHook;
  EXPECT_EQ(third.run(OP_RESET_ONLY, {}).length(), 2u);
  EXPECT_EQ(g_stops, 3);  // no stop hook
  EXPECT_EQ(GetFirstObject(third.rt.instance(), first), DSP_NO_SUCH_OBJECT);
}

TEST_F(InterpreterTest, LayoutsAreBuiltAndPumpedOverPackets) {
  TestRuntime rt;
  auto run = [&](uint32_t opcode, std::initializer_list<uint32_t> args) {
    return runTuningPacket(rt.instance(), makeTuningPacket(opcode, args), 64);
  };
  // There is no scene here: everything is created by packets. Ids count up from 1, so the literals
  // below depend on this order: wires 1 and 2, module 3, layout 4.
  EXPECT_EQ(run(OP_ALLOCATE_ID_TABLE, {16}).status(), DSP_OK);
  Reply wire = run(OP_CREATE_WIRE, {f(48000.0f), wireFormat(2, 4), 4, 0});
  EXPECT_EQ(wire.words.at(1), 1u);
  EXPECT_EQ(wire.words.at(2), 0u);
  run(OP_CREATE_WIRE, {f(48000.0f), wireFormat(2, 4), 4, 0});
  // Arguments are the class, the pin counts, the number of initial words, the input wire 1, the
  // output wire 2 and the gain 3.0.
  Reply module = run(OP_CREATE_MODULE, {TEST_GAIN, 0x101, 1, 1, 2, f(3.0f)});
  EXPECT_EQ(module.words.at(1), 3u);
  EXPECT_EQ(module.words.at(2), 0u);
  // One module slot and a divider of 1. The next packet puts module 3 into slot 0 of layout 4.
  Reply layout = run(OP_CREATE_LAYOUT, {1, 1});
  EXPECT_EQ(layout.words.at(1), 4u);
  EXPECT_EQ(run(OP_ADD_MODULES_TO_LAYOUT, {4, 0, 3}).status(), DSP_OK);
  EXPECT_EQ(run(OP_WRITE_VALUES, {valueAddress(1, 3), 0, 2, f(1.0f), f(2.0f)}).status(), DSP_OK);
  EXPECT_EQ(run(OP_PUMP_LAYOUT_BY_ID, {4}).status(), DSP_OK);
  // Inputs 1.0 and 2.0 times the gain 3.0 give 3.0 and 6.0, found after the header and status.
  Reply out = run(OP_READ_VALUES, {valueAddress(2, 3), 0, 2});
  EXPECT_EQ(std::vector<uint32_t>(out.words.begin() + 2, out.words.begin() + 4),
            (std::vector<uint32_t>{f(3.0f), f(6.0f)}));
  // The words are the layout id, input address and index, output address and index, input count,
  // output count and then the data. One word, 4.0, goes to input index 0, and one is read back
  // from output index 1.
  Reply pumped = run(OP_PUMP_LAYOUT_WITH_DATA, {0, valueAddress(1, 3), 0, valueAddress(2, 3), 1, 1, 1, f(4.0f)});
  EXPECT_EQ(pumped.status(), DSP_OK);
  EXPECT_EQ(pumped.words.at(4), f(6.0f));  // output index 1 kept the earlier sample

  // Failed creations answer id 0 (wire, layout) or the status (module) and the status.
  Reply hugeWire = run(OP_CREATE_WIRE, {f(48000.0f), wireFormat(1023, 0x1FFFF), 0x1FFFF, 0});
  EXPECT_EQ(hugeWire.words.at(1), 0u);
  EXPECT_EQ(int32_t(hugeWire.words.at(2)), DSP_HEAPS_FULL);
  // 2^30 slots of four bytes each come to 2^32 bytes, which is 0 in 32-bit arithmetic. A size
  // check that wrapped would take this for a tiny layout.
  Reply hugeLayout = run(OP_CREATE_LAYOUT, {0x40000000, 1});
  EXPECT_EQ(hugeLayout.words.at(1), 0u);
  EXPECT_EQ(int32_t(hugeLayout.words.at(2)), DSP_HEAPS_FULL);
  Reply noClass = run(OP_CREATE_MODULE, {0xBEEF7777, 0, 0});
  EXPECT_EQ(int32_t(noClass.words.at(1)), DSP_NO_SUCH_CLASS);
  EXPECT_EQ(int32_t(noClass.words.at(2)), DSP_NO_SUCH_CLASS);

  Reply heap = run(OP_HEAP_REPORT, {});
  uint32_t expected[6];
  // Nothing is allocated between the packet and this direct call, so the six figures must agree.
  HeapReport(rt.instance(), expected);
  EXPECT_EQ(std::vector<uint32_t>(heap.words.begin() + 2, heap.words.begin() + 8),
            std::vector<uint32_t>(std::begin(expected), std::end(expected)));
}


// Samples per channel and channels of a wire whose reservation (17 + samples words) takes all
// but the last word of `freeWords`, within a channel's worth of samples.
std::pair<uint32_t, uint32_t> wireFilling(uint32_t freeWords) {
  const uint32_t samples = freeWords - 18;
  const uint32_t channels = samples / 0x1FFFF + 1;
  return {samples / channels, channels};
}

// A tuning client plants a wire header in the last words of the heap block and links it into
// the object list. Wire operations on it must answer a refusal, never read past the heap.
TEST_F(InterpreterTest, WireHeaderPlantedAtTheHeapEndIsNoWire) {
  TestRuntime rt(4096);
  auto run = [&](uint32_t opcode, std::initializer_list<uint32_t> args) {
    return runTuningPacket(rt.instance(), makeTuningPacket(opcode, args), 64);
  };
  // Taken once, before either wire exists. The first wire leaves the second figure unchanged, so
  // that figure still holds for wire 2.
  const Reply heap = run(OP_HEAP_REPORT, {});
  // Wire 1 fills heap 1, so wire 2 goes to heap 3, the last heap of the block, and fills it.
  const auto [block1, channels1] = wireFilling(heap.words.at(2));
  ASSERT_EQ(run(OP_CREATE_WIRE, {f(48000.0f), wireFormat(channels1, block1), block1, 0}).words.at(1), 1u);
  const auto [block2, channels2] = wireFilling(heap.words.at(3));
  ASSERT_EQ(run(OP_CREATE_WIRE, {f(48000.0f), wireFormat(channels2, block2), block2, 0}).words.at(1), 2u);
  // Index of the third sample from the end of wire 2, which leaves room for exactly the three
  // words planted next: link 0, class handle and id.
  const uint32_t last = block2 * channels2 - 3;
  constexpr uint32_t PLANTED = 0xABCDE;
  ASSERT_EQ(run(OP_WRITE_VALUES, {valueAddress(2, 3), last, 3, 0, CLASS_HANDLE_WIRE, PLANTED}).status(), DSP_OK);
  // Word 0 of wire 1 is its link to the next object. Pointing it at the planted words puts them on
  // the list, and their own link of 0 ends it there.
  ASSERT_EQ(run(OP_SET_POINTER_MEMBER, {valueAddress(1, 0), valueAddress(2, 3, true), last}).status(), DSP_OK);
  ObjectRef planted;
  ASSERT_EQ(FindObjectById(rt.instance(), PLANTED, planted), DSP_OK);
  // Confirms the setup before the refusals are tested: the lookup finds the planted object, yet
  // fewer words than a wire header remain behind it.
  ASSERT_LT(rt.instance().heap.totalWords - planted.object, WireObject::HEADER_WORDS);

  // The class handle alone does not make it a wire: the lookup reports class 0, and the operations
  // below refuse it.
  EXPECT_EQ(planted.classId, 0u);
  EXPECT_EQ(run(OP_WIRE_INFO, {PLANTED}).status(), DSP_NOT_A_WIRE);
  EXPECT_EQ(run(OP_BIND_WIRE_TO_PIN, {PLANTED, 1}).status(), DSP_NOT_A_WIRE);
  EXPECT_EQ(int32_t(run(OP_CREATE_MODULE, {TEST_PASS_THROUGH, 0x101, 0, 1, PLANTED}).words.at(2)), DSP_NOT_A_WIRE);
  const Reply object = run(OP_GET_OBJECT_CLASS, {PLANTED});
  EXPECT_EQ(object.words.at(2), 0u);
  // The refused binding must leave no trace on the pin.
  EXPECT_EQ(rt.inputPin().bindingCount, 0u);
}

// Arguments the runtime refuses because they would break it later: an id that a value address
// cannot hold, a layout that would never run again.
TEST_F(InterpreterTest, RefusesIdsPastTwentyBitsAndDividerZero) {
  Scene scene;
  struct Case {
    const char* what;
    uint32_t opcode;
    std::vector<uint32_t> args;
    uint32_t statusWord;  // reply word that holds the status
    int32_t status;
  };
  // 0x100000 is the first id past 20 bits. Cut to 20 bits, 0x100002 would become 2, the id of an
  // existing wire. Rename reports its status in word 1, whereas layout creation puts the id there
  // and the status in word 2.
  const Case cases[] = {
      {"rename to 2^20", OP_RENAME_OBJECT, {scene.in, 0x100000}, 1, DSP_NOT_A_NAMED_ID},
      {"rename to 2^20 + 2", OP_RENAME_OBJECT, {scene.in, 0x100002}, 1, DSP_NOT_A_NAMED_ID},
      {"rename to 2^32 - 1", OP_RENAME_OBJECT, {scene.in, 0xFFFFFFFF}, 1, DSP_NOT_A_NAMED_ID},
      {"layout with divider 0", OP_CREATE_LAYOUT, {1, 0}, 2, DSP_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    const uint32_t lastId = scene.rt.instance().lastId;
    const Reply reply = runTuningPacket(scene.rt.instance(), makeTuningPacket(c.opcode, c.args), 64);
    EXPECT_EQ(int32_t(reply.words.at(c.statusWord)), c.status) << c.what;
    EXPECT_EQ(scene.rt.instance().lastId, lastId) << c.what << ": an object was made";
  }
  ObjectRef object;
  EXPECT_EQ(FindObjectById(scene.rt.instance(), scene.in, object), DSP_OK);  // still under its id
  // Truncated to 20 bits, this id would match the wire, so the lookup has to compare the full
  // number.
  EXPECT_EQ(FindObjectById(scene.rt.instance(), 0x100000 + scene.in, object), DSP_NO_SUCH_OBJECT);
  EXPECT_EQ(scene.run(OP_RENAME_OBJECT, {scene.in, 0xFFFFF}).status(), DSP_OK);  // the largest id
}

// Plain ids stop where value addresses end: past it a creation is refused, not wrapped.
TEST_F(InterpreterTest, CreationsStopWhenPlainIdsRunOut) {
  Scene scene;
  // Moves the counter straight to its end, so the next plain id would be the first that a value
  // address cannot hold.
  scene.rt.instance().lastId = MAX_OBJECT_ID;
  const Reply wire = scene.run(OP_CREATE_WIRE, {f(48000.0f), wireFormat(1, 4), 4, 0});
  EXPECT_EQ(wire.words.at(1), 0u);
  EXPECT_EQ(int32_t(wire.words.at(2)), DSP_OUT_OF_RANGE);
  const Reply layout = scene.run(OP_CREATE_LAYOUT, {1, 1});
  EXPECT_EQ(layout.words.at(1), 0u);
  EXPECT_EQ(int32_t(layout.words.at(2)), DSP_OUT_OF_RANGE);
  const Reply module = scene.run(OP_CREATE_MODULE, {TEST_PASS_THROUGH, 0x101, 0, scene.in, scene.out});
  EXPECT_EQ(int32_t(module.words.at(2)), DSP_OUT_OF_RANGE);
  // Refused creations must not advance the counter, or later ones would go on past the limit.
  EXPECT_EQ(scene.rt.instance().lastId, MAX_OBJECT_ID);
  ObjectRef object;
  EXPECT_EQ(FindObjectById(scene.rt.instance(), MAX_OBJECT_ID + 1, object), DSP_NO_SUCH_OBJECT);
}

}  // namespace
}  // namespace velmora::dsp::testing
