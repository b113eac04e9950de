// The wake-word engine's fixed-point spectral front end:
// - fftS16 / rfftS16 and fftS32 / rfftS32 at 512 points (the complex forms take 256 points, the
//   real ones 512 samples) beside KissFFT's kiss_fftr and FFTW's r2c (float) at 512 in the same
//   run. The fixed-point transforms work in place, so each iteration first copies the input
//   back (a 1-2 KiB memcpy, BM_Memcpy512 shows its share).
// - "feature-fbank" over a minute of espeak-ng speech (synthetic voiced audio when espeak-ng or
//   sox is missing), and the whole spotting front end feature-fbank -> window-sliding ->
//   featfilter-context -> acmodel-cdnn (440-256-256-120 int8 net): "us/frame" per 10 ms frame
//   and "rtf" (time over the audio's duration).
// - The cepstral kinds over the same minute, 160 samples a call, beside the filter bank:
//   IMFCCDD, integer PMVDR and float PMVDR ("us/frame", "rtf").
// - The spectral denoiser per 16 ms frame of the minute (its 257 power bins from the analyser,
//   computed once), alone and with the analyser, beside speexdsp's preprocessor with only its
//   denoiser on over the same 256-sample frames (when libspeexdsp is there).

#include <benchmark/benchmark.h>
#include <kiss_fftr.h>
#ifdef QW_HAVE_SPEEXDSP
#include <speex/speex_preprocess.h>
#endif
#ifdef QW_HAVE_FFTW
#include <fftw3.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/WakewordBenchSupport.h"
#include "bench/WakewordSpottingFrontEnd.h"
#include "wakeword/core/wwe_core.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/features/wwe_feature_kind_builders.h"
#include "wakeword/frontend/wwe_denoise.h"
#include "wakeword/frontend/wwe_feature_kinds.h"
#include "wakeword/frontend/wwe_elements.h"
#include "wakeword/frontend/wwe_features.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

// Times the signal-processing front end at several depths: bare transforms, feature extractors
// called directly, the same kind of work inside a data-flow graph, and the denoiser. Transform
// cases use a seeded pseudo-random signal, and the others share a minute of audio built once and
// cached. Feature and graph cases count the frames that actually come out, and perFrame() turns
// that count into time per frame and real-time factor. Graph cases must install the elements
// first, and their output goes to a sink that only counts bytes. The denoiser cases work on longer
// frames and report their own figure.
constexpr int kN = 512;

std::vector<int32_t> signal(int n, int amplitude) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  uint32_t s = 17;
  for (int32_t& x : v) {
    // Unsigned arithmetic wraps by definition, so the generator may overflow freely and gives the
    // same sequence on each platform.
    s = s * 1664525u + 1013904223u;
    // Drops the low 8 bits, the least random ones in a generator of this kind, and leaves a
    // non-negative 24-bit number. The result lies between -amplitude and amplitude - 1. For
    // amplitude 12000 the first state is 1042201148, shifted 4071098, remainder 15098, sample
    // 3098.
    x = static_cast<int32_t>(s >> 8) % (2 * amplitude) - amplitude;
  }
  return v;
}

template <typename T, void (*Transform)(const int16_t*, int, T*, int*)>
void fixedTransform(benchmark::State& state, int points, int tableSize, int amplitude) {
  const std::vector<int16_t> t = wwe::features::twiddleTable(tableSize);
  const std::vector<int32_t> input = signal(kN, amplitude);
  // Narrows the signal to the transform's type, so the amplitude must fit it: 12000 does for 16
  // bits, while 200000 is used with 32 bits only.
  std::vector<T> source(input.begin(), input.end()), data(source.size());
  for (auto _ : state) {
    // Without this the second iteration would transform the output of the first, and the values
    // would drift away from the intended input.
    std::memcpy(data.data(), source.data(), source.size() * sizeof(T));
    int e = 0;
    Transform(t.data(), points, data.data(), &e);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
}

// A complex point takes two values, so 256 points fill the same 512 values that the real transform
// takes as 512 samples. Both use a table built for 512.
void BM_FftS16(benchmark::State& s) { fixedTransform<int16_t, fftS16>(s, kN / 2, kN, 12000); }
void BM_RfftS16(benchmark::State& s) { fixedTransform<int16_t, rfftS16>(s, kN, kN, 12000); }
void BM_FftS32(benchmark::State& s) { fixedTransform<int32_t, fftS32>(s, kN / 2, kN, 200000); }
void BM_RfftS32(benchmark::State& s) { fixedTransform<int32_t, rfftS32>(s, kN, kN, 200000); }
BENCHMARK(BM_FftS16);
BENCHMARK(BM_RfftS16);
BENCHMARK(BM_FftS32);
BENCHMARK(BM_RfftS32);

void BM_Memcpy512(benchmark::State& state) {
  std::vector<int32_t> a(kN, 1), b(kN);
  for (auto _ : state) {
    // Moves 2048 bytes, the amount the 32-bit cases restore per iteration. The 16-bit cases
    // restore half of that.
    std::memcpy(b.data(), a.data(), a.size() * sizeof(int32_t));
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy512);

void BM_KissFftr512(benchmark::State& state) {
  const std::vector<int32_t> input = signal(kN, 12000);
  std::vector<float> data(input.begin(), input.end());
  // A real transform of 512 samples has 257 distinct bins, 0 to 256. The output is separate from
  // the input, so nothing has to be copied back between iterations.
  std::vector<kiss_fft_cpx> out(kN / 2 + 1);
  kiss_fftr_cfg cfg = kiss_fftr_alloc(kN, 0, nullptr, nullptr);
  for (auto _ : state) {
    kiss_fftr(cfg, data.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  kiss_fft_free(cfg);
}
BENCHMARK(BM_KissFftr512);

#ifdef QW_HAVE_FFTW
void BM_FftwR2c512(benchmark::State& state) {
  const std::vector<int32_t> input = signal(kN, 12000);
  float* in = fftwf_alloc_real(kN);
  fftwf_complex* out = fftwf_alloc_complex(kN / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(kN, in, out, FFTW_MEASURE);
  // Filled after planning, because FFTW_MEASURE runs trial transforms that overwrite both arrays.
  // The plan then leaves its input intact, as out-of-place r2c plans do by default, so the
  // iterations see equal data.
  for (int k = 0; k < kN; ++k) in[k] = static_cast<float>(input[static_cast<size_t>(k)]);
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}
BENCHMARK(BM_FftwR2c512);
#endif

// A minute of 16 kHz speech: espeak-ng in a few voices, or a voiced synthetic signal.
const std::vector<int16_t>& minuteOfSpeech() {
  static const std::vector<int16_t> audio = [] {
    std::vector<int16_t> x;
    const char* raw = "/tmp/qw-feature-bench-speech.raw";
    const std::string command =
        "(for v in en en-us+f3 en+m3; do espeak-ng -v $v --stdout 'Turn the music up and play the next "
        "song, what is the weather like in Berlin tomorrow, call my sister and tell her I will be late "
        "for dinner tonight.'; done) | sox -t wav - -t raw -r 16000 -b 16 -c 1 -e signed " + std::string(raw) +
        " 2>/dev/null";
    // The shell returns the status of the last command in the pipe, sox, so a failing espeak-ng
    // may go unnoticed here. The length check below covers that case.
    if (std::system(command.c_str()) == 0) {
      std::ifstream in(raw, std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      x.resize(bytes.size() / 2);
      std::memcpy(x.data(), bytes.data(), x.size() * 2);
      std::remove(raw);
    }
    // Less than one second counts as no speech. The replacement is eight seconds of a 150 Hz tone
    // whose loudness rises and falls four times a second, as the absolute value doubles the 2 Hz
    // envelope.
    if (x.size() < 16000) {
      x.clear();
      for (int i = 0; i < 16000 * 8; ++i) {
        const double t = i / 16000.0;
        x.push_back(static_cast<int16_t>(4000 * std::sin(2 * M_PI * 150 * t) * std::fabs(std::sin(2 * M_PI * 2 * t))));
      }
    }
    // Repeats the audio and cuts it at 960000 samples. Eight synthetic seconds are 128000 samples,
    // so eight rounds reach 1024000 before the cut. The loop relies on x not being empty, which
    // the fallback above ensures.
    std::vector<int16_t> minute;
    while (minute.size() < 16000u * 60) minute.insert(minute.end(), x.begin(), x.end());
    minute.resize(16000u * 60);
    return minute;
  }();
  return audio;
}

void perFrame(benchmark::State& state, double framesPerIteration) {
  const double frames = framesPerIteration * static_cast<double>(state.iterations());
  // An inverted rate is elapsed time divided by the value, so dividing the frames by 1e6 gives
  // microseconds. With 6000 frames, 10 iterations and 0.3 s this shows 0.3 / 0.06 = 5.
  state.counters["us/frame"] = benchmark::Counter(frames / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Each frame stands for 10 ms of audio. The same 60000 frames are 600 s, so 0.3 s of work gives
  // 0.0005. Frames of another length must not go through this function.
  state.counters["rtf"] = benchmark::Counter(frames * 0.010, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FbankObjectMinute(benchmark::State& state) {
  wweFrontendInstall();
  const std::vector<int16_t>& x = minuteOfSpeech();
  wwe::features::FbankParams p;
  FbankC* c = wwe::features::buildFbank(p);
  FbankOb* ob = fbankCreate(c, 0);
  // One row is enough because a call passes in one 10 ms step and allows one output row. Later
  // calls overwrite it.
  std::vector<int16_t> frame(static_cast<size_t>(c->channels));
  int16_t* rows[1] = {frame.data()};
  int frames = 0;
  for (auto _ : state) {
    // Clears what the extractor carried over from the end of the previous minute, so iterations do
    // equal work and the count from the last one holds for the others.
    fbankReset(ob);
    frames = 0;
    for (size_t at = 0; at + 160 <= x.size(); at += 160) frames += fbankProcess(ob, x.data() + at, 160, rows, 1, nullptr);
    benchmark::DoNotOptimize(frame.data());
  }
  perFrame(state, frames);
  // The extractor was created from c, so it goes first and its constants after it.
  fbankFree(ob);
  fbankFreeC(c);
}
BENCHMARK(BM_FbankObjectMinute)->Unit(benchmark::kMillisecond);

// Puts a raw configuration into the object type that dfSetObject() takes. The name selects the
// definition and has to match the kind of data passed, since data is an untyped pointer. Callers
// run installAll() beforehand.
CntrObject* wrap(const char* name, void* data) {
  const Cntr_Def* def = nullptr;
  Cntr_DefFind(nullptr, name, &def);
  return Cntr_ObjCreate(nullptr, def, data);
}

// A task over the minute from channel "in" to "out"; the output is counted and dropped.
size_t outBytes = 0;
// Reports the whole block as accepted, so the graph never has to wait for or retry its output. The
// total is a global, which limits the sink to one running graph at a time.
size_t takeAll(ByteStream*, const void*, size_t bytes) {
  outBytes += bytes;
  return bytes;
}
const ByteStreamOps kSinkOps = {"bench sink", nullptr, nullptr, nullptr, nullptr, takeAll};

void runMinute(benchmark::State& state, DataFlow* task, size_t bytesPerFrame) {
  const std::vector<int16_t>& x = minuteOfSpeech();
  // Setup errors are caught before the timed loop, with the graph's own message. The caller still
  // releases the task.
  if (dfInitialize(task) != 0) {
    state.SkipWithError(dfErrorDetail(task));
    return;
  }
  size_t frames = 0;
  for (auto _ : state) {
    outBytes = 0;
    // Both streams are new in each pass, as the input has been read to its end by the previous
    // one. The cast only satisfies the parameter type; the stream is there to be read.
    dfSetChannelStream(task, DF_INPUT, "in",
                       wweStreamFromMemory(const_cast<int16_t*>(x.data()), x.size() * 2, 0));
    dfSetChannelStream(task, DF_OUTPUT, "out", wweStreamNew(&kSinkOps, nullptr, 0, 1));
    const int rc = dfRun(task);
    // Running out of input is the expected way to finish. Other codes mean the minute was not
    // processed completely, so the figure is discarded.
    if (rc != DF_RC_END_OF_STREAM) {
      state.SkipWithError(dfErrorDetail(task));
      break;
    }
    // The finished graph still holds its end-of-stream result. Clearing that and resetting the
    // elements prepares it for the next pass.
    dfClearRC(task);
    dfStateChange(task, DF_STATE_RESET);
    // Derives frames from the bytes that left the graph: 480000 bytes at 80 bytes per frame are
    // 6000 frames. A wrong bytesPerFrame would silently distort the reported figures.
    frames = outBytes / bytesPerFrame;
  }
  state.counters["frames"] = static_cast<double>(frames);
  perFrame(state, static_cast<double>(frames));
}

void installAll() {
  wweFrontendInstall();
  wweSearchInstall();
  d527y();
  dfRegisterAll();
}

void BM_FeatureFbankElementMinute(benchmark::State& state) {
  installAll();
  DataFlow* task = wwbench::lineTask({{"feature-fbank", "fb"}});
  dfSetObject(task, "fb.config", wrap("fbank/iconstant2", wwe::features::buildFbank({})));
  // Two bytes for each of 40 channels. This must follow the channel count of the default bank if
  // that changes.
  runMinute(state, task, 2 * 40);
  rcRelease(task);
}
BENCHMARK(BM_FeatureFbankElementMinute)->Unit(benchmark::kMillisecond);

void BM_SpottingFrontEndMinute(benchmark::State& state) {
  installAll();
  DataFlow* task = wwbench::lineTask({{"feature-fbank", "fb"}, {"window-sliding", "ws"},
                                      {"featfilter-context", "fc"}, {"acmodel-cdnn", "am"}});
  // The 120 outputs set here return in the frame size given to runMinute() below, as two bytes
  // each; change both together.
  wwbench::setUpSpottingFrontEnd(task, 256, 120);
  dfSetObject(task, "am.names",
              wrap("nn/descript3", wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"aa"}))));
  dfSetInt(task, "am.use-extras", 0);
  runMinute(state, task, 2 * 120);
  rcRelease(task);
}
BENCHMARK(BM_SpottingFrontEndMinute)->Unit(benchmark::kMillisecond);

// --- the cepstral kinds ------------------------------------------------------------------

// Runs `process(samples, 160)` over the minute, frame by frame, after `reset()`.
template <typename Reset, typename Process>
void kindMinute(benchmark::State& state, Reset reset, Process process) {
  const std::vector<int16_t>& x = minuteOfSpeech();
  int frames = 0;
  for (auto _ : state) {
    reset();
    frames = 0;
    // Steps through 6000 blocks of 160 samples. A call may return no frame while an extractor is
    // still filling its window, so the returned counts are added up instead of assuming one per
    // call.
    for (size_t at = 0; at + 160 <= x.size(); at += 160) frames += process(x.data() + at);
  }
  perFrame(state, frames);
}

void BM_ImfccddObjectMinute(benchmark::State& state) {
  wweFrontendInstall();
  wwe::features::ImfccddParams p;
  p.bank.channels = 23;
  ImfccddC* c = wwe::features::buildImfccdd(p);
  ImfccddOb* ob = imfccddCreate(c);
  // A row holds three values per cepstral coefficient, so the buffer is three times their number.
  std::vector<int16_t> frame(static_cast<size_t>(3 * c->cepstra));
  int16_t* rows[1] = {frame.data()};
  kindMinute(state, [&] { imfccddReset(ob, 1); }, [&](const int16_t* x) { return imfccddProcess(ob, x, 160, rows, 1, nullptr, 0); });
  imfccddFree(ob);
  imfccddFreeC(c);
}
BENCHMARK(BM_ImfccddObjectMinute)->Unit(benchmark::kMillisecond);

void BM_PmvdrObjectMinute(benchmark::State& state) {
  wweFrontendInstall();
  PmvdrC* c = wwe::features::buildPmvdr({});
  PmvdrOb* ob = pmvdrCreate(c);
  std::vector<int16_t> frame(static_cast<size_t>(c->dimension));
  int16_t* rows[1] = {frame.data()};
  kindMinute(state, [&] { pmvdrReset(ob, 1); }, [&](const int16_t* x) { return pmvdrProcess(ob, x, 160, rows, 1, nullptr); });
  pmvdrFree(ob);
  pmvdrFreeC(c);
}
BENCHMARK(BM_PmvdrObjectMinute)->Unit(benchmark::kMillisecond);

void BM_FpmvdrObjectMinute(benchmark::State& state) {
  wweFrontendInstall();
  FpmvdrC* c = wwe::features::buildFpmvdr({});
  FpmvdrOb* ob = fpmvdrCreate(c);
  // This kind writes floats, unlike the two integer kinds above, so its row needs its own type.
  std::vector<float> frame(static_cast<size_t>(c->dimension));
  float* rows[1] = {frame.data()};
  kindMinute(state, [&] { fpmvdrReset(ob, 1); }, [&](const int16_t* x) { return fpmvdrProcess(ob, x, 160, rows, 1, nullptr); });
  fpmvdrFree(ob);
  fpmvdrFreeC(c);
}
BENCHMARK(BM_FpmvdrObjectMinute)->Unit(benchmark::kMillisecond);

// --- the spectral denoiser -----------------------------------------------------------------

constexpr int kDenoiseHop = 256;  // 16 ms frames of 32 ms windows
constexpr int kDenoiseBins = 257;

// The analyser's power frames of the minute as the element hands them to the denoiser.
const std::vector<std::vector<float>>& minutePowerFrames() {
  static const std::vector<std::vector<float>> frames = [] {
    std::vector<std::vector<float>> out;
    PsdC* c = psdConfigCreate(16000, 0.97, 32, 16);
    auto* psd = static_cast<PsdOb*>(rcRetain(psdCreate(c)));
    const std::vector<int16_t>& x = minuteOfSpeech();
    std::vector<uint32_t> power(256);
    // Each call reads 513 samples, the 512 of the window and the one before it, so at starts at 1
    // to make at - 1 valid. The last start within 960000 samples is 1 + 3747 * 256 = 959233, which
    // gives 3748 frames.
    for (size_t at = 1; at + 512 <= x.size(); at += kDenoiseHop) {
      int16_t shift = 0;
      psdFrame(psd, 513, x.data() + at - 1, power.data(), &shift, nullptr);
      // The analyser fills 256 bins but the denoiser takes 257. The last bin keeps this 1.0.
      std::vector<float> p(kDenoiseBins, 1.0f);
      // Undoes the block's common shift and adds 1, so no bin falls below 1. A power of 3 with
      // shift 2 becomes 1 + 12 * 4 = 49.
      for (int i = 0; i < 256; ++i) p[static_cast<size_t>(i)] = static_cast<float>(1.0 + std::ldexp(4.0 * power[static_cast<size_t>(i)], shift));
      out.push_back(std::move(p));
    }
    rcRelease(psd);
    psdConfigFree(c);
    return out;
  }();
  return frames;
}

void denoiseFrames(benchmark::State& state, bool analyse) {
  // Fetched before the timed loop, so building the cache on first use is not charged to the
  // denoiser.
  const std::vector<std::vector<float>>& frames = minutePowerFrames();
  const std::vector<int16_t>& x = minuteOfSpeech();
  DenoiseParams params{16000, 24.0f, 15.0f, 1.0f, 1, 1, 0, 0, 0, 0, 0};
  Denoiser* d = denoiseCreate(&params);
  PsdC* c = psdConfigCreate(16000, 0.97, 32, 16);
  auto* psd = static_cast<PsdOb*>(rcRetain(psdCreate(c)));
  std::vector<float> work(kDenoiseBins);
  std::vector<uint32_t> power(256);
  for (auto _ : state) {
    denoiseReset(d);
    for (size_t k = 0; k < frames.size(); ++k) {
      // Repeats the analysis on the samples the cached frame came from, since k * 256 equals at -
      // 1 there, and then ignores the result. Both variants thus denoise identical data, and their
      // difference is the analyser's cost.
      if (analyse) {
        int16_t shift = 0;
        psdFrame(psd, 513, x.data() + k * kDenoiseHop, power.data(), &shift, nullptr);
        benchmark::DoNotOptimize(power.data());
      }
      // The denoiser is given a scratch copy, so the cached frames stay the same for later
      // iterations and for the other benchmark.
      std::copy(frames[k].begin(), frames[k].end(), work.begin());
      denoiseFrame(d, work.data(), kDenoiseBins, denoiseGate(d, work.data(), kDenoiseBins));
      benchmark::DoNotOptimize(work.data());
    }
  }
  // Does not use perFrame(), whose real-time factor assumes 10 ms frames, while these advance by
  // 16 ms.
  state.counters["us/frame"] = benchmark::Counter(static_cast<double>(frames.size()) * static_cast<double>(state.iterations()) / 1e6,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  rcRelease(psd);
  psdConfigFree(c);
  denoiseFree(d);
}

void BM_DenoiseFrames(benchmark::State& state) { denoiseFrames(state, false); }
BENCHMARK(BM_DenoiseFrames)->Unit(benchmark::kMillisecond);
void BM_PsdAndDenoiseFrames(benchmark::State& state) { denoiseFrames(state, true); }
BENCHMARK(BM_PsdAndDenoiseFrames)->Unit(benchmark::kMillisecond);

#ifdef QW_HAVE_SPEEXDSP
void BM_SpeexDenoiseFrames(benchmark::State& state) {
  // Takes the frame count from the cache, so both denoisers handle the same number of frames. The
  // last one ends at 3748 * 256 = 959488, inside the minute.
  const size_t count = minutePowerFrames().size();
  const std::vector<int16_t>& x = minuteOfSpeech();
  std::vector<spx_int16_t> frame(kDenoiseHop);
  for (auto _ : state) {
    // The preprocessor adapts to the noise it hears, so each pass starts with a new state.
    // Creating and destroying it stays outside the measured time.
    state.PauseTiming();
    SpeexPreprocessState* st = speex_preprocess_state_init(kDenoiseHop, 16000);
    int on = 1, off = 0;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    state.ResumeTiming();
    for (size_t k = 0; k < count; ++k) {
      // speex_preprocess_run() overwrites the frame it is given, so it gets a copy instead of the
      // shared audio.
      std::copy(x.begin() + static_cast<ptrdiff_t>(k * kDenoiseHop), x.begin() + static_cast<ptrdiff_t>((k + 1) * kDenoiseHop),
                frame.begin());
      speex_preprocess_run(st, frame.data());
    }
    state.PauseTiming();
    speex_preprocess_state_destroy(st);
    state.ResumeTiming();
  }
  state.counters["us/frame"] = benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()) / 1e6,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SpeexDenoiseFrames)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
