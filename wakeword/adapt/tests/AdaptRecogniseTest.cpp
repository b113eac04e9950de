// Recognition on enrollment audio: the pronunciation retries of the phoneme recogniser and the
// refusals of both recognisers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wakeword/adapt/tests/PhoneLoop.h"
#include "wakeword/adapt/recog/wwe_adapt_recognise.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/features/wwe_feature_kind_builders.h"
#include "wakeword/frontend/tests/TestSignals.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_feature_kinds.h"
#include "wakeword/search/wwe_search.h"

namespace {

// A loop of `phones` one-state phones over outputs 0..phones-1, plus an unreachable state on the
// last output so that the loop always has two outputs.
struct OneStateLoop : wwe::adapt::testing::PhoneLoop {
  // Successors are stored flat, phone after phone, and every phone leads to every phone, itself
  // included. With two phones the successors are 0,1,0,1, the probabilities 0.9,0.1,0.1,0.9 and
  // the first-successor offsets 0 and 2.
  explicit OneStateLoop(int count) {
    phones = count;
    for (int p = 0; p < count; ++p) {
      labels.push_back(static_cast<int16_t>(p));
      stateOutputs.push_back(static_cast<int16_t>(p));
      initialStates.push_back(p), initialProbs.push_back(1.0f);
      finalStates.push_back(p), finalWeights.push_back(1.0f);
      // Taken before the phone's successors are appended, so it is the index of the first of them.
      firstSuccessor.push_back(static_cast<int32_t>(successors.size()));
      for (int q = 0; q < count; ++q) successors.push_back(q), successorProbs.push_back(q == p ? 0.9f : 0.1f);
    }
    // The fixture's net has two outputs, so a single phone needs a second state to use output 1.
    // The state is neither an initial state nor anyone's successor, hence no path enters it.
    if (count < 2) {
      labels.push_back(-1);
      stateOutputs.push_back(1);
      firstSuccessor.push_back(static_cast<int32_t>(successors.size()));
    }
    model();
  }
};

// Holds one recogniser setup per test: a feature extractor, a two-output net and the AdaptRecog
// that points at both. Tests break one part at a time and must put it back before checking the
// next refusal.
class Recognise : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
    std::memset(&config, 0, sizeof config);
    config.imfccdd = wwe::features::buildImfccdd(wwe::features::ImfccddParams{});
    config.imfccddCount = 1;
    features = createRecog(adapt, &config);
    // 39 features and the bias into a softmax over two outputs.
    const uint32_t sizes[] = {40, 2}, kinds[] = {3, 4}, bias[] = {1, 0};
    DnnFC* f = dnnCreateF(2, sizes, kinds, bias, 7);
    // The float net is only a step towards the DnnCC the recogniser takes, and is freed once
    // converted.
    net = dnnFToC(f);
    dnnFreeF(f);
    model.dnnCount = 1;
    model.dnn = net;
    // phoneRec stays null here; run() sets it for each call.
    std::memset(&recog, 0, sizeof recog);
    recog.acousticModelCount = 1;
    recog.acousticModels = &model;
    recog.featureCount = 1;
    recog.features = features;
  }
  // The net is freed through its own pointer, not through model.dnn, so a test may null the latter
  // without leaking. adapt goes last because destoryFeatureOb still takes it.
  void TearDown() override {
    destoryFeatureOb(adapt, features);
    memFree(features);
    imfccddFreeC(config.imfccdd);
    dnnFreeC(net);
    Adapt_destroy(adapt);
  }
  // A null lastError becomes an empty string, because building a std::string from a null pointer
  // is undefined.
  std::string lastError() const { return adapt->lastError != nullptr ? adapt->lastError : ""; }

  // Runs doPhnRec on one second-long voiced signal with the given loop, which may be null to
  // provoke a refusal. The caller frees the segments left in phones with resultSeglistFree.
  int run(const PhonerecConst* loop, std::string* text, ResultSeglist** phones) {
    recog.phoneRec = const_cast<PhonerecConst*>(loop);
    const std::vector<int16_t> x = wwe::features::testing::voiced(16000);
    const int32_t thresholds[] = {-512};  // 0.1
    PhnRecOptions options{{100.0f, 0.9f, 6.0f, 100.0f}, 0};
    int32_t begin = 0, end = 0, s1 = 1, s2 = 1;
    char* pronunciation = nullptr;
    const int rc = doPhnRec(adapt, &recog, static_cast<int32_t>(x.size()), x.data(), thresholds, &options, &begin,
                            &end, &pronunciation, phones, &s1, &s2);
    // The text is copied before its buffer is freed; without a pronunciation the caller's string
    // keeps its old value.
    if (pronunciation != nullptr) *text = pronunciation;
    memFree(pronunciation);
    return rc;
  }

  AdaptObject* adapt = nullptr;
  AdaptFeatureObC config;
  AdaptFeatureOb* features = nullptr;
  DnnCC* net = nullptr;
  AdaptAcousticModel model{};
  AdaptRecog recog;
};

// The number of attempts is not returned, so the test counts the "COUNTER = " lines that the
// recogniser prints at verbosity 3.
TEST_F(Recognise, ASinglePhoneIsRetriedSixTimesWithALowerThreshold) {
  struct Case {
    int phones;
    // Zero does not mean no attempts: it selects the looser check that fewer than six were made.
    int attempts;  // a loop of one phone never gives two: six; two phones stop on the first pair
  } cases[] = {{1, 6}, {2, 0}};
  for (const Case& c : cases) {
    OneStateLoop loop(c.phones);
    adapt->verbosity = 3;
    ::testing::internal::CaptureStdout();
    std::string text;
    ResultSeglist* phones = nullptr;
    const int rc = run(&loop.c, &text, &phones);
    // Capture ends before the first ASSERT, so a failing run cannot return with stdout still
    // redirected.
    const std::string out = ::testing::internal::GetCapturedStdout();
    adapt->verbosity = 0;
    ASSERT_EQ(rc, 0) << lastError();
    size_t attempts = 0;
    // Each search resumes one character after the previous hit, so every occurrence is counted
    // once.
    for (size_t at = out.find("COUNTER = "); at != std::string::npos; at = out.find("COUNTER = ", at + 1)) ++attempts;
    if (c.attempts > 0) EXPECT_EQ(attempts, static_cast<size_t>(c.attempts)) << c.phones << " phones";
    if (c.attempts == 0) EXPECT_LT(attempts, 6u);
    ASSERT_NE(phones, nullptr);
    if (c.phones == 1) EXPECT_EQ(phones->count, 1u);
    if (c.phones == 2) EXPECT_GT(phones->count, 1u);
    resultSeglistFree(phones);
  }
}

TEST_F(Recognise, RefusalsGiveTheirCodesAndTexts) {
  OneStateLoop loop(2);
  std::string text;
  ResultSeglist* phones = nullptr;
  // Everything but adapt is null, since adapt is where the error text is stored.
  EXPECT_EQ(doPhnRec(adapt, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr),
            ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(lastError(), "called doPhnRec() with NULL pointer(s)");
  // An unknown kind is refused even with a valid loop and net. It is restored below so that the
  // next call gets past this check.
  features->kind = 9;
  EXPECT_EQ(run(&loop.c, &text, &phones), ADAPT_ERROR_TASK_TYPE);
  EXPECT_EQ(lastError(), "doPhnRec(): unknown feature type");
  features->kind = ADAPT_FEATURES_IMFCCDD;
  EXPECT_EQ(run(nullptr, &text, &phones), ADAPT_ERROR_INTERNAL);
  EXPECT_EQ(lastError(), "can't find suitable networks in doPhnRec");
  // With the loop valid again, only the missing net is left to refuse.
  model.dnn = nullptr;
  EXPECT_EQ(run(&loop.c, &text, &phones), ADAPT_ERROR_NO_MODEL);
  EXPECT_EQ(lastError(), "doPhnRec(): can't determine AM for word pronun");
  // None of the refused runs handed out a segment list, so there is nothing to free.
  EXPECT_EQ(phones, nullptr);
  // The phrase spotting calls below pass the same model and need its net.
  model.dnn = net;

  // Phrase spotting: missing parts, no net, and a net whose input is not the feature dimension.
  Seglist *w = nullptr, *p = nullptr, *s = nullptr;
  int32_t b = 0, e = 0, total = 0, dur = 0;
  // Merely a non-null pointer to an int32_t, not a search. It serves only while these calls are
  // refused before the search is read.
  auto* fake = reinterpret_cast<FastSearch*>(&b);
  Names names{};
  // The null search is what is refused here. total began at 0, so the -32000 checked below was
  // written by the refused call.
  EXPECT_EQ(doPhrasespot(adapt, nullptr, &names, 0, &model, &names, nullptr, nullptr, 0, 39, &b, &e, -2000, &w, &p,
                         &s, &total, &dur),
            ADAPT_ERROR_ARGUMENT);
  EXPECT_EQ(lastError(), "called doPhrasespot() with NULL pointer(s) for spotting");
  EXPECT_EQ(total, -32000);
  // 20 features and the bias make 21 inputs, but the net takes 40; the calls around it pass 39,
  // which fits.
  EXPECT_EQ(doPhrasespot(adapt, fake, &names, 0, &model, &names, nullptr, nullptr, 0, 20, &b, &e, -2000, &w, &p, &s,
                         &total, &dur),
            ADAPT_ERROR_DIMENSION);
  EXPECT_EQ(lastError(), "input feature dimension doesn't match search dim.");
  // Value-initialised, so its dnn pointer is null while the dimension is right.
  AdaptAcousticModel empty{};
  EXPECT_EQ(doPhrasespot(adapt, fake, &names, 0, &empty, &names, nullptr, nullptr, 0, 39, &b, &e, -2000, &w, &p, &s,
                         &total, &dur),
            ADAPT_ERROR_INTERNAL);
  EXPECT_EQ(lastError(), "can't find suitable networks in doPhrasespot");
  EXPECT_EQ(w, nullptr);
}

}  // namespace
