// Delay lines, block delays, looping sources, circular-buffer writers and readers, the FIFO pair,
// overlap-add on a ring, the sliding window and the stimulus: the delays they give, the sizes
// they keep, and readers that lose their writer.

#include <cmath>

#include "dsp-runtime/Objects.h"
#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;
using Floats = std::vector<float>;

// Writers and readers must match: WRITER_16 feeds TAP_READER_Q15, whereas TAP_READER_FRACT behind
// it gives zeros. The FIFO pair is joined by a heap reference instead of an id on a wire.
constexpr uint32_t SHARED_DELAY = 0xBEEF0800, CHANNEL_DELAYS = 0xBEEF0D57, DELAY_16 = 0xBEEF0CE6,
                   TAP_DELAYS = 0xBEEF0CE8, TAP_DELAYS_16 = 0xBEEF0CE9, GAIN_TAPS = 0xBEEF0CFD,
                   BLOCK_DELAY = 0xBEEF0CC6, BLOCK_DELAY_HEAP = 0xBEEF0D65, LOOP = 0xBEEF08A7, LOOP_SPARE = 0xBEEF0877,
                   WRITER = 0xBEEF0CE4, WRITER_16 = 0xBEEF0CE5, FRACTIONAL_READER = 0xBEEF0CE3,
                   TAP_READER = 0xBEEF0D00, TAP_READER_Q15 = 0xBEEF0CFE, TAP_READER_FRACT = 0xBEEF0CFF,
                   FIFO_WRITER = 0xBEEF0D52, FIFO_READER = 0xBEEF0D53, RING_OLA = 0xBEEF0D16,
                   RING_OLA_FRACT = 0xBEEF0D15, SLIDING = 0xBEEF0D1D, STIMULUS = 0xBEEF0D10;

// The two helpers belong together: pumpRamp answers the interleaved output of all blocks, and ramp
// gives the value the input had at a frame and channel. A line with delay d is right when output
// frame t equals ramp(t - d, c).
class DelayLineTest : public ModuleTest {
 protected:
  // Feeds blocks of a ramp t + 1 (frame t, every channel c adds 100 c) and answers every output.
  Floats pumpRamp(uint32_t m, uint32_t in, uint32_t out, uint32_t channels, uint32_t block, uint32_t blocks) {
    Floats y;
    for (uint32_t b = 0; b < blocks; ++b) {
      Floats x;
      for (uint32_t t = 0; t < block; ++t) {
        // Channels are interleaved within a frame, and the step of 100 keeps them apart as long as
        // a test feeds no more than 100 frames: 102 can only be frame 1 of channel 1.
        for (uint32_t c = 0; c < channels; ++c) x.push_back(float(b * block + t + 1 + 100 * c));
      }
      fillFloats(in, x);
      run(m);
      const Floats o = readFloats(out);
      y.insert(y.end(), o.begin(), o.end());
    }
    return y;
  }
  // The frame is signed because callers pass t minus a delay; frames before the start read as 0,
  // like a ring that has not been written yet.
  static float ramp(int64_t t, uint32_t c) { return t < 0 ? 0.0f : float(t + 1 + 100 * c); }
};

TEST_F(DelayLineTest, OneDelayForAllChannelsShiftsTheBlock) {
  const uint32_t in = wire(1, 4), out = wire(1, 4);
  const uint32_t m = module(SHARED_DELAY, {in}, {out}, {4, 2, 0, 0});
  // The second block opens with 3 and 4, the tail of the first, so the line must carry its
  // contents from one run to the next.
  EXPECT_EQ(pumpRamp(m, in, out, 1, 4, 2), (Floats{0, 0, 1, 2, 3, 4, 5, 6}));
}

// For TAP_DELAYS the length of `delays` also sets the width of the output wire, so it must match
// the number of taps in `array`; for the other classes it must match `channels`.
struct DelayCase {
  const char* name;
  uint32_t classId;
  uint32_t channels;
  Words words;
  uint32_t arrayMember;  // 0: none
  Words array;
  std::vector<int> delays;  // per output channel
};

// Every channel of every line against the ramp shifted by its delay.
TEST_F(DelayLineTest, EachLineDelaysEachChannelAsAsked) {
  // The limits differ by class: the shared line still gives a delay of M + 1 (9 with M = 8), while
  // the per-channel line holds 99 to its M of 5.
  const DelayCase cases[] = {
      {"shared", SHARED_DELAY, 2, {8, 3, 0, 0}, 0, {}, {3, 3}},
      {"shared at M + 1", SHARED_DELAY, 1, {8, 9, 0, 0}, 0, {}, {9}},
      {"per channel", CHANNEL_DELAYS, 3, {10, 0}, 10, {0, 4, 10}, {0, 4, 10}},
      {"per channel clamped to M", CHANNEL_DELAYS, 1, {5, 0}, 10, {99}, {5}},
      {"mono to taps", TAP_DELAYS, 1, {12, 0, 0}, 11, {0, 7, 12}, {0, 7, 12}},
  };
  for (const DelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t outChannels = c.classId == TAP_DELAYS ? uint32_t(c.delays.size()) : c.channels;
    const uint32_t in = wire(c.channels, 8), out = wire(outChannels, 8);
    const uint32_t m = module(c.classId, {in}, {out}, c.words);
    if (c.arrayMember) ASSERT_EQ(setArray(m, c.arrayMember, c.array), DSP_OK);
    // The 32 frames reach past the longest delay of 12, so both the zeros at the start and the
    // shifted ramp are compared.
    const Floats y = pumpRamp(m, in, out, c.channels, 8, 4);
    for (uint32_t t = 0; t < 32; ++t) {
      for (uint32_t k = 0; k < outChannels; ++k) {
        // All taps read the one input channel, so the expected value takes channel 0 instead of k.
        // At t = 7 the taps 0, 7 and 12 must give 8, 1 and 0.
        const float want = ramp(int64_t(t) - c.delays[k], c.classId == TAP_DELAYS ? 0 : k);
        ASSERT_EQ(y[t * outChannels + k], want) << "t " << t << " channel " << k;
      }
    }
  }
}

TEST_F(DelayLineTest, SixteenBitLinesKeepTheUpperHalfOfFractSamples) {
  const uint32_t in = wire(1, 4), out = wire(1, 4), taps = wire(2, 4), a = wire(1, 4), b = wire(1, 4);
  const uint32_t line = module(DELAY_16, {in}, {out}, {4, 1, 0, 0, 0});
  // The samples cover the edges of the 16-bit store: 0x12345678 loses its low half, and 0x7FFFFFFF
  // must come out as 0x7FFF0000 without wrapping to a negative value. With a delay of one frame
  // the last sample stays in the line.
  fill(in, {0x12345678, 0x7FFFFFFF, 0x80000000, 0x00010000});
  run(line);
  EXPECT_EQ(read(out), (Words{0, 0x12340000, 0x7FFF0000, 0x80000000})) << "rounded to Q15 in the line";

  // N outputs as channels of one wire, or as N wires; x >> 16 without rounding.
  const uint32_t oneWire = module(TAP_DELAYS_16, {in}, {taps}, {2, 4, 1, 0, 0});
  ASSERT_EQ(setArray(oneWire, 13, {0, 1}), DSP_OK);
  const uint32_t wires = module(TAP_DELAYS_16, {in}, {a, b}, {2, 4, 0, 0, 0});
  ASSERT_EQ(setArray(wires, 13, {0, 1}), DSP_OK);
  run(oneWire);
  run(wires);
  EXPECT_EQ(read(taps), (Words{0x12340000, 0, 0x7FFF0000, 0x12340000, 0x80000000, 0x7FFF0000, 0x00010000, 0x80000000}));
  EXPECT_EQ(read(a), (Words{0x12340000, 0x7FFF0000, 0x80000000, 0x00010000}));
  EXPECT_EQ(read(b), (Words{0, 0x12340000, 0x7FFF0000, 0x80000000}));
  int32_t status = DSP_OK;
  EXPECT_EQ(module(TAP_DELAYS_16, {in}, {a, b}, {3, 4, 0, 0, 0}, &status), 0u) << "three taps on two wires";
  // The last word switches the line to float samples. They still pass through 16 bits, where one
  // Q15 step is about 3.1e-5, so they are compared with a tolerance of 1e-4.
  const uint32_t floats = module(DELAY_16, {in}, {out}, {4, 0, 0, 0, 1});
  fillFloats(in, {0.5f, -0.25f, 1.0f, -1.0f});
  run(floats);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(readFloats(out)[k], (Floats{0.5f, -0.25f, 1.0f, -1.0f})[k], 1e-4f);
}

TEST_F(DelayLineTest, MultiTapGainsSumTheirDelayedCopies) {
  const uint32_t in = wire(1, 4), out = wire(1, 4), scratch = wire(1, 4);
  // This class needs a scratch wire besides its input and output; it is refused without one, as
  // the last test of the file checks.
  const uint32_t m = module(GAIN_TAPS, {in}, {out}, {2, 6, 0, 0}, nullptr, {scratch});
  ASSERT_EQ(setArray(m, 12, {0, 2}), DSP_OK);
  ASSERT_EQ(setFloatArray(m, 13, {1.0f, 0.5f}), DSP_OK);
  const Floats y = pumpRamp(m, in, out, 1, 4, 2);
  // The tap at delay 2 joins from frame 2 on, where the sum is 3 + 0.5 x 1 = 3.5; before that only
  // the undelayed tap contributes.
  for (int t = 0; t < 8; ++t) EXPECT_FLOAT_EQ(y[t], ramp(t, 0) + 0.5f * ramp(t - 2, 0)) << t;
}

TEST_F(DelayLineTest, ABlockDelayBeyondItsRingIsWrittenBackAndLagsByTheRing) {
  for (uint32_t classId : {BLOCK_DELAY, BLOCK_DELAY_HEAP}) {
    const uint32_t in = wire(2, 2), out = wire(2, 2);
    Words words{2, 5, 0, 0};
    // BLOCK_DELAY takes one state word fewer than BLOCK_DELAY_HEAP; the rest of the case is the
    // same for both.
    if (classId == BLOCK_DELAY) words.pop_back();
    const uint32_t m = module(classId, {in}, {out}, words);
    const Floats y = pumpRamp(m, in, out, 2, 2, 4);
    // The request for 5 blocks is replaced in the module by the 2 that the ring holds. Two blocks
    // of 2 frames and 2 channels make the 8 leading zeros expected below.
    EXPECT_EQ(word(m, 1), 2u);
    EXPECT_EQ(y, (Floats{0, 0, 0, 0, 0, 0, 0, 0, 1, 101, 2, 102, 3, 103, 4, 104}));
  }
}

TEST_F(DelayLineTest, LoopingSourcesPlayTheirBufferRoundAndRound) {
  for (uint32_t classId : {LOOP, LOOP_SPARE}) {
    const uint32_t out = wire(2, 4);
    const uint32_t m = module(classId, {}, {out}, {3, 0, 0, 0});
    // The buffer holds one channel after the other, 1 2 3 and then 10 20 30, while the output wire
    // is interleaved, so the first frame is 1, 10.
    ASSERT_EQ(setFloatArray(m, 12, {1, 2, 3, 10, 20, 30}), DSP_OK);
    run(m);
    // Four frames from a loop of three wrap inside the block. The next run starts at the second
    // loop frame, so the position must be kept between runs and not reset per block.
    EXPECT_EQ(readFloats(out), (Floats{1, 10, 2, 20, 3, 30, 1, 10}));
    run(m);
    EXPECT_EQ(readFloats(out), (Floats{2, 20, 3, 30, 1, 10, 2, 20}));
    // The buffer was made for 3 frames; a longer loop is refused and the old length stays.
    EXPECT_EQ(setWord(m, 0, 4), DSP_OUT_OF_RANGE);
    EXPECT_EQ(word(m, 0), 3u);
  }
}

// The reader finds its ring through the id that the writer puts on idWire, so a round must run the
// writer first and the reader second. All tests of this fixture share one writer with a ring of
// 16.
class ReaderTest : public DelayLineTest {
 protected:
  void SetUp() override {
    DelayLineTest::SetUp();
    in = wire(1, 4);
    idWire = wire(1, 1);
    writer = module(WRITER, {in}, {idWire}, {0, 16, 0, 0});
  }
  // Writes the ramp 0, 1, 2, ... through the writer (and the reader after it) for `blocks`.
  void pump(uint32_t reader, int blocks) {
    // `t` moves on with the loop and is kept between calls, so a second pump continues the ramp.
    // After pump the newest block holds t - 4 to t - 1, which the expectations rely on.
    for (int b = 0; b < blocks; ++b, t += 4) {
      fillFloats(in, {float(t), float(t + 1), float(t + 2), float(t + 3)});
      run(writer);
      run(reader);
    }
  }
  uint32_t in = 0, idWire = 0, writer = 0;
  int t = 0;
};

TEST_F(ReaderTest, TheFractionalReaderInterpolatesBehindTheNewestBlock) {
  struct Case {
    float delay;
    uint32_t interpolation;
    float lag;
  };
  // With interpolation 0 the lag equals the delay; with interpolation 1 it is one frame more, so a
  // delay of 1.5 lags by 2.5.
  for (const Case& c : {Case{0.0f, 0, 0.0f}, Case{0.5f, 0, 0.5f}, Case{2.25f, 0, 2.25f}, Case{0.0f, 1, 1.0f},
                        Case{1.5f, 1, 2.5f}}) {
    const uint32_t out = wire(1, 4);
    const uint32_t reader = module(FRACTIONAL_READER, {idWire}, {out}, {0, fbits(c.delay), c.interpolation, 0});
    pump(reader, 3);
    const Floats y = readFloats(out);
    // The ramp goes on through the cases. In the third one t is 36 after the pump, so with a delay
    // of 2.25 the first output must be 32 - 2.25 = 29.75.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(y[k], float(t - 4 + k) - c.lag, 1e-3f) << c.delay << " " << k;
    EXPECT_EQ(word(reader, 3), writer) << "the id it looked up";
  }
  EXPECT_EQ(read(idWire)[0], writer) << "the writer publishes its own id";
}

TEST_F(ReaderTest, MultiTapReadersNormaliseTheirGains) {
  struct Case {
    uint32_t classId;
    Floats gains;
    int32_t exponent;
    Words stored;
  };
  // A gain too large for the format is scaled down by a power of two kept as the exponent: 3.0
  // becomes 0.75 with exponent 2, stored as 0.75 x 32768 = 24576. The Q15 reader packs two gains
  // into a word, the first in the low half; the fract reader uses a word for each.
  const Case cases[] = {
      {TAP_READER_Q15, {0.5f, 0.25f}, 0, {16384u | (8192u << 16)}},
      {TAP_READER_Q15, {3.0f}, 2, {24576}},
      {TAP_READER_FRACT, {0.5f, 0.25f}, 0, {0x40000000, 0x20000000}},
  };
  for (const Case& c : cases) {
    const uint32_t out = wire(1, 4);
    const uint32_t n = uint32_t(c.gains.size());
    const uint32_t reader = module(c.classId, {idWire}, {out}, {n, 0, 0});
    ASSERT_EQ(setFloatArray(reader, 13, c.gains), DSP_OK);
    // Setting the gains is enough to derive the exponent and the stored gains; these readers are
    // never run.
    EXPECT_EQ(int32_t(word(reader, 1)), c.exponent);
    EXPECT_EQ(readArray(reader, 14, uint32_t(c.stored.size())), c.stored);
  }
  const uint32_t out = wire(1, 8);
  // The output block of 8 spans two of the writer's blocks. With the longest delay of 3 the reader
  // needs 11 samples back, and four pumps supply 16.
  const uint32_t reader = module(TAP_READER, {idWire}, {out}, {2, 0});
  ASSERT_EQ(setArray(reader, 10, {1, 3}), DSP_OK);
  ASSERT_EQ(setFloatArray(reader, 12, {1.0f, -1.0f}), DSP_OK);
  pump(reader, 4);
  for (float v : readFloats(out)) EXPECT_FLOAT_EQ(v, 2.0f) << "x[n - 1] - x[n - 3] on a ramp";
}

TEST_F(ReaderTest, AReaderWithoutItsWriterOutputsZeros) {
  const uint32_t out = wire(1, 4);
  const uint32_t reader = module(FRACTIONAL_READER, {idWire}, {out}, {0, 0, 0, 0});
  // A live object of the wrong class, used further down to show that an id which exists is not
  // enough.
  const uint32_t other = module(SHARED_DELAY, {in}, {in}, {2, 0, 0, 0});
  pump(reader, 1);
  // First proves that the pair works, so that the zeros below can be put down to the id alone.
  ASSERT_NE(read(out), Words(4, 0));
  // The id on the wire is rewritten after the writer ran.
  const auto runWithId = [&](uint32_t id) {
    fillFloats(in, {1, 2, 3, 4});
    run(writer);
    // The order matters: the writer publishes its own id whenever it runs, so the substitute has
    // to be written after it and before the reader.
    fill(idWire, {id});
    run(reader);
  };
  runWithId(0);
  EXPECT_EQ(read(out), Words(4, 0)) << "id 0";
  runWithId(4242);
  EXPECT_EQ(read(out), Words(4, 0)) << "no such object";
  runWithId(other);
  EXPECT_EQ(read(out), Words(4, 0)) << "an object of another class";
  runWithId(in);
  EXPECT_EQ(read(out), Words(4, 0)) << "a wire";
  // The writer renamed: its old id names nothing, its new one finds it again.
  const uint32_t oldId = writer;
  ASSERT_EQ(RenameObject(instance(), writer, 30001), DSP_OK);
  // runWithId runs whatever `writer` names, so the fixture has to follow the rename before the
  // next call.
  writer = 30001;
  runWithId(oldId);
  EXPECT_EQ(read(out), Words(4, 0)) << "renamed";
  runWithId(30001);
  EXPECT_NE(read(out), Words(4, 0)) << "found by its new id";
  // A reader block longer than the ring, and a writer whose input wire was reshaped.
  const uint32_t wide = wire(1, 32);
  const uint32_t greedy = module(FRACTIONAL_READER, {idWire}, {wide}, {0, 0, 0, 0});
  // The id on the wire is the valid 30001 at this point, so only the length of the block can cause
  // the zeros.
  run(greedy);
  EXPECT_EQ(read(wide), Words(32, 0)) << "32 words from a ring of 16";
  // The writer is not run again: its ring and id are still there, but its input wire no longer has
  // the shape the ring was filled with, and the reader must notice that itself.
  ASSERT_EQ(WriteWord(instance(), valueAddress(in, 6), 0, 0), DSP_OK);
  fill(idWire, {30001});
  run(reader);
  EXPECT_EQ(read(out), Words(4, 0)) << "reshaped";
}

TEST_F(DelayLineTest, SixteenBitWriterFeedsItsFractReader) {
  const uint32_t in = wire(1, 8), id = wire(1, 1), out = wire(1, 8);
  const uint32_t writer = module(WRITER_16, {in}, {id}, {0, 16, 0, 0});
  const uint32_t reader = module(TAP_READER_Q15, {id}, {out}, {1, 0, 0});
  ASSERT_EQ(setArray(reader, 11, {2}), DSP_OK);
  ASSERT_EQ(setFloatArray(reader, 13, {0.5f}), DSP_OK);
  Words x;
  for (int k = 0; k < 8; ++k) x.push_back(uint32_t(k) << 24);
  fill(in, x);
  run(writer);
  run(reader);
  const Words y = read(out);
  // The comparison starts at frame 2 because earlier ones reach back before the stream. Frame 5
  // must be near half of 3 << 24; the tolerance of 65536 is one step of a 16-bit sample seen in a
  // 32-bit word.
  for (int k = 2; k < 8; ++k) EXPECT_NEAR(double(int32_t(y[k])), double(int32_t(x[k - 2])) / 2, 65536.0) << k;
  // A fract reader of a 32-bit writer does not pair with this one.
  const uint32_t wrong = module(TAP_READER_FRACT, {id}, {out}, {1, 0, 0});
  run(wrong);
  EXPECT_EQ(read(out), Words(8, 0));
}

TEST_F(DelayLineTest, TheFifoPairPassesBlocksAndRefusesAnyOtherPeer) {
  const uint32_t in = wire(2, 4), out = wire(2, 4), narrow = wire(1, 4);
  const uint32_t writer = module(FIFO_WRITER, {in}, {}, {8, 0, 0, 0, 0});
  const uint32_t reader = module(FIFO_READER, {}, {out});
  // Its wire has one channel where the writer has two, so a valid reference still must not pass
  // any samples.
  const uint32_t misfit = module(FIFO_READER, {}, {narrow});
  const uint32_t stranger = module(SHARED_DELAY, {in}, {out}, {2, 0, 0, 0});
  const auto point = [&](uint32_t at, HeapRef target) {
    ASSERT_EQ(WriteWord(instance(), valueAddress(at, 8), target, 0), DSP_OK);
  };
  // Readers are pointed at their writer after creation by writing the reference into member 8;
  // until then they have no peer.
  point(reader, ref(writer));
  point(misfit, ref(writer));
  for (int b = 0; b < 3; ++b) {
    fillFloats(in, Floats(8, float(b + 1)));
    run(writer);
    run(reader);
    EXPECT_EQ(readFloats(out), Floats(8, float(b + 1)));
  }
  // Both words stand at 3 after three rounds, so the reader's progress is recorded in the writer
  // as well as the writer's own.
  EXPECT_EQ(word(writer, 1), 3u);
  EXPECT_EQ(word(writer, 2), 3u);
  // The wire is filled with 9 first, so the zeros must come from the reader itself and cannot be
  // left over from before.
  fill(narrow, Words(4, 9));
  run(misfit);
  EXPECT_EQ(read(narrow), Words(4, 0)) << "channels differ";
  // The targets are no reference at all, an object of another class, a reference one off the
  // writer's start, a wire and a value near the top of the 32-bit range.
  for (HeapRef target : {HeapRef(0), ref(stranger), HeapRef(ref(writer) + 1), ref(in), HeapRef(0xFFFFFF00)}) {
    point(reader, target);
    fill(out, Words(8, 9));
    run(reader);
    EXPECT_EQ(read(out), Words(8, 0)) << target;
  }
  // The writer's indices rewritten far outside its ring.
  point(reader, ref(writer));
  ASSERT_EQ(WriteWord(instance(), valueAddress(writer, 8 + 3), 0xFFFFFFF0u, 0), DSP_OK);
  ASSERT_EQ(WriteWord(instance(), valueAddress(writer, 8 + 4), 0x7FFFFFF0u, 0), DSP_OK);
  // No output is compared here; both runs only have to complete, whatever the indices say.
  run(writer);
  run(reader);
}

TEST_F(DelayLineTest, OverlapAddOnARingSumsOverlappingFrames) {
  const uint32_t in = wire(1, 4), out = wire(1, 2), fin = wire(1, 4), fout = wire(1, 2);
  const uint32_t ola = module(RING_OLA, {in}, {out}, {0, 4, 0});
  const uint32_t fract = module(RING_OLA_FRACT, {fin}, {fout}, {0, 4, 0});
  for (int b = 0; b < 3; ++b) {
    fillFloats(in, Floats(4, 1.0f));
    fill(fin, Words(4, 0x40000000));
    run(ola);
    run(fract);
  }
  // Each run takes in 4 frames and gives out 2, so two blocks overlap in every output frame once
  // running: 1 + 1 = 2. In fract, 0x40000000 twice would be 0x80000000, one more than the largest
  // positive value.
  EXPECT_EQ(readFloats(out), (Floats{2, 2}));
  EXPECT_EQ(read(fout), (Words{0x7FFFFFFF, 0x7FFFFFFF})) << "saturated";
  int32_t status = DSP_OK;
  EXPECT_EQ(module(RING_OLA, {in}, {out}, {0, 3, 0}, &status), 0u) << "B_in beyond the capacity";
  EXPECT_EQ(setWord(ola, 1, 400), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(ola, 1), 4u);
}

TEST_F(DelayLineTest, TheSlidingWindowPrependsTheLastFrames) {
  const uint32_t in = wire(2, 2), out = wire(2, 5);
  const uint32_t m = module(SLIDING, {in}, {out}, {0, 3, 0});
  const Floats y = pumpRamp(m, in, out, 2, 2, 3);
  // An output is 5 frames of 2 channels, so the third one starts at value 20. The 3 kept frames
  // outnumber a block of 2, so they come from both earlier blocks: frame 2 from the first, 3 and 4
  // from the second.
  EXPECT_EQ(Floats(y.begin() + 20, y.end()), (Floats{2, 102, 3, 103, 4, 104, 5, 105, 6, 106}));
  int32_t status = DSP_OK;
  EXPECT_EQ(module(SLIDING, {in}, {out}, {0, 2, 0}, &status), 0u) << "2 + 2 frames on a wire of 5";
}

TEST_F(DelayLineTest, TheStimulusPlaysPPassesAndAveragesPPlusOneCaptures) {
  const uint32_t in = wire(2, 2), out = wire(1, 2);
  const uint32_t m = module(STIMULUS, {in}, {out}, {4, 2, 0, 0, 0, 0});
  ASSERT_EQ(setFloatArray(m, 14, {1, 2, 3, 4}), DSP_OK);
  run(m);
  EXPECT_EQ(readFloats(out), Floats(2, 0.0f)) << "idle";
  // Writing 1 into this word starts the measurement; before that the module only outputs zeros, as
  // just checked.
  ASSERT_EQ(setWord(m, 2, 1), DSP_OK);
  Floats played;
  // Six blocks of 2 frames are three rounds of the 4-frame stimulus: two are played and the third
  // is silent while capturing goes on.
  for (int b = 0; b < 6; ++b) {
    fillFloats(in, {1, 2, 3, 4});
    run(m);
    const Floats o = readFloats(out);
    played.insert(played.end(), o.begin(), o.end());
  }
  EXPECT_EQ(played, (Floats{1, 2, 3, 4, 1, 2, 3, 4, 0, 0, 0, 0}));
  EXPECT_EQ(word(m, 2), 0u) << "back to idle by itself";
  const Words capture = readArray(m, 15, 8);
  // Each block carries the same four values, so the capture of 4 frames by 2 channels repeats
  // after four words and holds 0.75 of each input: 0.75, 1.5, 2.25 and 3.
  for (uint32_t k = 0; k < 8; ++k) EXPECT_FLOAT_EQ(bitsf(capture[k]), 0.75f * float(k % 4 + 1)) << k;
  // A capture position the host moved off the block grid stays inside the capture.
  ASSERT_EQ(setWord(m, 2, 1), DSP_OK);
  ASSERT_EQ(WriteWord(instance(), valueAddress(m, 8 + 4), 7, 0), DSP_OK);
  run(m, 3);
}

TEST_F(DelayLineTest, SizesAndDelaysStayInsideTheRings) {
  const uint32_t in = wire(1, 4), out = wire(1, 4);
  const uint32_t shared = module(SHARED_DELAY, {in}, {out}, {4, 0, 0, 0});
  // A refused delay is not treated like a refused size: the delay is set to the largest one
  // allowed, here M + 1 = 5, while the size below goes back to its old 4. The 16-bit line stops at
  // M itself.
  EXPECT_EQ(setWord(shared, 1, 6), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(shared, 1), 5u);
  EXPECT_EQ(setWord(shared, 0, 100), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(shared, 0), 4u);
  const uint32_t line16 = module(DELAY_16, {in}, {out}, {4, 0, 0, 0, 1});
  EXPECT_EQ(setWord(line16, 1, 9), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(line16, 1), 4u);
  // Raw writes past the checks: process clamps every delay and index.
  for (uint32_t m : {shared, line16}) {
    for (uint32_t member : {8u, 9u, 10u}) ASSERT_EQ(WriteWord(instance(), valueAddress(m, member), 0x7FFFFFFF, 0), DSP_OK);
    run(m, 2);
  }
  const uint32_t taps = module(TAP_DELAYS, {in}, {out}, {4, 0, 0});
  // The array takes the value without complaint, so the limit has to be applied when the module
  // runs.
  ASSERT_EQ(setArray(taps, 11, {0xFFFFFFF0u}), DSP_OK);
  run(taps);
  int32_t status = DSP_OK;
  // For this M the sum M + 1 wraps to 0 in 32 bits, so a size computed from it without a check
  // would look tiny.
  EXPECT_EQ(module(SHARED_DELAY, {in}, {out}, {0xFFFFFFFFu, 0, 0, 0}, &status), 0u);
  EXPECT_EQ(module(GAIN_TAPS, {in}, {out}, {1, 4, 0, 0}, &status), 0u) << "no scratch wire";
  EXPECT_EQ(module(WRITER, {in}, {out}, {0, 0, 0, 0}, &status), 0u) << "a ring of nothing";
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
