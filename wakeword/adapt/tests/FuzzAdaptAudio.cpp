// libFuzzer entry: the adaptation layer's audio routines on hostile samples and parameters.
// Every call must return without a sanitizer report; outputs are freed.
//
// The first 16 bytes choose the parameters (rates from a table of real and odd rates, speeds,
// spacings, levels, SNRs, segment bounds); the rest are the samples.

#include <cstdint>
#include <cstring>
#include <vector>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

// Runs each audio routine once per input, except that the two whose cost or output can grow far
// beyond the input are skipped above 4000 samples. Params turns the leading bytes into arguments,
// one byte per draw, so adding or reordering draws changes what a saved input means. The
// reverberated and levelled buffers made midway serve again as the noises of the last call, so
// they must be filled before it.
constexpr int32_t kRates[] = {8000, 11025, 16000, 18655, 22050, 44100, 48000, 12000, 1, 50000, 7919, 0};

struct Params {
  const uint8_t* p;
  size_t left;
  // A draw is below both the range and 256: byte 200 gives 2 for a range of 3 and 200 for a range
  // of 600. An empty range or used-up bytes give 0, and neither consumes anything.
  uint32_t next(uint32_t range) {
    if (left == 0 || range == 0) return 0;
    --left;
    return *p++ % range;
  }
};

void freeWave(CntrWave* wave) {
  if (wave == nullptr) return;
  memFree(wave->samples);
  memFree(wave->values);
  memFree(wave);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AdaptObject adapt{};  // verbosity 0: errors are kept, not printed
  if (size < 16) return 0;
  Params params{data, 16};
  std::vector<int16_t> x((size - 16) / 2);
  // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
  if (!x.empty()) std::memcpy(x.data(), data + 16, x.size() * 2);
  const uint32_t count = static_cast<uint32_t>(x.size());
  const int32_t rate = kRates[params.next(sizeof kRates / sizeof kRates[0])];
  const int32_t target = kRates[params.next(sizeof kRates / sizeof kRates[0])];
  // Three values are there because the wave below claims between one and three of them.
  std::vector<float> values = {static_cast<float>(rate), 0.0f, static_cast<float>(params.next(3))};
  CntrWave wave{count, x.data(), static_cast<uint32_t>(1 + params.next(3)), values.data()};

  int32_t begin = 0, end = 0;
  findSpeechEndpoints(&wave, &begin, &end, static_cast<float>(params.next(600)), 0.95f,
                      static_cast<float>(params.next(40)) - 10, static_cast<float>(params.next(20)));
  WaveQualityParams quality{0.88f, 0.02f, static_cast<float>(params.next(3)), 32000, 0};
  memFree(waveQualityCheck(x.data(), count, &quality, 10.0f, static_cast<float>(rate)));
  uint32_t seeds[4];
  parkMillerSequence(x.data(), count, static_cast<int32_t>(params.next(256)) - 128, 4, seeds);
  int16_t* out = nullptr;
  uint32_t outCount = 0;
  if (count <= 4000 &&
      waveOverlapAdd(x.data(), count, rate, 200 + static_cast<int32_t>(params.next(2800)),
                     1 + static_cast<int32_t>(params.next(3000)), static_cast<int>(params.next(2)), &out,
                     &outCount) >= 0)
    memFree(out);
  memFree(filterdba(x.data(), count, rate, 1 + static_cast<int>(params.next(2))));
  // The cap matters for rate pairs such as 1 to 50000, where 4000 samples could grow to 200
  // million.
  if (count <= 4000) freeWave(resampleWave(&adapt, &wave, target));
  const int16_t impulse[] = {4096, -2000, 1000, static_cast<int16_t>(params.next(65536))};
  std::vector<int16_t> reverbed(x.size());
  reverbConvolve(x.data(), reverbed.data(), count, impulse, 4, 1 + params.next(3), static_cast<int>(params.next(2)));
  // The level is set on a copy, so the calls that follow still read the original samples.
  std::vector<int16_t> levelled(x);
  CntrWave levelWave{count, levelled.data(), 1, values.data()};
  // Drawing from count + 1 keeps the start at or below the end, and leaves a valid range when
  // there are no samples.
  waveSetLevel(&levelWave, params.next(count + 1), count, static_cast<int>(params.next(2)),
               static_cast<double>(params.next(120)), static_cast<double>(params.next(50)), 1);
  int32_t original = 0, updated = 0;
  AdaptSegment word{params.next(200), params.next(200)};
  if (noisyWav(&adapt, x.data(), count, nullptr, 0, nullptr, static_cast<int32_t>(params.next(60)) * 1024 - 20480,
               static_cast<int32_t>(params.next(3000)) - 1, rate, 160.0f, &word, static_cast<int>(params.next(2)),
               &original, &updated, &out) == 0 &&
      count > 0)
    memFree(out);
  const int16_t* noises[] = {reverbed.data(), levelled.data()};
  const uint32_t segments[] = {params.next(count + 1), params.next(count + 1)};
  memFree(noiseReverbAugment(x.data(), count, rate, noises, static_cast<double>(params.next(60)) - 20, 2, 1, segments,
                             impulse, 4, 1, noises, segments, static_cast<int>(params.next(2)), 1));
  return 0;
}
