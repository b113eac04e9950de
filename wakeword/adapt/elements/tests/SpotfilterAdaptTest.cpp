// spotfilter-adapt in a task with continuous adaptation faked: the refused settings, the spot
// decisions and adaptations, spots whose audio or frames left the buffers, the iterators, and
// the state file (its mode, a restart that restores the users, and cut files).

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "wakeword/adapt/elements/tests/SpotfilterAdaptFixture.h"

using namespace spotfilter_adapt_testing;

namespace {

class SpotfilterAdapt : public SpotfilterAdaptFixture {
 protected:
  // A threaded task whose first spot's adaptation runs until g_holdAdaptation is cleared.
  void startHeldAdaptation(Task& task) {
    build(task, {.threaded = 1});
    feed(task, 200);
    g_holdAdaptation = true;
    ASSERT_EQ(spot(task).rc, 0) << task.text();
    ASSERT_TRUE(feedUntil(task, [] { return g_adapts == 1; }));
  }
};

std::string text(Task& task) { return task.text(); }

TEST_F(SpotfilterAdapt, RegistersAsAResultFilterWithItsCode) {
  Task task;
  build(task, {});
  size_t count = 0;
  const char** list = nullptr;
  ASSERT_EQ(dfQuery(task.find("ca"), DF_QUERY_CATEGORY, &count, &list), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(list[0], "phrase-spot result filter");
  rcRelease(rcRetain(list));
  EXPECT_EQ(dfSetInt(task, "ca.max-chunk", 1), DF_RC_SETTING_NOT_FOUND);
}

TEST_F(SpotfilterAdapt, SettingsAreCheckedWithTheirTextsAndCodes) {
  Task task;
  build(task, {});
  DataFlow* ca = task.find("ca");
  struct Case {
    const char* key;
    int32_t value;
    int rc;
    const char* text;
  } cases[] = {
      {"max-users", 11, DF_RC_INVALID_ARGUMENT, "max-users must be >= 1 and <= 10, not 11"},
      {"max-users", 0, DF_RC_INVALID_ARGUMENT, "max-users must be >= 1 and <= 10, not 0"},
      {"max-users", 10, 0, ""},
      {"operating-point", 22, DF_RC_OUT_OF_RANGE, "operating-point must be [0..21], not 22."},
      {"operating-point", -1, DF_RC_OUT_OF_RANGE, "operating-point must be [0..21], not -1."},
      {"debug", 5, DF_RC_OUT_OF_RANGE, "debug value must be between 0 and 4, not 5."},
      {"threaded", 2, DF_RC_OUT_OF_RANGE, "threaded value must be 0 or 1, not 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
    dfClearRC(task);
    EXPECT_EQ(dfSetInt(ca, c.key, c.value), c.rc);
    if (c.rc != 0) EXPECT_EQ(text(task), std::string("task.ca: ") + c.text);
  }
  dfClearRC(task);
  EXPECT_EQ(dfSetDouble(ca, "threshold", 1.5), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(text(task), "task.ca: threshold must be between 0 and 1, not 1.500.");
  dfClearRC(task);
  EXPECT_EQ(dfSetString(ca, "user", ""), DF_RC_INVALID_ARGUMENT);
  EXPECT_EQ(text(task), "task.ca: user setting must not be empty");
  dfClearRC(task);
  // Before any adaptation there is no last user to delete.
  EXPECT_EQ(dfSetRcPtr(ca, "delete-user", nullptr), DF_RC_INVALID_ARGUMENT);
  EXPECT_EQ(text(task), "task.ca: No user name found for \"delete-user\".");
  dfClearRC(task);
  EXPECT_EQ(dfSetString(ca, "delete-user", "nobody"), DF_RC_INVALID_ARGUMENT);
  EXPECT_EQ(text(task), "task.ca: User \"nobody\" is not enrolled");
  dfClearRC(task);
  EXPECT_EQ(dfSetString(ca, "rename-user", "x"), DF_RC_NOT_AVAILABLE);
  EXPECT_EQ(text(task), "task.ca: \"user\" is not set.");
  dfClearRC(task);
  int32_t index = 0;
  EXPECT_EQ(dfGetInt(ca, "user-index", &index), DF_RC_NOT_AVAILABLE);
  EXPECT_EQ(text(task), "task.ca: \"user-index\" setting is only available in the \"user-iterator\" handler.");
}

TEST_F(SpotfilterAdapt, AnOperatingPointUpdatesThePipelineOnlyWhenItChanges) {
  Task task;
  build(task, {});
  const size_t before = scopes().size();
  ASSERT_EQ(dfSetInt(task, "ca.operating-point", 5), 0) << task.text();
  ASSERT_EQ(dfSetInt(task, "ca.operating-point", 5), 0) << task.text();
  const std::vector<int> after = scopes();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back(), 2);
  ASSERT_EQ(dfSetInt(task, "ca.operating-point", 4), 0) << task.text();
  EXPECT_EQ(scopes().size(), before + 2);
}

TEST_F(SpotfilterAdapt, SpotsAreDecidedAdaptedAndReported) {
  Task task;
  build(task, {});
  feed(task, 200);
  DataFlowDecoderResult* r = nullptr;
  auto outcome = spot(task, &r);
  ASSERT_EQ(outcome.rc, 0) << task.text();
  EXPECT_TRUE(outcome.passed);
  // The decide object came with the model loaded when "config" was set.
  EXPECT_EQ(g_decides, 1);
  EXPECT_STREQ(r->phrase->labels[0], "user1/ca");
  EXPECT_DOUBLE_EQ(r->verification, 700 / 1024.0);
  rcRelease(r);
  EXPECT_EQ(g_accumulates, 1);
  EXPECT_EQ(g_adapts, 1);
  EXPECT_EQ(g_events, (std::vector<std::string>{"adapted", "new-user"}));
  EXPECT_EQ(scopes().back(), 1);
  EXPECT_EQ(userCount(task), 1);

  ASSERT_EQ(spot(task).rc, 0) << task.text();
  EXPECT_EQ(userCount(task), 2);
  EXPECT_EQ(g_events.size(), 4u);

  // The users, one step each, in the bin's (here the element's own) "user".
  void* handle = nullptr;
  ASSERT_EQ(dfGetRcPtr(task, "ca.user-iterator", &handle), 0) << task.text();
  auto* it = static_cast<DataFlowPointIterator*>(rcRetain(handle));
  std::vector<std::string> seen;
  int more = 0;
  for (it->start(it, nullptr, &more); more; it->step(it, nullptr, &more)) {
    int32_t index = -1;
    ASSERT_EQ(dfGetInt(task, "ca.user-index", &index), 0) << task.text();
    void* name = nullptr;
    ASSERT_EQ(dfGetRcPtr(task, "ca.user", &name), 0) << task.text();
    seen.push_back(std::to_string(index) + ":" + static_cast<const char*>(name));
  }
  rcRelease(it);
  EXPECT_EQ(seen, (std::vector<std::string>{"0:user1/ca", "1:user2/ca"}));

  // The last user is deleted by default.
  ASSERT_EQ(dfSetRcPtr(task, "ca.delete-user", nullptr), 0) << task.text();
  EXPECT_EQ(userCount(task), 1);
  EXPECT_EQ(g_events.back(), "adapted");
}

// Above debug level 1 each adaptation lists the users with the recordings clustered into them.
TEST_F(SpotfilterAdapt, TheClusteringTraceListsEachUsersRecordingIds) {
  Task task;
  build(task, {});
  ASSERT_EQ(dfSetInt(task, "ca.debug", 2), 0) << task.text();
  feed(task, 300);
  std::vector<std::string> traces;
  for (int k = 0; k < 3; ++k) {
    ::testing::internal::CaptureStderr();
    const int rc = spot(task).rc;
    traces.push_back(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(rc, 0) << task.text();
  }
  const std::string wanted[] = {
      "clustering results:\n  user user1/ca: recordingIDs = { 0 }\n",
      "clustering results:\n  user user1/ca: recordingIDs = { 0 }\n  user user2/ca: recordingIDs = { 1 }\n",
      "clustering results:\n  user user1/ca: recordingIDs = { 0 2 }\n  user user2/ca: recordingIDs = { 1 }\n",
  };
  for (size_t k = 0; k < traces.size(); ++k) {
    EXPECT_NE(traces[k].find(wanted[k]), std::string::npos) << traces[k];
  }
}

TEST_F(SpotfilterAdapt, DisabledAdaptationScoresOneAndStartsNothing) {
  Task task;
  build(task, {.threaded = 1});
  ASSERT_EQ(dfSetInt(task, "ca.disable-adapt", 1), 0);
  feed(task, 200);
  DataFlowDecoderResult* r = nullptr;
  ASSERT_EQ(spot(task, &r).rc, 0) << task.text();
  EXPECT_EQ(r->verification, 1.0);
  rcRelease(r);
  EXPECT_EQ(g_accumulates, 0);
  EXPECT_EQ(g_adapts, 0);
}

TEST_F(SpotfilterAdapt, APushWithoutThresholdFails) {
  Task task;
  build(task, {.threshold = false});
  feed(task, 200);
  EXPECT_EQ(spot(task).rc, DF_RC_CONFIG_MISSING);
  EXPECT_EQ(text(task), "task.ca: Configuration for \"threshold\" not found.");
}

// Spots whose audio or frames have left the buffers pass: no adaptation, no decision.
TEST_F(SpotfilterAdapt, SpotsBeyondTheBuffersPassUntouched) {
  struct Case {
    const char* name;
    int32_t frameBuffer, audioBuffer;
    int accumulates, decides;
    double verification;
  } cases[] = {
      {"audio gone", 1000, 4000, 0, 1, 700 / 1024.0},
      {"frames gone", 50, 200000, 1, 0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_accumulates = g_decides = 0;
    Task task;
    build(task, {.frameBuffer = c.frameBuffer, .audioBuffer = c.audioBuffer});
    feed(task, 200);
    DataFlowDecoderResult* r = nullptr;
    auto outcome = spot(task, &r);
    EXPECT_EQ(outcome.rc, 0) << task.text();
    EXPECT_TRUE(outcome.passed);
    EXPECT_EQ(g_accumulates, c.accumulates);
    EXPECT_EQ(g_decides, c.decides);
    EXPECT_DOUBLE_EQ(r->verification, c.verification);
    rcRelease(r);
  }
}

TEST_F(SpotfilterAdapt, ASpotDuringARunningAdaptationIsScoredButNotAdapted) {
  Task task;
  startHeldAdaptation(task);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(spot(task).rc, 0) << task.text();
  EXPECT_EQ(g_decides, 2);
  EXPECT_EQ(g_accumulates, 1);
  EXPECT_TRUE(g_events.empty());
  g_holdAdaptation = false;
  ASSERT_TRUE(feedUntil(task, [] { return !g_events.empty(); }));
  EXPECT_EQ(g_events, (std::vector<std::string>{"adapted", "new-user"}));
  EXPECT_EQ(g_aborted, 0);
}

// A setting that touches the adaptation stops a running one first: the spot ends as not
// adapted, with no error and no event, and the next spot adapts as usual.
TEST_F(SpotfilterAdapt, ASettingStopsARunningAdaptationAsNotAdapted) {
  Task task;
  startHeldAdaptation(task);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(dfSetInt(task, "ca.max-users", 3), 0) << task.text();
  EXPECT_EQ(g_aborted, 1);
  g_holdAdaptation = false;
  feed(task, 1);
  EXPECT_EQ(dfRC(task), 0) << task.text();
  EXPECT_TRUE(g_events.empty());
  ASSERT_EQ(spot(task).rc, 0) << task.text();
  ASSERT_TRUE(feedUntil(task, [] { return !g_events.empty(); }));
  EXPECT_EQ(g_events.front(), "adapted");
}

// Without installed calls the element reaches the library's continuous adaptation: a task
// without a PCA model cannot pool the spot, and the failure names the library call.
// What the library was handed for the last spot: "<begins>-<ends> ..." of the phone level, and
// the frames of the decision.
std::string g_decided, g_accumulated;
uint32_t g_decidedFrames = 0;
std::string segments(const ResultSeglist* level) {
  std::string text;
  for (uint32_t k = 0; k < level->count; ++k) {
    text += std::to_string(level->begins[k]) + "-" + std::to_string(level->ends[k]) + " ";
  }
  return text;
}
SpotfilterAdaptCalls watchedFakes() {
  SpotfilterAdaptCalls calls = kFakeCa;
  calls.decide = [](int32_t snr, int32_t nnsv0, uint32_t frames, uint32_t dimension, const int16_t* const* rows,
                    const DataFlowDecoderResult* r, const AdaptContAdaptDecide* d, int32_t threshold, int32_t* count,
                    int32_t** scores, char*** names, int32_t* decision) {
    g_decided = segments(r->phone);
    g_decidedFrames = frames;
    return kFakeCa.decide(snr, nnsv0, frames, dimension, rows, r, d, threshold, count, scores, names, decision);
  };
  calls.accumulate = [](AdaptObject* adapt, const char* task, const char* user, int32_t id, int32_t snr, int32_t nnsv0,
                        const ResultSeglist* alignment, const CntrWave* wave, int32_t* status, int32_t* cluster,
                        int32_t* changed) {
    g_accumulated = segments(alignment);
    return kFakeCa.accumulate(adapt, task, user, id, snr, nnsv0, alignment, wave, status, cluster, changed);
  };
  return calls;
}

// The decoder ends a segment one frame past its last frame, and begins the phrase's first phone
// in the quiet before it: the library gets each phone's last frame for its end and only the
// first phone's second half, in the decision (whose frames start there) and in adaptation.
TEST_F(SpotfilterAdapt, TheLibraryGetsLastFramesAndTheFirstPhonesSecondHalf) {
  Task task;
  build(task, {});
  static const SpotfilterAdaptCalls calls = watchedFakes();
  spotfilterAdaptSetCalls(&calls);
  feed(task, 200);
  // Phones over frames 110-119 and 120-129 (ends one past: 120, 130) of frame offset 100.
  auto* r = static_cast<DataFlowDecoderResult*>(rcRetain(wwsearch::testing::spotResult({"h", "eI"}, 0)));
  r->phone = resultSeglistClone(r->word);
  for (uint32_t k = 0; k < 2; ++k) ++r->phone->ends[k];
  const auto outcome = wwsearch::testing::pushResult(task.find("ca"), r);
  ASSERT_EQ(outcome.rc, 0) << task.text();
  EXPECT_EQ(segments(r->phone), "10-20 20-30 ");  // the result itself is left as it was
  rcRelease(r);
  EXPECT_EQ(g_decided, "15-19 20-29 ");
  EXPECT_EQ(g_decidedFrames, 15u);
  // Adaptation's alignment starts 67 frames into its audio.
  EXPECT_EQ(g_accumulated, "72-76 77-86 ");
}

TEST_F(SpotfilterAdapt, TheLibrarysOwnCallsAreReached) {
  Task task;
  build(task, {});
  spotfilterAdaptSetCalls(nullptr);
  feed(task, 200);
  const auto outcome = spot(task);
  EXPECT_NE(outcome.rc, 0);
  EXPECT_NE(task.text().find("Adapt_contAdaptPostSpotAccumulate() failed with code"), std::string::npos)
      << task.text();
}

TEST_F(SpotfilterAdapt, TheOperatingPointIteratorYieldsTwentyOnePoints) {
  Task task;
  build(task, {});
  void* handle = nullptr;
  ASSERT_EQ(dfGetRcPtr(task, "ca.operating-point-iterator", &handle), 0) << task.text();
  auto* it = static_cast<DataFlowPointIterator*>(rcRetain(handle));
  std::vector<int32_t> points;
  int more = 0;
  for (it->start(it, nullptr, &more); more; it->step(it, nullptr, &more)) {
    int32_t point = 0;
    ASSERT_EQ(dfGetInt(task, "ca.available-point", &point), 0) << task.text();
    points.push_back(point);
  }
  rcRelease(it);
  ASSERT_EQ(points.size(), 21u);
  EXPECT_EQ(points.front(), 1);
  EXPECT_EQ(points.back(), 21);
  int32_t point = 0;
  EXPECT_EQ(dfGetInt(task, "ca.available-point", &point), DF_RC_NOT_AVAILABLE);
}

// --- the state file ------------------------------------------------------------------------

class SpotfilterAdaptState : public SpotfilterAdaptFixture {
 protected:
  void SetUp() override {
    SpotfilterAdaptFixture::SetUp();
    char pattern[] = "/tmp/spotfilter-adapt-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    path = directory + "/ca.state";
  }
  void TearDown() override {
    std::remove(path.c_str());
    std::remove((path + ".tmp").c_str());
    ::rmdir(directory.c_str());
    SpotfilterAdaptFixture::TearDown();
  }
  // Two spots of a first run, which saves the state after each.
  void firstRun() {
    Task task;
    build(task, {.fileName = path});
    feed(task, 200);
    ASSERT_EQ(spot(task).rc, 0) << task.text();
    ASSERT_EQ(spot(task).rc, 0) << task.text();
    ASSERT_EQ(userCount(task), 2);
  }
  static std::string bytesOf(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string directory, path;
};

TEST_F(SpotfilterAdaptState, TheFileIsPrivateAndASecondRunStartsWithItsUsers) {
  ::umask(022);
  {
    // What a save cut short by a power loss leaves behind.
    std::ofstream stale(path + ".tmp", std::ios::binary);
    stale << "half a state";
  }
  ::chmod((path + ".tmp").c_str(), 0644);
  firstRun();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(::stat((path + ".tmp").c_str(), &info), 0) << "the temporary file stays behind";

  const int loadsBefore = g_caLoads;
  Task second;
  build(second, {.fileName = path});
  EXPECT_EQ(userCount(second), 2);
  EXPECT_EQ(g_caLoads, loadsBefore + 1);
}

TEST_F(SpotfilterAdaptState, AFileCutAnywhereLoadsAsNoUsers) {
  firstRun();
  const std::string whole = bytesOf(path);
  ASSERT_GT(whole.size(), 16u);
  std::mt19937 random(63);
  std::vector<size_t> cuts = {0, 1, whole.size() / 2, whole.size() - 1};
  for (int k = 0; k < 40; ++k) cuts.push_back(random() % whole.size());
  for (size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(whole.data(), static_cast<std::streamsize>(cut));
    }
    Task task;
    build(task, {.fileName = path});
    EXPECT_EQ(userCount(task), 0);
    // The run goes on: a spot adapts from scratch.
    feed(task, 200);
    EXPECT_EQ(spot(task).rc, 0) << task.text();
    EXPECT_EQ(userCount(task), 1);
  }
}

TEST_F(SpotfilterAdaptState, ForeignUsersInTheFileAreRefusedAsAWhole) {
  firstRun();
  // The same file for a task with other data: its users' CRC does not match.
  data.parts.data.value34 = 99;
  Task task;
  build(task, {.fileName = path});
  EXPECT_EQ(userCount(task), 0);
}

}  // namespace
