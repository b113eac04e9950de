// adapt-enroll in a task: the reason choice, refused settings and recordings, results outside
// their events, and the end of an enrollment with the model calls faked.

#include <cstdio>

#include "wakeword/adapt/elements/tests/AdaptEnrollFixture.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"

using namespace adapt_enroll_testing;

namespace {
using AdaptEnroll = AdaptEnrollFixture;
}  // namespace

// The reason is the index of the failed check whose value lies furthest from its threshold,
// relative to that threshold. With {0, 40, 10, 1} the deviation is (40 - 10) / 10 = 3.0, which
// beats 0.2 for {0, 12, 10, 1}. Index 4, the SNR, is the exception: its 2.0 does not displace a
// failed energy-min at index 0 with 0.5.
TEST(AdaptEnrollReason, LargestRelativeDeviationWinsAndSnrNeverReplacesEnergyMin) {
  struct Case {
    const char* name;
    // The position in this list is the reason code the function returns, so passing checks have to
    // be listed as fillers to keep the later ones at their index.
    std::vector<AdaptCheckField> checks;  // {pass, value, numerator A, denominator B}
    int reason;
  } cases[] = {
      {"energy-min 0.5 beats snr 2.0",
       {{0, 50, 100, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}, {0, 30, 10, 1}}, 0},
      {"snr alone", {{1, 50, 100, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}, {0, 30, 10, 1}}, 4},
      {"a later larger deviation wins", {{1, 0, 1, 1}, {0, 12, 10, 1}, {0, 40, 10, 1}}, 2},
      {"ties keep the earlier", {{1, 0, 1, 1}, {0, 15, 10, 1}, {0, 15, 10, 1}}, 1},
      {"threshold 0 counts as 1", {{1, 0, 1, 1}, {0, 3, 0, 1}, {0, 12, 10, 1}}, 1},
      {"no deviation gives 0", {{1, 0, 1, 1}, {0, 10, 10, 1}}, 0},
      {"the denominator scales both", {{0, 150, 100, 50}, {0, 800, 100, 100}}, 1},
      {"checks past 11 are not reasons",
       {{1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1},
        {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {0, 99, 1, 1}},
       0},
  };
  // The reference is non-const because the item below takes a mutable pointer into the case's own
  // vector.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptEnrollmentCheckEnroll item{7, static_cast<uint16_t>(c.checks.size()), c.checks.data()};
    EXPECT_EQ(adaptEnrollChooseReason(&item), c.reason);
  }
  // A null item gives 0, the same number as an energy-min failure, so 0 alone does not tell a
  // caller that a check failed.
  EXPECT_EQ(adaptEnrollChooseReason(nullptr), 0);
}

TEST_F(AdaptEnroll, RegistersWithItsCodeAndCategory) {
  Task task;
  build(task);
  DataFlow* enroll = task.find("enroll");
  ASSERT_NE(enroll, nullptr);
  size_t count = 0;
  const char** list = nullptr;
  ASSERT_EQ(dfQuery(enroll, DF_QUERY_CATEGORY, &count, &list), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(list[0], "model adaptation");
  // The pair leaves the reference count as dfQuery returned it; it needs the list to be a counted
  // allocation.
  rcRelease(rcRetain(list));
}

// The shortest accepted length is 3300 samples, 206.25 ms at 16 kHz. One task takes both
// recordings in turn, so this also shows that a rejected recording does not stop the next one from
// being processed.
TEST_F(AdaptEnroll, RecordingsFailWithTheirReasonAndGuidance) {
  Task task;
  build(task);
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    uint32_t rate;
    std::string expected;  // the fail event, or "" for any reason but audio-duration
  } cases[] = {
      {"3299 samples", tone(3299, 8000), 16000, "fail:audio-duration:The enrollment recording is too short."},
      {"3300 samples reach the quick check", tone(3300, 8000), 16000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Events pile up over runs, and the positions checked below count from the start of this run.
    g_events.clear();
    EXPECT_EQ(feed(task, c.samples), DF_RC_END_OF_STREAM) << task.text();
    // The run's start resumes, then each recording is framed by pause and resume.
    ASSERT_GE(g_events.size(), 3u);
    EXPECT_EQ(g_events[0], "resume");
    EXPECT_EQ(g_events[1], "pause");
    EXPECT_EQ(g_events.back(), "resume") << ::testing::PrintToString(g_events);
    if (!c.expected.empty()) {
      EXPECT_EQ(lastFail(), c.expected);
    } else {
      // At 3300 samples the outcome depends on the quick check, so the test rules out the duration
      // reason and leaves the rest open.
      EXPECT_EQ(lastFail().find("fail:audio-duration"), std::string::npos) << lastFail();
    }
  }
}

// 96000 does not fit in 16 bits, whose largest value is 65535. The refusal arrives as a fail event
// while the run still ends with end-of-stream, and 9600 samples are well above the 3300 minimum,
// so length cannot be the cause.
TEST_F(AdaptEnroll, RatesBeyondSixteenBitsFailTheRecording) {
  Task task;
  build(task, 96000);
  EXPECT_EQ(feed(task, tone(9600, 8000)), DF_RC_END_OF_STREAM) << task.text();
  EXPECT_EQ(lastFail(), "fail:audio-failure:sample rate 96000 not supported");
}

// Each refusal is checked by code and by text, since the code alone is ambiguous: index 5 is
// outside the range and index 1 is inside it but has no task, yet both give DF_RC_OUT_OF_RANGE.
TEST_F(AdaptEnroll, SettingsAreCheckedWithTheirTextsAndCodes) {
  Task task;
  build(task);
  DataFlow* enroll = task.find("enroll");
  struct Case {
    const char* key;
    int32_t value;
    int rc;
    const char* text;
  } ints[] = {
      {"enrollment-task-index", 5, DF_RC_OUT_OF_RANGE, "Enrollment task index must be in [0..4]"},
      {"enrollment-task-index", 1, DF_RC_OUT_OF_RANGE, "Task index 1 is not assigned."},
      {"worker-threads", 0, DF_RC_INVALID_ARGUMENT, "worker-threads must be >= 1, not 0"},
      {"interactive", 2, DF_RC_OUT_OF_RANGE, "interactive mode setting must be 0 or 1."},
  };
  for (const Case& c : ints) {
    SCOPED_TRACE(c.key);
    // Starting from a cleared error makes sure the text found below belongs to this call and not
    // to the previous case.
    dfClearRC(task);
    EXPECT_EQ(dfSetInt(enroll, c.key, c.value), c.rc);
    EXPECT_NE(std::string(dfErrorDetail(enroll)).find(c.text), std::string::npos) << dfErrorDetail(enroll);
  }
  dfClearRC(task);
  EXPECT_EQ(dfSetDouble(enroll, "accuracy", 1.5), DF_RC_OUT_OF_RANGE);
  EXPECT_NE(std::string(dfErrorDetail(enroll)).find("enrollment accuracy must be between 0 and 1."), std::string::npos);
  dfClearRC(task);
  // An empty name is refused, unlike a null user, which is accepted and finishes the enrollment
  // (see ClearingTheUserFinishesWithFakedModelCalls).
  EXPECT_EQ(dfSetString(enroll, "user", ""), DF_RC_INVALID_ARGUMENT);
  EXPECT_NE(std::string(dfErrorDetail(enroll)).find("user setting can not be empty"), std::string::npos);

  // Results outside their context.
  for (const char* key : {"reason", "reason-guidance"}) {
    SCOPED_TRACE(key);
    dfClearRC(task);
    void* value = nullptr;
    EXPECT_EQ(dfGetRcPtr(enroll, key, &value), DF_RC_NOT_AVAILABLE);
    EXPECT_NE(std::string(dfErrorDetail(enroll)).find("is not available in this context."), std::string::npos);
  }
  dfClearRC(task);
  double energy = 0;
  EXPECT_EQ(dfGetDouble(enroll, "energy-min", &energy), DF_RC_NOT_AVAILABLE);
  dfClearRC(task);
  // Unlike the results above, the id can be read at any point of this test's setup. It starts at 0
  // here so that the -1 must have been written by the getter, meaning no enrollment yet.
  int32_t id = 0;
  EXPECT_EQ(dfGetInt(enroll, "enrollment-id", &id), 0);
  EXPECT_EQ(id, -1);
}

TEST_F(AdaptEnroll, ThresholdsComeFromTheTaskAndGoBackToIt) {
  Task task;
  build(task);
  DataFlow* enroll = task.find("enroll");
  // Starting at 0 lets the check below tell a delivered threshold from an untouched variable.
  double snr = 0;
  ASSERT_EQ(dfGetDouble(enroll, "snr-threshold", &snr), 0);
  EXPECT_NE(snr, 0.0);
}

TEST_F(AdaptEnroll, ClearingTheUserFinishesWithFakedModelCalls) {
  Task task;
  build(task);
  // This recording is one sample too short and is rejected, so the task has run once but holds no
  // enrollment when the user is cleared.
  ASSERT_EQ(feed(task, tone(3299, 8000)), DF_RC_END_OF_STREAM) << task.text();
  g_events.clear();
  // The first run left its end-of-stream code on the task; it is cleared before the next setting
  // and run.
  dfClearRC(task);
  // The null user is the signal to finish. The next run acts on it even though it is fed no
  // samples.
  ASSERT_EQ(dfSetRcPtr(task, "enroll.user", nullptr), 0) << task.text();
  const int rc = feed(task, {});
  // No user was enrolled: saving and adapting go through, the faked combination stops it.
  EXPECT_EQ(rc, DF_RC_FAILED) << task.text();
  EXPECT_NE(std::string(task.text()).find("Adapt_modelCombine() failed with code 1 (combination faked out)."),
            std::string::npos)
      << task.text();
  ASSERT_GE(g_events.size(), 3u);
  // The whole list is compared, so it also proves that nothing follows "adapted": the failed
  // combination ends the run before the closing "resume" that a recording run has.
  EXPECT_EQ(g_events, (std::vector<std::string>{"resume", "pause", "enrolled", "adapted"}));
}

TEST_F(AdaptEnroll, TheRecordingsAudioIsHandedOutWithinItsIndexesAndLimit) {
  // This has to exceed the 37.5 s recording fed below, and is set before the task is built.
  maxChunkTime = 40.0;
  Task task;
  build(task);
  size_t whole = 0, part = 0;
  // Like beyond, this starts at an impossible value, so a probe that never ran shows up in the
  // checks at the end.
  double last = -1;
  int beyond = -1;
  std::string beyondText;
  // The probe runs during the fail event, while the recording's results can be read. It just
  // collects values; the checks follow after the run.
  g_probe = [&](DataFlow* root, const std::string& event) {
    if (event != "fail") return;
    // Returns a byte count, two per sample, or 0 when the stream is refused or null.
    auto drain = [&] {
      void* stream = nullptr;
      if (dfGetRcPtr(root, "enroll.audio-stream", &stream) != 0 || stream == nullptr) return size_t{0};
      return wwe::testing::drainStream(static_cast<ByteStream*>(stream)).size();
    };
    dfGetDouble(root, "enroll.last-index", &last);
    whole = drain();
    // One past the last index, to hit the upper bound exactly.
    beyond = dfSetDouble(root, "enroll.to-index", 600001);
    beyondText = dfErrorDetail(root);
    // The text was copied above, so the deliberate error can be cleared here before the probe goes
    // on with valid indexes.
    dfClearRC(root);
    dfSetDouble(root, "enroll.from-index", 100);
    dfSetDouble(root, "enroll.to-index", 1100);
    part = drain();
  };
  // 600000 samples (37.5 s) fail the quick check on this task data; the audio stays readable.
  EXPECT_EQ(feed(task, tone(600000, 8000)), DF_RC_END_OF_STREAM) << task.text();
  EXPECT_EQ(last, 600000.0);
  // The full range would be 600000 * 2 = 1200000 bytes, so the limit and not the index range cuts
  // the stream here.
  EXPECT_EQ(whole, 1000000u);  // the stream's limit: 500000 samples
  EXPECT_EQ(beyond, DF_RC_OUT_OF_RANGE);
  EXPECT_NE(beyondText.find("to-index (600001) must be >= 0 and <= 600000"), std::string::npos) << beyondText;
  // From 100 to 1100 is 1000 samples, or 2000 bytes, so one end of the range is excluded.
  EXPECT_EQ(part, 2000u);
}

TEST_F(AdaptEnroll, DeletingAnUnknownUserAndReadingTheModelBeforeAnyAdaptation) {
  Task task;
  build(task);
  DataFlow* enroll = task.find("enroll");
  dfClearRC(task);
  EXPECT_EQ(dfSetString(enroll, "delete-user", "bob"), DF_RC_INVALID_ARGUMENT);
  EXPECT_NE(std::string(dfErrorDetail(enroll)).find("User \"bob\" is not enrolled"), std::string::npos);
  // No model yet: reading it runs adaptation (nothing enrolled) and the faked combination.
  dfClearRC(task);
  void* stream = nullptr;
  EXPECT_EQ(dfGetRcPtr(enroll, "model-stream", &stream), DF_RC_FAILED);
  EXPECT_NE(std::string(task.text()).find("Adapt_modelCombine() failed with code 1"), std::string::npos)
      << task.text();
  // With nobody enrolled, adaptation passes without a single call to the faked adapt function.
  EXPECT_EQ(g_adaptCalls, 0);
}

TEST_F(AdaptEnroll, OlderUserObjectsAreUpgradedThroughTheInstalledStep) {
  Task task;
  build(task);
  DataFlow* enroll = task.find("enroll");
  // Builds a new, empty version-5 object on every call, so no attempt reuses one already handed to
  // dfSetObject.
  auto version5 = [] {
    auto* users = static_cast<AdaptUserObject*>(memAlloc(sizeof(AdaptUserObject)));
    *users = AdaptUserObject{0, nullptr};
    return wrap("adapt/adaptUser5", users);
  };
  dfClearRC(task);
  EXPECT_EQ(dfSetObject(enroll, "enrollment", version5()), DF_RC_FAILED);
  EXPECT_NE(std::string(dfErrorDetail(enroll))
                .find("Adapt_userObjectConvert5to6() failed with code 1 (user object conversion is not available)."),
            std::string::npos)
      << dfErrorDetail(enroll);

  AdaptEnrollCalls calls = kFakeModels;
  // Slot 4 holds the step from version 5 to 6. The plain fakes refuse that step, as the failure
  // above shows, so this copy of the table replaces it.
  calls.convertUsers[4] = [](AdaptObject*, const void*) -> void* {
    auto* users = static_cast<AdaptUsers*>(memAlloc(sizeof(AdaptUsers)));
    *users = AdaptUsers{0, nullptr};
    return users;
  };
  adaptEnrollSetCalls(&calls);
  dfClearRC(task);
  EXPECT_EQ(dfSetObject(enroll, "enrollment", version5()), 0) << dfErrorDetail(enroll);
  CntrObject* stored = nullptr;
  ASSERT_EQ(dfGetObject(enroll, "enrollment", &stored), 0);
  // The stored type name proves that the object was converted on the way in and not kept as
  // version 5.
  EXPECT_STREQ(stored->def->name, "adapt/adaptUser6");

  // Without installed calls the library's own upgrade steps run.
  adaptEnrollSetCalls(nullptr);
  dfClearRC(task);
  EXPECT_EQ(dfSetObject(enroll, "enrollment", version5()), 0) << dfErrorDetail(enroll);
  ASSERT_EQ(dfGetObject(enroll, "enrollment", &stored), 0);
  EXPECT_STREQ(stored->def->name, "adapt/adaptUser6");
  // The installed calls outlive the task, so the fakes are put back for whatever runs next.
  adaptEnrollSetCalls(&kFakeModels);
}

TEST_F(AdaptEnroll, InitNeedsItsConfigurationAndTheSpotModel) {
  // The task is configured by hand instead of through build(), so that its configuration and spot
  // model are really absent.
  Task task;
  const Graph graph = Graph().input("in").element("adapt-enroll", "enroll").connect(0, 0, 1, 0);
  ASSERT_EQ(wwe::testing::configure(task, graph), 0) << task.text();
  EXPECT_EQ(dfInitialize(task), DF_RC_CONFIG_MISSING);
  EXPECT_NE(task.text().find("Configuration for \"config\" not found."), std::string::npos) << task.text();
  dfClearRC(task);
  ASSERT_EQ(dfSetObject(task, "enroll.config", wrap("adapt/taskDataTrig11", parts.heapCopy())), 0);
  // With the configuration and these settings supplied, the spot model is the next thing
  // initialisation reports as missing.
  for (const char* key : {"enroll.accuracy", "enroll.audio-quality-threshold"}) ASSERT_EQ(dfSetDouble(task, key, 0.5), 0);
  for (const char* key : {"enroll.interactive", "enroll.req-enroll"}) ASSERT_EQ(dfSetInt(task, key, 0), 0);
  EXPECT_EQ(dfInitialize(task), DF_RC_CONFIG_MISSING);
  EXPECT_NE(task.text().find("Configuration for \"spot-model\" not found."), std::string::npos) << task.text();
}

TEST_F(AdaptEnroll, TheEnrollmentTaskMustHoldBackgroundData) {
  Task task;
  build(task);
  TaskDataParts plain;
  plain.data.backgroundCount = 0;
  // Thresholds are shared with the fixture's data, which leaves the background count of 0 as the
  // property under test.
  plain.data.thresholdCount = parts.data.thresholdCount;
  plain.data.numerators = parts.data.numerators;
  plain.data.denominators = parts.data.denominators;
  dfClearRC(task);
  // Index 1 now has a task, so the refusal below is about its content and not the "not assigned"
  // error of the settings test.
  ASSERT_EQ(dfSetObject(task, "enroll.config:1", wrap("adapt/taskDataTrig11", plain.heapCopy())), 0) << task.text();
  EXPECT_EQ(dfSetInt(task, "enroll.enrollment-task-index", 1), DF_RC_OUT_OF_RANGE);
  EXPECT_NE(task.text().find("Task index 1 does not support enrollment."), std::string::npos) << task.text();
  dfClearRC(task);
  // Going back to task 0 lets initialisation succeed, so a task without background data may stay
  // loaded as long as it is not the enrollment task.
  EXPECT_EQ(dfSetInt(task, "enroll.enrollment-task-index", 0), 0);
  EXPECT_EQ(dfInitialize(task), 0) << task.text();
}
