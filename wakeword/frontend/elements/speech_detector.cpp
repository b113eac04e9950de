// The speech detector: short- and long-term levels of a per-frame log energy in 16-bit
// fixed point, and the state machine that finds where speech begins and ends.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_sdet.h"

// Durations are stored as frame counts and thresholds in thousandths. Positions are 32-bit frame
// numbers, while begin and end describe the current or last segment.
struct SpeechDetector {
  uint16_t frameUs;
  uint16_t trailing, leading, maxRecording, minDuration, backoff, tHi;
  uint16_t longLimit, shortLimit;
  uint16_t longCount, shortCount;
  int16_t longLevel, shortLevel;
  uint32_t frame;
  uint32_t start;
  uint32_t begin, end;
  uint16_t silenceThreshold;
  int16_t speechThreshold;
  uint8_t state;
};

namespace {

// Passed as a time to sdetSetParams, this leaves the stored duration alone.
constexpr uint16_t kKeep = 0xffff;

// trunc(ms * 1000 / frame_us + 0.5), held to 16 bits.
uint16_t framesOf(const SpeechDetector* d, uint16_t ms) {
  // Adding half a frame rounds to nearest. With 10000 us frames, 25 ms becomes (25000 + 5000) /
  // 10000 = 3 frames, which msOf turns back into 30 ms.
  const uint32_t frames = (uint32_t{ms} * 1000u + d->frameUs / 2u) / d->frameUs;
  return static_cast<uint16_t>(std::min<uint32_t>(frames, 0xffffu));
}
uint16_t msOf(const SpeechDetector* d, uint16_t frames) {
  return static_cast<uint16_t>(std::min<uint32_t>(uint32_t{frames} * d->frameUs / 1000u, 0xffffu));
}

int16_t clamp16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// The running mean of `count` values with the next value added (the 16-bit rounding of the
// device), or the fixed-weight filter once the count sits at `fixedAt`.
int16_t level(int16_t current, int32_t x, uint16_t count, uint16_t fixedAt, int32_t a, int32_t b,
              int shift) {
  // The added half unit rounds before the shift. The weights sum to the divisor: 236 + 20 = 256
  // for the short level, 31 + 1 = 32 for the long one.
  if (count == fixedAt) return clamp16((a * current + b * x + (1 << (shift - 1))) >> shift);
  const int32_t c = count;
  // With a count of 0 the result is x itself, so the first value sets the level. With a level of
  // 100, a count of 3 and x = 200 it is (300 + 200 + 2) / 4 = 125.
  return clamp16((int32_t{current} * c + x + (c + 1) / 2) / (c + 1));
}

// Handles one value: updates both levels, judges the frame quiet or not, then moves the state
// machine.
void step(SpeechDetector* d, int16_t x, uint32_t f) {
  d->shortLevel = level(d->shortLevel, x, d->shortCount, 12, 236, 20, 8);
  if (d->shortCount < d->shortLimit) {
    // The count climbs one by one for about 100 ms, then jumps to its limit. With 10 ms frames it
    // reaches 11 (110000 us) and the next frame sets it to shortLimit, from where the averaging
    // weight stays constant.
    if (uint32_t{d->frameUs} * d->shortCount > 100000u) {
      d->shortCount = d->shortLimit;
    } else {
      ++d->shortCount;
    }
  }
  // Compares the new short level with the long level from before this frame, so the long level
  // must be updated only afterwards.
  const int32_t v = int32_t{d->shortLevel} - d->longLevel;
  bool quiet = true;
  // Leaving speech and entering it use different thresholds. The speech threshold is signed, so
  // speech can be held while the short level is below the long one.
  if (d->state == SDET_SPEECH) {
    quiet = v < d->speechThreshold;
  } else if (d->state <= SDET_TRAILING) {
    quiet = v < d->silenceThreshold;
  }
  d->longLevel = level(d->longLevel, x, d->longCount, 29, 31, 1, 5);
  if (d->longCount < d->longLimit) {
    if (uint32_t{d->frameUs} * d->longCount <= 80000u) {
      ++d->longCount;
    } else {
      d->longCount = d->longLimit;
    }
  }
  switch (d->state) {
    case SDET_IDLE:
      // Tested before the timeout, so a loud frame arriving just as the leading time runs out
      // still opens a segment.
      if (!quiet) {
        d->begin = f;
        d->state = SDET_ONSET;
      } else if (uint64_t{d->start} + d->leading <= f) {
        d->begin = d->end = d->start;
        d->state = SDET_TIMEOUT;
      }
      break;
    case SDET_ONSET:
      if (quiet) {
        d->begin = 0;
        // Sound must last without a quiet frame: with begin at 10 and tHi of 3, speech is
        // confirmed at frame 13.
        d->state = SDET_IDLE;
      } else if (uint64_t{d->begin} + d->tHi <= f) {
        d->state = SDET_SPEECH;
      }
      break;
    case SDET_SPEECH:
      if (quiet) {
        d->end = f;
        d->state = SDET_TRAILING;
      }
      break;
    case SDET_TRAILING:
      // A loud frame during the pause cancels the end and resumes the same segment, with begin
      // unchanged.
      if (!quiet) {
        d->end = 0;
        d->state = SDET_SPEECH;
      } else if (uint64_t{d->end} + d->trailing <= f) {
        // The length is measured up to the first quiet frame, without the pause. A segment that is
        // too short is dropped and detection goes back to idle.
        if (uint64_t{d->end} < uint64_t{d->begin} + d->minDuration) {
          d->begin = 0;
          d->state = SDET_IDLE;
        } else {
          d->state = SDET_ENDED;
        }
      }
      break;
    default:
      break;
  }
  // Runs after the switch, so it sees the new state; a segment that ended on this frame is not
  // affected. With begin at 10 and a maximum of 100, it fires at frame 109 and sets end to 110,
  // one past the last frame. The 64-bit sums cannot wrap.
  if (d->state >= SDET_ONSET && d->state <= SDET_TRAILING &&
      uint64_t{d->begin} + d->maxRecording <= uint64_t{f} + 1) {
    d->end = f + 1;
    d->state = SDET_LIMIT;
  }
}

// Both comparisons are false for NaN, so NaN is refused too.
bool validThresholds(float silence, float speech) { return silence >= 0 && speech >= -2; }

// Thousandths, held to the field's range: 0.5 becomes 500.
uint16_t silenceUnits(float t) {
  return static_cast<uint16_t>(std::min(std::lround(t * 1000.0f), 65535L));
}
int16_t speechUnits(float t) { return static_cast<int16_t>(std::min(std::lround(t * 1000.0f), 32767L)); }

}  // namespace

extern "C" {

SpeechDetector* sdetCreate(uint16_t leadingMs, uint16_t trailingMs, uint16_t backoffMs,
                           uint16_t maxRecordingMs, float frameSizeMs, float silenceThreshold,
                           float speechThreshold, uint16_t tHiMs, uint16_t minDurationMs,
                           int /*valuesPerFrame*/, uint16_t shortTermMs, uint16_t longTermMs,
                           int* error) {
  // The frame length is kept in whole microseconds. The range test below is written as a negation
  // so that a NaN frame size is refused as well.
  const float frameUs = std::round(frameSizeMs * 1000.0f);
  // A frame that rounds to 0 us would divide every time by zero.
  const bool refused = maxRecordingMs < minDurationMs ||
                       !validThresholds(silenceThreshold, speechThreshold) || shortTermMs == 0 ||
                       shortTermMs >= longTermMs || !(frameUs >= 1.0f && frameUs <= 65535.0f);
  if (refused) {
    if (error != nullptr) *error = 2;
    return nullptr;
  }
  auto* d = static_cast<SpeechDetector*>(memAlloc(sizeof(SpeechDetector)));
  if (d == nullptr) return nullptr;
  std::memset(d, 0, sizeof *d);
  // Must be set before the framesOf calls, which divide by it.
  d->frameUs = static_cast<uint16_t>(frameUs);
  d->leading = framesOf(d, leadingMs);
  d->trailing = framesOf(d, trailingMs);
  d->backoff = framesOf(d, backoffMs);
  d->maxRecording = framesOf(d, maxRecordingMs);
  d->minDuration = framesOf(d, minDurationMs);
  d->tHi = framesOf(d, tHiMs);
  d->shortLimit = framesOf(d, shortTermMs);
  d->longLimit = framesOf(d, longTermMs);
  d->silenceThreshold = silenceUnits(silenceThreshold);
  d->speechThreshold = speechUnits(speechThreshold);
  if (error != nullptr) *error = 0;
  return d;
}

// Each pointer is both input and output: null skips the parameter, and otherwise the value in
// force is written back after rounding. Levels, position and state are not touched.
void sdetSetParams(SpeechDetector* d, uint16_t* leadingMs, uint16_t* trailingMs, uint16_t* backoffMs,
                   uint16_t* maxRecordingMs, uint16_t* tHiMs, uint16_t* minDurationMs,
                   float* silenceThreshold, float* speechThreshold, uint16_t* shortTermMs,
                   uint16_t* longTermMs) {
  if (d == nullptr) return;
  struct Time {
    uint16_t* ms;
    uint16_t SpeechDetector::*frames;
  } const times[] = {{leadingMs, &SpeechDetector::leading},   {trailingMs, &SpeechDetector::trailing},
                     {backoffMs, &SpeechDetector::backoff},   {maxRecordingMs, &SpeechDetector::maxRecording},
                     {tHiMs, &SpeechDetector::tHi},           {minDurationMs, &SpeechDetector::minDuration},
                     {shortTermMs, &SpeechDetector::shortLimit}, {longTermMs, &SpeechDetector::longLimit}};
  for (const Time& t : times) {
    if (t.ms == nullptr) continue;
    if (*t.ms != kKeep) d->*t.frames = framesOf(d, *t.ms);
    *t.ms = msOf(d, d->*t.frames);
  }
  if (silenceThreshold != nullptr) {
    // A negative value means keep the current threshold and only read it back; for the speech
    // threshold below, anything under -2 does the same.
    if (*silenceThreshold >= 0) d->silenceThreshold = silenceUnits(*silenceThreshold);
    *silenceThreshold = static_cast<float>(d->silenceThreshold) / 1000.0f;
  }
  if (speechThreshold != nullptr) {
    if (*speechThreshold >= -2) d->speechThreshold = speechUnits(*speechThreshold);
    *speechThreshold = static_cast<float>(d->speechThreshold) / 1000.0f;
  }
}

void sdetReset(SpeechDetector* d, int keepPosition, int keepLevels) {
  if (d == nullptr) return;
  if (keepPosition == 0) {
    d->frame = 0;
    d->start = 0;
  } else {
    // Frame numbering goes on, and the leading timeout is counted from here.
    d->start = d->frame;
  }
  // Kept levels let the next segment start from the background already learnt; otherwise the
  // averaging starts again from the first value.
  if (keepLevels == 0) {
    d->shortLevel = d->longLevel = 0;
    d->shortCount = d->longCount = 0;
  }
  d->begin = d->end = 0;
  d->state = SDET_IDLE;
}

// Returns the state after the last value, so changes in the middle of a batch are not reported one
// by one. Once a final state is reached, further values move the levels and the frame count but
// not begin or end, until sdetReset.
int sdetProcess(SpeechDetector* d, const int16_t* values, int n) {
  if (d == nullptr) return SDET_IDLE;
  for (int k = 0; k < n; ++k) step(d, values[k], d->frame + static_cast<uint32_t>(k));
  if (n > 0) d->frame += static_cast<uint32_t>(n);
  return d->state;
}

uint32_t sdetBegin(const SpeechDetector* d) { return d != nullptr ? d->begin : 0; }
// The end is exclusive: the first quiet frame after speech, or one past the last frame at the
// length limit. It reads 0 while speech is still going on.
uint32_t sdetEnd(const SpeechDetector* d) { return d != nullptr ? d->end : 0; }
uint32_t sdetFrames(const SpeechDetector* d) { return d != nullptr ? d->frame : 0; }

void sdetFree(SpeechDetector* d) { memFree(d); }

}  // extern "C"
