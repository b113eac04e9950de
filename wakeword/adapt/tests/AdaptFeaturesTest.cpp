// The recogniser feature object: the kind chosen from a configuration, frames equal to the
// front end's own for each kind, the refusals, and the feature identity CRC.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/features/wwe_feature_kind_builders.h"
#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_buffer.h"
#include "wakeword/frontend/tests/SavedPipeline.h"
#include "wakeword/frontend/tests/StoredPipeline.h"
#include "wakeword/frontend/tests/TestSignals.h"
#include "wakeword/frontend/wwe_modfeature.h"
#include "wakeword/frontend/wwe_feature_kinds.h"
#include "wakeword/frontend/wwe_features.h"
#include "wakeword/search/wwe_search.h"

namespace {

using namespace wwe::features;

// The output width counts the centre frame as well as its neighbours, so a dimension of 15 with 2
// left and 2 right gives 15 * 5 = 75. The definition comes from memAlloc because it becomes part
// of a configuration that is later handed whole to destoryFeatureObC.
FcontextDef* contextDef(int dim, int left, int right) {
  auto* def = static_cast<FcontextDef*>(memAlloc(sizeof(FcontextDef)));
  *def = FcontextDef{dim, left, right, dim * (left + right + 1), 0, nullptr};
  return def;
}

// A configuration holding the kinds named (1 IMFCCDD, 2 float PMVDR, 3 PMVDR, 4 fbank), with a
// two-by-two context over the first context kind unless `context` is false.
AdaptFeatureObC* configOf(std::initializer_list<int> kinds, bool context = true) {
  auto* c = static_cast<AdaptFeatureObC*>(memAlloc(sizeof(AdaptFeatureObC)));
  // Clearing the block gives the kinds that are not named a null pointer and a zero count, which
  // marks them as absent from the configuration.
  std::memset(c, 0, sizeof(AdaptFeatureObC));
  int contextDim = 0;
  for (int kind : kinds) {
    switch (kind) {
      case 1: c->imfccdd = buildImfccdd(ImfccddParams{}), c->imfccddCount = 1; break;
      case 2:
        // The stored float form names its rate in its first field.
        c->fpmvdr = buildFpmvdr(PmvdrParams{}), c->fpmvdrCount = 1, c->fpmvdr->unused0 = 16000;
        break;
      case 3: c->pmvdr = buildPmvdr(PmvdrParams{}), c->pmvdrCount = 1; break;
      case 4: c->fbank = buildFbank(FbankParams{}), c->fbankCount = 1; break;
    }
    // The first listed kind that uses a context fixes its dimension and later ones do not replace
    // it: {3, 4} keeps the 15 of PMVDR, while {1, 4} passes over IMFCCDD and takes the 40 channels
    // of the filter bank.
    if (contextDim == 0 && kind == 2) contextDim = c->fpmvdr->dimension;
    if (contextDim == 0 && kind == 3) contextDim = c->pmvdr->dimension;
    if (contextDim == 0 && kind == 4) contextDim = c->fbank->channels;
  }
  // With IMFCCDD alone contextDim is still 0, so no context is made even when `context` is true.
  // The comma keeps the pointer and its count under the same condition.
  if (context && contextDim > 0) c->context = contextDef(contextDim, 2, 2), c->contextCount = 1;
  return c;
}

struct Feats {
  int rc = -1;
  std::vector<int16_t> values, energy;
  int frames = 0, dim = 0;
};

// Copies a result into vectors and frees the buffers, so the pointers passed in are dead
// afterwards. The frames are read as one contiguous run from m[0], frames * dim values long, and
// the energy has one value per frame. A null m or e leaves its vector empty.
Feats collect(int rc, int16_t** m, int16_t* e, int frames, int dim) {
  Feats f;
  f.rc = rc;
  f.frames = frames;
  f.dim = dim;
  if (m != nullptr && frames > 0) f.values.assign(m[0], m[0] + static_cast<size_t>(frames) * dim);
  if (e != nullptr && frames > 0) f.energy.assign(e, e + frames);
  memFree(m);
  memFree(e);
  return f;
}

// The front end's own whole-utterance frames of the configuration's kind (temporary objects).
Feats reference(const AdaptFeatureObC* c, int kind, const std::vector<int16_t>& x) {
  int16_t** m = nullptr;
  int16_t* e = nullptr;
  int frames = 0, dim = 0, ok = 0;
  const int n = static_cast<int>(x.size());
  switch (kind) {
    // IMFCCDD is the one kind called without the context, which is why its expected width stays 39
    // while the others come out five times as wide as a single frame.
    case 1: ok = imfccddGetFeats(nullptr, c->imfccdd, 0, x.data(), n, &m, &frames, &dim, &e); break;
    case 2: ok = fpmvdrGetFeats(nullptr, c->fpmvdr, nullptr, c->context, 0, x.data(), n, &m, &frames, &dim, &e); break;
    case 3: ok = pmvdrGetFeats(nullptr, c->pmvdr, nullptr, c->context, 0, x.data(), n, &m, &frames, &dim, &e); break;
    case 4: ok = fbankGetFeats(nullptr, c->fbank, nullptr, c->context, 0, x.data(), n, &m, &frames, &dim, &e); break;
  }
  // The front end calls report success as 1, whereas the recogniser functions return 0, so the
  // result is mapped to the recogniser's convention before the two are compared.
  return collect(ok == 1 ? 0 : 1, m, e, frames, dim);
}

// The last argument, 1, asks for the frames after the context. The modfeature test passes 0 there
// and gets the raw frames of the pipeline.
Feats recognise(AdaptObject* adapt, AdaptFeatureOb* ob, const std::vector<int16_t>& x, int passes = 0) {
  int16_t** m = nullptr;
  int16_t* e = nullptr;
  int frames = 0, dim = 0;
  const int rc = adaptSpeech_getFeats(adapt, ob, passes, x.data(), static_cast<int>(x.size()), &m, &frames, &dim, &e, 1);
  return collect(rc, m, e, frames, dim);
}

class AdaptFeatures : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Adapt_create(&adapt), 0); adapt->verbosity = 0; }
  void TearDown() override { Adapt_destroy(adapt); }
  std::string lastError() const { return adapt->lastError != nullptr ? adapt->lastError : ""; }
  // Takes apart the object before the configuration it was created from. The struct of the object
  // needs its own memFree after destoryFeatureOb, while the configuration gets none after
  // destoryFeatureObC.
  void release(AdaptFeatureOb* ob, AdaptFeatureObC* c) {
    EXPECT_EQ(destoryFeatureOb(adapt, ob), 0);
    memFree(ob);
    EXPECT_EQ(destoryFeatureObC(adapt, c), 0);
  }
  AdaptObject* adapt = nullptr;
};

// Each configuration runs twice through the recogniser object and once straight through the front
// end, and the integer frames must agree value for value. The two mixed cases pin the priority
// among kinds: {1, 4} must pick 1 and {3, 4} must pick 3.
TEST_F(AdaptFeatures, EachKindGivesTheFrontEndsFramesAndTiming) {
  const std::vector<int16_t> x = wwe::features::testing::voiced(16000);
  struct Case {
    std::initializer_list<int> kinds;
    int kind;         // expected
    int dimension;    // of one output frame
  } cases[] = {
      {{1}, 1, 39},
      {{2}, 2, 5 * 15},
      {{3}, 3, 5 * 15},
      {{4}, 4, 5 * 40},
      {{1, 4}, 1, 39},   // IMFCCDD comes first
      {{3, 4}, 3, 5 * 15},
  };
  for (const Case& k : cases) {
    AdaptFeatureObC* c = configOf(k.kinds);
    AdaptFeatureOb* ob = createRecog(adapt, c);
    ASSERT_NE(ob, nullptr);
    EXPECT_EQ(ob->kind, k.kind);
    EXPECT_EQ(ob->dimension, k.dimension) << k.kind;
    // The Q9 fields carry nine fractional bits, so 16000 Hz is 8192000 and 10 ms is 5120. The
    // shift agrees with both: 16000 * 10 / 1000 = 160 samples.
    EXPECT_EQ(ob->sampleRateQ9, 16000 * 512);
    EXPECT_EQ(ob->frameShift, 160);
    EXPECT_EQ(ob->framePeriodQ9, 10 * 512);
    const Feats got = recognise(adapt, ob, x);
    const Feats want = reference(c, k.kind, x);
    ASSERT_EQ(got.rc, 0) << lastError();
    ASSERT_EQ(want.rc, 0);
    // About 100 frames fit in 16000 samples at a shift of 160. The lower bound keeps the
    // comparisons below from passing on two empty results.
    EXPECT_GT(got.frames, 90);
    EXPECT_EQ(got.frames, want.frames) << k.kind;
    EXPECT_EQ(got.dim, want.dim);
    EXPECT_EQ(got.values, want.values) << k.kind;
    EXPECT_EQ(got.energy, want.energy) << k.kind;
    // A second call gives the same frames: the objects and the context are reset.
    EXPECT_EQ(recognise(adapt, ob, x).values, got.values) << k.kind;
    uint32_t fromConfig = 0, fromObject = 0;
    EXPECT_EQ(featureConfigCrc(c, &fromConfig), 0);
    EXPECT_EQ(featureObCrc(ob, &fromObject), 0);
    // A mixed configuration also describes a kind that the object did not choose, so its CRC is
    // compared with the object's only when a single kind is present.
    if (k.kinds.size() == 1) EXPECT_EQ(fromConfig, fromObject) << k.kind;
    release(ob, c);
  }
}

// The raw frames of a modfeature pipeline, and the same through a fresh two-by-two context.
struct PipelineFrames {
  int dim = 0, frames = 0, contextDim = 0, contextFrames = 0;
  std::vector<int16_t> raw, context;
};

// Builds the expected values without the recogniser object: the pipeline is run directly and its
// rows are then pushed through a context made here. If the pipeline cannot be created, frames
// stays 0 and the caller's ASSERT_GT stops the test.
PipelineFrames pipelineFrames(const std::string& bytes, const std::vector<int16_t>& x) {
  PipelineFrames out;
  auto* config = static_cast<CntrObject*>(rcRetain(wwe::features::testing::storedPipeline(bytes, "modfeature::config")));
  wwe::detail::ResultHolder holder;
  ModfeatureOb* mf = nullptr;
  if (modfeatureCreate(holder, config, &mf) != 0) return out;
  rcRetain(mf);
  int16_t** rows = nullptr;
  if (modfeatureGetFeats(holder, mf, 1, static_cast<int>(x.size()), x.data(), &out.frames, &out.dim, &rows, nullptr,
                         nullptr) == 0 && out.frames > 0) {
    out.raw.assign(rows[0], rows[0] + static_cast<size_t>(out.frames) * out.dim);
    FcontextDef def{out.dim, 2, 2, out.dim * 5, 0, nullptr};
    buffer* history = static_cast<buffer*>(rcRetain(bufferNew(5, static_cast<size_t>(out.dim) * 2, 1, 0)));
    FcontextOb* context = fcontextCreate(&def, 0, history);
    fcontextReset(context);
    int16_t* flat = nullptr;
    if (fcontextUpdateS16(context, rows[0], out.frames, out.dim, 1, &flat, &out.contextFrames, &out.contextDim) == 0)
      out.context.assign(flat, flat + static_cast<size_t>(out.contextFrames) * out.contextDim);
    memFree(flat);
    fcontextFree(context);
    rcRelease(history);
    // The sample block goes first, because its address is read out of the row table that the next
    // line frees.
    memFree(rows[0]);
    memFree(rows);
  }
  rcRelease(mf);
  rcRelease(config);
  return out;
}

TEST_F(AdaptFeatures, ModfeatureFramesComeFromThePipelineThroughTheContext) {
  wwe::element::testing::installLayer();
  const std::string bytes = wwe::features::testing::savedPipeline(true, 2);
  const std::vector<int16_t> x = wwe::features::testing::voiced(16000);
  const PipelineFrames want = pipelineFrames(bytes, x);
  ASSERT_GT(want.frames, 90);
  auto* c = static_cast<AdaptFeatureObC*>(memAlloc(sizeof(AdaptFeatureObC)));
  std::memset(c, 0, sizeof(AdaptFeatureObC));
  c->modfeature = wwe::features::testing::storedPipelineData(bytes, "modfeature::config");
  c->modfeatureCount = 1;
  // The period and the rate are set by hand for this kind, and the shift expected below follows
  // from them: 16000 * 10 / 1000 = 160.
  c->framePeriodMs = 10;
  c->sampleRate = 16000;
  c->context = contextDef(want.dim, 2, 2);
  c->contextCount = 1;
  AdaptFeatureOb* ob = createRecog(adapt, c);
  ASSERT_NE(ob, nullptr);
  ASSERT_EQ(ob->kind, ADAPT_FEATURES_MODFEATURE) << lastError();
  EXPECT_EQ(ob->frameShift, 160);
  EXPECT_EQ(ob->sampleRateQ9, 16000 * 512);
  EXPECT_EQ(ob->framePeriodQ9, 10 * 512);
  EXPECT_EQ(ob->dimension, 5 * want.dim);
  const Feats through = recognise(adapt, ob, x);
  ASSERT_EQ(through.rc, 0) << lastError();
  EXPECT_EQ(through.frames, want.contextFrames);
  EXPECT_EQ(through.values, want.context);
  int16_t** m = nullptr;
  int frames = 0, dim = 0;
  // With a last argument of 0 the context is bypassed although the configuration defines one, so
  // the frames must equal the raw rows. The energy pointer is null, so the call has to cope
  // without that output.
  ASSERT_EQ(adaptSpeech_getFeats(adapt, ob, 0, x.data(), static_cast<int>(x.size()), &m, &frames, &dim, nullptr, 0), 0);
  EXPECT_EQ(collect(0, m, nullptr, frames, dim).values, want.raw);
  EXPECT_EQ(recognise(adapt, ob, x, 1).rc, 2);
  EXPECT_EQ(lastError(), "Error: can't use multiple passes with modfeature");
  uint32_t fromConfig = 0, fromObject = 0;
  EXPECT_EQ(featureConfigCrc(c, &fromConfig), 0);
  EXPECT_EQ(featureObCrc(ob, &fromObject), 0);
  EXPECT_EQ(fromConfig, fromObject);
  release(ob, c);
}

TEST_F(AdaptFeatures, UnusableConfigurationsAndCallsAreRefused) {
  // A filter bank without a context definition names no kind.
  AdaptFeatureObC* noContext = configOf({4}, false);
  AdaptFeatureOb* ob = createRecog(adapt, noContext);
  ASSERT_NE(ob, nullptr);
  // createRecog hands back an object even though it found no kind, so a non-null result does not
  // mean a usable one: the caller has to look at kind or at the last error.
  EXPECT_EQ(ob->kind, 0);
  EXPECT_EQ(lastError(), "createRecog(): can't determine feature type");
  const std::vector<int16_t> x = wwe::features::testing::voiced(4000);
  EXPECT_EQ(recognise(adapt, ob, x).rc, ADAPT_ERROR_INTERNAL);
  EXPECT_EQ(lastError(), "called adaptSpeech_getFeats() with uninitialized fOb");
  // A kind that is neither 0 nor a known one reaches the other refusal. The object is then
  // released with 9 still in place, so destoryFeatureOb must accept such a value.
  ob->kind = 9;
  EXPECT_EQ(recognise(adapt, ob, x).rc, ADAPT_ERROR_TASK_TYPE);
  EXPECT_EQ(lastError(), "adaptSpeech_getFeats(): unknown feature type");
  release(ob, noContext);

  EXPECT_EQ(createRecog(adapt, nullptr), nullptr);
  EXPECT_EQ(lastError(), "createFeatureOb(): input is NULL");
  EXPECT_EQ(adaptSpeech_getFeats(adapt, nullptr, 0, x.data(), 10, nullptr, nullptr, nullptr, nullptr, 0),
            ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(lastError(), "called adaptSpeech_getFeats() with NULL pointer(s)");
  EXPECT_EQ(destoryFeatureOb(adapt, nullptr), ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(lastError(), "called destoryFeatureOb() with NULL pointer(s)");
  EXPECT_EQ(destoryFeatureObC(adapt, nullptr), ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(lastError(), "called destoryFeatureObC() with NULL pointer(s)");
  uint32_t crc = 0;
  EXPECT_EQ(featureConfigCrc(nullptr, &crc), ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(featureObCrc(nullptr, &crc), ADAPT_ERROR_ARGUMENT);

  // A failed kind computation: no samples' worth of frames through an IMFCCDD object is still
  // fine, but a negative count is refused by the kind.
  AdaptFeatureObC* c = configOf({1});
  ob = createRecog(adapt, c);
  int16_t** m = nullptr;
  int frames = 0, dim = 0;
  EXPECT_EQ(adaptSpeech_getFeats(adapt, ob, 0, x.data(), -5, &m, &frames, &dim, nullptr, 0), ADAPT_ERROR_INTERNAL);
  EXPECT_EQ(lastError(), "adaptSpeech_getFeats(): can't compute features");
  release(ob, c);

  // Passes are refused by the modfeature path before the pipeline is touched.
  EXPECT_EQ(adaptModfeatureGetFeats(adapt, reinterpret_cast<ModfeatureOb*>(&crc), nullptr, 1, x.data(), 10, &m,
                                    &frames, &dim, nullptr, 0),
            2);
  // The call above gets the address of crc as a non-null pointer that is not a pipeline object.
  // Code that read through it before checking the passes would run off a four-byte variable.
  EXPECT_EQ(lastError(), "Error: can't use multiple passes with modfeature");
}

TEST_F(AdaptFeatures, TheIdentityFollowsTheScalarsNotTheArrays) {
  auto crcOf = [](const AdaptFeatureObC* c) {
    uint32_t crc = 0;
    EXPECT_EQ(featureConfigCrc(c, &crc), 0);
    return crc;
  };
  for (int kind : {1, 2, 3, 4}) {
    AdaptFeatureObC* c = configOf({kind});
    const uint32_t base = crcOf(c);
    EXPECT_NE(base, 0u);
    // Array contents are not part of the identity.
    switch (kind) {
      // XOR with a non-zero constant changes the element whatever it holds, so an unchanged CRC
      // cannot come from an unchanged array.
      case 1: c->imfccdd->window[0] ^= 0x55; break;
      case 2: c->fpmvdr->halfWindow[0] += 1.0f; break;
      case 3: c->pmvdr->twiddles[1] += 3; break;
      case 4: c->fbank->window[0] ^= 0x55; break;
    }
    EXPECT_EQ(crcOf(c), base) << kind;
    // The frame shift is.
    switch (kind) {
      case 1: c->imfccdd->shift += 1; break;
      case 2: c->fpmvdr->shift += 1; break;
      case 3: c->pmvdr->shift += 1; break;
      case 4: c->fbank->shift += 1; break;
    }
    EXPECT_NE(crcOf(c), base) << kind;
    EXPECT_EQ(destoryFeatureObC(nullptr, c), 0);
  }
}

// The stream fed for a lone integer PMVDR configuration, checked against python3-crcmod's
// mkCrcFun(0x1DEADBEEF, initCrc=0, rev=False, xorOut=0) over the same big-endian 16-bit words.
TEST_F(AdaptFeatures, IdentityOfAnIntegerPmvdrMatchesCrcmod) {
  AdaptFeatureObC* c = configOf({3}, false);
  const PmvdrC& p = *c->pmvdr;
  std::vector<uint16_t> words = {0, 0, 0, 1};  // IMFCCDD, context, float PMVDR counts; PMVDR count
  for (int v : {int{p.shiftMs}, int{p.windowMs}, int{p.sampleRate}, int{p.unused5}, int{p.shift}, int{p.length},
                int{p.energyCount}, int{p.logSize}, int{p.dimension}}) {
    words.push_back(static_cast<uint16_t>(v));
  }
  words.push_back(0);  // fbank count
  words.push_back(0);  // modfeature count
  std::string hex;
  char buf[8];
  // Four hex digits with the high byte first give the big-endian order. The 4 + 9 + 2 = 15 words
  // make 60 digits, and a rate of 16000 appears among them as 3e80.
  for (uint16_t w : words) std::snprintf(buf, sizeof buf, "%04x", w), hex += buf;
  const std::string script =
      "import crcmod,sys;f=crcmod.mkCrcFun(0x1DEADBEEF,initCrc=0,rev=False,xorOut=0);"
      "print(f(bytes.fromhex(sys.argv[1])))";
  const std::string command = "/usr/bin/python3 -c '" + script + "' " + hex + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  unsigned long expected = 0;
  const int read = std::fscanf(pipe, "%lu", &expected);
  pclose(pipe);
  // Without the module the script prints nothing on standard output and its error text goes to
  // /dev/null, so fscanf finds no number and the test is skipped instead of failing.
  if (read != 1) GTEST_SKIP() << "python3-crcmod is not installed";
  uint32_t crc = 0;
  ASSERT_EQ(featureConfigCrc(c, &crc), 0);
  EXPECT_EQ(crc, expected);
  EXPECT_EQ(destoryFeatureObC(nullptr, c), 0);
}

}  // namespace
