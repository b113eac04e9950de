/*
 * Checks how the records of played test files become result files on disk and telemetry messages.
 * Each test builds a Bench, announces files through onFilename, may fill the newest record with
 * updates, and closes with finishTestSession. The outcome is then read from the messages collected
 * in memory and from a temporary directory. Time comes from a settable field, so timestamps can be
 * compared exactly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/PathUtils.h"
#include "common/testing/TestSupport.h"
#include "vsdk/AfeTestResults.h"

using namespace velmora::quillwren;
using velmora::quillwren::testing::TempDir;

namespace {
// The seconds part ends at :20.123, so the 10000 ms added later show as 30.123 in the marker's
// name.
constexpr int64_t kStartMs = 1700000000123;

// Members are initialised in declaration order, so dir must stand before results, whose set-up
// reads its path. The callbacks capture this, so a Bench must stay where it was built. Two slots
// are filled: wind levels 0 and 1 give calm.wwe, level 2 gives windy.wwe.
struct Bench {
  TempDir dir;
  int64_t nowMs = kStartMs;
  std::vector<nlohmann::json> sent;
  AfeTestResults results;

  explicit Bench(bool withDirectory = true)
      : results(AfeTestResults::Setup{
            withDirectory ? dir.path() : "", "vod",
            WindLevelTable({WakewordSlot{"calm.wwe", 5, 80, 0}, WakewordSlot{"windy.wwe", 7, 200, 2}, WakewordSlot{}}),
            [this] { return nowMs; }, [this](const nlohmann::json& r) { sent.push_back(r); },
            [] { return std::make_pair(std::string("1.2.3"), std::string("4.5.6")); }}) {}

  void heard(const char* finalResult, const char* intent = "{}") {
    results.updateLast([](AfeTestResult& r) { r.wwTriggered = true; });
    results.updateLastTriggered([&](AfeTestResult& r) {
      r.finalResult = finalResult;
      r.final = true;
    });
    results.updateLast([&](AfeTestResult& r) { r.intent = intent; });
  }
  // EXPECT does not stop the test, so a missing file is reported first and then makes the parse
  // throw.
  nlohmann::json resultFile(const std::string& name) {
    const std::string path = dir.file(name + ".result");
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    return nlohmann::json::parse(in);
  }
};
}  // namespace

TEST(AfeTestResults, ACompleteRecordIsWrittenWhenTheNextFileStartsTheRestAtTheEnd) {
  Bench b;
  EXPECT_FALSE(b.results.onFilename("x.wav+y.wav"));
  b.heard(R"({"isFinal":true,"asr":{"transcript":"next song"}})", R"({"intent":"skip","filename":"kept"})");
  b.results.updateLast([](AfeTestResult& r) { r.windLevel = 9; });  // capped at the table's top level 2
  EXPECT_FALSE(b.results.onFilename("z.wav+w-mirrored.wav"));
  ASSERT_EQ(b.sent.size(), 1u);
  const auto first = b.resultFile("x.wav+y.wav");
  EXPECT_EQ(first["ww_triggered"], true);
  EXPECT_EQ(first["afe_type"], "vod");
  // Level 9 is capped to 2, so model, operating point and frequency all come from the second slot.
  EXPECT_EQ(first["ww_file"], "windy.wwe");
  EXPECT_EQ(first["ww_sensitivity"], 7);
  EXPECT_EQ(first["afe_hpf_freq"], 200);
  EXPECT_EQ(first["intent"], "skip");
  EXPECT_EQ(first["filename"], "kept");  // merged members replace the record's own
  EXPECT_EQ(b.sent[0]["event"], "test_result");
  // The name is split at the plus sign and loses its ".wav". The message keeps "y" although the
  // intent's own "filename" replaced that member in the result file.
  EXPECT_EQ(b.sent[0]["environment"], "x");
  EXPECT_EQ(b.sent[0]["filename"], "y");
  EXPECT_EQ(b.sent[0]["mirrored"], false);
  EXPECT_EQ(b.sent[0]["transcript"], "next song");

  b.results.updateLast([](AfeTestResult& r) { r.wwTriggered = true; });  // the answer never comes
  EXPECT_TRUE(b.results.onFilename(""));
  // Read before the session is finished, because the next file name starts a session with a new
  // id.
  const std::string session = b.results.sessionId();
  b.nowMs = kStartMs + 10000;
  b.results.finishTestSession();
  ASSERT_EQ(b.sent.size(), 3u);
  EXPECT_EQ(b.resultFile("z.wav+w-mirrored.wav")["ww_triggered"], true);
  EXPECT_EQ(b.sent[1]["environment"], "z");
  EXPECT_EQ(b.sent[1]["filename"], "w");
  // The "-mirrored" ending becomes this flag and is cut from the reported name.
  EXPECT_EQ(b.sent[1]["mirrored"], true);
  EXPECT_TRUE(b.sent[1]["transcript"].is_null());
  EXPECT_EQ(b.sent[2], (nlohmann::json{{"type", "automated_afe_test"}, {"timestamp", kStartMs + 10000},
                                       {"event", "test_session"}, {"session_id", session},
                                       {"session_start", kStartMs}, {"session_end", kStartMs + 10000},
                                       {"os_version", "1.2.3"}, {"app_version", "4.5.6"}}));
  struct stat st {};
  // The marker's name joins the session id and the finishing time, with underscores in place of
  // the colons.
  const std::string marker = b.dir.file("TEST_FINISHED_" + session + "_2023-11-14T22_13_30.123Z");
  ASSERT_EQ(stat(marker.c_str(), &st), 0) << marker;
  EXPECT_EQ(st.st_size, 1);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  b.results.onFilename("again.wav");
  EXPECT_NE(b.results.sessionId(), session);
}

// Without a plus sign the whole name, less its last extension, serves as both environment and
// filename. An array and unparsable text add nothing to the record, so the result file keeps its
// own full filename.
TEST(AfeTestResults, NamesWithoutPlusAndAnswersThatAreNoObjects) {
  Bench b;
  b.results.onFilename("lonely.take.wav");
  b.heard("[1,2]", "not json");
  b.results.onFilename("");
  b.results.finishTestSession();
  ASSERT_EQ(b.sent.size(), 2u);
  EXPECT_EQ(b.sent[0]["environment"], "lonely.take");
  EXPECT_EQ(b.sent[0]["filename"], "lonely.take");
  EXPECT_TRUE(b.sent[0]["transcript"].is_null());
  EXPECT_EQ(b.resultFile("lonely.take.wav")["filename"], "lonely.take.wav");
}

// The temporary directory still exists but is not passed on, so it must stay empty. The two
// messages are the untriggered record and the session.
TEST(AfeTestResults, WithoutADirectoryOnlyTelemetryGoesOut) {
  Bench b(false);
  b.results.onFilename("a+b.wav");
  b.results.onFilename("");
  b.results.finishTestSession();
  EXPECT_EQ(b.sent.size(), 2u);
  EXPECT_TRUE(listDirectory(b.dir.path()).empty());
}
