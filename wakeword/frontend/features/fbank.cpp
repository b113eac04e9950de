// The integer filter-bank feature object: framing, block normalisation, pre-emphasis and
// window, the real FFT, the power spectrum, AGC, the triangular filters and the logarithm.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wakeword/core/wwe_buffer.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/feature_internal.h"
#include "wakeword/frontend/wwe_features.h"

using namespace wwe::features;

// Turns 16-bit samples into scaled log filter-bank values using integer arithmetic. fbankProcess
// cuts the input into overlapping frames, and computeFrame takes each one through normalisation,
// pre-emphasis, FFT, power and channel sums, tracking the shifts in an exponent that the logarithm
// adds back. Samples, the pre-emphasis neighbour and the AGC state carry over between calls, so a
// stream must be fed in order and fbankReset called between unrelated ones. fbankGetFeats runs a
// whole utterance through the object and then a feature context.
struct FbankOb {
  const FbankC* config;
  int32_t frameCount;
  int32_t held;
  // The raw sample just before the current frame, needed to pre-emphasise the frame's first value.
  int16_t carried;
  int16_t* samples;   // L
  int16_t* transform; // N
  uint32_t* power;    // N/2
  int16_t* frame;     // C
  int16_t* logValues; // C, before offset and scale
  // Subtracted from the log-energy, so that it is relative to the width of the bank.
  int16_t energyNorm;
  int32_t flags;
  // Zero or negative: it drops at once for quiet input and climbs back by 1 per frame.
  int32_t agcState;
};

namespace {

constexpr int kAgc = 1;
constexpr int32_t kPreEmphasisQ15 = 31785;  // 0.97

FilterLayout layoutOf(const FbankC* c) { return {c->edges, c->weights, c->channels}; }

WweLogTable logOf(const FbankC* c) { return logTableOf(c->logTable, c->logSize, 1); }

// The window is symmetric and only its first part is stored. With length 400 and 200 entries,
// index 399 reads entry 0 and index 200 reads entry 199.
int16_t windowAt(const FbankC* c, int i) {
  int k = i < c->windowCount ? i : c->length - 1 - i;
  // An odd window's middle sample lies past the stored half: it takes the peak entry.
  if (k >= c->windowCount) k = c->windowCount - 1;
  return static_cast<int16_t>(c->window[k]);
}

// Works on a copy in transform, because the FFT runs in place and the overlapping samples are
// needed again for the next frame.
int16_t computeFrame(FbankOb* ob, int16_t* logEnergy) {
  const FbankC* c = ob->config;
  const int L = c->length, N = c->fftSize, C = c->channels;
  int16_t* x = ob->transform;
  std::memcpy(x, ob->samples, static_cast<size_t>(L) * sizeof(int16_t));
  std::fill(x + L, x + N, int16_t{0});

  int unused = 0;
  const int n = blockNormS16(x, L, 8192, 16384, &unused, ob->carried);
  // The neighbour must be on the same scale as the normalised frame. Positive n means a right
  // shift; n = -3 turns 100 into 800.
  int32_t p = n > 0 ? ob->carried >> n : static_cast<int16_t>(ob->carried * (1 << -n));
  for (int i = 0; i < L; ++i) {
    const int32_t xi = x[i];
    const int64_t d = xi - ((p * kPreEmphasisQ15) >> 15);
    // The window entry is read as unsigned 16-bit, undoing the sign that windowAt's cast gives to
    // entries above 32767.
    x[i] = saturate16((int64_t{static_cast<uint16_t>(windowAt(c, i))} * d) >> 16);
    // x[i] has just been overwritten, so the next step takes the unfiltered value from xi.
    p = xi;
  }
  // The next frame starts shift samples later, so this is the sample before it, kept at its raw
  // scale since the next frame may be normalised differently.
  ob->carried = ob->samples[c->shift - 1];

  // The FFT's own normalisations count in the frame's exponent, as the input's does.
  int exponent = n;
  rfftS16(c->twiddles, N, x, &exponent);
  const int fftShift = exponent - n;
  uint32_t* power = ob->power;
  power[0] = static_cast<uint32_t>(int32_t{x[0]} * x[0]);
  for (int k = 1; k < N / 2; ++k) {
    const int32_t re = x[2 * k], im = x[2 * k + 1];
    // Each square can reach 2^30 and their sum 2^31, which does not fit int32; hence the addition
    // in unsigned.
    power[k] = static_cast<uint32_t>(re * re) + static_cast<uint32_t>(im * im);
  }

  // Squaring doubles the exponent.
  int X = 2 * exponent;
  if ((ob->flags & kAgc) != 0) {
    const int32_t g = 48 * n;
    ob->agcState = g < ob->agcState ? g : std::min(ob->agcState + 1, 0);
    // For steady quiet input with n = -4 the state is -192, so the input's share is (-256 + 192) /
    // 32 = -2 instead of -8. If n then jumps to 0, the state is -191 and the share is 5 for that
    // frame, shrinking as the state recovers. The cap of 416 limits it to 13.
    X = std::min(64 * n - ob->agcState, 416) / 32 + 2 * fftShift;
  }

  const WweLogTable log = logOf(c);
  const uint16_t* weights = c->weights;
  EnergySum energy;
  for (int j = 0; j < C; ++j) {
    // The weight pointer is handed on from channel to channel, so the channels must be visited in
    // ascending order.
    ChannelSum sum = accumulateChannel(power, c->edges, j, &weights);
    // Uses the true exponent rather than X, so AGC does not alter the log-energy.
    energy.add(sum.a, energy.exponent + 16 - 2 * exponent - sum.f);
    const int f = sum.f + X + 2;
    const int16_t value = (X == 0 && sum.a == 0) ? 0 : tableLog(&log, sum.a, f);
    ob->logValues[j] = value;
    ob->frame[j] = scaleFeature(value, c->offsets[j], c->scales[j]);
  }
  if (logEnergy != nullptr) {
    *logEnergy = saturate16(int32_t{tableLog(&log, static_cast<uint32_t>(energy.mantissa),
                                             energy.exponent)} - ob->energyNorm);
  }
  return 0;
}

}  // namespace

extern "C" {

// Returns 0 when the configuration is usable. computeFrame relies on these limits instead of
// checking again.
int fbankCheck(const FbankC* c) {
  if (c == nullptr) return 1;
  const int N = c->fftSize, L = c->length, S = c->shift;
  // The frame must fit the FFT, and a shift of 1 to L keeps samples[shift - 1] inside the frame.
  if (!isPowerOfTwo(N) || N < 4 || N > WWE_FFT_MAX_SIZE || L < 1 || L > N || S < 1 || S > L) return 1;
  // L / 2 rounds down, so a window of 5 may store 2 entries; windowAt covers the middle one.
  if (c->windowCount < 1 || c->windowCount < L / 2 || c->window == nullptr) return 1;
  if (c->twiddleCount < N / 4 + 1 || c->twiddles == nullptr) return 1;
  if (c->logSize < 1 || c->logTable == nullptr) return 1;
  if (c->offsets == nullptr || c->scales == nullptr) return 1;
  return checkLayout(layoutOf(c), c->edgeCount, c->weightCount, N / 2);
}

// The configuration is kept by pointer and must outlive the object.
FbankOb* fbankCreate(const FbankC* c, int flags) {
  if (fbankCheck(c) != 0) return nullptr;
  auto* ob = static_cast<FbankOb*>(memAlloc(sizeof(FbankOb)));
  std::memset(ob, 0, sizeof(FbankOb));
  ob->config = c;
  ob->flags = flags;
  ob->samples = static_cast<int16_t*>(memAlloc(static_cast<size_t>(c->length) * sizeof(int16_t)));
  std::memset(ob->samples, 0, static_cast<size_t>(c->length) * sizeof(int16_t));
  ob->transform = static_cast<int16_t*>(memAlloc(static_cast<size_t>(c->fftSize) * sizeof(int16_t)));
  ob->power = static_cast<uint32_t*>(memAlloc(static_cast<size_t>(c->fftSize / 2) * sizeof(uint32_t)));
  ob->frame = static_cast<int16_t*>(memAlloc(static_cast<size_t>(c->channels) * sizeof(int16_t)));
  ob->logValues = static_cast<int16_t*>(memAlloc(static_cast<size_t>(c->channels) * sizeof(int16_t)));
  // The bank's effective width in bins, whose log the frame log-energy is relative to.
  const uint16_t* e = c->edges;
  const int C = c->channels;
  const int lo = std::max(C - 2, 0), hi = std::max(C - 1, 0);
  // Four channels with edges 0, 4, 8, 12 give (8 + 2) - 4 + 2 = 8 bins.
  const int32_t width = (e[lo] + (e[1] - e[0]) / 2) - e[1] + (e[hi] - e[lo]) / 2;
  const WweLogTable log = logOf(c);
  ob->energyNorm = tableLog(&log, static_cast<uint32_t>(std::max(width, 0)), 0);
  return ob;
}

// Clears the stream state only; the flags and energyNorm stay valid because the configuration is
// unchanged.
void fbankReset(FbankOb* ob) {
  if (ob == nullptr) return;
  std::memset(ob->samples, 0, static_cast<size_t>(ob->config->length) * sizeof(int16_t));
  ob->frameCount = 0;
  ob->held = 0;
  ob->carried = 0;
  ob->agcState = 0;
}

void fbankFree(FbankOb* ob) {
  if (ob == nullptr) return;
  memFree(ob->samples);
  memFree(ob->transform);
  memFree(ob->power);
  memFree(ob->frame);
  memFree(ob->logValues);
  memFree(ob);
}

// Objects made from this configuration still point to it, so free them first.
void fbankFreeC(FbankC* c) {
  if (c == nullptr) return;
  memFree(c->window);
  memFree(c->logTable);
  memFree(c->twiddles);
  memFree(c->edges);
  memFree(c->weights);
  memFree(c->offsets);
  memFree(c->scales);
  memFree(c->extra);
  memFree(c);
}

const FbankC* fbankConfig(const FbankOb* ob) { return ob != nullptr ? ob->config : nullptr; }

// Values of the latest frame before offset and scale; the next frame overwrites them.
const int16_t* fbankLastLogValues(const FbankOb* ob) { return ob != nullptr ? ob->logValues : nullptr; }

// Counts the frames that count more samples would complete. With length 400, shift 160 and nothing
// held, 1000 samples give (1000 - 240) / 160 = 4.
int fbankFramesReady(const FbankOb* ob, int count) {
  if (ob == nullptr || count < 0) return 0;
  const int D = ob->config->length - ob->config->shift;
  if (ob->held + count < D || D < 0) return 0;
  return (ob->held + count - D) / ob->config->shift;
}

int fbankProcess(FbankOb* ob, const int16_t* samples, int count, int16_t** frames, int maxFrames,
                 int16_t* logEnergy) {
  if (ob == nullptr || samples == nullptr || count <= 0) return 0;
  const FbankC* c = ob->config;
  const int L = c->length, S = c->shift, C = c->channels;
  int stored = 0;
  frameSamples(ob, L, S, samples, count, [&] {
    int16_t energy = 0;
    computeFrame(ob, &energy);
    storeFrame(ob->frame, C, energy, frames, logEnergy, maxFrames, &stored);
  });
  return stored;
}

// Returns 1 on success and 0 on failure, the reverse of fbankCheck. Any nonzero passes value means
// two warm-up runs before the run whose output is returned.
int fbankGetFeats(FbankOb* given, const FbankC* config, FcontextOb* givenContext,
                  const FcontextDef* contextDef, int passes, const int16_t* samples, int count,
                  int16_t*** features, int* frameCount, int* dimension, int16_t** logEnergy) {
  if (!startContextFeats("fbankGetFeats", given, config, givenContext, contextDef, samples, count, features, frameCount,
                         dimension, logEnergy)) {
    return 0;
  }

  FbankOb* ob = given;
  if (ob != nullptr) {
    fbankReset(ob);
  } else {
    ob = fbankCreate(config, 0);
    if (ob == nullptr) {
      std::printf("Error: featOb is NULL\n");
      return 0;
    }
  }
  FeatsContext opened;
  FcontextOb* context = opened.open(givenContext, contextDef) ? opened.context : nullptr;
  const int C = ob->config->channels;
  int ok = 0;
  int16_t* matrix = nullptr;
  int16_t** rows = nullptr;
  int16_t* energies = nullptr;
  int16_t* contextOut = nullptr;
  int contextFrames = 0, contextDim = 0;
  auto runOnce = [&](int16_t** frameRows, int frames, int16_t* energyOut) {
    return fbankProcess(ob, samples, count, frameRows, frames, energyOut);
  };
  if (context != nullptr) {
    const int F = fbankFramesReady(ob, count);
    // At least one row is allocated, so input too short for a frame still gets valid arrays.
    matrix = static_cast<int16_t*>(memAlloc(static_cast<size_t>(std::max(F, 1)) * C * sizeof(int16_t)));
    rows = static_cast<int16_t**>(memAlloc(static_cast<size_t>(std::max(F, 1)) * sizeof(int16_t*)));
    for (int k = 0; k < F; ++k) rows[k] = matrix + static_cast<size_t>(k) * C;
    if (logEnergy != nullptr) energies = static_cast<int16_t*>(memAlloc(static_cast<size_t>(std::max(F, 1)) * sizeof(int16_t)));
    ok = 1;
    // Warm-up passes: the object carries its state on, the context starts afresh each time.
    for (int pass = 0; passes != 0 && pass < 2 && ok; ++pass) {
      const int got = runOnce(rows, F, nullptr);
      int16_t* discard = nullptr;
      int n = 0, d = 0;
      if (fcontextUpdateS16(context, matrix, got, C, 1, &discard, &n, &d) != 0) ok = 0;
      memFree(discard);
      fcontextReset(context);
    }
    if (ok) {
      // Framing and AGC restart here, so the final run sees the samples from a clean start.
      fbankReset(ob);
      const int got = runOnce(rows, F, energies);
      // The flush makes up for the right context just as the reset's zeros do for the left, so one
      // vector per frame is expected and checked below.
      if (fcontextUpdateS16(context, matrix, got, C, 1, &contextOut, &contextFrames, &contextDim) != 0) {
        ok = 0;
      } else if (contextFrames != F) {
        std::printf("Internal error in feature computation: %d != %d\n", contextFrames, F);
        ok = 0;
      }
      // Runs after a failure too, so a context the caller gave is left ready for the next
      // utterance.
      fcontextReset(context);
    }
  }
  if (ok) {
    // contextOut is freed below, so the returned rows must not point into it.
    int16_t** out = rowMatrix(contextOut, contextFrames, contextDim);
    *features = out;
    *frameCount = contextFrames;
    *dimension = contextDim;
    if (logEnergy != nullptr) {
      *logEnergy = energies;
      // Ownership has passed to the caller; clearing the pointer keeps the cleanup below from
      // freeing the array.
      energies = nullptr;
    }
  }
  memFree(contextOut);
  memFree(energies);
  memFree(rows);
  memFree(matrix);
  if (ob != given) fbankFree(ob);
  return ok;
}

}  // extern "C"
