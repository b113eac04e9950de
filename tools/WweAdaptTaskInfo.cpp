// wwe-adapt task-info: creates a TRIG task from a stored task-data record with the adaptation
// library and prints its kind, search parameters and CRC; with --walk it prints instead the
// 16-bit words the task CRC is computed over, one hex word a line.
//
//   task-info <task-data file> [--walk]

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "tools/AdaptRecordFile.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/core/wwe_runtime.h"

// Turns one stored record into a live task and reports on it through standard output, while errors
// go to standard error. The arguments are checked first, then the library is installed, the record
// loaded and the task created in a fresh adaptation object. Output is read back from that created
// task, not from the stored bytes. Exit status is 2 for bad arguments, 1 for a failure in any
// later checked step and 0 otherwise.
int runTaskInfo(int argc, char** argv);

namespace wwe_adapt_task_info {
namespace {

// A value outside the four cases yields "unknown", so the report is still printed. The results are
// string literals, which need no freeing or escaping.
const char* kindName(uint16_t recogType) {
  switch (recogType) {
    case ADAPT_RECOG_EFT: return "EFT";
    case ADAPT_RECOG_UDT: return "UDT";
    case ADAPT_RECOG_FT: return "FT";
    case ADAPT_RECOG_CA: return "CA";
    default: return "unknown";
  }
}

// Text safe inside a JSON string.
std::string jsonText(const char* text) {
  std::string out;
  // Null text is treated as empty.
  for (const char* p = text != nullptr ? text : ""; *p != 0; ++p) {
    // Unsigned, because where char is signed a byte of 0x80 or more would be negative and fall
    // into the control-character branch; such bytes are copied unchanged.
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out;
}

int usage() {
  std::fprintf(stderr, "usage: wwe-adapt task-info <task-data file> [--walk]\n");
  return 2;
}

}  // namespace
}  // namespace wwe_adapt_task_info

int runTaskInfo(int argc, char** argv) {
  const char* path = nullptr;
  bool walk = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--walk") == 0) walk = true;
    else if (path == nullptr && argv[i][0] != '-') path = argv[i];
    else return wwe_adapt_task_info::usage();
  }
  if (path == nullptr) return wwe_adapt_task_info::usage();
  if (wweAdaptInstall() != 0) {
    std::fprintf(stderr, "task-info: the adaptation records cannot be registered\n");
    return 1;
  }
  // Declared outside the try so that the loaded record lives until the function returns, after
  // Adapt_destroy.
  std::unique_ptr<tools::adapt::RecordFile> file;
  void* stored = nullptr;
  try {
    file = std::make_unique<tools::adapt::RecordFile>(path);
    stored = file->require("adapt/taskDataTrig11");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task-info: %s\n", e.what());
    return 1;
  }
  AdaptObject* adapt = nullptr;
  Adapt_create(&adapt);
  adapt->verbosity = 0;
  AdaptTaskData pair{ADAPT_TASK_TRIG, stored};
  int rc = Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "task-info", &pair);
  if (rc != 0) {
    std::fprintf(stderr, "task-info: task creation failed with %d: %s\n", rc,
                 adapt->lastError != nullptr ? adapt->lastError : "");
  } else {
    const AdaptTask* task = adapt->tasks[0].task;
    const AdaptRecog& recog = task->recogs[0];
    if (walk) {
      std::vector<uint16_t> words;
      // Without captures the lambda can convert to a plain function pointer, so the vector travels
      // through the context argument.
      auto sink = [](void* context, uint16_t w) { static_cast<std::vector<uint16_t>*>(context)->push_back(w); };
      uint32_t crc = 0;
      rc = adaptTrig_taskCrcWalk(adapt, task, sink, &words, &crc);
      for (uint16_t w : words) std::printf("%04x\n", w);
    } else {
      // Zeroed first, so a parameter left unset prints as 0.
      AdaptSearchParams p{};
      adaptSearchParams(recog.searchParamCount, recog.searchParams, &p);
      std::printf(
          "{\"kind\": \"%s\", \"taskId\": \"%s\", \"searchParams\": {\"absBeam\": %.2f, \"shortPenalty\": %.7g, "
          "\"longPenalty\": %.7g, \"delayMs\": %u}, \"crc\": %u}\n",
          wwe_adapt_task_info::kindName(recog.recogType), wwe_adapt_task_info::jsonText(task->taskId).c_str(),
          p.absBeam, p.shortPenalty, p.longPenalty, p.delayMs, task->crc);
    }
  }
  // Reached on success and failure alike, after the last use of lastError and task.
  Adapt_destroy(adapt);
  return rc == 0 ? 0 : 1;
}
