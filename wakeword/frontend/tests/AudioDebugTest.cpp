// "audiofilter-debug" on a short run read back with the core's container reader: header
// records, the embedded model (which loads), state events, handler records and the audio,
// compared with the sox output fed in; the file name's time expansion at a fixed clock, with
// other "%" sequences kept as text; the file's mode.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>

#include "wakeword/frontend/tests/ElementTesting.h"

namespace {

using namespace wwe::element::testing;

// 2020-01-02 12:00:01.234 UTC.
int fixedClock(struct timespec* now) {
  now->tv_sec = 1577966401;
  now->tv_nsec = 234567000;
  return 0;
}

class AudioDebug : public ::testing::Test {
 protected:
  void SetUp() override {
    installLayer();
    // The clock is installed for the whole process, so the previous one is kept and put back in
    // TearDown.
    previous_ = dfDebugClockInstall(fixedClock);
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/qw-audio-debug-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    dfDebugClockInstall(previous_);
    std::system(("rm -rf " + dir_).c_str());
  }
  DfDebugClockFn previous_ = nullptr;
  std::string dir_;
};

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string and
// no error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A plain copy of the fields the tests look at, so that the container object can be released as
// soon as its record is read.
struct Record {
  std::string type, key, text;   // text: "keyed/string" values
  std::vector<int32_t> values;   // "keyed/s16" and "keyed/s32" values
  std::string bytes;             // the record as written (for a model)
};

// Every record of the file through Cntr_ObjReadRecord.
std::vector<Record> readBack(const std::string& file) {
  std::string bytes = readFile(file);
  Owned<ByteStream> in(wweStreamFromMemory(bytes.data(), bytes.size(), 0));
  std::vector<Record> records;
  GS_Result* holder = GS_ResultNew();
  // Meta value 0 is used as the read position. Its values before and after a record delimit the
  // bytes that are kept in r.bytes.
  while (wweStreamGetMeta(in, 0) < bytes.size()) {
    const size_t start = wweStreamGetMeta(in, 0);
    CntrObject* object = Cntr_ObjReadRecord(holder, nullptr, in, nullptr);
    if (object == nullptr) {
      ADD_FAILURE() << "unreadable record at " << start << ": " << (holder->text ? holder->text : "");
      // Leaving by break and not by return lets the holder be freed below. The records read so far
      // are still returned.
      break;
    }
    // The reference keeps the object alive while its fields are copied, and is given back before
    // the record is stored.
    rcRetain(object);
    Record r;
    r.type = object->def->name;
    r.bytes = bytes.substr(start, wweStreamGetMeta(in, 0) - start);
    if (r.type == "keyed/string") {
      auto* s = static_cast<KeyedString*>(object->data);
      r.key = s->key;
      r.text = s->value;
    } else if (r.type == "keyed/s16") {
      auto* s = static_cast<KeyedS16*>(object->data);
      r.key = s->key;
      r.values.assign(s->values, s->values + s->count);
    } else if (r.type == "keyed/s32") {
      auto* s = static_cast<KeyedS32*>(object->data);
      r.key = s->key;
      r.values.assign(s->values, s->values + s->count);
    } else if (r.type == "keyed/double") {
      // Only the key is kept, as the time values are not compared. Types without a branch here,
      // such as "keyed/stream", keep just their name and bytes.
      r.key = static_cast<KeyedDouble*>(object->data)->key;
    }
    rcRelease(object);
    records.push_back(r);
  }
  GS_ResultFree(holder);
  return records;
}

// Counts its calls through the data pointer, so the number of recorded callbacks can be compared
// with the number that really happened.
int rootTick(DataFlow*, const char*, void* data) {
  ++*static_cast<int*>(data);
  return 0;
}

TEST_F(AudioDebug, RecordsTheRunAndReadsBack) {
  // The input: half a second of a tone from sox, as raw 16-bit samples.
  const std::string raw = dir_ + "/tone.raw";
  if (std::system(("sox -n -r 16000 -b 16 -c 1 -e signed-integer -t raw " + raw +
                   " synth 0.5 sine 440 vol 0.5 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "sox is not available";
  }
  const std::string tone = readFile(raw);
  // 0.5 seconds at 16000 samples per second and 2 bytes each are 16000 bytes.
  ASSERT_EQ(tone.size(), 16000u);

  // The task is on the heap so that it can be destroyed in the middle of the test, before the
  // recording is read.
  auto task = std::make_unique<Task>();
  // The history buffer fires its "callback" handler at every push.
  Graph g = wwe::testing::pipeline({{"audiofilter-debug", "dbg"}, {"history-buffer", "h"}});
  ASSERT_EQ(configure(*task, g), 0) << task->text();
  // The first item names the pair type to which the braced items after it are converted. An
  // element size of 2 matches the 16-bit samples.
  for (const auto& [key, value] : {std::pair{"buffer-size", 0}, {"element-size", 2}, {"max-chunk", 240}}) {
    ASSERT_EQ(dfSetInt(task->find("h"), key, value), 0) << key;
  }
  ASSERT_EQ(dfSettingMap(*task, "tick", "callback", nullptr), 0) << task->text();
  int ticks = 0;
  ASSERT_EQ(dfSetHandler(*task, "tick", dfCallbackNew(rootTick, nullptr, &ticks)), 0) << task->text();
  DataFlow* dbg = task->find("dbg");
  ASSERT_EQ(dfSetString(dbg, "file-name", (dir_ + "/run-%@-%s%n%#.dbg").c_str()), 0);
  // An entry is a label, a slash and the path of a handler. The second path does not exist, yet
  // the run succeeds, because its "?" makes the entry optional.
  ASSERT_EQ(dfSetString(dbg, "callback-map", "tick/.h.callback ?gone/.h.no-such-handler"), 0);
  RunResult r = run(*task, tone);
  EXPECT_EQ(r.rc, DF_RC_END_OF_STREAM) << r.text;
  EXPECT_TRUE(r.output == tone) << r.output.size() << " bytes out";
  EXPECT_GT(ticks, 0);

  // The recording is complete once the tree lets go of it.
  task.reset();

  // Only the first "%@" became the time; "%s", "%n" and "%#" stayed as they were.
  const std::string file = dir_ + "/run-2020-01-02_12-00-01.234-%s%n%#.dbg";
  struct stat st = {};
  ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::vector<Record> records = readBack(file);
  // The fixed positions used below go up to 9, and the first event is expected at 11, which takes
  // at least 12 records.
  ASSERT_GE(records.size(), 12u);
  // Records come in pairs: a time at each even index and the item it belongs to at the odd index
  // after it. So the four header items are at 1, 3, 5 and 7, the model at 9, and the run itself
  // starts at 11.
  for (size_t k = 0; k < records.size(); k += 2) {
    EXPECT_EQ(records[k].type, "keyed/double") << k;
    EXPECT_EQ(records[k].key, "time-sec") << k;
  }
  const char* const header[][2] = {{"library-info", "6.18.1"},
                                   {"acceleration", simdAccelerationText()},
                                   {"platform-tuple", "arm-linux-gnueabihf"},
                                   {"platform-build", "platform/linux/arm-gnueabihf-sdk/Makefile"}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(records[2 * k + 1].key, header[k][0]);
    EXPECT_EQ(records[2 * k + 1].text, header[k][1]);
  }
  // The model saved at init loads into a new bin.
  const Record& saved = records[9];
  EXPECT_EQ(saved.type, "keyed/stream");
  Task copy;
  // The record is loaded with its "keyed/stream" wrapper, exactly as it stands in the file. The
  // copy gives the stream writable memory, as the saved record is const.
  std::string modelBytes = saved.bytes;
  EXPECT_EQ(dfLoad(copy, wweStreamFromMemory(modelBytes.data(), modelBytes.size(), 0)), 0) << copy.text();
  EXPECT_NE(copy.find("dbg"), nullptr);

  std::string audio;
  std::vector<std::string> events;
  int callbacks = 0, callbackRcs = 0;
  for (size_t k = 11; k < records.size(); k += 2) {
    const Record& item = records[k];
    if (item.key == "audio") {
      for (int32_t v : item.values) {
        // readBack widened the samples to 32 bits. Narrowed again and joined across records, they
        // must give the input bytes however the audio was split.
        const int16_t s = static_cast<int16_t>(v);
        audio.append(reinterpret_cast<const char*>(&s), 2);
      }
    } else if (item.key == "event") {
      events.push_back(item.text);
    } else if (item.key == "callback") {
      EXPECT_EQ(item.text, "tick");
      ++callbacks;
    } else if (item.key == "callback-rc") {
      // The recorded code is the 0 that rootTick returns. Each call leaves one "callback" and one
      // "callback-rc" record, so both counts must equal ticks.
      EXPECT_EQ(item.values, std::vector<int32_t>{0});
      ++callbackRcs;
    }
  }
  EXPECT_TRUE(audio == tone) << audio.size() << " bytes recorded";
  EXPECT_EQ(callbacks, ticks);
  EXPECT_EQ(callbackRcs, ticks);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "init-complete");
  EXPECT_NE(std::find(events.begin(), events.end(), "stream-end"), events.end());
}

TEST_F(AudioDebug, RefusesBadSettingsAndCallbackMaps) {
  Task task;
  ASSERT_EQ(configure(task, wwe::testing::pipeline({{"audiofilter-debug", "dbg"}})), 0);
  DataFlow* dbg = task.find("dbg");
  // Single values are refused by the setter itself. The missing file name and the malformed map
  // below are found only when the tree initialises.
  EXPECT_EQ(dfSetInt(dbg, "include-model", 2), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.dbg: include-model must be 0 or 1, not 2");
  dfClearRC(task);
  EXPECT_EQ(dfSetInt(dbg, "max-chunk", -1), DF_RC_OUT_OF_RANGE);
  dfClearRC(task);
  // No file name has been set yet. Each failure is cleared before the next step so that the later
  // checks see their own result.
  EXPECT_EQ(dfInitialize(task), DF_RC_CONFIG_MISSING);
  dfClearRC(task);
  ASSERT_EQ(dfSetString(dbg, "file-name", (dir_ + "/x.dbg").c_str()), 0);
  // The entry has no slash and so no handler path.
  ASSERT_EQ(dfSetString(dbg, "callback-map", "tick-without-handler"), 0);
  EXPECT_EQ(dfInitialize(task), DF_RC_INVALID_ARGUMENT);
  EXPECT_EQ(task.text(), "task.dbg: Callback map format error (tick-without-handler)");
  dfClearRC(task);
  // Without "%@" the first "%#" becomes the milliseconds since the epoch.
  ASSERT_EQ(dfSetString(dbg, "callback-map", ""), 0);
  ASSERT_EQ(dfSetString(dbg, "file-name", (dir_ + "/at-%#-%#.dbg").c_str()), 0);
  EXPECT_EQ(dfInitialize(task), 0) << task.text();
  struct stat st = {};
  // The file is there right after initialisation, with no audio fed and the task still alive. Only
  // the first "%#" is replaced.
  EXPECT_EQ(stat((dir_ + "/at-1577966401234-%#.dbg").c_str(), &st), 0);
  // Missing directories are not created, so opening the file fails and the initialisation with it.
  ASSERT_EQ(dfSetString(dbg, "file-name", (dir_ + "/no-such-dir/x.dbg").c_str()), 0);
  EXPECT_EQ(dfInitialize(task), DF_RC_STREAM_FAILED);
}

}  // namespace
