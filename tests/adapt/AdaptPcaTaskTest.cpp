// The PCA speaker model that taskgen --pca stores (the wakeword_adapt_pca_task fixture), used
// as continuous adaptation uses it: the task is created from the stored data (its PCA feature
// object made from the stored configuration), the held-out voice en-us+f3 says the phrase three
// times, each recording becomes a PCA user (noise-augmented training vectors, a trained net),
// the three merge into one user whose net is retrained, and held-out phrases of f3 score above
// those of a held-out male voice and of two voices of the model's background.
//
// usage: wakeword_adapt_pca_task_tests <task data dir> <pca task dir>   (77 without fixtures)

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "tests/adapt/TaskDataMain.h"
#include "tools/AdaptRecordFile.h"
#include "tools/EspeakSpeech.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/library/wwe_adapt_pca.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

std::string fixtureDir, pcaDir;
std::map<std::string, std::string> manifest;

// A phrase at 16 kHz with 400 ms of padding and its alignment over the model's phonemes.
struct Take {
  std::vector<int16_t> samples;
  std::vector<uint16_t> begins, ends, ids;
  AdaptSeg seg() { return AdaptSeg{static_cast<int32_t>(ids.size()), begins.data(), ends.data(), ids.data(), nullptr}; }
};

bool speakTake(const AdaptPca& pca, const std::string& voice, int rate, int pitch, Take* out) {
  tools::speech::Speech raw, speech;
  std::string error;
  tools::speech::Voice v;
  v.name = voice, v.rate = rate, v.pitch = pitch;
  if (!tools::speech::speak(manifest.at("eft-phrase"), v, &raw, &error) ||
      !tools::speech::resample(raw, 16000, &speech, &error))
    return false;
  tools::speech::pad(&speech, 400);
  out->samples = speech.samples;
  for (const auto& p : speech.phonemes) {
    const int32_t at = pcaPhoneIndex(pca.phonemes, pca.phonemesLength, nullptr, 0, p.name.c_str());
    if (at < 0) continue;
    out->begins.push_back(static_cast<uint16_t>(p.startMs / 10));
    out->ends.push_back(static_cast<uint16_t>(std::max(p.endMs / 10 - 1, p.startMs / 10)));
    out->ids.push_back(static_cast<uint16_t>(at));
  }
  return !out->ids.empty();
}

class PcaTask : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Adapt_create(&adapt), 0);
    adapt->verbosity = 0;
    file = std::make_unique<tools::adapt::RecordFile>(pcaDir + "/pca-task.rec");
    AdaptTaskData pair{ADAPT_TASK_TRIG, file->require("adapt/taskDataTrig11")};
    ASSERT_EQ(Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "pca", &pair), 0) << adapt->lastError;
    int32_t index = -1, type = 0;
    ASSERT_EQ(adaptTaskFind(adapt, "pca", &index, &type), 0);
    AdaptTask* task = adapt->tasks[index].task;
    ASSERT_EQ(task->pcaCount, 1);
    pca = &task->pca[0];
  }
  void TearDown() override { Adapt_destroy(adapt); }

  std::vector<int16_t> vectorOf(Take& take, uint32_t width) {
    int16_t** frames = nullptr;
    int count = 0, dim = 0;
    EXPECT_EQ(adaptSpeech_getFeats(adapt, &pca->featureObs[0], 0, take.samples.data(),
                                   static_cast<int>(take.samples.size()), &frames, &count, &dim, nullptr, 1), 0);
    const AdaptSeg seg = take.seg();
    uint32_t n = 0;
    int16_t* out = nullptr;
    EXPECT_EQ(adjustPhnAlignments(adapt, &seg, nullptr, static_cast<uint32_t>(count), static_cast<uint32_t>(dim),
                                  frames, 0, width, pca->phonemes, pca->phonemesLength, nullptr, 0, &n, &out), 0);
    memFree(frames);
    std::vector<int16_t> v(out, out + n);
    memFree(out);
    return v;
  }

  AdaptObject* adapt = nullptr;
  std::unique_ptr<tools::adapt::RecordFile> file;
  AdaptPca* pca = nullptr;
};

TEST_F(PcaTask, EnrolledVoiceScoresAboveOthersOnTheStoredModel) {
  uint32_t first = 9, width = 0, delta = 9;
  ASSERT_EQ(getPcaFeatureInfo(adapt, "pca", nullptr, &first, &width, &delta), 0) << adapt->lastError;
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(delta, 0u);
  EXPECT_EQ(pcaPhonemeCount(pca->phonemes, pca->phonemesLength) * width, pca->projectionCount);

  const std::string target = "en-us+f3";
  std::vector<Take> takes(3);
  std::vector<CntrWave> waves(3);
  std::vector<AdaptSeg> segs(3);
  std::vector<const CntrWave*> wavePointers;
  std::vector<const AdaptSeg*> segPointers;
  float rate = 16000.0f;
  const int rates[] = {150, 165, 180};
  for (size_t k = 0; k < takes.size(); ++k) {
    ASSERT_TRUE(speakTake(*pca, target, rates[k], 50, &takes[k]));
    waves[k] = CntrWave{static_cast<uint32_t>(takes[k].samples.size()), takes[k].samples.data(), 1, &rate};
    segs[k] = takes[k].seg();
    wavePointers.push_back(&waves[k]);
    segPointers.push_back(&segs[k]);
  }
  std::vector<AdaptPcaUser> pool(3);
  std::memset(static_cast<void*>(pool.data()), 0, sizeof(AdaptPcaUser) * pool.size());
  const int32_t ids[] = {1, 2, 3};
  ASSERT_EQ(pcaEnrollUser(adapt, 5, pca, nullptr, 3, ids, wavePointers.data(), segPointers.data(), pool.data()), 0)
      << adapt->lastError;
  AdaptPcaUser* user = nullptr;
  ASSERT_EQ(pcaUserUpdate(adapt, pca->params, nullptr, nullptr, &pool[0], &user), 0);
  for (size_t k = 1; k < pool.size(); ++k) ASSERT_EQ(pcaUserUpdate(adapt, pca->params, nullptr, user, &pool[k], nullptr), 0);
  ASSERT_EQ(enrollPCA(adapt, pca, user, -1, -1, -1), 0) << adapt->lastError;

  // en-us+m2 is held out too; en-us+f2 and en+m4 are among the model's background voices.
  const std::vector<std::string> voices = {target, "en-us+m2", "en-us+f2", "en+m4"};
  const std::pair<int, int> heldOut[] = {{140, 45}, {172, 55}, {195, 50}};
  std::map<std::string, double> mean;
  for (const auto& voice : voices) {
    std::vector<int32_t> scores;
    for (auto [wpm, pitch] : heldOut) {
      Take t;
      ASSERT_TRUE(speakTake(*pca, voice, wpm, pitch, &t));
      const std::vector<int16_t> v = vectorOf(t, width);
      int32_t o0 = 0, o1 = 0, score = 0;
      ASSERT_EQ(pcaUserScore(adapt, pca->params, user, 1, static_cast<uint32_t>(v.size()), v.data(), &o0, &o1, &score), 0)
          << adapt->lastError;
      scores.push_back(score);
    }
    mean[voice] = std::accumulate(scores.begin(), scores.end(), 0.0) / scores.size();
    std::printf("%-12s", voice.c_str());
    for (int32_t s : scores) std::printf(" %5d", s);
    std::printf("   mean %.1f\n", mean[voice]);
  }
  for (size_t k = 1; k < voices.size(); ++k) EXPECT_GT(mean[target], mean[voices[k]]) << voices[k];
  for (AdaptPcaUser& u : pool) pcaUserFree(&u);
  pcaUserFree(user);
  memFree(user);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3) pcaDir = argv[2];
  if (argc >= 3 && !std::ifstream(pcaDir + "/pca-task.txt")) {
    std::printf("skipped: no PCA task in %s (the wakeword_adapt_pca_task fixture made none)\n", pcaDir.c_str());
    return 77;
  }
  return adapt_testing::runOverTaskData(argc, argv, &fixtureDir, &manifest);
}
