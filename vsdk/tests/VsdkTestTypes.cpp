/*
 * Runs scripted detectors as elements of the dataflow engine and saves models built around them.
 * Tests fill a script shared by all elements; on each block a scripted detector copies it, moves
 * its sample counter on and fires handlers for the entries the counter has reached. One detector
 * needs no script and works from the loudness of the blocks. Results are stored in the element
 * before a handler fires, so that the handler can read them back as settings. The types must be
 * registered before a model names them, which the model writers do themselves.
 */
#include "vsdk/tests/VsdkTestTypes.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "wakeword/core/dataflow_internal.h"
#include "wakeword/core/tests/EngineTestTypes.h"
#include "wakeword/core/tests/Owned.h"

namespace vsdk_testing {

namespace {


// Guards the script variables below. The push functions copy them under the lock and release it
// before calling the tap or a handler, so either may call a setter without deadlocking.
std::mutex g_scriptMutex;
std::vector<Spot> g_spots;
std::vector<Command> g_commands;
std::function<void(const int16_t*, size_t)> g_tap;

// Element state: positions, the current result and its text segment.
struct Detector {
  int32_t maxChunk;
  double position;  // samples read (spotter: since the start; command: since the last reset)
  size_t nextEvent;
  // One flag per script entry, indexed by its place in the script, so an entry fires at most once
  // between resets. The push loops stop at eight entries to stay inside these arrays. A script
  // replaced during a run inherits the flags of the old one until the next reset.
  bool silenceDone[8];
  bool resultDone[8];
  // The detector holds one reference, replaced in setText and dropped in destroyDetector.
  void* text;       // "memory segment" holding the current phrase
  double begin, end, confidence, beginMs;
  int32_t operatingPoint, tuning;  // accepted and kept; the script decides what is spotted
  // The onset spotter: quiet samples in a row, and the end of a spot under way (0: none).
  double quietRun, pendingEnd, onset;
};

// The onset spotter's rule: speech after half a second of quiet is a wake word ending a quarter
// of a second after its onset.
constexpr double kOnsetQuietSamples = 8000;
// Both sample counts assume 16 kHz audio: 8000 / 16000 is half a second and 4000 / 16000 a
// quarter.
constexpr double kOnsetSpotSamples = 4000;
constexpr double kOnsetLevel = 300;  // mean absolute sample value of a loud block
constexpr const char* kOnsetPhrase = "Hey_Velmora";

void destroyDetector(void* payload) { rcRelease(static_cast<Detector*>(payload)->text); }
const RcType kDetectorType = {"vsdk test detector", nullptr, nullptr, destroyDetector};

Detector* detector(DataFlow* e) { return static_cast<Detector*>(dfPrivate(e)); }

// Allocates a new segment for each phrase instead of writing over the old one. The extra byte
// keeps the terminating null: "Hey_Velmora" has 11 characters and takes 12 bytes.
void setText(Detector* d, const std::string& text) {
  rcRelease(d->text);
  d->text = rcAlloc(text.size() + 1, nullptr);
  std::memcpy(d->text, text.c_str(), text.size() + 1);
}

int create(DataFlow* e) {
  auto* d = static_cast<Detector*>(rcAlloc(sizeof(Detector), &kDetectorType));
  // The zero fill matters for the text pointer, which setText and destroyDetector release without
  // having set it first, and for the flags and counters.
  std::memset(d, 0, sizeof *d);
  d->maxChunk = 256;
  return dfSetPrivate(e, d);
}

// Restarts the counting and lets each script entry fire again. The last results, the block size
// and the tuning values survive a reset.
int stateChange(DataFlow* e, int state) {
  if (state == DF_STATE_RESET) {
    Detector* d = detector(e);
    d->position = 0;
    std::memset(d->resultDone, 0, sizeof d->resultDone);
    std::memset(d->silenceDone, 0, sizeof d->silenceDone);
    d->quietRun = d->pendingEnd = d->onset = 0;
  }
  return 0;
}

// Serves reads and writes through one record: the flag tells whether the caller brought a value.
// Result keys ignore the flag and always fill the record.
int setting(DataFlow* e, const char* key, DataFlowSetting* record) {
  Detector* d = detector(e);
  const std::string name = key;
  const bool has = (record->flags & DF_SETTING_HAS_VALUE) != 0;
  if (name == "max-chunk") {
    if (has) d->maxChunk = record->value.i;
    // init sizes the ports from this value, so the element has to go through init again.
    dfRequireInit(e);
    return 0;
  }
  // Handler keys keep no state here; the push functions fire them by name through dfCallHandler.
  if (name == "callback" || name == "progress" || name == "silence") return 0;
  // Model-declared tuning keys the voice thread sets: the operating point and the others.
  if (name == "operating-point" || name == "delay" || name == "leading-silence") {
    // "delay" and "leading-silence" share one field: after writing 5 to either, a read of both
    // gives 5.
    int32_t& field = name == "operating-point" ? d->operatingPoint : d->tuning;
    if (has) field = record->value.i;
    else record->value.i = field;
    return 0;
  }
  // Results: computed into the record on each read.
  if (name == "text") {
    // No reference is added here, and the detector gives up its own at the next phrase.
    record->value.p = d->text;
  } else if (name == "begin-sample") {
    record->value.d = d->begin;
  } else if (name == "end-sample") {
    record->value.d = d->end;
  } else if (name == "sample-count") {
    record->value.d = d->position;
  } else if (name == "confidence-score") {
    record->value.d = d->confidence;
  } else if (name == "begin-ms") {
    record->value.d = d->beginMs;
  } else {
    return DF_RC_SETTING_NOT_FOUND;
  }
  return 0;
}

int init(DataFlow* e) {
  // Both ports take their size from "max-chunk", so a new size has no effect on them until init
  // runs.
  const auto max = static_cast<size_t>(detector(e)->maxChunk);
  if (int rc = dfPortSetup(e, DF_INPUT, "chan:0", 2, 1, max); rc != 0) return rc;
  return dfPortSetup(e, DF_OUTPUT, "chan:1", 2, 0, max);
}

// A handler that answers "skip" counts as success. Any other non-zero code is returned to the push
// function, which then leaves the remaining events of that block unfired.
int fire(DataFlow* e, const char* key) {
  const int rc = dfCallHandler(e, key);
  return rc == DF_RC_SKIP ? 0 : rc;
}

int pushSpotter(DataFlow* e, DataFlowPort* in, DataFlowPort*) {
  Detector* d = detector(e);
  const size_t n = in->available;
  // The whole block is marked as consumed up front, so this holds even when a handler's error ends
  // the call early.
  in->done = n;
  std::function<void(const int16_t*, size_t)> tap;
  std::vector<Spot> spots;
  {
    std::lock_guard<std::mutex> lock(g_scriptMutex);
    tap = g_tap;
    spots = g_spots;
  }
  // The tap runs before any handler, so a handler that looks at the tapped audio finds the current
  // block already there.
  if (tap) tap(static_cast<const int16_t*>(in->data), n);
  d->position += static_cast<double>(n);
  for (size_t k = 0; k < spots.size() && k < 8; ++k) {
    // Spots fire at block boundaries. With blocks of 256, a spot ending at 1000 waits at 768 and
    // fires at 1024; "end-sample" then reads 1000 and "sample-count" 1024.
    if (d->resultDone[k] || spots[k].end > d->position) continue;
    // Set before firing, so a handler's error does not make the spot fire again.
    d->resultDone[k] = true;
    setText(d, spots[k].phrase);
    d->begin = spots[k].begin;
    d->end = spots[k].end;
    d->confidence = spots[k].confidence;
    if (int rc = fire(e, "callback"); rc != 0) return rc;
  }
  return fire(e, "progress");
}

int pushOnset(DataFlow* e, DataFlowPort* in, DataFlowPort*) {
  Detector* d = detector(e);
  const size_t n = in->available;
  in->done = n;
  const auto* samples = static_cast<const int16_t*>(in->data);
  double level = 0;
  for (size_t i = 0; i < n; ++i) level += std::abs(static_cast<double>(samples[i]));
  // An empty block counts as level 0, which avoids dividing by zero and adds nothing to the quiet
  // run.
  level = n ? level / static_cast<double>(n) : 0;
  if (level < kOnsetLevel) {
    d->quietRun += static_cast<double>(n);
  } else {
    // With blocks of 256, 31 quiet blocks (7936 samples) are too few and 32 (8192) are enough. A
    // spot already under way blocks a new onset until it has fired.
    if (d->quietRun >= kOnsetQuietSamples && d->pendingEnd == 0) {
      // The position has not yet moved past this block, so the onset is the block's first sample.
      d->onset = d->position;
      d->pendingEnd = d->position + kOnsetSpotSamples;
    }
    d->quietRun = 0;
  }
  d->position += static_cast<double>(n);
  // An onset at 8192 ends at 12192, and with blocks of 256 it fires once the position reaches
  // 12288. Loud or quiet audio in between makes no difference.
  if (d->pendingEnd != 0 && d->position >= d->pendingEnd) {
    setText(d, kOnsetPhrase);
    d->begin = d->onset;
    d->end = d->pendingEnd;
    d->confidence = 0.9;
    d->pendingEnd = 0;
    if (int rc = fire(e, "callback"); rc != 0) return rc;
  }
  return fire(e, "progress");
}

int pushCommand(DataFlow* e, DataFlowPort* in, DataFlowPort*) {
  Detector* d = detector(e);
  const size_t n = in->available;
  in->done = n;
  std::vector<Command> commands;
  {
    std::lock_guard<std::mutex> lock(g_scriptMutex);
    commands = g_commands;
  }
  d->position += static_cast<double>(n);
  for (size_t k = 0; k < commands.size() && k < 8; ++k) {
    const Command& c = commands[k];
    // Result and silence have separate flags, so they may fire in different blocks. When one block
    // reaches both, the result goes first.
    if (!d->resultDone[k] && c.endSample <= d->position) {
      d->resultDone[k] = true;
      setText(d, c.phrase);
      d->beginMs = c.beginMs;
      if (int rc = fire(e, "callback"); rc != 0) return rc;
    }
    if (!d->silenceDone[k] && c.silenceSample != 0 && c.silenceSample <= d->position) {
      d->silenceDone[k] = true;
      if (int rc = fire(e, "silence"); rc != 0) return rc;
    }
  }
  return 0;
}

int32_t id(const char* name) { return static_cast<int32_t>(dfSettingId(dfSettingByName(name))); }

// The ASSERT macros return from this function on failure, so a failed step skips the rest; callers
// see it only as a recorded test failure.
void writeModel(const std::string& path, const char* type, const char* taskType, int block,
                std::vector<std::pair<const char*, const char*>> maps) {
  registerVsdkTestTypes();
  wwe::testing::Task task;
  ASSERT_EQ(wwe::testing::configure(task, wwe::testing::pipeline({{type, "det"}}, "audio-pcm", "audio-out")), 0);
  ASSERT_EQ(dfSetInt(task.find("det"), "max-chunk", block), 0) << task.text();
  // For example, the pair "^result" and "callback" links the task's "^result" to "det.callback".
  for (const auto& [name, setting] : maps) {  // each names the detector's setting of that kind
    ASSERT_EQ(dfSettingMap(task, name, setting, (std::string("det.") + setting).c_str()), 0) << name << task.text();
  }
  wwe::testing::header(task, "task-type", taskType);
  wwe::testing::header(task, "task-version", "1.0.0");
  wwe::testing::Owned<ByteStream> out(wweStreamFromFileName(path.c_str(), "w"));
  ASSERT_EQ(dfSave(task, DF_SAVE_MODEL, out), 0) << task.text();
  ASSERT_EQ(wweStreamClose(out), 0);
}

}  // namespace

// Replaces the whole script, from the next block on. Flags of entries that already fired are not
// cleared.
void setSpots(std::vector<Spot> spots) {
  std::lock_guard<std::mutex> lock(g_scriptMutex);
  g_spots = std::move(spots);
}

void setCommands(std::vector<Command> commands) {
  std::lock_guard<std::mutex> lock(g_scriptMutex);
  g_commands = std::move(commands);
}

// An empty function turns the tap off. A block in progress may still call its copy of the old tap
// after this returns, so what that tap captures must outlive the block.
void setInputTap(std::function<void(const int16_t*, size_t)> tap) {
  std::lock_guard<std::mutex> lock(g_scriptMutex);
  g_tap = std::move(tap);
}

SilenceFifoWriter::SilenceFifoWriter(std::string path) : m_path(std::move(path)) {
  // Writing to a FIFO without a reader would otherwise kill the process. With the signal ignored,
  // which holds for the whole process, write fails instead and ends the loop.
  signal(SIGPIPE, SIG_IGN);  // the writer outlives the reader
  m_thread = std::thread([this] {
    // Blocks until some reader opens the FIFO.
    const int fd = open(m_path.c_str(), O_WRONLY);
    // 1600 samples are 100 ms at 16 kHz, sent about every 10 ms.
    std::vector<int16_t> block(1600, 0);
    while (fd >= 0 && m_writing) {
      if (write(fd, block.data(), block.size() * 2) < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd >= 0) close(fd);
  });
}

SilenceFifoWriter::~SilenceFifoWriter() {
  // Cleared before the other end is opened, so a writer released from its open finds the flag down
  // and writes nothing.
  m_writing = false;
  // A writer still waiting for its reader is let go by opening the other end.
  const int fd = open(m_path.c_str(), O_RDONLY | O_NONBLOCK);
  // The reading end stays open until the thread is done; closing it earlier could leave the writer
  // waiting in open.
  m_thread.join();
  if (fd >= 0) close(fd);
}

void registerVsdkTestTypes() {
  // The static initialiser runs once, even with several threads calling, so repeated calls
  // register nothing twice.
  static const bool done = [] {
    wwe::testing::registerEngineTestTypes();
    static const DataFlowSettingEntry kSpotter[] = {
        {id("max-chunk"), nullptr},  {id("callback"), nullptr},     {id("progress"), nullptr},
        {id("text"), nullptr},       {id("begin-sample"), nullptr}, {id("end-sample"), nullptr},
        {id("sample-count"), nullptr}, {id("confidence-score"), nullptr}, {id("operating-point"), nullptr},
        {id("delay"), nullptr},      {-1, nullptr}};
    static const DataFlowSettingEntry kCommand[] = {{id("max-chunk"), nullptr}, {id("callback"), nullptr},
                                                    {id("silence"), nullptr},   {id("text"), nullptr},
                                                    {id("begin-ms"), nullptr},  {id("operating-point"), nullptr},
                                                    {id("delay"), nullptr},     {id("leading-silence"), nullptr},
                                                    {-1, nullptr}};
    // The count includes the closing -1 entry: ten keys make 11 here, eight make 9 for the command
    // type. A new key in a table needs its count raised too.
    EXPECT_EQ(dfRegister(20, "test-spotter", "test-spotter", "t2spt", 11, kSpotter, create, stateChange, init,
                         pushSpotter, setting),
              0);
    // Differs from the spotter only in its names and its push function.
    EXPECT_EQ(dfRegister(20, "test-onset", "test-onset", "t2ons", 11, kSpotter, create, stateChange, init,
                         pushOnset, setting),
              0);
    EXPECT_EQ(dfRegister(20, "test-command", "test-command", "t2cmd", 9, kCommand, create, stateChange, init,
                         pushCommand, setting),
              0);
    return true;
  }();
  (void)done;
}

void writeSpotterModel(const std::string& path, int block, bool declareOperatingPoint, bool onset) {
  std::vector<std::pair<const char*, const char*>> maps = {
              {"^result", "callback"},
              {"^sample-count", "progress"},
              {"text", "text"},
              {"begin-sample", "begin-sample"},
              {"end-sample", "end-sample"},
              {"sample-count", "sample-count"},
              {"confidence-score", "confidence-score"},
              {"audio-stream-last", "sample-count"},
              {"audio-stream-size", "delay"}};
  // Without this mapping the element still knows the key, but the model does not offer it under
  // that name.
  if (declareOperatingPoint) maps.emplace_back("operating-point", "operating-point");
  writeModel(path, onset ? "test-onset" : "test-spotter", "phrasespot", block, maps);
}

void writeCommandModel(const std::string& path, int block) {
  writeModel(path, "test-command", "phrasespot-vad", block,
             {{"^result", "callback"},
              {"^silence", "silence"},
              {"text", "text"},
              {"begin-ms", "begin-ms"},
              {"operating-point", "operating-point"},
              {"delay", "delay"},
              {"leading-silence", "leading-silence"}});
}

}  // namespace vsdk_testing
