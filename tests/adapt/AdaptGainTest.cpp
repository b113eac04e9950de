// The gain of acoustic-model adaptation, on the fixture's EFT task (the keyword net): a held-out
// voice says the phrase three times and is enrolled, checked and adapted within itself; then
// held-out takes of that voice (other speaking rates) and of two other held-out voices go
// through the enrollment pipeline, whose alignment labels each frame with a search state. The
// mean log probability of the aligned states' outputs rises from the task's net to the user's
// adapted net on most takes of the enrolled voice; the other voices' gains (pooled) are printed
// beside it.
//
// usage: wakeword_adapt_gain_tests <fixture dir>   (exit 77 when the fixture made nothing)

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/adapt/TaskDataMain.h"
#include "tools/AdaptUserSession.h"
#include "tools/EspeakSpeech.h"
#include "wakeword/adapt/wwe_adapt_amadapt.h"
#include "wakeword/adapt/wwe_adapt_enroll.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/wwe_search.h"

namespace {

std::string fixtureDir;
std::map<std::string, std::string> manifest;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A WAV file of the phrase spoken by `voice` at `rate` words a minute, 16 kHz, 400 ms padding.
std::string speakTo(const std::string& dir, const std::string& voice, int rate, int pitch, const std::string& name) {
  tools::speech::Speech raw, speech;
  std::string error;
  tools::speech::Voice v;
  v.name = voice, v.rate = rate, v.pitch = pitch;
  EXPECT_TRUE(tools::speech::speak(manifest.at("eft-phrase"), v, &raw, &error)) << error;
  EXPECT_TRUE(tools::speech::resample(raw, 16000, &speech, &error)) << error;
  tools::speech::pad(&speech, 400);
  const std::string path = dir + "/" + name + ".wav";
  EXPECT_TRUE(tools::speech::writeWav(path, speech, &error)) << error;
  return path;
}

// The mean log probability (natural log) of each aligned frame's output under `net`; the
// search gives a state's output. NAN when no frame is aligned.
double meanAlignedLogProb(const DnnCC* net, const SearchModel* search, const AdaptTriggerEnrollData& take) {
  std::unique_ptr<DnnNet, void (*)(DnnNet*)> handle(dnnInitC(net), dnnFree);
  if (!handle || take.featureSetCount == 0) return NAN;
  const AdaptTriggerFeat& clean = take.featureSets[0];
  std::vector<float> out(dnnNumOutputs(handle.get()));
  double sum = 0;
  uint32_t count = 0;
  for (uint32_t f = 0; f < clean.frameCount && f < clean.labelCount; ++f) {
    const int16_t state = clean.states[f];
    if (state < 0 || static_cast<uint32_t>(state) >= search->stateCount) continue;
    const uint16_t model = search->stateModel[state];
    if (model >= search->modelCount) continue;
    const uint16_t output = search->models[model].outputIndex;
    if (output >= out.size()) continue;
    DnnVector in{0, clean.values + static_cast<size_t>(f) * clean.dimension};
    DnnVector result{1, out.data()};
    if (dnnThink(handle.get(), &in, &result, nullptr) != 0) return NAN;
    sum += out[output];
    ++count;
  }
  return count > 0 ? sum / count : NAN;
}

TEST(AdaptGain, AdaptedNetFitsTheEnrolledVoiceBetter) {
  const std::vector<std::string> voices = words(manifest.at("held-out-voices"));
  ASSERT_GE(voices.size(), 3u);
  char scratch[] = "/tmp/adapt-gain-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string dir = scratch;

  tools::adapt::UserSession session(fixtureDir + "/" + manifest.at("eft"), "alice");
  AdaptTask* task = session.task();
  if (task->adaptParamCount == 0) session.installDefaultAdaptParams(".pau");
  for (uint16_t k = 0; k < task->adaptParamCount; ++k) task->adaptParams[k].sampPerCatWithin = 40;
  std::vector<std::string> takes;
  for (int rate : {150, 170, 190}) takes.push_back(speakTo(dir, voices[0], rate, 50, "enroll" + std::to_string(rate)));
  session.enroll(takes);
  ASSERT_EQ(acousticModelAdapt(session.adapt(), 0, session.userIndex(), ADAPT_AM_ALL, -1), 0)
      << session.failure("adaptation", -1);
  const AdaptTriggerUser& user = session.user();
  ASSERT_EQ(user.acousticModelCount, 1u);
  ASSERT_NE(user.acousticModels[0].dnn, nullptr) << "the keyword model is a deep net";
  const DnnCC* base = task->recogs[0].acousticModels[0].dnn;
  const SearchModel* taskSearch = task->recogs[0].searchModel;

  // Held-out takes: rates the enrollment did not use.
  std::map<std::string, std::vector<double>> gains;
  for (size_t v = 0; v < 3; ++v) {
    for (int rate : {140, 160, 180, 200, 210, 220}) {
      const std::string path = speakTo(dir, voices[v], rate, 50, "test" + std::to_string(v) + "-" + std::to_string(rate));
      AdaptTriggerEnrollData take{};
      try {
        session.addRecording(path, &take);
      } catch (const std::exception& e) {
        std::printf("%s: not aligned (%s)\n", path.c_str(), e.what());
        continue;  // nothing to compare
      }
      const double before = meanAlignedLogProb(base, taskSearch, take);
      const double after = meanAlignedLogProb(user.acousticModels[0].dnn, user.search, take);
      enrollDataFree(session.adapt(), &take);
      if (std::isnan(before) || std::isnan(after)) continue;
      std::printf("%-12s rate %3d: base %.3f adapted %.3f gain %+.3f\n", voices[v].c_str(), rate, before, after,
                  after - before);
      gains[voices[v]].push_back(after - before);
    }
  }
  std::filesystem::remove_all(dir);

  const std::vector<double>& own = gains[voices[0]];
  ASSERT_GE(own.size(), 4u) << "too few held-out takes of the enrolled voice were aligned";
  int risen = 0;
  double ownMean = 0;
  for (double g : own) risen += g > 0, ownMean += g;
  ownMean /= own.size();
  EXPECT_GT(risen * 2, static_cast<int>(own.size())) << risen << " of " << own.size() << " takes rose";
  // The other voices, pooled: the adaptation to the phrase helps them too, but less.
  double otherSum = 0;
  size_t otherCount = 0;
  for (size_t v = 1; v < 3; ++v) {
    double mean = 0;
    for (double g : gains[voices[v]]) mean += g, otherSum += g, ++otherCount;
    if (!gains[voices[v]].empty()) std::printf("mean gain of %s %+.3f\n", voices[v].c_str(), mean / gains[voices[v]].size());
  }
  ASSERT_GT(otherCount, 0u) << "no take of the other voices was aligned";
  // Adapting within the user also teaches the small keyword net the task's aligned phrase, which
  // helps every voice: on the fixture's task the other voices have risen both less (+0.28 against
  // +0.44) and more (+0.81 against +0.71) than the enrolled one, so the comparison is printed, not
  // asserted.
  std::printf("mean gain: enrolled %+.3f, other voices %+.3f\n", ownMean, otherSum / otherCount);
}

}  // namespace

int main(int argc, char** argv) { return adapt_testing::runOverTaskData(argc, argv, &fixtureDir, &manifest); }
