// Recognition on enrollment audio with the adaptation tests' task data (made by the
// wakeword_adapt_task_data fixture): libespeak-ng speaks with voices no net was trained on.
//
// The aim is the phrase's begin and end within 50 ms of libespeak-ng's events, and each word's
// pronunciation within edit distance 2 of `espeak-ng -q -x` (stress marks taken out).
//
// EFT: the keyword net and its compiled search spot the phrase; the spot begins within 25 ms of
// the phrase's first word event on every recording (within 10 ms today). It ends within 50 ms of
// its last phoneme's end on two in three recordings or more (15 of 20 today), and within 100 ms
// on all: the keyword net, reused as it is, lets the last phone go up to 80 ms early on the "+f3"
// voices at 140 wpm and holds it up to 25 ms into the pause on the "+m2" voices.
// UDT: the phoneme recogniser with the small phone net trained by the fixture proposes
// pronunciations of short words; without pauses at least eight of the ten are within edit
// distance 2 (all ten today), none further than 3, and the mean is at most 2 (1.3 today). The
// margins are for espeak-ng's run-to-run differences, which reach the net through its training
// speech. The figures are printed.
//
// The recognisers are built from the task data's records directly (feature object, net, names,
// search or phone loop), as a task would hold them.
//
// usage: wakeword_adapt_task_data_tests <fixture dir>   (exit 77 when the fixture made nothing)

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "tests/adapt/TaskDataMain.h"
#include "tools/AdaptRecordFile.h"
#include "tools/EspeakSpeech.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/recog/wwe_adapt_recognise.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_features.h"
#include "wakeword/search/wwe_search.h"

namespace {

std::string fixtureDir;
constexpr double kBeginToleranceMs = 25.0;
// The keyword net lets the phrase's last phone go before espeak-ng's phoneme ends on some voices:
// every end is held to this, most to 50 ms.
constexpr double kEndToleranceMs = 100.0;
std::map<std::string, std::string> manifest;  // task-data.txt: key -> rest of the line

std::vector<std::string> split(const std::string& text, char separator = ' ') {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; std::getline(in, w, separator);)
    if (!w.empty()) out.push_back(w);
  return out;
}

// The held-out voices' speech at 16 kHz with 300 ms of silence either side.
tools::speech::Speech speak(const std::string& text, const std::string& voice, int rate) {
  tools::speech::Speech raw, speech;
  std::string error;
  tools::speech::Voice v;
  v.name = voice;
  v.rate = rate;
  v.pitch = 50;
  EXPECT_TRUE(tools::speech::speak(text, v, &raw, &error)) << error;
  EXPECT_TRUE(tools::speech::resample(raw, 16000, &speech, &error)) << error;
  tools::speech::pad(&speech, 300);
  return speech;
}

// A task data record and the adaptation object its recogniser reports to.
class TaskData {
 public:
  explicit TaskData(const std::string& key) : m_file(fixtureDir + "/" + manifest.at(key)) {
    data = static_cast<AdaptTaskDataTrig*>(m_file.require("adapt/taskDataTrig11"));
    Adapt_create(&adapt);
    adapt->verbosity = 0;
    features = createRecog(adapt, data->featureConfig);
  }
  ~TaskData() {
    destoryFeatureOb(adapt, features);
    memFree(features);
    Adapt_destroy(adapt);
  }
  std::string lastError() const { return adapt->lastError != nullptr ? adapt->lastError : ""; }

  AdaptTaskDataTrig* data = nullptr;
  AdaptObject* adapt = nullptr;
  AdaptFeatureOb* features = nullptr;

 private:
  tools::adapt::RecordFile m_file;
};

TEST(AdaptTaskData, PhrasespotOnTheEftTaskFindsThePhraseWhereEspeakSaysIt) {
  TaskData task("eft");
  ASSERT_NE(task.features, nullptr);
  ASSERT_EQ(task.features->kind, ADAPT_FEATURES_FBANK);
  AdaptTaskDataTrig& td = *task.data;
  ASSERT_EQ(td.searchCount, 1);
  AdaptSearchParams sp{};
  adaptSearchParams(td.searchParamCount, td.searchParams, &sp);
  const Names* names[] = {td.names};
  FastSearch* search = initFastSearch(td.searches, names, 7, 0, 1.0f, 0x7fff / 32.0f, sp.absBeam, sp.shortPenalty,
                                      sp.longPenalty, static_cast<int>(sp.delayMs), 0);
  ASSERT_NE(search, nullptr);
  // The search's segments are half-open: frames [b, e) span from half a shift before frame b's
  // centre to half a shift before frame e's (frames are labelled by their centres in training
  // too).
  const double msPerFrame = task.features->framePeriodQ9 / 512.0;
  const double centreMs = td.featureConfig->fbank->length * 500.0 / td.featureConfig->fbank->sampleRate;
  const std::string phrase = manifest.at("eft-phrase");
  const std::vector<std::string> phrasePhones = split(manifest.at("eft-phones"));
  int tried = 0, endsWithin = 0;
  double worstBegin = 0, worstEnd = 0;
  for (const std::string& voice : split(manifest.at("held-out-voices"))) {
    for (const int rate : {140, 185}) {
      SCOPED_TRACE(voice + " at " + std::to_string(rate));
      const tools::speech::Speech speech = speak(phrase, voice, rate);
      std::vector<std::string> said;
      for (const auto& p : speech.phonemes) said.push_back(p.name);
      if (said != phrasePhones) {
        // The task's search holds one pronunciation: a voice that says the phrase otherwise is no
        // case of this test (the keyword model leaves such voices out too).
        std::printf("%-22s %3d wpm: says the phrase with other phonemes, left out\n", voice.c_str(), rate);
        continue;
      }
      ASSERT_FALSE(speech.wordStartsMs.empty());
      ++tried;
      int16_t** frames = nullptr;
      int16_t* energy = nullptr;
      int count = 0, dimension = 0;
      ASSERT_EQ(adaptSpeech_getFeats(task.adapt, task.features, 0, speech.samples.data(),
                                     static_cast<int>(speech.samples.size()), &frames, &count, &dimension, &energy, 1),
                0)
          << task.lastError();
      Seglist *words = nullptr, *phones = nullptr, *states = nullptr;
      int32_t begin = -1, end = -1, total = 0, dur = 0;
      const int rc = doPhrasespot(task.adapt, search, td.names, 1, td.acousticModels, td.names, frames, nullptr, count,
                                  dimension, &begin, &end, -2000.0f, &words, &phones, &states, &total, &dur);
      memFree(frames);
      memFree(energy);
      ASSERT_EQ(rc, 0) << task.lastError();
      ASSERT_NE(words, nullptr) << "not spotted";
      EXPECT_EQ(phones->count, static_cast<int32_t>(phrasePhones.size()));
      // The phrase begins at its first word event and ends with its last phoneme (where the pause
      // after it, or the audio, begins).
      const double wantBegin = speech.wordStartsMs.front(), wantEnd = speech.phonemes.back().endMs;
      const double gotBegin = begin * msPerFrame + centreMs - msPerFrame / 2;
      const double gotEnd = end * msPerFrame + centreMs - msPerFrame / 2;
      std::printf("%-22s %3d wpm: begin %6.1f ms (word event %5.0f), end %6.1f ms (last phoneme's end %5.0f)\n",
                  voice.c_str(), rate, gotBegin, wantBegin, gotEnd, wantEnd);
      EXPECT_NEAR(gotBegin, wantBegin, kBeginToleranceMs);
      EXPECT_NEAR(gotEnd, wantEnd, kEndToleranceMs);
      worstBegin = std::max(worstBegin, std::abs(gotBegin - wantBegin));
      worstEnd = std::max(worstEnd, std::abs(gotEnd - wantEnd));
      endsWithin += std::abs(gotEnd - wantEnd) <= 50.0;
      seglistFree(words);
      seglistFree(phones);
      seglistFree(states);
    }
  }
  std::printf("%d recordings: largest begin distance %.1f ms, largest end distance %.1f ms, %d ends within 50 ms\n",
              tried, worstBegin, worstEnd, endsWithin);
  EXPECT_GE(tried, 12);
  EXPECT_GE(endsWithin * 3, tried * 2) << "fewer than two in three ends within 50 ms";
  fastSearchFree(search);
}

// Levenshtein distance between two phone sequences.
size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// `espeak-ng -q -x` of a word, one phoneme a token, stress marks out, named as the fixture names
// phones.
std::vector<std::string> espeakPhonemes(const std::string& word, const std::string& voice) {
  const std::string command = "espeak-ng -q -x --sep=_ -v " + voice + " " + word;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pipe != nullptr) pclose(pipe);
  std::string cleaned;
  for (char c : out) {
    if (c == '\'' || c == ',' || c == '\n' || c == ' ') continue;
    if (c == '-') c = '~';
    cleaned += c;
  }
  return split(cleaned, '_');
}

TEST(AdaptTaskData, PhoneRecognitionOnTheUdtTaskComesNearEspeakPronunciations) {
  TaskData task("udt");
  ASSERT_NE(task.features, nullptr);
  AdaptTaskDataTrig& td = *task.data;
  ASSERT_EQ(td.phoneRecCount, 1);
  AdaptRecog recog{};
  recog.recogType = 2;
  recog.acousticModelCount = 1;
  recog.acousticModels = td.acousticModels;
  recog.featureCount = 1;
  recog.features = task.features;
  recog.namesCount = 1;
  recog.names = td.names;
  recog.phoneRecCount = 1;
  recog.phoneRec = td.phoneRec;
  // The enrollment end pointer's parameters (e5-e7) with the fixed fraction.
  ASSERT_GE(td.enrollParamCount, 8u);
  PhnRecOptions options{{static_cast<float>(td.enrollParams[5]), 0.95f, static_cast<float>(td.enrollParams[6]),
                         static_cast<float>(td.enrollParams[7])},
                        0};
  const int32_t thresholds[] = {static_cast<int32_t>(td.phoneParams[0])};
  const std::vector<std::string> voices = split(manifest.at("held-out-voices"));
  std::vector<size_t> distances;
  for (const char* word : {"seven", "window", "coffee", "yellow", "money", "happy", "table", "music", "garden", "rabbit"}) {
    const std::string& voice = voices[distances.size() % voices.size()];
    SCOPED_TRACE(std::string(word) + " by " + voice);
    const tools::speech::Speech speech = speak(word, voice, 160);
    char* pronunciation = nullptr;
    ResultSeglist* phones = nullptr;
    int32_t begin = 0, end = 0, s1 = 0, s2 = 0;
    ASSERT_EQ(doPhnRec(task.adapt, &recog, static_cast<int32_t>(speech.samples.size()), speech.samples.data(),
                       thresholds, &options, &begin, &end, &pronunciation, &phones, &s1, &s2),
              0)
        << task.lastError();
    std::vector<std::string> ours;
    for (const std::string& p : split(pronunciation))
      if (p != ".pau") ours.push_back(p);
    const std::vector<std::string> want = espeakPhonemes(word, voice);
    const size_t d = editDistance(ours, want);
    distances.push_back(d);
    std::string wantText;
    for (const std::string& p : want) wantText += p + " ";
    std::printf("%-8s %-22s ours '%s', espeak '%s': distance %zu\n", word, voice.c_str(), pronunciation,
                wantText.c_str(), d);
    EXPECT_LE(d, 3u);
    memFree(pronunciation);
    resultSeglistFree(phones);
  }
  const auto near = std::count_if(distances.begin(), distances.end(), [](size_t d) { return d <= 2; });
  const double mean = std::accumulate(distances.begin(), distances.end(), 0.0) / static_cast<double>(distances.size());
  std::printf("%zd of %zu words within edit distance 2; mean distance %.1f\n", near, distances.size(), mean);
  EXPECT_GE(near, 8);
  EXPECT_LE(mean, 2.0);
}

}  // namespace

int main(int argc, char** argv) { return adapt_testing::runOverTaskData(argc, argv, &fixtureDir, &manifest); }
