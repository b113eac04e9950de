// Stream buffers fed through their mailbox with the value operations, as a tuning client feeds
// them, and the players paired with them by id.

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

using Words = std::vector<uint32_t>;

// The mailbox follows the 13 value words, and member numbers run 8 ahead of word indexes. The enum
// below holds plain word indexes for word() and setWord(), so the two kinds must not be mixed.
constexpr uint32_t COMMAND_BUFFER = 0xBEEF0FDB, MAILBOX_MEMBER = 8 + 13;
enum : uint32_t { FILL = 4, PLAYING = 5, PREFILLING = 6, REQUEST = 7, STATE = 8, DISCARDED = 10, WRITE = 11 };

// post() and header() take their sizes from mailboxWords, which buffer() overwrites, so they fit
// only the buffer made last. Each test here makes just one.
class StreamBufferTest : public ModuleTest {
 protected:
  // A stream buffer of an M-word mailbox and an R-word ring, idle, with a prefill threshold.
  uint32_t buffer(uint32_t m, uint32_t r, uint32_t prefill, uint32_t prefilling = 1) {
    idWire = wire(1, 1);
    Words words(13, 0);
    // State 4 is idle, the state in which a start command is needed before data is accepted.
    words[0] = m, words[1] = r, words[2] = prefill, words[PREFILLING] = prefilling, words[STATE] = 4;
    mailboxWords = m;
    return module(COMMAND_BUFFER, {}, {idWire}, words);
  }
  // Payload then header, in the client's order.
  void post(uint32_t b, uint32_t command, const Words& payload) {
    // One word more than the payload area: the header sits last. The payload must not exceed
    // mailboxWords, because the copy below does not check it.
    Words mailbox(mailboxWords + 1, 0);
    std::copy(payload.begin(), payload.end(), mailbox.begin());
    // Three writes: the payload alone, the payload with a zero header, then the real header. A
    // nonzero header announces a command, so it may only appear once the payload is complete.
    ASSERT_EQ(setArray(b, MAILBOX_MEMBER, Words(mailbox.begin(), mailbox.end() - 1)), DSP_OK);
    ASSERT_EQ(setArray(b, MAILBOX_MEMBER, mailbox), DSP_OK);
    // The command is in the top byte and the payload length, in bytes, in the low 24 bits. Command
    // 2 with 8 words gives 0x02000020.
    mailbox.back() = (command << 24) | uint32_t(payload.size() * 4);
    ASSERT_EQ(setArray(b, MAILBOX_MEMBER, mailbox), DSP_OK);
  }
  // Zero means that the buffer has dealt with the command and the mailbox is free again. Nonzero
  // means that the command is still waiting.
  uint32_t header(uint32_t b) { return readArray(b, MAILBOX_MEMBER, mailboxWords + 1).back(); }

  uint32_t idWire = 0;
  uint32_t mailboxWords = 0;
};

Words ramp(uint32_t n, uint32_t from = 1) {
  Words w(n);
  for (uint32_t k = 0; k < n; ++k) w[k] = from + k;
  return w;
}

TEST_F(StreamBufferTest, IdleDiscardsAContinueAndOversizeHeadersAreCounted) {
  const uint32_t b = buffer(8, 16, 0);
  // Command 2 continues a stream that was never started. The mailbox is emptied, but nothing
  // reaches the ring and the state stays idle.
  post(b, 2, ramp(8));
  run(b);
  EXPECT_EQ(header(b), 0u);
  EXPECT_EQ(word(b, FILL), 0u);
  EXPECT_EQ(word(b, STATE), 4u);
  EXPECT_EQ(read(idWire)[0], b) << "the buffer publishes its own id";
  // A start whose length claims more than the mailbox holds.
  Words mailbox(9, 0);
  // The header claims 16777215 bytes where the mailbox holds 32. The count of 1 below comes from
  // this header alone, so the continue dropped earlier was not counted.
  mailbox[8] = (1u << 24) | 0xFFFFFF;
  ASSERT_EQ(setArray(b, MAILBOX_MEMBER, mailbox), DSP_OK);
  run(b);
  EXPECT_EQ(header(b), 0u);
  EXPECT_EQ(word(b, DISCARDED), 1u);
  EXPECT_EQ(word(b, FILL), 0u);
}

TEST_F(StreamBufferTest, PrefillIsReachedOnTheSecondBlock) {
  const uint32_t b = buffer(16, 64, 32);
  // 16 words are only half of the threshold of 32, so prefilling goes on. The continue brings the
  // fill to exactly 32, and reaching the threshold is enough to start playing.
  post(b, 1, ramp(16));
  run(b);
  EXPECT_EQ(word(b, STATE), 7u);
  EXPECT_EQ(word(b, PREFILLING), 1u);
  post(b, 2, ramp(16, 17));
  run(b);
  EXPECT_EQ(word(b, PREFILLING), 0u);
  EXPECT_EQ(word(b, PLAYING), 1u);
  EXPECT_EQ(word(b, FILL), 32u);
}

TEST_F(StreamBufferTest, ABlockThatDoesNotFitStaysInTheMailbox) {
  const uint32_t b = buffer(8, 16, 0, 0);
  post(b, 1, ramp(8));
  run(b);
  ASSERT_EQ(setWord(b, WRITE, 10), DSP_OK);  // fill 10 of 16: 5 words free
  // Eight words do not fit in the free space. They must not be written in part: the header stays
  // set for a later run and the fill stays at 10.
  post(b, 2, ramp(8));
  ASSERT_EQ(setWord(b, REQUEST, 9), DSP_OK);
  run(b);
  EXPECT_NE(header(b), 0u);
  EXPECT_EQ(word(b, FILL), 10u);
  EXPECT_EQ(word(b, REQUEST), 0u);
}

TEST_F(StreamBufferTest, PlayerCountsAnUnderrun) {
  const uint32_t b = buffer(40, 128, 0, 0);
  const uint32_t out = wire(1, 64);
  const uint32_t player = module(0xBEEF0FF2, {idWire}, {out}, {0, 0});
  post(b, 1, ramp(40));
  // The buffer has to run before the player: this run moves the mailbox into the ring and puts the
  // id on idWire, where the player looks for it.
  run(b);
  run(player);
  Words want = ramp(40);
  // The 40 words available come out first and the remaining 24 of the block are zeros. The short
  // block counts as one underrun.
  want.resize(64, 0);
  EXPECT_EQ(read(out), want);
  EXPECT_EQ(word(player, 0), 1u);
  EXPECT_EQ(word(b, FILL), 0u);
}

TEST_F(StreamBufferTest, PlayersIgnoreIdsOfOtherModules) {
  const uint32_t idOfGain = wire(1, 1), out = wire(1, 4), in = wire(1, 4);
  const uint32_t gain = module(0xBEEF0FF6, {in}, {in}, {fbits(1.0f)});
  // The id belongs to a live module, but one of another class. Finding the id is therefore not
  // enough, and the nonzero prefill of out shows that the player writes silence.
  fill(idOfGain, {gain});
  fill(out, {1, 2, 3, 4});
  const uint32_t player = module(0xBEEF0FF2, {idOfGain}, {out}, {0, 0});
  run(player);
  EXPECT_EQ(read(out), (Words{0, 0, 0, 0}));
}

TEST_F(StreamBufferTest, OneShotPlaysAtRateOneAndHalf) {
  const uint32_t b = buffer(4, 16, 0, 0);
  // 16-bit samples 1000, 2000, ..., 8000, two to a word (low half first).
  Words payload;
  // For k = 0 the word holds 1000 in its low half and 2000 in its high half.
  for (uint32_t k = 0; k < 4; ++k) payload.push_back(uint32_t(1000 * (2 * k + 1)) | (uint32_t(1000 * (2 * k + 2)) << 16));
  post(b, 1, payload);
  run(b);
  const uint32_t unused = wire(1, 1), trigger = wire(1, 1), rate = wire(1, 1), out = wire(1, 4);
  for (float r : {1.0f, 0.5f}) {
    // The buffer's id is given in word 6 here, not through a wire. Each rate gets a fresh player,
    // and both start at sample 1000 although the mailbox was posted only once.
    const uint32_t player = module(0xBEEF0D49, {unused, trigger, rate}, {out}, {0, 8, 0, 0, 0, 0, b});
    fill(trigger, {1});
    fillFloats(rate, {r});
    run(player);
    const Words y = read(out);
    for (uint32_t t = 0; t < 4; ++t) {
      // Samples come out in the upper 16 bits. Rate 1 gives 1000, 2000, 3000, 4000. Rate 0.5 puts
      // the odd outputs midway between two samples: 1000, 1500, 2000, 2500.
      const int32_t want = r == 1.0f ? int32_t(1000 * (t + 1)) << 16
                                     : (t % 2 ? int32_t(1000 * (t / 2 + 1) + 500) << 16 : int32_t(1000 * (t / 2 + 1)) << 16);
      EXPECT_EQ(int32_t(y[t]), want) << r << " " << t;
    }
    // The position has 14 fractional bits: four outputs advance it by 4 x 16384 = 65536 at rate 1
    // and by 32768 at rate 0.5.
    EXPECT_EQ(word(player, 5), uint32_t(4 * r * 16384));
  }
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
