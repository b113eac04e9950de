/*
 * Drives the public CDspLib interface the way a host does: it creates an instance, sends tuning
 * packets, pumps audio, loads layout files and reacts to callbacks. Tests build their objects
 * through command(), which returns the reply that the library wrote over the request, and then
 * compare pump results, status codes and wire contents. Object ids run upwards from 1 in order of
 * creation, so literal ids such as 7 or 8 depend on how many objects were created before them.
 * Some tests also use process-wide state, namely the test class log, the stepped clock and the
 * environment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <ctime>
#include <string>
#include <vector>

#include "dsp-runtime/CDspLib_impl.h"
#include "dsp-runtime/TuningPacket.h"
#include "dsp-runtime/tests/DspApiTestSupport.h"
#include "dsp-runtime/tests/DspTestSupport.h"

namespace velmora::dsp::testing {
namespace {

class ApiTest : public DspTest {};

// Packets carry 32-bit words, so floats travel as their bit pattern.
uint32_t f(float v) { return floatToWord(v); }
// Two channels with a block of 8 give 0x40002002. The block size here is only what the format
// declares; the buffers are sized by a separate block word in the command.
uint32_t wireFormat(uint32_t channels, uint32_t block) { return (4u << 28) | (block << 10) | channels; }

// Without bufferWords the reply must fit in the length of the request. The packet keeps its size
// afterwards, so the caller judges the reply by its words.
int32_t send(CDspLib& lib, std::vector<uint32_t>& packet, uint32_t bufferWords = 0) {
  if (bufferWords) packet.resize(bufferWords);
  return lib.SendCommand(packet.data(), uint32_t(packet.size()));
}

std::vector<uint32_t> command(CDspLib& lib, uint32_t opcode, std::initializer_list<uint32_t> args) {
  std::vector<uint32_t> packet = makeTuningPacket(opcode, args);
  // Makes room for replies longer than the request, such as the heap report; the resize after the
  // call cuts the buffer to the length in the reply's top 16 bits.
  packet.resize(64);
  // Checks only that the packet was processed. A refused command shows up in word 1, which callers
  // check where it matters.
  EXPECT_EQ(lib.SendCommand(packet.data(), uint32_t(packet.size())), DSP_OK);
  packet.resize(packet[0] >> 16);
  return packet;
}

TEST_F(ApiTest, NewObjectHasNoInstanceAndReportsItself) {
  auto lib = newTestLib();
  EXPECT_EQ(lib->IsCreated(), 0);
  EXPECT_EQ(lib->IsStarted(), 0);
  EXPECT_STREQ(lib->GetVersion(), "VODLib V1.5 - Build 1152");
  EXPECT_EQ(lib->GetPumpCount(), 0u);
  EXPECT_EQ(lib->GetAveragePumpTime(), 0.0);
  int32_t out[4] = {1, 2, 3, 4};
  EXPECT_EQ(lib->PumpAudio(out, out, 4, 4), DSP_NO_INSTANCE);
  // A well-formed packet: length 3 and opcode 0xA, one argument, and the XOR of both as checksum.
  // Only the missing instance can be the reason for refusing it.
  uint32_t words[3] = {0x3000A, 5, 0x3000A ^ 5};
  EXPECT_EQ(lib->SendCommand(words, 3), DSP_NO_INSTANCE);
  EXPECT_EQ(lib->SetValue(valueAddress(1, 8), 0), DSP_NO_INSTANCE);
  EXPECT_EQ(lib->FetchValues(valueAddress(1, 8), 1, words, 0), DSP_NO_INSTANCE);
  EXPECT_EQ(lib->LoadPlainDLBArray(words, 3, nullptr), DSP_NO_INSTANCE);
  EXPECT_EQ(lib->PinPropsEx(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            DSP_NO_INSTANCE);
  // GetValuePointer has no status to return, so it reports through this argument and answers null.
  int32_t status = 0;
  EXPECT_EQ(lib->GetValuePointer(valueAddress(1, 8), &status), nullptr);
  EXPECT_EQ(status, DSP_NO_INSTANCE);
}

TEST_F(ApiTest, CreateRefusesBadNamesAndASecondInstance) {
  auto lib = newTestLib();
  EXPECT_EQ(lib->Create(nullptr, 1e9f, 1e7f), DSP_BAD_ARGUMENT);
  // A name that begins with a tab is refused just like a missing one, and neither leaves an
  // instance behind.
  EXPECT_EQ(lib->Create("\tname", 1e9f, 1e7f), DSP_BAD_ARGUMENT);
  EXPECT_EQ(lib->IsCreated(), 0);
  ASSERT_EQ(lib->Create("first", 1e9f, 1e7f), DSP_OK);
  // Wire 1 serves as a witness: if a refused second creation replaced the instance, the object
  // would be gone.
  auto wire = command(*lib, OP_CREATE_WIRE, {f(48000.0f), wireFormat(2, 8), 8, 0});
  ASSERT_EQ(wire[1], 1u);
  EXPECT_EQ(lib->CreateWithOptions("second", 0, 0, 0, 0, 0, 0, 0), DSP_INSTANCE_EXISTS);
  EXPECT_EQ(lib->CreateWithHeapSizes("second", 0, 0, 0, 0, 0, 0, 0, 10, 10, 10), DSP_INSTANCE_EXISTS);
  // The first instance is untouched: its wire is still there, its name is still "first".
  EXPECT_EQ(command(*lib, OP_GET_OBJECT_CLASS, {1})[2], CLASS_WIRE);
  auto info = command(*lib, OP_TARGET_INFO, {});
  // Reply words 2-12 are target-information words 0-10.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info[8]), 5), "first");
  EXPECT_EQ(info[4], 32u | (1u << 12));  // Create: block size 32
  EXPECT_EQ(info[7], 4104u);             // packet size 4105
}

TEST_F(ApiTest, HeapSizesComeInTheOrderHeapOneThreeTwo) {
  auto lib = newTestLib();
  // Three different sizes are used so that a swap of heaps 2 and 3 cannot go unnoticed.
  ASSERT_EQ(lib->CreateWithHeapSizes("vui", 1, 768, 1e9f, 1e7f, 0, 10, 6, 600000, 200000, 1200000), DSP_OK);
  // In the reply, words 2-4 are the free counts and words 5-7 the sizes.
  auto report = command(*lib, OP_HEAP_REPORT, {});
  // Sizes of heaps 1, 3 and 2 after the three free counts.
  EXPECT_EQ(std::vector<uint32_t>(report.begin() + 5, report.begin() + 8),
            (std::vector<uint32_t>{600000, 200000, 1200000}));
  auto defaults = newTestLib();
  ASSERT_EQ(defaults->Create("x", 0, 0), DSP_OK);
  report = command(*defaults, OP_HEAP_REPORT, {});
  // Create takes no heap sizes, so the first heap must have the default.
  EXPECT_EQ(report[5], DEFAULT_HEAP_WORDS);
}

// Inside a pump subnormal floats count as zero (a filter decaying in silence would otherwise
// crawl through them); the caller's own arithmetic keeps them afterwards.
TEST_F(ApiTest, PumpFlushesSubnormalsAndLeavesTheCallersArithmeticAlone) {
  auto lib = newTestLib();
  ASSERT_EQ(lib->Create("flush", 0, 0), DSP_OK);
  for (int i = 0; i < 2; ++i) command(*lib, OP_CREATE_WIRE, {f(48000.0f), wireFormat(1, 4), 4, 0});
  // The arguments are the class, the packed pin counts (0x101 is one input and one output), the
  // number of initial words, the pin ids and then those words. The two wires took ids 1 and 2, so
  // the module is 3.
  EXPECT_EQ(command(*lib, OP_CREATE_MODULE, {TEST_GAIN, 0x101, 1, 1, 2, f(1.0f)})[1], 3u);
  EXPECT_EQ(command(*lib, OP_CREATE_LAYOUT, {1, 1})[1], 4u);
  command(*lib, OP_ADD_MODULES_TO_LAYOUT, {4, 0, 3});
  command(*lib, OP_START_LAYOUT, {});
  lib->SetIOAddresses(1, 2, 0);
  // About 1.4e-42, well below the smallest normal float of about 1.2e-38. The volatile keeps the
  // compiler from working out the later products in advance.
  volatile float tiny = std::numeric_limits<float>::denorm_min() * 1000.0f;
  const std::vector<float> in = {0.5f, tiny, -tiny, -2.0f};
  std::vector<int32_t> input(4), output(4, -1);
  for (size_t k = 0; k < in.size(); ++k) input[k] = int32_t(f(in[k]));
  ASSERT_EQ(lib->PumpAudio(input.data(), output.data(), 4, 4), DSP_OK);
  std::vector<float> out(4);
  for (size_t k = 0; k < out.size(); ++k) out[k] = wordToFloat(uint32_t(output[k]));
  // A gain of 1 would pass the samples unchanged, so the zeros can only come from flushing. The
  // negative one may come back as -0, which compares equal to 0.
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.0f, 0.0f, -2.0f}));
  // The same kind of product computed on this thread after the pump must stay non-zero, which
  // shows that the pump put the floating-point mode back.
  EXPECT_EQ(float(tiny * 1.0f), float(tiny));
  EXPECT_NE(float(tiny * 1.0f), 0.0f);
}

TEST_F(ApiTest, PumpBeforeStartOrWithoutLayoutZeroesTheOutput) {
  auto lib = newTestLib();
  ASSERT_EQ(lib->Create("pump", 0, 0), DSP_OK);
  std::vector<int32_t> input(16, 7);
  // Filled with 9 so that the zeros found later must have been written by the refused pump.
  std::vector<int32_t> output(16, 9);
  EXPECT_EQ(lib->PumpAudio(input.data(), output.data(), 16, 16), DSP_NOT_STARTED);
  EXPECT_EQ(output, std::vector<int32_t>(16, 0));
  command(*lib, OP_START_LAYOUT, {});
  EXPECT_EQ(lib->IsStarted(), 1);
  output.assign(16, 9);
  // Starting works with no layout at all; the pump then has a status of its own for it.
  EXPECT_EQ(lib->PumpAudio(input.data(), output.data(), 16, 16), DSP_NO_LAYOUT);
  EXPECT_EQ(output, std::vector<int32_t>(16, 0));
  EXPECT_EQ(lib->GetPumpCount(), 0u);  // failed pumps leave the statistics alone
}

// Wires 1-6 (1 x 4 words), a pass-through from wire 5 to wire 6 in one layout, started.
void buildSixWireLayout(CDspLib& lib) {
  for (int i = 0; i < 6; ++i) command(lib, OP_CREATE_WIRE, {f(48000.0f), wireFormat(1, 4), 4, 0});
  // The wires took ids 1-6, so the module must be 7 and the layout 8. Callers use these numbers
  // literally, hence the checks.
  EXPECT_EQ(command(lib, OP_CREATE_MODULE, {TEST_PASS_THROUGH, 0x101, 0, 5, 6})[1], 7u);
  EXPECT_EQ(command(lib, OP_CREATE_LAYOUT, {1, 1})[1], 8u);
  command(lib, OP_ADD_MODULES_TO_LAYOUT, {8, 0, 7});
  command(lib, OP_START_LAYOUT, {});
}

TEST_F(ApiTest, IoAddressesNameTheWiresThePumpWritesAndReads) {
  auto lib = newTestLib();
  ASSERT_EQ(lib->Create("io", 0, 0), DSP_OK);
  buildSixWireLayout(*lib);
  std::vector<int32_t> input = {1, 2, 3, 4};
  std::vector<int32_t> output(4, -1);
  // With layout 0 no layout is singled out; further down the same wires run with layout 8 named.
  lib->SetIOAddresses(5, 6, 0);
  EXPECT_EQ(lib->PumpAudio(input.data(), output.data(), 4, 4), DSP_OK);
  EXPECT_EQ(output, input);

  lib->SetIOAddresses(50, 6, 0);  // no object 50: the lookup fails, the output is left alone
  output.assign(4, -1);
  EXPECT_EQ(lib->PumpAudio(input.data(), output.data(), 4, 4), DSP_NO_SUCH_OBJECT);
  EXPECT_EQ(output, std::vector<int32_t>(4, -1));

  lib->SetIOAddresses(5, 6, 8);  // one chosen layout
  input = {5, 6, 7, 8};
  EXPECT_EQ(lib->PumpAudio(input.data(), output.data(), 4, 4), DSP_OK);
  EXPECT_EQ(output, input);
  EXPECT_EQ(lib->PumpAudio(input.data(), output.data(), 1u << 30, 4), DSP_OUT_OF_RANGE);  // past the heap
  EXPECT_EQ(lib->PumpAudio(nullptr, output.data(), 4, 4), DSP_BAD_ARGUMENT);
}

// Returns the first four words of the wire's buffer. The reply has seven words, of which the
// header, the status and the closing checksum are dropped.
std::vector<uint32_t> wireSamples(CDspLib& lib, uint32_t wire) {
  const std::vector<uint32_t> reply = command(lib, OP_READ_VALUES, {valueAddress(wire, 3), 0, 4});
  return std::vector<uint32_t>(reply.begin() + 2, reply.end() - 1);
}

// The pump copies exactly one block: counts that differ from the wires' channels x block size
// are refused before anything is written, and the caller gets a zeroed output.
TEST_F(ApiTest, PumpRefusesCountsThatDifferFromTheWires) {
  auto lib = newTestLib();
  ASSERT_EQ(lib->Create("counts", 0, 0), DSP_OK);
  buildSixWireLayout(*lib);
  lib->SetIOAddresses(5, 6, 0);
  std::vector<int32_t> block = {1, 2, 3, 4};
  std::vector<int32_t> output(4);
  // One good pump sets the baseline for the loop: wire 5 holds 1, 2, 3, 4 and the pump count is 1.
  // A refused call must change neither.
  ASSERT_EQ(lib->PumpAudio(block.data(), output.data(), 4, 4), DSP_OK);
  struct Case {
    uint32_t inputCount;
    uint32_t outputCount;
  };
  // Covers counts that are too large, too small and zero, on both sides at once and on each side
  // alone.
  const Case cases[] = {{8, 8}, {64, 4}, {4, 64}, {3, 4}, {4, 3}, {0, 4}, {4, 0}, {5, 4}};
  // As long as the largest count in the table, so no case describes more memory than there is. The
  // values start at 100 and cannot be mistaken for the 1-4 already in the wire.
  std::vector<int32_t> input(64);
  std::iota(input.begin(), input.end(), 100);
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.inputCount) + ", " + std::to_string(c.outputCount);
    std::vector<int32_t> out(64, -1);
    EXPECT_EQ(lib->PumpAudio(input.data(), out.data(), c.inputCount, c.outputCount), DSP_OUT_OF_RANGE) << what;
    // Zeroing covers exactly the words the caller declared: for an output count of 3, three words
    // become 0 and the other 61 keep -1.
    EXPECT_EQ(std::count(out.begin(), out.begin() + c.outputCount, 0), int64_t(c.outputCount)) << what;
    EXPECT_EQ(std::count(out.begin() + c.outputCount, out.end(), -1), int64_t(64 - c.outputCount)) << what;
    EXPECT_EQ(wireSamples(*lib, 5), (std::vector<uint32_t>{1, 2, 3, 4})) << what << ": input written";
    EXPECT_EQ(lib->GetPumpCount(), 1u) << what << ": layouts ran";
  }
  // Every object and guard word is intact: the layout still pumps.
  EXPECT_EQ(command(*lib, OP_GET_OBJECT_CLASS, {8})[2], CLASS_LAYOUT);
  EXPECT_EQ(command(*lib, OP_GET_OBJECT_CLASS, {7})[2], TEST_PASS_THROUGH);
  block = {5, 6, 7, 8};
  EXPECT_EQ(lib->PumpAudio(block.data(), output.data(), 4, 4), DSP_OK);
  EXPECT_EQ(output, block);
  EXPECT_EQ(brokenGuards, 0u);
}

// I/O ids that a value address cannot hold name no wire: they would wrap onto another object.
TEST_F(ApiTest, IoIdsPastTwentyBitsAreNotAddresses) {
  auto lib = newTestLib();
  ASSERT_EQ(lib->Create("wrap", 0, 0), DSP_OK);
  buildSixWireLayout(*lib);
  // 0x100006 is 2^20 + 6, and its low 20 bits alone would read as 6. Renaming refuses it too, so
  // no object can carry such an id.
  EXPECT_EQ(int32_t(command(*lib, OP_RENAME_OBJECT, {5, 0x100006})[1]), DSP_NOT_A_NAMED_ID);
  std::vector<int32_t> input = {1, 2, 3, 4};
  std::vector<int32_t> output(4, -1);
  lib->SetIOAddresses(0x100006, 6, 0);  // would be object 6, the output wire
  EXPECT_EQ(lib->PumpAudio(input.data(), output.data(), 4, 4), DSP_IO_ADDRESS_NOT_SET);
  // Wire 6 still holds zeros, so the input was not written to the object that the shortened id
  // would have named.
  EXPECT_EQ(wireSamples(*lib, 6), (std::vector<uint32_t>{0, 0, 0, 0}));
  lib->SetIOAddresses(5, 0x100006, 0);
  EXPECT_EQ(lib->PumpAudio(input.data(), output.data(), 4, 4), DSP_IO_ADDRESS_NOT_SET);
  lib->SetIOAddresses(5, 6, 0x100008);  // names no layout: every layout runs by its divider
  EXPECT_EQ(lib->PumpAudio(input.data(), output.data(), 4, 4), DSP_OK);
  EXPECT_EQ(output, input);
}

// A host sizes its buffers from the pin properties: they report the block size the wire's
// buffers have (the block word), whatever block size the format word declares.
TEST_F(ApiTest, PinPropertiesReportTheBlockSizeOfTheBuffers) {
  auto lib = newTestLib();
  ASSERT_EQ(lib->Create("props", 0, 0), DSP_OK);
  // The format declares 256 but the block word says 4, so the buffer holds 2 x 4 = 8 words. The
  // next wire errs the other way: 1 declared, 8 real, 24 words.
  command(*lib, OP_CREATE_WIRE, {f(48000.0f), wireFormat(2, 256), 4, 0});
  command(*lib, OP_CREATE_WIRE, {f(48000.0f), wireFormat(3, 1), 8, 0});
  command(*lib, OP_CREATE_MODULE, {TEST_PASS_THROUGH, 0x101, 0, 1, 2});
  command(*lib, OP_CREATE_LAYOUT, {1, 1});
  command(*lib, OP_ADD_MODULES_TO_LAYOUT, {4, 0, 3});
  // Pin code 1 is the input and 2 the output; a reply word of 0 means the wire was bound.
  ASSERT_EQ(command(*lib, OP_BIND_WIRE_TO_PIN, {1, 1})[1], 0u);
  ASSERT_EQ(command(*lib, OP_BIND_WIRE_TO_PIN, {2, 2})[1], 0u);
  command(*lib, OP_START_LAYOUT, {});
  uint32_t v[8] = {};
  // The rate pointer may be null when the caller has no use for it.
  ASSERT_EQ(lib->PinPropsEx(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], nullptr), 1);
  EXPECT_EQ(std::vector<uint32_t>(v, v + 8), (std::vector<uint32_t>{4, 2, 0, 1, 8, 3, 0, 2}));
  // Sized from the reported values alone, as a host would do it: 4 x 2 and 8 x 3 words. The pump
  // refuses any other count, so a wrong report would fail below.
  std::vector<int32_t> input(size_t(v[0]) * v[1], 1);
  std::vector<int32_t> output(size_t(v[4]) * v[5], -1);
  EXPECT_EQ(lib->PumpAudio(input.data(), output.data(), uint32_t(input.size()), uint32_t(output.size())), DSP_OK);
  EXPECT_EQ(brokenGuards, 0u);
}

TEST_F(ApiTest, SendCommandChecksTheBufferAndAnswersRefusalsInTheReply) {
  auto lib = newTestLib();
  ASSERT_EQ(lib->Create("cmd", 0, 0), DSP_OK);
  std::vector<uint32_t> packet = makeTuningPacket(OP_CONSTANT_3, {5});
  EXPECT_EQ(lib->SendCommand(packet.data(), 2), DSP_BAD_ARGUMENT);  // length 3 in a 2-word buffer
  EXPECT_EQ(packet[0], 0x3000Au);                                  // not run
  EXPECT_EQ(lib->SendCommand(nullptr, 3), DSP_BAD_ARGUMENT);
  EXPECT_EQ(lib->SendCommand(packet.data(), 0), DSP_BAD_ARGUMENT);
  // Here the declared length fits the buffer exactly, and the packet is still refused.
  std::vector<uint32_t> noArgs = makeTuningPacket(OP_CONSTANT_3, {});
  EXPECT_EQ(lib->SendCommand(noArgs.data(), 2), DSP_BAD_ARGUMENT);  // no room for any reply but two

  // Flips one bit of the checksum word. The call itself still succeeds, and the error travels in
  // reply word 1.
  packet[2] ^= 4;
  EXPECT_EQ(send(*lib, packet), DSP_OK);
  EXPECT_EQ(int32_t(packet[1]), DSP_BAD_CHECKSUM);
  packet = makeTuningPacket(OP_CONSTANT_3, {5});
  EXPECT_EQ(send(*lib, packet), DSP_OK);
  // The reply has length 3 and a cleared opcode, then the constant 3, then the XOR of both words.
  EXPECT_EQ(packet, (std::vector<uint32_t>{0x30000, 3, 0x30003}));
}

TEST_F(ApiTest, PinPropsWithoutLayoutWritesNothing) {
  auto lib = newTestLib();
  ASSERT_EQ(lib->Create("pins", 0, 0), DSP_OK);
  uint32_t v[9];
  // A fill value no property would have, so a single write by the failing call would show.
  std::fill(std::begin(v), std::end(v), 0xEEEEEEEEu);
  EXPECT_EQ(lib->PinPropsEx(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]), 0);
  EXPECT_EQ(std::vector<uint32_t>(std::begin(v), std::end(v)), std::vector<uint32_t>(9, 0xEEEEEEEEu));
  EXPECT_EQ(lib->PinProps(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]), 0);
}

TEST_F(ApiTest, PinPropsReportsTheBoundWiresAndASaneRate) {
  auto lib = newTestLib();
  ASSERT_EQ(lib->Create("pins", 0, 0), DSP_OK);
  // Bit 27 of the format is set so that it can be found again as the third property.
  command(*lib, OP_CREATE_WIRE, {0xFFC00000 /* NaN */, wireFormat(3, 16) | (1u << 27), 16, 0});
  command(*lib, OP_CREATE_LAYOUT, {1, 1});
  uint32_t v[9] = {};
  EXPECT_EQ(lib->PinPropsEx(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]), 1);
  // With a layout but no bound wires the call succeeds and writes zeros, whereas without a layout
  // it returns 0 and writes nothing.
  EXPECT_EQ(std::vector<uint32_t>(std::begin(v), std::end(v)), std::vector<uint32_t>(9, 0));  // nothing bound
  command(*lib, OP_BIND_WIRE_TO_PIN, {1, INPUT_PIN_CODE});
  EXPECT_EQ(lib->PinPropsEx(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]), 1);
  // Block size 16, three channels, the flag from format bit 27 and wire id 1.
  EXPECT_EQ(std::vector<uint32_t>(v, v + 4), (std::vector<uint32_t>{16, 3, 1, 1}));
  EXPECT_EQ(v[8], 0u);  // a NaN rate reads as 0
}

// Loads the same layout enciphered and plain, from a file and from memory, and expects identical
// behaviour from all four.
TEST_F(ApiTest, VoiceShapedLayoutLoadsFromEveryFormAndPumps) {
  struct Case {
    const char* file;
    bool enciphered;
    bool array;
  };
  const Case cases[] = {
      {"vui-test.dlb", true, false},
      {"vui-test-plain.dlb", false, false},
      {"vui-test.dlb", true, true},
      {"vui-test-plain.dlb", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.array ? " as array" : " as file"));
    auto lib = newTestLib();
    ASSERT_EQ(lib->CreateWithHeapSizes("vui", 1, 768, 1.0e9f, 1.0e7f, 0, 10, 6, 600000, 200000, 1200000), 0);
    // Starts at a value a successful load would not report, so the 0 checked below must have been
    // written by the load.
    uint32_t offset = 99;
    int32_t status = 0;
    if (c.array) {
      const std::vector<uint32_t> words = fixtureWords(c.file);
      status = c.enciphered ? lib->LoadEncryptedDLBArray(words.data(), uint32_t(words.size()), &offset)
                            : lib->LoadPlainDLBArray(words.data(), uint32_t(words.size()), &offset);
    } else {
      const std::string path = fixturePath(c.file);
      status = c.enciphered ? lib->LoadDLBFile(path.c_str(), &offset) : lib->LoadPlainDLBFile(path.c_str(), &offset);
    }
    ASSERT_EQ(status, DSP_OK);
    EXPECT_EQ(offset, 0u);
    // No start command was sent from here, so the loaded packets themselves must have started the
    // layout.
    EXPECT_EQ(lib->IsStarted(), 1);
    uint32_t p[9] = {};
    // Expected are 768 frames of 10 channels on wire 1 and of 6 channels on wire 2, at 48000 Hz.
    ASSERT_EQ(lib->PinPropsEx(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7], &p[8]), 1);
    EXPECT_EQ(std::vector<uint32_t>(std::begin(p), std::end(p)),
              (std::vector<uint32_t>{768, 10, 0, 1, 768, 6, 0, 2, 48000}));
    lib->SetIOAddresses(p[3], p[7], 0);

    std::vector<int32_t> input(VUI_INPUT_WORDS);
    std::vector<int32_t> output(VUI_OUTPUT_WORDS);
    for (uint32_t block = 0; block < 200; ++block) {
      // Each sample differs from the others in its block, and blocks lie 100000 apart while
      // holding only 7680 samples, so an old or shifted block cannot match. The largest value,
      // 19907679, still fits in an int32_t.
      for (uint32_t i = 0; i < VUI_INPUT_WORDS; ++i) input[i] = int32_t(block * 100000 + i);
      ASSERT_EQ(lib->PumpAudio(input.data(), output.data(), VUI_INPUT_WORDS, VUI_OUTPUT_WORDS), DSP_OK);
    }
    EXPECT_EQ(lib->GetPumpCount(), 200u);
    // The first, second and last frame are enough to reveal a wrong stride or a copy that ends
    // early.
    for (uint32_t frame : {0u, 1u, 767u}) {
      for (uint32_t ch = 0; ch < VUI_OUTPUT_CHANNELS; ++ch) {
        // Samples are interleaved by frame, with a stride of 6 on the output and 10 on the input:
        // channel 2 of frame 1 compares output[8] with input[12].
        EXPECT_EQ(output[frame * 6 + ch], input[frame * 10 + ch]) << "frame " << frame << " channel " << ch;
      }
    }
  }
}

// These addresses are a contract with the layout file: the objects must exist there under these
// ids and have these members.
TEST_F(ApiTest, VoiceShapedLayoutHoldsTheNamedValues) {
  auto lib = newVuiLib();
  uint32_t word = 0;
  EXPECT_EQ(lib->FetchValues(VUI_VR_STATE, 1, &word, 0), DSP_OK);
  EXPECT_EQ(word, 0u);
  const uint32_t two = 2;
  // Writes through the array form and reads back, so the 0 read before is known to be a live
  // value.
  EXPECT_EQ(lib->SetValues(VUI_VR_STATE, 1, &two, 0), DSP_OK);
  EXPECT_EQ(lib->FetchValues(VUI_VR_STATE, 1, &word, 0), DSP_OK);
  EXPECT_EQ(word, 2u);
  EXPECT_EQ(lib->SetValue(VUI_VAD_THRESHOLD_A, f(100.0f)), DSP_OK);
  EXPECT_EQ(lib->SetValue(valueAddress(30034, 9), f(100.0f)), DSP_OK);
  for (uint32_t address : {valueAddress(30009, 8), valueAddress(30010, 8), valueAddress(30013, 8),
                           valueAddress(30014, 8), valueAddress(30017, 8), valueAddress(30016, 10)}) {
    EXPECT_EQ(lib->SetValue(address, 1), DSP_OK) << std::hex << address;
  }
  // Preset to something other than DSP_OK so that the call has to write it.
  int32_t status = 1;
  const uint32_t* threshold = lib->GetValuePointer(VUI_VAD_THRESHOLD_A, &status);
  ASSERT_NE(threshold, nullptr);
  EXPECT_EQ(status, DSP_OK);
  // The pointer shows the value in place, including the 100 written earlier through SetValue.
  EXPECT_EQ(wordToFloat(*threshold), 100.0f);
  uint32_t mics[4] = {};
  EXPECT_EQ(lib->FetchValues(VUI_MICS, 4, mics, 0), DSP_OK);
  EXPECT_EQ(std::vector<uint32_t>(mics, mics + 4), (std::vector<uint32_t>{1, 1, 1, 1}));
  for (uint32_t address : {VUI_WIND, valueAddress(30031, 8), valueAddress(30009, 9), valueAddress(30010, 9)}) {
    EXPECT_EQ(lib->FetchValues(address, 1, &word, 0), DSP_OK) << std::hex << address;
  }
  // Three different refusals follow: an offset far beyond the object, a member index it does not
  // have, and an id with no object.
  EXPECT_EQ(lib->FetchValues(VUI_MICS, 1, &word, 0x10000000), DSP_OUT_OF_RANGE);
  EXPECT_EQ(lib->SetValue(valueAddress(30006, 0x7FF), 1), DSP_OUT_OF_RANGE);
  EXPECT_EQ(lib->SetValue(valueAddress(29999, 8), 1), DSP_NO_SUCH_OBJECT);
}

// What the callbacks saw, for the test to check once the library call has returned. The two result
// fields start at values that would fail those checks if the callback never ran.
struct CallbackLog {
  CDspLib* lib = nullptr;
  int starts = 0;
  int stops = 0;
  int32_t propsInCallback = 0;
  int32_t fetchInCallback = -1;
  bool destroyInCallback = false;
};

void onStart(void* user, int32_t running) {
  // Runs inside the library call that started the layout, so each library call below enters the
  // runtime a second time on the same thread.
  auto& log = *static_cast<CallbackLog*>(user);
  EXPECT_EQ(running, 1);
  ++log.starts;
  // As the voice front end does: check the layout from inside the callback, under the lock.
  uint32_t p[9] = {};
  log.propsInCallback = log.lib->PinPropsEx(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7], &p[8]);
  log.lib->SetIOAddresses(p[3], p[7], 0);
  uint32_t word = 0;
  log.fetchInCallback = log.lib->FetchValues(VUI_VR_STATE, 1, &word, 0);
  // Comes last, after the other re-entrant calls have stored their results.
  if (log.destroyInCallback) log.lib->Destroy();
}

void onStop(void* user, int32_t running) {
  EXPECT_EQ(running, 0);
  ++static_cast<CallbackLog*>(user)->stops;
}

TEST_F(ApiTest, StartCallbackRunsOnceAndMayReenter) {
  auto lib = newTestLib();
  CallbackLog log{lib.get()};
  // Registered before the instance exists, so the start caused by the load is already seen.
  lib->SetCallbacks(&log, onStart, onStop);
  ASSERT_EQ(lib->CreateWithHeapSizes("vui", 1, 768, 1.0e9f, 1.0e7f, 0, 10, 6, 600000, 200000, 1200000), 0);
  const std::string path = fixturePath("vui-test.dlb");
  // The offset pointer may be null when the caller does not want the position.
  ASSERT_EQ(lib->LoadDLBFile(path.c_str(), nullptr), DSP_OK);
  EXPECT_EQ(log.starts, 1);
  EXPECT_EQ(log.propsInCallback, 1);
  EXPECT_EQ(log.fetchInCallback, DSP_OK);
  command(*lib, OP_START_LAYOUT, {});
  EXPECT_EQ(log.starts, 1);  // already started
  command(*lib, OP_STOP_LAYOUT, {});
  EXPECT_EQ(log.stops, 1);
  EXPECT_EQ(lib->IsStarted(), 0);
  command(*lib, OP_STOP_LAYOUT, {});
  EXPECT_EQ(log.stops, 1);  // already stopped
  command(*lib, OP_START_LAYOUT, {});
  EXPECT_EQ(log.starts, 2);
  // A reset also stops a running layout, so the stop callback runs once more. Its reply is only
  // two words long.
  EXPECT_EQ(command(*lib, OP_STOP_AND_RESET, {}).size(), 2u);
  EXPECT_EQ(log.stops, 2);
  EXPECT_EQ(lib->IsStarted(), 0);
}

// The callback asks for destruction while the load is still at work. The load must finish and
// report success, and the instance must be gone by the time it returns.
TEST_F(ApiTest, DestroyFromInsideTheStartCallbackWaitsForTheOperation) {
  auto lib = newTestLib();
  CallbackLog log{lib.get()};
  log.destroyInCallback = true;
  lib->SetCallbacks(&log, onStart, onStop);
  ASSERT_EQ(lib->CreateWithHeapSizes("vui", 1, 768, 1.0e9f, 1.0e7f, 0, 10, 6, 600000, 200000, 1200000), 0);
  const std::vector<uint32_t> words = fixtureWords("vui-test-plain.dlb");
  EXPECT_EQ(lib->LoadPlainDLBArray(words.data(), uint32_t(words.size()), nullptr), DSP_OK);
  EXPECT_EQ(log.starts, 1);
  EXPECT_EQ(lib->IsCreated(), 0);
  EXPECT_EQ(lib->IsStarted(), 0);
  // Destruction does not count as a stop, even though the layout had been started.
  EXPECT_EQ(log.stops, 0);
}

TEST_F(ApiTest, DestroyReleasesModulesWithoutTheStopCallback) {
  auto lib = newTestLib();
  CallbackLog log{lib.get()};
  lib->SetCallbacks(&log, onStart, onStop);
  ASSERT_EQ(lib->Create("destroy", 0, 0), DSP_OK);
  // No pins and one initial word, so the module belongs to no wire or layout. Destroy must still
  // release it.
  command(*lib, OP_CREATE_MODULE, {TEST_GAIN, 0, 1, f(1.0f)});
  command(*lib, OP_START_LAYOUT, {});
  EXPECT_EQ(lib->IsStarted(), 1);
  // Clears whatever creation and start logged, so the single set call counted below is the
  // release.
  testClassLog() = TestClassLog{};
  EXPECT_EQ(lib->Destroy(), DSP_OK);
  EXPECT_EQ(testClassLog().setCalls, 1u);
  EXPECT_EQ(testClassLog().lastSetMask, MASK_RELEASE);
  EXPECT_EQ(lib->IsStarted(), 0);
  EXPECT_EQ(lib->IsCreated(), 0);
  EXPECT_EQ(log.stops, 0);
  // A second Destroy finds nothing to do and says so, and the object can then hold a new instance.
  EXPECT_EQ(lib->Destroy(), DSP_NO_INSTANCE);
  ASSERT_EQ(lib->Create("again", 0, 0), DSP_OK);  // a new instance after the old one
}

// An implementation that counts its statistics resets: the hooks go through the virtual slot.
class CountingLib : public CDspLib_impl {
 public:
  using CDspLib_impl::CDspLib_impl;
  void ResetPumpStatistics() override {
    ++resets;
    // Passes on to the base class, so the library behaves as usual and is merely counted.
    CDspLib_impl::ResetPumpStatistics();
  }
  int32_t PinPropsEx(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d, uint32_t* e, uint32_t* g, uint32_t* h,
                     uint32_t* i, uint32_t* rate) override {
    ++propsCalls;
    return CDspLib_impl::PinPropsEx(a, b, c, d, e, g, h, i, rate);
  }
  int resets = 0;
  int propsCalls = 0;
};

TEST_F(ApiTest, HooksAndPinPropsGoThroughTheVirtualSlots) {
  // This test constructs its library directly, so it has to install the class table itself.
  InstallTestClassTable();
  CountingLib lib(CDspLibSettings{DEFAULT_LAYOUT_PASS_PHRASE});
  ASSERT_EQ(lib.Create("slots", 0, 0), DSP_OK);
  command(lib, OP_START_LAYOUT, {});
  command(lib, OP_STOP_LAYOUT, {});
  // One reset comes from the start and one from the stop; a direct call to the base version would
  // leave the count at 0.
  EXPECT_EQ(lib.resets, 2);
  uint32_t v[8];
  lib.PinProps(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
  // PinProps must reach its answer through PinPropsEx, so overriding that one method covers both.
  EXPECT_EQ(lib.propsCalls, 1);
}

TEST_F(ApiTest, PumpStatisticsAverageTheLayoutTimes) {
  // Time moves only when the clock is read, which makes the measured times exact.
  StepClock::step = 50;  // every clock reading advances 50 x 100 ns
  auto lib = newTestLib();
  ASSERT_EQ(lib->CreateWithOptions("stats", 1, 4, 0, 0, 0, 1, 1), DSP_OK);
  buildSixWireLayout(*lib);
  lib->SetIOAddresses(5, 6, 0);
  int32_t block[4] = {};
  // The same array is input and output, so the pump also has to work in place.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(lib->PumpAudio(block, block, 4, 4), DSP_OK);
  // All 30 pumps are in the divisor, but only the last 10 add time: 10 x 100 = 1000, and over 30
  // that is about 33.3.
  EXPECT_EQ(lib->GetPumpCount(), 30u);
  // The first 20 runs settle the averages and count as 0; then each run reads the clock at its
  // start, after its one module and at its end: 2 steps.
  EXPECT_DOUBLE_EQ(lib->GetAveragePumpTime(), 10 * 2 * 50 / 30.0);
  lib->ResetPumpStatistics();
  EXPECT_EQ(lib->GetPumpCount(), 0u);
  EXPECT_EQ(lib->GetAveragePumpTime(), 0.0);
}

TEST_F(ApiTest, TimestampCountsRealTimeIn100nsModulo32Bits) {
  auto lib = newTestLib();
  timespec before{};
  // Taken before the stamp, so the true difference cannot be negative unless the system clock is
  // set back.
  clock_gettime(CLOCK_REALTIME, &before);
  const uint32_t stamp = lib->GetTimestamp();
  const uint32_t expected = uint32_t(uint64_t(before.tv_sec) * 10000000u + uint64_t(before.tv_nsec) / 100u);
  // The stamp wraps about every 429 seconds. Unsigned subtraction handles that: a stamp of 5 minus
  // an expected 0xFFFFFFFB is 10.
  EXPECT_LT(uint32_t(stamp - expected), 10000000u);  // within a second, across a wrap too
}

TEST_F(ApiTest, SearchPathGoesToTheEnvironmentCutToItsLimit) {
  auto lib = newTestLib();
  lib->SetSearchPath("/opt/layouts");
  EXPECT_STREQ(std::getenv("VOD_SEARCH_PATH"), "/opt/layouts");
  const std::string longPath(20000, 'a');
  lib->SetSearchPath(longPath.c_str());
  // The limit of 10239 covers the name and the equals sign too. Those take 16 characters, which
  // leaves 10223 for the path.
  EXPECT_EQ(std::string(std::getenv("VOD_SEARCH_PATH")).size(), 10239u - std::string("VOD_SEARCH_PATH=").size());
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("VOD_SEARCH_PATH");
}

TEST_F(ApiTest, LoadOperationsCheckTheirArguments) {
  auto lib = newTestLib();
  ASSERT_EQ(lib->Create("load", 0, 0), DSP_OK);
  uint32_t offset = 5;
  EXPECT_EQ(lib->LoadDLBFile(nullptr, &offset), DSP_BAD_ARGUMENT);
  EXPECT_EQ(lib->LoadPlainDLBFile("", &offset), DSP_BAD_ARGUMENT);
  EXPECT_EQ(lib->LoadDLBArray(nullptr, 4, &offset), DSP_BAD_ARGUMENT);
  // Header and argument only: the length field says 3, yet the plain load accepts the packet
  // without a checksum word. The same two words are refused when read as enciphered.
  const uint32_t words[] = {0x0003000A, 5};
  EXPECT_EQ(lib->LoadPlainDLBArray(words, 0, &offset), DSP_BAD_ARGUMENT);
  EXPECT_EQ(lib->LoadPlainDLBArray(words, 2, &offset), DSP_OK);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(lib->LoadEncryptedDLBArray(words, 2, &offset), DSP_BAD_ENCRYPTED_HEADER);
  // A plain file loaded as enciphered fails at offset 0; a wrong pass phrase fails the same way.
  const std::string plain = fixturePath("vui-test-plain.dlb");
  // Set to 5 again, so the 0 expected after the failure must come from that load.
  offset = 5;
  EXPECT_EQ(lib->LoadDLBFile(plain.c_str(), &offset), DSP_BAD_ENCRYPTED_HEADER);
  EXPECT_EQ(offset, 0u);
  // A library built with another pass phrase cannot make sense of the header, so it refuses the
  // file before any packet of it runs.
  auto wrong = newTestLib("NotThePhrase");
  ASSERT_EQ(wrong->Create("load", 0, 0), DSP_OK);
  const std::string enciphered = fixturePath("vui-test.dlb");
  EXPECT_EQ(wrong->LoadEncryptedDLBFile(enciphered.c_str(), &offset), DSP_BAD_ENCRYPTED_HEADER);
}

}  // namespace
}  // namespace velmora::dsp::testing
