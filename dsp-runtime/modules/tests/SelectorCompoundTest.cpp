// The fractional-delay compound and the two-canceller selector: delays against a delayed sine,
// the delay range, the ids the selector takes, silence through it, and a creation that fails on a
// missing inner class leaving the instance as it was.

#include <cmath>
#include <numbers>
#include <utility>

#include "dsp-runtime/Objects.h"
#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;

// Tests two compound modules, which work through scratch wires handed over at creation besides
// their inputs and outputs. The delay is checked by running a sine through it block by block and
// comparing with the same sine computed at a shifted time. For the selector, a fixture builds the
// wire list in the fixed order the class expects, and the tests then look at object ids, object
// counts and module records around creation. Its failure test swaps the instance's class table and
// must put the full one back before its last check.
constexpr uint32_t FRACTIONAL_DELAY = 0xBEEF0D03, SELECTOR = 0xBEEF4428;

using SelectorCompoundTest = ModuleTest;

TEST_F(SelectorCompoundTest, TheFractionalDelayDelaysASineByWholeAndHalfSamples) {
  // Whole and half-sample rows have the design's gain ripple; rows between lean by up to 0.2
  // sample.
  for (auto [delay, tolerance] : {std::pair{20.0f, 3e-3}, {25.5f, 3e-3}, {123.25f, 7e-3}, {320.0f, 3e-3}}) {
    const uint32_t in = wire(1, 32), out = wire(1, 32), scratch = wire(1, 32);
    // Wires and module are new for each delay, so no history from the previous row remains in the
    // line.
    const uint32_t m = module(FRACTIONAL_DELAY, {in}, {out}, {fbits(delay)}, nullptr, {scratch});
    ASSERT_NE(m, 0u);
    // The sine has a period of 100 samples and amplitude 0.5, so its slope is at most 0.0314 per
    // sample. A lean of 0.2 sample is then an error of about 0.0063, which is why the 123.25 row
    // is allowed 7e-3.
    const double w = 2 * std::numbers::pi * 0.01;
    double worst = 0;
    for (int b = 0; b < 20; ++b) {
      Words x;
      for (int t = 0; t < 32; ++t) x.push_back(uint32_t(int32_t(std::lround(0.5 * std::sin(w * (32 * b + t)) * 0x1p31))));
      fill(in, x);
      run(m);
      // Blocks that start too early are run but not compared. For a delay of 320 the limit is 362,
      // so comparison starts at block 12, sample 384, and eight of the 20 blocks count.
      if (32 * b < delay + 42) continue;  // the line and the FIR still filling
      const Words y = read(out);
      for (int t = 0; t < 32; ++t) {
        const double want = 0.5 * std::sin(w * (32 * b + t - double(delay)));
        worst = std::max(worst, std::fabs(double(int32_t(y[t])) * 0x1p-31 - want));
      }
    }
    EXPECT_LT(worst, tolerance) << delay;
  }
}

TEST_F(SelectorCompoundTest, DelaysOutsideTheLineAreWrittenBackAsTheNearestValidOne) {
  const uint32_t in = wire(1, 8), out = wire(1, 8), scratch = wire(1, 8);
  const uint32_t m = module(FRACTIONAL_DELAY, {in}, {out}, {fbits(20.0f)}, nullptr, {scratch});
  EXPECT_EQ(setWord(m, 0, fbits(10.0f)), DSP_OUT_OF_RANGE);
  EXPECT_EQ(bitsf(word(m, 0)), 20.0f);
  EXPECT_EQ(setWord(m, 0, fbits(400.0f)), DSP_OUT_OF_RANGE);
  // 400 is replaced by the upper limit. The 20 read back above equals both the lower limit and the
  // earlier value, so this row is the one that shows the write-back.
  EXPECT_EQ(bitsf(word(m, 0)), 320.0f);
  EXPECT_EQ(setWord(m, 0, fbits(NAN)), DSP_OUT_OF_RANGE);
  EXPECT_EQ(setWord(m, 0, fbits(320.0f)), DSP_OK);
  int32_t status = DSP_OK;
  EXPECT_EQ(module(FRACTIONAL_DELAY, {in}, {out}, {fbits(20.0f)}, &status), 0u) << "no scratch wire";
}

// The selector's 25 wires at K bins, measuring bins 2 ... 5.
class SelectorTest : public ModuleTest {
 protected:
  static constexpr uint32_t K = 16, FIRST = 2, LAST = 5, MEASURED = LAST - FIRST + 1;

  // The position in the vector is the wire number the selector goes by: 0 to 2 are inputs, 3 and 4
  // outputs, 5 to 24 scratch. Adding or moving an entry shifts the meaning of those after it. The
  // wires are created in the same order, and the id scan in the failure test relies on the last
  // one having the highest id.
  std::vector<uint32_t> wires() {
    const auto spectrum = [&](uint32_t channels) { return wire(channels, 2 * K, true); };
    const auto word1 = [&] { return wire(1, 1); };
    std::vector<uint32_t> w = {spectrum(1), spectrum(2), word1(), spectrum(1), spectrum(2)};
    for (int k = 5; k <= 8; ++k) w.push_back(spectrum(1));                    // w5 ... w8
    w.push_back(spectrum(2));                                                // w9
    w.push_back(word1());                                                    // w10
    w.push_back(wire(1, 2 * MEASURED, true));                                // w11
    for (int k = 12; k <= 14; ++k) w.push_back(wire(1, MEASURED));           // w12 ... w14
    for (int k = 15; k <= 16; ++k) w.push_back(word1());                     // w15, w16
    w.push_back(wire(1, MEASURED));                                          // w17
    w.push_back(wire(1, MEASURED));                                          // w18
    for (int k = 19; k <= 23; ++k) w.push_back(word1());                     // w19 ... w23
    w.push_back(wire(3, MEASURED));                                          // w24
    return w;
  }
  uint32_t selector(const std::vector<uint32_t>& w, int32_t* status = nullptr) {
    return module(SELECTOR, {w[0], w[1], w[2]}, {w[3], w[4]}, {0, 0, 0, 0, 0, 4, 1, 2, 1, FIRST, LAST}, status,
                  std::vector<uint32_t>(w.begin() + 5, w.end()));
  }
  // Walks the instance's object list from id to id until a call returns anything but DSP_OK, and
  // returns the number of objects seen.
  size_t listed() {
    size_t n = 0;
    ObjectRef object;
    for (int32_t s = GetFirstObject(instance(), object); s == DSP_OK; s = GetNextObject(instance(), object.object, object)) {
      ++n;
    }
    return n;
  }
};

TEST_F(SelectorTest, CreationTakesThirtySixIdsAndSilenceStaysSilent) {
  const std::vector<uint32_t> w = wires();
  const uint32_t before = wire(1, 1);
  const uint32_t m = selector(w);
  ASSERT_NE(m, 0u);
  // If the wire before has id n, the compound and its inners take n + 1 to n + 36, and the new
  // wire gets n + 37.
  EXPECT_EQ(wire(1, 1) - before, 37u) << "the compound, its 35 inners, then this wire";
  for (uint32_t k : {0u, 1u, 2u}) fill(w[k], Words(wordCount(w[k]), 0));
  run(m, 4);
  EXPECT_EQ(read(w[3]), Words(wordCount(w[3]), 0));
  EXPECT_EQ(read(w[4]), Words(wordCount(w[4]), 0));
  // Words 0 ... 4 are carried only.
  ASSERT_EQ(setWord(m, 0, fbits(5.0f)), DSP_OK);
  run(m);
  EXPECT_EQ(read(w[3]), Words(wordCount(w[3]), 0));
}

TEST_F(SelectorTest, AMissingInnerClassFailsCreationAndLeavesTheInstanceAsItWas) {
  const std::vector<uint32_t> w = wires();
  std::vector<const ClassRecord*> without;
  const ClassTable& all = ModuleClassTable();
  for (uint32_t k = 0; k < all.count; ++k) {
    if (all.records[k]->classId != 0xBEEF0D29) without.push_back(all.records[k]);
  }
  // The table points into the local vector, so it is valid only while that vector lives and is not
  // resized.
  instance().classTable = ClassTable{without.data(), uint32_t(without.size())};
  const size_t objects = listed(), records = instance().moduleRecords.size();
  int32_t status = DSP_OK;
  EXPECT_EQ(selector(w, &status), 0u);
  EXPECT_NE(status, DSP_OK);
  EXPECT_EQ(listed(), objects);
  EXPECT_EQ(instance().moduleRecords.size(), records);
  ObjectRef object;
  const uint32_t next = wire(1, 1);
  // Ids between the last selector wire and the new wire may have been used up by the failed
  // creation, and none of them may still lead to an object.
  for (uint32_t id = w.back() + 1; id < next; ++id) EXPECT_NE(FindObjectById(instance(), id, object), DSP_OK) << id;
  // Fewer wires than the 25 it reads: refused.
  instance().classTable = ModuleClassTable();
  // The full table is back in place, so the refusal can only come from the missing scratch wires.
  EXPECT_EQ(module(SELECTOR, {w[0], w[1], w[2]}, {w[3], w[4]}, {0, 0, 0, 0, 0, 4, 1, 2, 1, FIRST, LAST}, &status), 0u);
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
