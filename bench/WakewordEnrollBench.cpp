// Enrollment of one 3 s recording at 48 kHz (espeak-ng speech padded with a microphone's noise
// floor) into a small EFT recogniser with 0, 6 and 18 noisy copies (one noise wave; 6: two levels
// of three reverberation passes, 18: six levels). Counters: the real-time factor and the shares of
// resampling, the copies' mixing and reverberation, features (clean and every copy) and the
// phrase search, each measured alone on the same data in the same run.
// Anchor: the feature pass alone over the same 3 s at 16 kHz.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "wakeword/adapt/trig/enroll_internal.h"
#include "wakeword/adapt/tests/EnrollFixture.h"
#include "wakeword/adapt/recog/wwe_adapt_recognise.h"

namespace {

using namespace wwe_adapt_enroll::testing;
using Clock = std::chrono::steady_clock;

// Measures what it costs to enroll a spoken phrase, and how that cost divides among the stages.
// The recording is synthesised once and kept at two rates: enrollment takes the 48 kHz form, while
// the stages measured alone take the form they need. BM_Enroll first times the complete call, then
// runs the stages one by one with its own clock and reports them as fractions of a complete
// enrollment. The noise description is a web of pointers into one object, which has to stay in
// place while the recogniser refers to it.
constexpr int kRate = 48000;
constexpr double kSeconds = 3.0;

struct Data {
  std::vector<int16_t> input48k, speech16k;
  bool ok = false;
  // When synthesis fails, ok stays false and both benchmarks skip instead of measuring an empty
  // recording.
  Data() {
    wwsearch::testing::Utterance speech;
    if (!speak("hello computer", "en-us", 50, 175, &speech)) return;
    std::vector<int16_t> raw(speech.samples.begin(), speech.samples.end());
    std::vector<int16_t> x = at16k(raw, speech.sampleRate);
    // 3 s at 16 kHz, then the same recording at 48 kHz by sample repetition (the enrollment
    // resamples it back).
    x.resize(static_cast<size_t>(kSeconds * 16000), 0);
    // Moves the last 8000 samples, half a second, to the front. For speech shorter than 2.5 s
    // these are zeros from the resize, so the phrase gets silence before it as well as after it.
    std::rotate(x.begin(), x.end() - 8000, x.end());
    speech16k = padded(std::vector<short>(x.begin(), x.end()), 16000, 0, 0);
    // Writes each sample three times, since 48000 / 16000 = 3: the samples 5, 9 become 5, 5, 5, 9,
    // 9, 9.
    for (int16_t v : speech16k) input48k.insert(input48k.end(), 3, v);
    ok = true;
  }
};

const Data& data() {
  static const Data d;
  return d;
}

// One noise wave of `levels` levels with two room responses each (three passes per level).
struct Noise {
  // The structs below hold raw pointers to this object's members and vector storage. A copied
  // Noise would still point into the original, and resizing a vector after construction could
  // leave pointers dangling.
  std::vector<int16_t> samples;
  float rate = 16000;
  CntrWave wave{};
  AdaptSharedData shared{};
  std::vector<int32_t> levels;
  std::vector<int16_t> taps;
  std::vector<int16_t*> rows[2];
  ArrayS2D impulses[2]{};
  std::vector<AdaptReverbSpec> specs;
  AdaptNoiseLevel level{};
  int32_t index = 0;
  std::vector<int32_t> values = std::vector<int32_t>(23, 0);

  explicit Noise(int levelCount) {
    std::mt19937 random(3);
    samples.resize(16000 * 4);
    // Gives values from -3000 to 3000, as the remainder lies between 0 and 6000. The fixed seed
    // repeats the same four seconds in each run.
    for (int16_t& v : samples) v = static_cast<int16_t>(static_cast<int>(random() % 6001) - 3000);
    wave = CntrWave{static_cast<uint32_t>(samples.size()), samples.data(), 1, &rate};
    shared = AdaptSharedData{4, 1, nullptr, 1, &wave};
    const uint32_t length = 1600;
    // One block holds two responses of four rows with 1600 taps each. It gets its full size here,
    // before row pointers are taken. Response 1, row 2 starts at (1 * 4 + 2) * 1600 = 9600.
    taps.assign(2 * 4 * length, 0);
    for (int i = 0; i < 2; ++i) {
      for (uint32_t r = 0; r < 4; ++r) {
        int16_t* row = taps.data() + (i * 4 + r) * length;
        for (uint32_t t = 0; t < length; ++t) {
          row[t] = static_cast<int16_t>(t == 0 ? 4096 : (static_cast<int>(random() % 801) - 400) * (length - t) / length);
        }
        rows[i].push_back(row);
      }
      impulses[i] = ArrayS2D{{4, length}, 4 * length, taps.data() + i * 4 * length, rows[i].data()};
    }
    // Two levels give 5 * 1024 and 8 * 1024; six go up to 20 * 1024. The loop must finish before
    // levels.data() is stored in level.
    for (int l = 0; l < levelCount; ++l) levels.push_back((5 + 3 * l) * 1024);
    specs.assign(levels.size(), AdaptReverbSpec{2, 0, 400, 800, impulses});
    level = AdaptNoiseLevel{static_cast<uint32_t>(levels.size()), levels.data(), specs.data()};
    values[3] = 210, values[4] = 2, values[5] = 500, values[6] = 18, values[7] = 10, values[22] = -1;
  }
  // The result borrows values, index and level from this object, so it is valid only as long as
  // the Noise. With no levels the noise fields keep their zero values and no copies are requested.
  AdaptTriggerEnrollSettings settings() {
    AdaptTriggerEnrollSettings s{};
    s.valueCount = static_cast<uint32_t>(values.size());
    s.values = values.data();
    if (!levels.empty()) {
      s.noiseWaveCount = 1;
      s.noiseWaveShared = &index;
      s.noiseLevels = &level;
    }
    return s;
  }
};

// Mean seconds of `work` after one warm-up run.
template <typename F>
double secondsOf(F&& work, int repeats = 5) {
  // The first run is left out of the mean, so one-time setup and cold caches do not count.
  work();
  const auto start = Clock::now();
  for (int i = 0; i < repeats; ++i) work();
  return std::chrono::duration<double>(Clock::now() - start).count() / repeats;
}

void BM_Enroll(benchmark::State& state) {
  const Data& d = data();
  if (!d.ok) {
    state.SkipWithError("libespeak-ng cannot synthesise here");
    return;
  }
  const int copies = static_cast<int>(state.range(0));
  Recogniser r;
  r.fit(d.speech16k);
  r.task.objectVersion = 900;
  // Three passes per level turn the requested copies into levels: 18 gives 6, 6 gives 2 and 0
  // gives none.
  Noise noise(copies / 3);
  r.adapt->shared = &noise.shared;
  r.adapt->sharedCount = 1;
  AdaptTriggerEnrollSettings settings = noise.settings();
  // A modifiable copy, because the shared recording is const and the input struct takes a plain
  // pointer.
  std::vector<int16_t> input = d.input48k;
  uint32_t sets = 0;
  for (auto _ : state) {
    AdaptTriggerEnrollInput in{-1, static_cast<uint32_t>(input.size()), input.data(), kRate, INT32_MIN, 0, 0, nullptr,
                               0, nullptr, nullptr};
    AdaptTriggerEnrollData entry{};
    if (addTriggerEnrollment(r.adapt, ADAPT_TASK_TRIG, &r.task, &r.recog, &settings, &in, &entry) != 0) {
      state.SkipWithError(r.adapt->lastError != nullptr ? r.adapt->lastError : "enrollment failed");
      break;
    }
    // Kept for the feature share below, which needs the number of feature sets one enrollment
    // produced.
    sets = entry.featureSetCount;
    enrollDataFree(r.adapt, &entry);
  }

  // The parts, each alone on the same data.
  const double enroll = secondsOf([&] {
    AdaptTriggerEnrollInput in{-1, static_cast<uint32_t>(input.size()), input.data(), kRate, INT32_MIN, 0, 0, nullptr,
                               0, nullptr, nullptr};
    AdaptTriggerEnrollData entry{};
    addTriggerEnrollment(r.adapt, ADAPT_TASK_TRIG, &r.task, &r.recog, &settings, &in, &entry);
    enrollDataFree(r.adapt, &entry);
  });
  // Includes freeing the resampled wave, so repeated runs do not pile up memory.
  const double resample = secondsOf([&] {
                            float rate = kRate;
                            const CntrWave in{static_cast<uint32_t>(input.size()), input.data(), 1, &rate};
                            freeWave(resampleWave(nullptr, &in, 16000));
                          });
  AdaptEnrollParams params{};
  adaptEnrollParams(settings.valueCount, settings.values, &params);
  const wwe_adapt_enroll::CopySource source{d.speech16k.data(), static_cast<uint32_t>(d.speech16k.size()), 16000, 160, 50, 150,
                                            3360, 900, 0};
  // The callback ignores the copies it is given, so this figure covers producing them, without
  // features or search.
  const double mixing = secondsOf([&] {
    wwe_adapt_enroll::makeNoisyCopies(r.adapt, &settings, params, source,
                                      [](const wwe_adapt_enroll::NoisyCopy&) { return 0; });
  });
  int16_t** rows = nullptr;
  int16_t* energy = nullptr;
  int frames = 0, dim = 0;
  const double featurePass = secondsOf([&] {
    // Frees the previous pass's result before making a new one. The last result is kept on
    // purpose: the phrase search below reads rows, frames and dim, so this stage has to run first.
    memFree(rows), memFree(energy);
    adaptSpeech_getFeats(r.adapt, r.recog.features, 0, d.speech16k.data(), static_cast<int>(d.speech16k.size()), &rows,
                         &frames, &dim, &energy, 1);
  });
  const double search = secondsOf([&] {
    int32_t b = 0, e = 0, t = 0, u = 0;
    Seglist *w = nullptr, *p = nullptr, *s = nullptr;
    doPhrasespot(r.adapt, static_cast<FastSearch*>(r.recog.search), r.names, 1, &r.model, r.names, rows, nullptr,
                 frames, dim, &b, &e, -1024.0f, &w, &p, &s, &t, &u);
    seglistFree(w), seglistFree(p), seglistFree(s);
  });
  memFree(rows), memFree(energy);
  // noise is declared after r and therefore destroyed before it. Clearing the pointer keeps the
  // recogniser from holding the address of a dead object.
  r.adapt->shared = nullptr;
  r.adapt->sharedCount = 0;
  state.counters["sets"] = sets;
  state.counters["rtf"] = enroll / kSeconds;
  state.counters["resample"] = resample / enroll;
  state.counters["copies"] = mixing / enroll;
  // One pass was timed, so it is scaled by the number of sets: with 19 sets, a 2 ms pass and a 100
  // ms enrollment, the share is 0.38. The shares come from separate runs and need not add up to 1.
  state.counters["features"] = featurePass * sets / enroll;
  state.counters["search"] = search / enroll;
}

// Anchor: the feature pass alone over the same 3 s.
void BM_FeaturePassAlone(benchmark::State& state) {
  const Data& d = data();
  if (!d.ok) {
    state.SkipWithError("libespeak-ng cannot synthesise here");
    return;
  }
  // Not fitted to the recording as in BM_Enroll, since only its feature object is used here.
  Recogniser r;
  for (auto _ : state) {
    int16_t** rows = nullptr;
    int16_t* energy = nullptr;
    int frames = 0, dim = 0;
    adaptSpeech_getFeats(r.adapt, r.recog.features, 0, d.speech16k.data(), static_cast<int>(d.speech16k.size()), &rows, &frames,
                         &dim, &energy, 1);
    benchmark::DoNotOptimize(rows);
    memFree(rows), memFree(energy);
  }
  // A rate counter with kInvert reports time divided by the value. With 100 iterations taking 0.6
  // s, that is 0.6 / 300 = 0.002.
  state.counters["rtf"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_FeaturePassAlone)->Unit(benchmark::kMillisecond);
// The argument should be a multiple of three, because BM_Enroll divides it by three and drops the
// remainder: 7 would run the same two levels as 6.
BENCHMARK(BM_Enroll)->Arg(0)->Arg(6)->Arg(18)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
