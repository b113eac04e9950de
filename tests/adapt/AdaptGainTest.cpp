// The gain of acoustic-model adaptation, on the SV fixture's task (the keyword net's EFT task
// with a background bank of twenty espeak-ng voices): a held-out voice says the phrase three
// times and is enrolled and checked; held-out takes of that voice (other speaking rates) and of
// two other held-out voices go through the enrollment pipeline, whose alignment labels each
// frame with a search state. The user is adapted twice: within itself only, then within and
// across against its background pseudo-user (the bank's examples of every phrase state in
// context). The mean log probability of the aligned states' outputs rises from the task's net to
// the user's net on most takes of the enrolled voice; across training with the bank lowers the
// other voices' gain, and below the enrolled voice's. The task's search spots the user's own
// takes higher under the adapted net (enrollment's judgement of an adaptation).
//
// usage: wakeword_adapt_gain_tests <task-data dir> <SV task dir>   (exit 77 when a fixture made
// nothing)

#include <gtest/gtest.h>

#include <algorithm>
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
#include "wakeword/adapt/model/wwe_adapt_amadapt.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/adapt/trig/wwe_adapt_enroll.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/wwe_search.h"

namespace {

std::string fixtureDir, svDir;
std::map<std::string, std::string> manifest;
// Frames per class of within and across training. Across training has the background's rows
// in every class besides the user's: gain of the enrolled voice against the other voices over
// sampPerCat across (within 40) was +0.56/+0.65 at 20, +0.54/+0.46 at 40, +0.60/+0.25 at 80 and
// +0.26/-1.05 at 160.
constexpr uint32_t kWithin = 40, kAcross = 80;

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

// Held-out takes of each voice, put through the enrollment pipeline once (the alignment does
// not depend on the adapted net).
struct Take {
  std::string voice;
  int rate = 0;
  AdaptTriggerEnrollData entry{};
};

// Mean gain per voice (adapted minus base) of one adaptation, printed per take.
std::map<std::string, std::vector<double>> gainsOf(const std::vector<Take>& takes, const DnnCC* base,
                                                   const SearchModel* taskSearch, const AdaptTriggerUser& user,
                                                   const char* label) {
  std::map<std::string, std::vector<double>> gains;
  for (const Take& t : takes) {
    const double before = meanAlignedLogProb(base, taskSearch, t.entry);
    const double after = meanAlignedLogProb(user.acousticModels[0].dnn, user.search, t.entry);
    if (std::isnan(before) || std::isnan(after)) continue;
    std::printf("%-8s %-12s rate %3d: base %.3f adapted %.3f gain %+.3f\n", label, t.voice.c_str(), t.rate, before,
                after, after - before);
    gains[t.voice].push_back(after - before);
  }
  return gains;
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? NAN : sum / static_cast<double>(v.size());
}

TEST(AdaptGain, AdaptedNetFitsTheEnrolledVoiceBetter) {
  const std::vector<std::string> voices = words(manifest.at("held-out-voices"));
  ASSERT_GE(voices.size(), 3u);
  char scratch[] = "/tmp/adapt-gain-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string dir = scratch;

  tools::adapt::UserSession session(svDir + "/sv-task.rec", "alice");
  AdaptTask* task = session.task();
  ASSERT_GT(task->backgroundCount, 0) << "the SV task carries no background bank";
  if (task->adaptParamCount == 0) session.installDefaultAdaptParams(".pau");
  for (uint16_t k = 0; k < task->adaptParamCount; ++k) task->adaptParams[k].sampPerCatWithin = kWithin;
  std::vector<std::string> enroll;
  for (int rate : {150, 170, 190}) enroll.push_back(speakTo(dir, voices[0], rate, 50, "enroll" + std::to_string(rate)));
  session.enroll(enroll);

  // Held-out takes: rates the enrollment did not use.
  std::vector<Take> takes;
  for (size_t v = 0; v < 3; ++v) {
    for (int rate : {140, 160, 180, 200, 210, 220}) {
      const std::string path = speakTo(dir, voices[v], rate, 50, "test" + std::to_string(v) + "-" + std::to_string(rate));
      Take t;
      t.voice = voices[v], t.rate = rate;
      try {
        session.addRecording(path, &t.entry);
      } catch (const std::exception& e) {
        std::printf("%s: not aligned (%s)\n", path.c_str(), e.what());
        continue;  // nothing to compare
      }
      takes.push_back(std::move(t));
    }
  }
  std::filesystem::remove_all(dir);
  const DnnCC* base = task->recogs[0].acousticModels[0].dnn;
  const SearchModel* taskSearch = task->recogs[0].searchModel;

  // Within the user only; within and across with the bank hidden (the background pseudo-user
  // then holds no examples, so across training sees the user's frames alone); within and across
  // against the bank's examples of every phrase state in context.
  struct Run {
    const char* label;
    uint32_t acrossRows;
    bool bank;
  };
  const Run runs[] = {{"within", 0, true}, {"no-bank", kAcross, false}, {"across", kAcross, true}};
  std::map<std::string, std::map<std::string, std::vector<double>>> gains;
  const uint16_t banks = task->backgroundCount;
  for (const Run& r : runs) {
    for (uint16_t k = 0; k < task->adaptParamCount; ++k) task->adaptParams[k].sampPerCatAcross = r.acrossRows;
    task->backgroundCount = r.bank ? banks : 0;
    const int code = acousticModelAdapt(session.adapt(), 0, session.userIndex(), 0, -1);
    task->backgroundCount = banks;
    ASSERT_EQ(code, 0) << session.failure("adaptation", code);
    const AdaptTriggerUser& user = session.user();
    ASSERT_EQ(user.acousticModelCount, 1u);
    ASSERT_NE(user.acousticModels[0].dnn, nullptr) << "the keyword model is a deep net";
    gains[r.label] = gainsOf(takes, base, taskSearch, user, r.label);
  }
  std::map<std::string, std::vector<double>>&within = gains["within"], &noBank = gains["no-bank"],
                                             &across = gains["across"];

  // The user's own takes, which enrollment judges the adapted net by: the task's search spots
  // them higher under it, and each take, kept back from an adaptation on the other two, higher
  // under that net too; the user's adapted net is left as it was. A stored enrollment
  // whose frame count promises more than it holds is left out rather than read beyond its values.
  {
    // The kept-back take's adaptation may move the user list: the user is looked up afresh.
    const DnnCC* adaptedNet = session.user().acousticModels[0].dnn;
    AdaptSpotGain gain{};
    ASSERT_EQ(enrollmentSpotGain(session.adapt(), task, &session.user(), &gain), 0) << session.failure("spot gain", 1);
    std::printf("own takes spotted: base %u adapted %u of %u; mean score base %.0f adapted %.0f; kept-back takes "
                "%.0f -> %.0f\n", gain.baseSpotted, gain.adaptedSpotted, gain.enrollments, gain.baseMean,
                gain.adaptedMean, gain.heldBaseScore, gain.heldAdaptedScore);
    EXPECT_EQ(gain.measured, 1);
    EXPECT_EQ(gain.enrollments, 3u);
    EXPECT_GT(gain.adaptedMean, gain.baseMean);
    EXPECT_EQ(gain.heldBack, 3u);
    EXPECT_GT(gain.heldAdaptedScore, gain.heldBaseScore);
    EXPECT_EQ(enrollmentSpotVerdict(&gain), ADAPT_SPOT_KEPT);
    EXPECT_EQ(session.user().acousticModels[0].dnn, adaptedNet);
    EXPECT_EQ(session.user().enrollmentCount, 3u);
    const uint32_t frames = session.user().enrollments[0].featureSets[0].frameCount;
    session.user().enrollments[0].featureSets[0].frameCount = frames * 1000;
    ASSERT_EQ(enrollmentSpotGain(session.adapt(), task, &session.user(), &gain), 0);
    session.user().enrollments[0].featureSets[0].frameCount = frames;
    EXPECT_EQ(gain.enrollments, 2u);
    EXPECT_EQ(gain.heldBack, 0u) << "a user with a take that cannot be read is not adapted again";
  }
  // The last take another voice's: kept back, it is spotted worse by the net adapted on the
  // enrolled voice's two takes than by the task's net, and the kept-back takes on the mean worse
  // too; enrollment turns the user away.
  {
    auto other = std::find_if(takes.begin(), takes.end(), [&](const Take& t) { return t.voice == voices[1]; });
    ASSERT_NE(other, takes.end()) << "no take of another voice was aligned";
    // The other voice's frames in the last enrollment, which keeps its check.
    const auto swapFrames = [&] {
      AdaptTriggerEnrollData& last = session.user().enrollments[2];
      std::swap(last.featureSets, other->entry.featureSets);
      std::swap(last.featureSetCount, other->entry.featureSetCount);
    };
    swapFrames();
    AdaptSpotGain gain{};
    const int code = enrollmentSpotGain(session.adapt(), task, &session.user(), &gain);
    swapFrames();
    ASSERT_EQ(code, 0) << session.failure("spot gain", code);
    std::printf("last take by %s: kept-back takes %.0f -> %.0f\n", voices[1].c_str(), gain.heldBaseScore,
                gain.heldAdaptedScore);
    EXPECT_EQ(gain.heldBack, 3u);
    EXPECT_EQ(enrollmentSpotVerdict(&gain), ADAPT_SPOT_HELD_BACK_WORSE);
  }
  for (Take& t : takes) enrollDataFree(session.adapt(), &t.entry);

  auto others = [&](std::map<std::string, std::vector<double>>& g) {
    std::vector<double> pooled;
    for (size_t v = 1; v < 3; ++v) pooled.insert(pooled.end(), g[voices[v]].begin(), g[voices[v]].end());
    return pooled;
  };
  const std::vector<double>& own = across[voices[0]];
  ASSERT_GE(own.size(), 4u) << "too few held-out takes of the enrolled voice were aligned";
  ASSERT_FALSE(others(across).empty()) << "no take of the other voices was aligned";
  for (size_t v = 0; v < 3; ++v)
    std::printf("mean gain of %-12s within %+.3f, across without the bank %+.3f, across with it %+.3f\n",
                voices[v].c_str(), mean(within[voices[v]]), mean(noBank[voices[v]]), mean(across[voices[v]]));
  const double ownWithin = mean(within[voices[0]]), othersWithin = mean(others(within));
  const double ownAcross = mean(own), othersAcross = mean(others(across));
  std::printf("mean gain, within only: enrolled %+.3f, other voices %+.3f\n", ownWithin, othersWithin);
  std::printf("mean gain, across without the bank: enrolled %+.3f, other voices %+.3f\n", mean(noBank[voices[0]]),
              mean(others(noBank)));
  std::printf("mean gain, across with the bank: enrolled %+.3f, other voices %+.3f\n", ownAcross, othersAcross);

  // The enrolled voice's aligned states get likelier on most held-out takes under the net adapted
  // within the user, and on the mean under the net adapted against the bank too (there the rise
  // is smaller and varies with the bank, which is rebuilt from new recordings in every tree).
  int risen = 0;
  for (double g : within[voices[0]]) risen += g > 0;
  EXPECT_GT(risen * 2, static_cast<int>(own.size())) << risen << " of " << own.size() << " takes rose";
  EXPECT_GT(ownAcross, 0.0) << "the enrolled voice lost under the net adapted against the bank";
  // Within training alone teaches the net the phrase for every voice (the other voices gain as
  // much); across training against the background bank's speakers is what makes the gain the
  // user's: it lowers the other voices' gain, below the enrolled voice's.
  EXPECT_LT(othersAcross, othersWithin) << "across training with the bank did not lower the other voices' scores";
  EXPECT_LT(othersAcross, mean(others(noBank))) << "the bank adds nothing to across training";
  EXPECT_GT(ownAcross, othersAcross) << "the other voices gained as much as the enrolled one";
}

}  // namespace

int main(int argc, char** argv) {
  // The SV task's directory comes second; it skips like the task data when its fixture made nothing.
  if (argc > 2) {
    svDir = argv[2];
    if (!std::filesystem::exists(svDir + "/sv-task.txt")) {
      std::printf("skipped: no SV task in %s (the wakeword_adapt_sv_task fixture made none)\n", svDir.c_str());
      return 77;
    }
    for (int k = 2; k + 1 < argc; ++k) argv[k] = argv[k + 1];
    --argc;
  }
  return adapt_testing::runOverTaskData(argc, argv, &fixtureDir, &manifest);
}
