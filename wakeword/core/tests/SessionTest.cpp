// The session interface end to end: models built from core and test element types, saved with
// the engine's own writer into files, loaded, checked, run over audio from files, with
// handlers, slots, requirement checks and the public codes and texts.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/testing/TestSupport.h"
#include "wakeword/core/tests/EngineTestTypes.h"
#include "wakeword/core/tests/Owned.h"

namespace {

using velmora::quillwren::testing::TempDir;
using wwe::testing::Owned;
using wwe::testing::Task;
using wwe::testing::configure;
using wwe::testing::header;
using wwe::testing::pipeline;
using wwe::testing::testAudio;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so a comparison with real audio fails instead of throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A task "phrasespot" 0.5.3 reading "audio-pcm" into "audio-out" through a bin "pass" of two
// copies; `adjust` may change it before it is saved (format 0) into `path`.
void writeModel(const std::string& path, const std::function<void(Task&)>& adjust = {}) {
  // The ASSERT macros leave this function only, not the test that called it. After a failure here
  // the caller goes on and meets a missing or incomplete file at its load.
  Task task;
  ASSERT_EQ(configure(task, pipeline({{"dataflow-bin", "pass"}}, "audio-pcm", "audio-out")), 0);
  ASSERT_EQ(configure(task.find("pass"), pipeline({{"test-copy", "a"}, {"test-copy", "b"}})), 0);
  header(task, "task-type", "phrasespot");
  header(task, "task-version", "0.5.3");
  // Runs after the default graph and headers are in place, so `adjust` can replace the contents of
  // "pass", the whole pipeline or a header. The default argument is an empty std::function, which
  // tests false and is skipped.
  if (adjust) adjust(task);
  Owned<ByteStream> out(wweStreamFromFileName(path.c_str(), "w"));
  ASSERT_EQ(dfSave(task, DF_SAVE_MODEL, out), 0) << task.text();
  // Closing by hand gives the test the result of the close. Small writes can sit in a buffer until
  // then, so a write error may first show here.
  ASSERT_EQ(wweStreamClose(out), 0);
}

// A session held for a test.
class Session {
 public:
  // The test element types are registered before wweNew, so they are known by the time a model
  // naming them is loaded. The code is kept and not asserted, because one test passes a wrong
  // version on purpose and still uses the session.
  explicit Session(const char* version = WWE_VERSION) {
    wwe::testing::registerEngineTestTypes();
    m_rc = wweNew(&m_session, version);
  }
  ~Session() { wweRelease(m_session); }
  // The destructor releases the handle, so a copy would release the same session twice.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Lets a Session stand where the C functions want a handle. The handle is borrowed: it must not
  // be used after this object is gone.
  operator WweSession() const { return m_session; }
  WweRC created() const { return m_rc; }
  // Copies the text into a std::string, so a test can keep it while it makes further calls on the
  // session.
  std::string detail() const { return wweErrorDetail(m_session); }
  WweRC load(const std::string& path) {
    // No holder for the stream is kept here, so a test learns of an unreadable or refused file
    // from the session's code and detail.
    return wweLoad(m_session, wweStreamFromFileName(path.c_str(), "r"));
  }

 private:
  // Null before wweNew fills it, which gives the not-null check in the header version test its
  // meaning.
  WweSession m_session = nullptr;
  WweRC m_rc;
};

// Without a handle there is nowhere to keep a code, so the invalid handle code comes straight from
// the call. Two calls succeed all the same: clearing a code, and asking for "library-info", which
// needs no session.
TEST(Session, CallsWithoutASessionGiveTheInvalidHandleCode) {
  EXPECT_EQ(wweRC(nullptr), WWE_RC_INVALID_HANDLE);
  EXPECT_STREQ(wweErrorDetail(nullptr), "The stream handle is invalid.");
  EXPECT_EQ(wweClearRC(nullptr), WWE_RC_OK);
  EXPECT_EQ(wweRun(nullptr), WWE_RC_INVALID_HANDLE);
  const char* info = nullptr;
  EXPECT_EQ(wweGetString(nullptr, "library-info", &info), WWE_RC_OK);
  EXPECT_NE(std::string(info).find("6.18.1"), std::string::npos) << info;
  // Unlike "library-info", this key is answered by a session, so a null handle is refused.
  EXPECT_EQ(wweGetString(nullptr, "accel-info", &info), WWE_RC_INVALID_HANDLE);
  EXPECT_EQ(wweCallback(nullptr, nullptr, nullptr), nullptr);
}

// The texts are public, so they are compared whole, punctuation included. 17 and 60 have reserved
// texts of their own, while 65 and 70 give the same unknown-code text as 37.
TEST(Session, MessagesOfThePublicCodes) {
  struct Case {
    int rc;
    const char* message;
  } cases[] = {
      {0, ""},
      {1, "Unexpected end-of-stream encountered."},
      {11, "The stream handle is invalid."},
      {17, "Invalid return code (WWE_RC_RESERVED_A is not used)"},
      {18, "Argument value is not in the valid range."},
      {30, "Element initialization failed."},
      {37, "Operation failed (unknown error code)."},
      {49, "Setting not found for this element."},
      {56, "End-of-stream reached."},
      {59, "WweCodeModel task is for an older SDK release. Re-convert from the model source file."},
      {60, "Invalid return code (WWE_RC_RESERVED_B is not used)"},
      {61, "No task model data found."},
      {62, "Task value does not match requirement."},
      {63, "Task version does not match the requirement."},
      {64, "The header file version does not match that of the library."},
      {65, "Operation failed (unknown error code)."},
      {66, "Cannot replace heap allocator as one is already in use."},
      {69, "Operation timed out."},
      {70, "Operation failed (unknown error code)."},
  };
  // The rows hold plain integers so that numbers can be tried without their enumerator names; the
  // cast turns them into the parameter type. The number is streamed last to name the failing row.
  for (const Case& c : cases) EXPECT_STREQ(wweRCMessage(static_cast<WweRC>(c.rc)), c.message) << c.rc;
}

// A version mismatch still yields a handle, since the detail that names both versions is read from
// it. The last call shows that the first code is kept: a fresh session without a model would
// answer WWE_RC_NO_TASK to wweRun, as the next test shows.
TEST(Session, AnotherHeaderVersionGives64AndStillASession) {
  Session s("6.0.0");
  EXPECT_EQ(s.created(), WWE_RC_HEADER_VERSION);
  ASSERT_NE(static_cast<WweSession>(s), nullptr);
  EXPECT_EQ(s.detail(), "wweNew(): Incorrect WWE_VERSION found in header file. Expecting \"6.18.1\", but found \"6.0.0\"");
  EXPECT_EQ(wweRun(s), WWE_RC_HEADER_VERSION) << "the code is sticky";
}

// A session without a model already has a top-level bin with settings of its own. A known setting
// is therefore checked for its type, and an unknown one is reported as a missing task and not as a
// missing setting.
TEST(Session, CallsBeforeALoadFindNoTask) {
  Session s;
  ASSERT_EQ(s.created(), WWE_RC_OK);
  EXPECT_EQ(wweRun(s), WWE_RC_NO_TASK);
  EXPECT_EQ(s.detail(), "wweRun(): No task model data found.");
  // Without this the next call would return the kept WWE_RC_NO_TASK and never get as far as the
  // type check.
  wweClearRC(s);
  // Reaches the bin: "auto-flush" is an integer.
  EXPECT_EQ(wweSetDouble(s, "auto-flush", 1.0), WWE_RC_WRONG_TYPE);
  EXPECT_EQ(s.detail(), "wweSetDouble(): task: Setting \"auto-flush\" requires an integer, not a double.");
  wweClearRC(s);
  // A setting that does not exist, with no model at all: no task.
  EXPECT_EQ(wweSetDouble(s, "operating-point", 1.0), WWE_RC_NO_TASK);
  EXPECT_EQ(s.detail(), "wweSetDouble(): No task model data found.");
  // The code stays until it is cleared; a reset clears it too.
  EXPECT_EQ(wweGetDouble(s, "x", nullptr), WWE_RC_NO_TASK);
  // This value alone cannot tell a kept code from a new one, as a reset without a model ends in
  // the same code. RequirementsOnTheTask separates the two: there a reset after
  // WWE_RC_INVALID_ARGUMENT returns WWE_RC_OK.
  EXPECT_EQ(wweReset(s), WWE_RC_NO_TASK);
  EXPECT_EQ(wweClearRC(s), WWE_RC_OK);
  EXPECT_EQ(wweRC(s), WWE_RC_OK);
  EXPECT_STREQ(wweErrorDetail(s), "");
}

// The same audio goes through the two copy elements once with "threaded" 0 and once with 1. The
// setting may change how the work is done but not one byte of the result.
TEST(Session, ModelFromAFileRunsOverAudioFromAFileAndCopiesItThroughUnchanged) {
  TempDir dir;
  // 2 * 16000 + 11 = 32011 is an odd count, so a pipeline that passed on only whole blocks of an
  // even size would lose the tail and fail the comparison.
  const std::string audio = testAudio(2 * 16000 + 11, 5);  // two seconds at 16 kHz
  dir.write("audio.raw", audio);
  for (int threaded : {0, 1}) {
    SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
    writeModel(dir.file("model.wwe"), [&](Task& task) {
      ASSERT_EQ(dfSetInt(task.find("pass"), "threaded", threaded), 0);
    });
    const std::string out = dir.file(threaded ? "threaded.raw" : "plain.raw");
    {
      // The session has to end before `out` is read. Its release lets go of the writing stream,
      // and a stream destroyed while open is closed first, which puts buffered bytes into the
      // file.
      Session s;
      ASSERT_EQ(s.load(dir.file("model.wwe")), WWE_RC_OK) << s.detail();
      // The saved version 0.5.3 meets the first alternative, ~0.5.0, so the second one, 1.0.0,
      // does not have to match.
      ASSERT_EQ(wweRequire(s, "task-type-and-version-list", "phrasespot ~0.5.0 || 1.0.0;"), WWE_RC_OK)
          << s.detail();
      ASSERT_EQ(wweSetStream(s, "->audio-pcm", wweStreamFromFileName(dir.file("audio.raw").c_str(), "r")),
                WWE_RC_OK)
          << s.detail();
      // "<-" names a channel the task writes to, as "->" names one it reads from.
      ASSERT_EQ(wweSetStream(s, "<-audio-out", wweStreamFromFileName(out.c_str(), "w")), WWE_RC_OK)
          << s.detail();
      // Running out of input is the normal end of a run, but it has a code and a detail of its own
      // and does not come back as WWE_RC_OK.
      EXPECT_EQ(wweRun(s), WWE_RC_END_OF_INPUT) << s.detail();
      EXPECT_EQ(s.detail(), "wweRun(): task: End-of-stream on channel \"audio-pcm\".");
    }
    // EXPECT_TRUE on the comparison, and not EXPECT_EQ, keeps raw audio out of the failure
    // message; the two sizes are printed instead.
    EXPECT_TRUE(readFile(out) == audio) << readFile(out).size() << " of " << audio.size() << " bytes";
  }
  EXPECT_TRUE(readFile(dir.file("threaded.raw")) == readFile(dir.file("plain.raw")));
}

// These texts are readable right after a load, before any run. Each one is checked before the next
// wweGetString, so the test relies on nothing about how long a returned pointer stays valid.
TEST(Session, LoadPublishesTheTagAndModelName) {
  TempDir dir;
  writeModel(dir.file("model.wwe"));
  Session s;
  ASSERT_EQ(s.load(dir.file("model.wwe")), WWE_RC_OK) << s.detail();
  const char* text = nullptr;
  ASSERT_EQ(wweGetString(s, "tag-identifier", &text), WWE_RC_OK);
  EXPECT_STREQ(text, "wwemodel");
  ASSERT_EQ(wweGetString(s, "model-name", &text), WWE_RC_OK);
  // writeModel puts this word into the "task-type" header and sets no name, so the model name here
  // equals the task type.
  EXPECT_STREQ(text, "phrasespot");
  ASSERT_EQ(wweGetString(s, "accel-info", &text), WWE_RC_OK);
  EXPECT_STREQ(text, "No SIMD acceleration");
  ASSERT_EQ(wweGetString(s, "library-info", &text), WWE_RC_OK);
  EXPECT_NE(std::string(text).find("6.18.1"), std::string::npos);
  // An Object text comes back through a "copy:" setting with ':' for '.'.
  ASSERT_EQ(wweGetString(s, "task-type", &text), WWE_RC_OK);
  EXPECT_STREQ(text, "phrasespot");
  ASSERT_EQ(wweGetString(s, "copy:task-type", &text), WWE_RC_OK);
  EXPECT_STREQ(text, "phrasespot");
}

TEST(Session, RequirementsOnTheTask) {
  TempDir dir;
  writeModel(dir.file("model.wwe"));
  Session s;
  ASSERT_EQ(s.load(dir.file("model.wwe")), WWE_RC_OK) << s.detail();
  // A list holds entries split by ';', each a type followed by a version specifier. In "other
  // 1.0.0; phrasespot >=0.5.0" the second entry names the type and 0.5.3 meets it. The three
  // failures have separate codes: no entry with this type gives WWE_RC_TASK_VALUE, a version that
  // does not fit, such as 0.5.3 against ^1.0.0, gives WWE_RC_TASK_VERSION, and a missing or
  // malformed specifier gives WWE_RC_INVALID_ARGUMENT.
  struct Case {
    const char* key;
    const char* value;
    WweRC rc;
    const char* detail;
  } cases[] = {
      {"task-type-and-version-list", "phrasespot ~0.5.0 || 1.0.0;", WWE_RC_OK, ""},
      {"task-type-and-version-list", "other 1.0.0; phrasespot >=0.5.0", WWE_RC_OK, ""},
      {"task-type-and-version-list", "other 1.0.0;spotting ^2.0.0;", WWE_RC_TASK_VALUE,
       "wweRequire(): \"phrasespot\" does not match any of the provided task types."},
      {"task-type-and-version-list", "  phrasespot;", WWE_RC_INVALID_ARGUMENT,
       "wweRequire(): task type \"phrasespot\" is missing a version specifier."},
      {"task-type-and-version-list", "phrasespot ^1.0.0", WWE_RC_TASK_VERSION,
       "wweRequire(): Task version does not meet requirement (found 0.5.3, need ^1.0.0)."},
      {"task-type-and-version-list", "phrasespot 1.x", WWE_RC_INVALID_ARGUMENT,
       "wweRequire(): Required version (\"1.x\") is not properly formatted."},
      {"task-type", "phrasespot", WWE_RC_OK, ""},
      {"task-type", "phrasespot-vad", WWE_RC_TASK_VALUE,
       "wweRequire(): \"task-type\" requires value \"phrasespot-vad\", found \"phrasespot\" instead."},
      {"task-version", "~0.5.0", WWE_RC_OK, ""},
      {"no-such-key", "x", WWE_RC_SETTING_NOT_FOUND,
       "wweRequire(): task: Setting \"no-such-key\" not found."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wweRequire(s, c.key, c.value), c.rc) << c.key << " " << c.value;
    EXPECT_EQ(s.detail(), c.detail) << c.key << " " << c.value;
    // A kept code would be returned by the next row's call in place of its own result.
    wweClearRC(s);
  }
  // The code from this null value is left in place on purpose, since the next two calls depend on
  // it.
  EXPECT_EQ(wweRequire(s, "task-type", nullptr), WWE_RC_INVALID_ARGUMENT);
  EXPECT_EQ(wweSetInt(s, "auto-flush", 0), WWE_RC_INVALID_ARGUMENT) << "the code is sticky";
  EXPECT_EQ(wweReset(s), WWE_RC_OK) << "a reset clears it first";
  EXPECT_EQ(wweRC(s), WWE_RC_OK);
  // The same call that was refused above now succeeds, which shows that the kept code and not the
  // setting was the reason.
  EXPECT_EQ(wweSetInt(s, "auto-flush", 0), WWE_RC_OK);
}

TEST(Session, ModelsTheLibraryCannotLoad) {
  TempDir dir;
  // Needs a newer library, and names a setting this one does not know.
  {
    Task task;
    ASSERT_EQ(configure(task, pipeline({{"test-copy", "a"}}, "audio-pcm", "audio-out")), 0);
    header(task, "task-type", "phrasespot");
    header(task, "min-sdk-version", "7.0.0");
    // Sets the value so that the setting's name is written into the saved bytes, where it is then
    // altered.
    ASSERT_EQ(dfSetInt(task, "a.max-chunk", 80), 0);
    // The model is saved into memory and not to a file, so its bytes can be changed before they
    // reach the disk.
    Owned<ByteStream> out(wweStreamFromBuffer(1024, 1 << 20));
    ASSERT_EQ(dfSave(task, DF_SAVE_MODEL, out), 0);
    std::string model = wwe::testing::drainStream(out);
    size_t key = model.find("max-chunk");
    ASSERT_NE(key, std::string::npos);
    // The replacement has the same nine characters, so lengths stored in the model stay right and
    // the name is the one thing that changes.
    model.replace(key, 9, "max-chonk");
    dir.write("newer.wwe", model);
  }
  // The model has two problems, and the version requirement is the one reported. A user is told to
  // update the library and not about a setting that a later version may know.
  Session newer;
  EXPECT_EQ(newer.load(dir.file("newer.wwe")), WWE_RC_LIBRARY_TOO_OLD);
  EXPECT_EQ(newer.detail(), "wweLoad(): Task requires library version 7.0.0 or later, this is version 6.18.1.");
  // Not a model at all.
  dir.write("noise.wwe", std::string(64, '\x7f'));
  Session noise;
  EXPECT_EQ(noise.load(dir.file("noise.wwe")), WWE_RC_FAILED);
  EXPECT_EQ(noise.detail(), "wweLoad(): Model format is invalid.");
  Session s;
  // A record with a raw process address.
  Owned<ByteStream> crafted(wweStreamFromBuffer(256, 1 << 20));
  {
    // Just a number for the record to carry. DF_KEYED_ADDRESS marks the value as an address, and
    // such a record must be refused when it comes from a file.
    int64_t address = 0x1000;
    KeyedS64 record{const_cast<char*>("x"), &address, DF_KEYED_ADDRESS, 2, 1};
    const Cntr_Def* def = nullptr;
    ASSERT_EQ(Cntr_DefFind(nullptr, "keyed/s64", &def), 0);
    CntrObject object{&record, def, 0};
    Owned<ByteStream> inner(wweStreamFromBuffer(256, 1 << 20));
    // The lengths count the terminating zero: 5 for "type" and 13 for "dataflow-bin". The same
    // holds for the 2 after "x" and the 5 after "task".
    KeyedString type{const_cast<char*>("type"), const_cast<char*>("dataflow-bin"), 0, 5, 13};
    const Cntr_Def* stringDef = nullptr;
    ASSERT_EQ(Cntr_DefFind(nullptr, "keyed/string", &stringDef), 0);
    CntrObject typeObject{&type, stringDef, 0};
    // The type record is written ahead of the address record, so a reader meets a valid element
    // description first and the bad record second.
    ASSERT_EQ(Cntr_ObjWrite(nullptr, &typeObject, inner), 0);
    ASSERT_EQ(Cntr_ObjWrite(nullptr, &object, inner), 0);
    // `element` below points into this string without copying it, so the string has to live until
    // the outer record has been written.
    std::string data = wwe::testing::drainStream(inner);
    KeyedStream element{DF_KEYED_ELEMENT, const_cast<char*>("task"),
                        reinterpret_cast<uint8_t*>(data.data()), 5, static_cast<uint32_t>(data.size())};
    const Cntr_Def* streamDef = nullptr;
    ASSERT_EQ(Cntr_DefFind(nullptr, "keyed/stream", &streamDef), 0);
    CntrObject elementObject{&element, streamDef, 0};
    ASSERT_EQ(Cntr_ObjWrite(nullptr, &elementObject, crafted), 0);
    dir.write("address.wwe", wwe::testing::drainStream(crafted));
  }
  EXPECT_EQ(s.load(dir.file("address.wwe")), WWE_RC_UNKNOWN_CONFIG);
  EXPECT_EQ(s.detail(), "wweLoad(): task: Unknown configuration object type.");
}

// The same damaged model is loaded into two kinds of session. The code is the same, but the detail
// differs: one names the element and its path, the other points to the custom initialization.
TEST(Session, ASubsetSessionNamesElementsLeftOutOfItsLibrary) {
  TempDir dir;
  writeModel(dir.file("model.wwe"));
  // A model with an element type this program does not have.
  std::string model = readFile(dir.file("model.wwe"));
  size_t type = model.find("test-copy");
  ASSERT_NE(type, std::string::npos);
  // Nine characters replace nine, which leaves stored lengths valid. The first occurrence is
  // enough, as one unknown type stops the load.
  model.replace(type, 9, "test-cupy");
  dir.write("model.wwe", model);
  Session plain;
  EXPECT_EQ(plain.load(dir.file("model.wwe")), WWE_RC_UNKNOWN_ELEMENT);
  EXPECT_EQ(plain.detail(), "wweLoad(): task.pass: Unknown element \"test-cupy\", model requires an updated library.");
  WweSession subset = nullptr;
  ASSERT_EQ(c7f5f(&subset, WWE_VERSION, 1), WWE_RC_OK);
  EXPECT_EQ(wweLoad(subset, wweStreamFromFileName(dir.file("model.wwe").c_str(), "r")), WWE_RC_UNKNOWN_ELEMENT);
  EXPECT_STREQ(wweErrorDetail(subset),
               "wweLoad(): Model contains elements elided by WWE_USE_SUBSET. Check custom initialization code.");
  // The Session wrapper creates its handle with wweNew and cannot hold this one, so it is released
  // by hand.
  wweRelease(subset);
}

// Handlers: the caller's results reach the engine as element codes or stop the run.
struct HandlerProbe {
  int calls = 0;
  // What the handler returns on every call; a test sets it before the run.
  WweRC result = WWE_RC_OK;
  std::string key;
  bool released = false;
};

// `data` is the pointer that was given to wweCallback. The key is copied into a string, so it can
// be checked after the session has gone.
WweRC probeHandler(WweSession, const char* key, void* data) {
  auto* probe = static_cast<HandlerProbe*>(data);
  ++probe->calls;
  probe->key = key;
  return probe->result;
}

// Frees nothing, because the probes live on the test's stack; the flag just shows that the release
// function ran.
void releaseProbe(void* data) { static_cast<HandlerProbe*>(data)->released = true; }

// The handler is reached through two mappings: "^result" of the task leads to "^result" of "pass",
// and that one to the "callback" setting of the element "h". Without either of them the public key
// would not arrive at the element.
TEST(Session, HandlerResultsSkipGoOnOrStopTheRun) {
  TempDir dir;
  writeModel(dir.file("model.wwe"), [](Task& task) {
    ASSERT_EQ(configure(task.find("pass"),
                        pipeline({{"test-handler", "h"}}).map("^result", "callback", {"h.callback"})),
              0);
    ASSERT_EQ(dfSettingMap(task, "^result", "callback", "pass.^result"), 0);
  });
  dir.write("audio.raw", testAudio(4000));
  // OK and SKIP both let the run go on to the end of the audio. STOP and END_OF_STREAM end it and
  // come back as the result of wweRun. Just the ending of the detail is listed, since the text
  // before it may carry the path of an element.
  struct Case {
    WweRC result;
    WweRC rc;
    const char* ending;
  } cases[] = {
      {WWE_RC_OK, WWE_RC_END_OF_INPUT, "End-of-stream on channel \"audio-pcm\"."},
      {WWE_RC_SKIP, WWE_RC_END_OF_INPUT, "End-of-stream on channel \"audio-pcm\"."},
      {WWE_RC_STOP, WWE_RC_STOP, "Stopped by callback."},
      {WWE_RC_END_OF_STREAM, WWE_RC_END_OF_STREAM, "Unexpected end-of-stream encountered."},
  };
  for (const Case& c : cases) {
    // Declared outside the block below so that it outlives the session, whose release still writes
    // to it.
    HandlerProbe probe;
    probe.result = c.result;
    {
      Session s;
      ASSERT_EQ(s.load(dir.file("model.wwe")), WWE_RC_OK) << s.detail();
      ASSERT_EQ(wweSetHandler(s, "^result", wweCallback(probeHandler, releaseProbe, &probe)), WWE_RC_OK)
          << s.detail();
      ASSERT_EQ(wweSetStream(s, "audio-pcm", wweStreamFromFileName(dir.file("audio.raw").c_str(), "r")),
                WWE_RC_OK);
      ASSERT_EQ(wweSetStream(s, "<-audio-out", wweStreamFromBuffer(1024, 1 << 20)), WWE_RC_OK);
      EXPECT_EQ(wweRun(s), c.rc) << s.detail();
      EXPECT_EQ(wweRC(s), c.rc);
      std::string detail = s.detail();
      EXPECT_EQ(detail.substr(detail.size() - std::strlen(c.ending)), c.ending) << detail;
      // Finding the text at position 0 with a search limited to 0 is a test for a prefix.
      EXPECT_EQ(detail.rfind("wweRun(): ", 0), 0u) << detail;
    }
    EXPECT_GT(probe.calls, 0);
    EXPECT_EQ(probe.key, "^result");
    EXPECT_TRUE(probe.released) << "the callback goes with the session";
  }
  // Unbinding: the run goes on without calls.
  HandlerProbe probe;
  Session s;
  ASSERT_EQ(s.load(dir.file("model.wwe")), WWE_RC_OK) << s.detail();
  ASSERT_EQ(wweSetHandler(s, "^result", wweCallback(probeHandler, releaseProbe, &probe)), WWE_RC_OK);
  ASSERT_EQ(wweSetHandler(s, "^result", nullptr), WWE_RC_OK) << s.detail();
  // Unbinding releases the callback at once, while the session is still alive; the loop above saw
  // the release after the session's end.
  EXPECT_TRUE(probe.released);
  ASSERT_EQ(wweSetStream(s, "audio-pcm", wweStreamFromFileName(dir.file("audio.raw").c_str(), "r")), WWE_RC_OK);
  ASSERT_EQ(wweSetStream(s, "<-audio-out", wweStreamFromBuffer(1024, 1 << 20)), WWE_RC_OK);
  EXPECT_EQ(wweRun(s), WWE_RC_END_OF_INPUT) << s.detail();
  EXPECT_EQ(probe.calls, 0);
}

// The form of the key picks the target of the stream: an arrow means a channel, a plain path an
// existing setting, and a leading '+' a key that is made new.
TEST(Session, StreamsGoToChannelsSettingsAndNewKeys) {
  TempDir dir;
  writeModel(dir.file("model.wwe"), [](Task& task) {
    // Replaces the two copies by an element that has a text setting to fill.
    ASSERT_EQ(configure(task.find("pass"), pipeline({{"test-settings", "a"}})), 0);
  });
  Session s;
  ASSERT_EQ(s.load(dir.file("model.wwe")), WWE_RC_OK) << s.detail();
  std::string text = "a text from a stream";
  ASSERT_EQ(wweSetStream(s, "pass.a.state-durations", wweStreamFromMemory(text.data(), text.size(), 0)),
            WWE_RC_OK)
      << s.detail();
  const char* value = nullptr;
  ASSERT_EQ(wweGetString(s, "pass.a.state-durations", &value), WWE_RC_OK) << s.detail();
  EXPECT_EQ(std::string(value), text);
  ASSERT_EQ(wweGetString(s, "copy:pass:a:state-durations", &value), WWE_RC_OK);
  EXPECT_EQ(std::string(value), text);
  std::string note = "note";
  ASSERT_EQ(wweSetStream(s, "+my-note", wweStreamFromMemory(note.data(), note.size(), 0)), WWE_RC_OK)
      << s.detail();
  ASSERT_EQ(wweGetString(s, "my-note", &value), WWE_RC_OK);
  EXPECT_STREQ(value, "note");
  // The channel is looked up even though the stream is null, so the error names the channel.
  EXPECT_EQ(wweSetStream(s, "->nope", nullptr), WWE_RC_SOURCE_CHANNEL_NOT_FOUND);
  EXPECT_EQ(s.detail(), "wweSetStream(): task: Source channel \"nope\" not found.");
  wweClearRC(s);
  // A detail longer than 223 characters is cut with "..." at its end.
  std::string longName = "->" + std::string(300, 'x');
  EXPECT_EQ(wweSetStream(s, longName.c_str(), nullptr), WWE_RC_SOURCE_CHANNEL_NOT_FOUND);
  std::string detail = s.detail();
  // The prefix with the function name does not count against the limit: 16 characters of prefix
  // and 223 of detail make 239.
  EXPECT_EQ(detail.size(), std::strlen("wweSetStream(): ") + 223);
  EXPECT_EQ(detail.substr(detail.size() - 3), "...");
}

// A provider may return nothing without saying that it has ended. Reading a whole text from it
// must then give up with an error and not ask forever.
TEST(Session, TextSettingsFromStreamsThatStopDeliveringEndWithAnError) {
  TempDir dir;
  writeModel(dir.file("model.wwe"));
  std::string big;
  // 300 times ten digits make 3000 bytes. In pieces of 7 that takes 429 deliveries, so the text
  // has to be put together from many short reads.
  for (int k = 0; k < 300; ++k) big += "0123456789";
  struct Case {
    const char* name;
    std::string text;
    size_t piece;
    bool stall;
    WweRC rc;
  } cases[] = {
      {"short pieces, then the end", big, 7, false, WWE_RC_OK},
      {"nothing at all, and no end", "", 1, true, WWE_RC_FAILED},
      {"some pieces, then nothing and no end", big, 100, true, WWE_RC_FAILED},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_EQ(s.load(dir.file("model.wwe")), WWE_RC_OK) << s.detail();
    // The test keeps its own hold on the stream, so the stream stays valid for the whole of the
    // timed call whatever the session does with it.
    Owned<ByteStream> stream(wwe::testing::trickleStream(c.text, c.piece, c.stall));
    // The work function takes a plain pointer for its data, so the lambda captures nothing. Its
    // input and its result travel in this struct.
    struct Work {
      WweSession session;
      ByteStream* stream;
      WweRC rc;
    } work{s, stream, WWE_RC_OK};
    // The time limit turns an endless wait into a failure of this test.
    wwe::testing::withinSeconds(20, "wweSetStream over a stalled provider", [](void* data) {
      auto* w = static_cast<Work*>(data);
      w->rc = wweSetStream(w->session, "+notes", w->stream);
    }, &work);
    EXPECT_EQ(work.rc, c.rc) << s.detail();
    if (c.rc == WWE_RC_OK) {
      const char* value = nullptr;
      ASSERT_EQ(wweGetString(s, "notes", &value), WWE_RC_OK) << s.detail();
      EXPECT_TRUE(std::string(value) == c.text) << std::strlen(value) << " bytes";
    } else {
      EXPECT_EQ(s.detail(), "wweSetStream(): The stream delivered nothing before its end.");
    }
  }
}

// The outer model loads with its slot still empty. The requirements in its headers are checked
// when a sub-model is put into the slot, so a mismatch shows at wweSetStream and not at the load.
TEST(Session, SlotsLoadSubModelsThatMeetTheirRequirements) {
  TempDir dir;
  // The sub-model: a bin of type "sub" 1.2.0 with channels "in" and "out".
  {
    Task sub;
    ASSERT_EQ(configure(sub, pipeline({{"test-copy", "a"}})), 0);
    header(sub, "task-type", "sub");
    header(sub, "task-version", "1.2.0");
    // The value that the "slot:task-key:0" and "slot:task-value:0" headers ask about: 80 matches
    // the first row and fails the one that wants 81.
    ASSERT_EQ(dfSetInt(sub, "a.max-chunk", 80), 0);
    Owned<ByteStream> out(wweStreamFromFileName(dir.file("sub.wwe").c_str(), "w"));
    ASSERT_EQ(dfSave(sub, DF_SAVE_MODEL, out), 0) << sub.text();
  }
  struct Case {
    const char* channel;
    const char* value;
    WweRC rc;
    const char* detail;
  } cases[] = {
      {"in", "80", WWE_RC_OK, ""},
      {"missing", "80", WWE_RC_TASK_VALUE, "wweSetStream(): Required input channel \"missing\" not found in slot \"slot\"."},
      {"in", "81", WWE_RC_TASK_VALUE,
       "wweSetStream(): Key \"a.max-chunk\" with value \"80\" in slot \"slot\" does not match \"81\"."},
  };
  for (const Case& c : cases) {
    writeModel(dir.file("model.wwe"), [&](Task& task) {
      // Replaces the pipeline made by writeModel, so the task holds an empty bin named "slot" and
      // no "pass".
      ASSERT_EQ(configure(task, pipeline({{"dataflow-bin", "slot"}}, "audio-pcm", "audio-out")), 0);
      header(task, "task-type", "phrasespot");
      header(task, "slot:task-type", "sub");
      // The sub-model's 1.2.0 meets ^1.0.0 in every row, so a failing row fails for its channel or
      // its value and not for the version.
      header(task, "slot:task-version", "^1.0.0");
      header(task, "slot:task-chan-in:0", c.channel);
      header(task, "slot:task-key:0", "a.max-chunk");
      header(task, "slot:task-value:0", c.value);
    });
    Session s;
    ASSERT_EQ(s.load(dir.file("model.wwe")), WWE_RC_OK) << s.detail();
    EXPECT_EQ(wweSetStream(s, "slot", wweStreamFromFileName(dir.file("sub.wwe").c_str(), "r")), c.rc);
    EXPECT_EQ(s.detail(), c.detail);
  }
}

}  // namespace
