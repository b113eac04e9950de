#pragma once
// Element types defined for the engine's tests, a builder for bin configurations, and small
// helpers around element trees and streams.
//
// Types (category 20 "chan:0" -> "chan:1" unless stated; settings "element-size" (default 2)
// and "max-chunk" (default 160) describe both ports, minimum chunk 1):
//   test-copy        copies what fits from its input to its output
//   test-sink        consumes everything (its output stays unconnected)
//   test-never       is pushed but never moves anything
//   test-overproduce reports one element more than its output offered
//   test-overconsume reports one element more than its input offered
//   test-source      category 28: an unnamed input, produces into "out:0" forever
//   test-config      category 30: only unnamed ports, counts its pushes
//   test-pair        category 26: copies "in:0" to "out:0", drains the optional "in:1"
//   test-handler     copies, then fires its "callback" handler once per push
//   test-objects     turns each input byte into a counted object on an object output
//   test-object-sink consumes objects from an object input
//   test-settings    copies; has the Object settings "config" and "state-durations"
//                    ("keyed/string"), the double "threshold" and the stream "spot-model"
// Every test type records the states it receives in a log shared by all of them.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "wakeword/core/wwe_core.h"

namespace wwe::testing {

void registerEngineTestTypes();

// "<short name>:<state>" for every state a test element received, in order.
std::vector<std::string> stateLog();
void clearStateLog();

// Pushes of test-config elements so far.
int configPushes();
// Objects made by test-objects that are still alive, and all ever made.
long liveObjects();
long madeObjects();

// A "dataflow/bin/config" object built entry by entry.
class Graph {
 public:
  Graph& element(const char* type, const char* name);  // the first is index 1
  Graph& input(const char* name);
  Graph& output(const char* name);
  Graph& connect(uint32_t sourceElement, uint32_t sourcePort, uint32_t destinationElement,
                 uint32_t destinationPort);
  Graph& map(const char* name, const char* setting, std::initializer_list<const char*> targets);
  // A new object (count 0).
  CntrObject* build() const;

 private:
  struct Entry {
    std::string a;
    std::string b;
  };
  struct Map {
    std::string name;
    std::string setting;
    std::vector<std::string> targets;
  };
  std::vector<Entry> m_elements;
  std::vector<std::string> m_inputs;
  std::vector<std::string> m_outputs;
  std::vector<DataflowBinConn> m_connections;
  std::vector<Map> m_maps;
};

// Channels `in` and `out` with the stages {type, name} connected one after the other
// between them.
Graph pipeline(const std::vector<std::pair<std::string, std::string>>& stages, const char* in = "in",
               const char* out = "out");

// A pipeline of `count` test-copy elements named "a", "b", ... (at most 10).
Graph copies(int count);

// Channel "in" feeds both the copy "a" and the sink "s"; "a" feeds channel "out".
Graph copyAndSink();

// A top-level "dataflow-bin" named "task" held for the object's lifetime.
class Task {
 public:
  Task();
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  operator DataFlow*() const { return m_task; }
  DataFlow* get() const { return m_task; }
  // The element at a path below the task.
  DataFlow* find(const char* path) const;
  std::string text() const;

 private:
  DataFlow* m_task;
};

// Sets a bin's configuration; 0 or the code.
int configure(DataFlow* bin, const Graph& graph);
// Declares a header text on a bin and sets it.
void header(DataFlow* bin, const char* key, const char* value);

// Reads everything a stream holds (from its current position).
std::string drainStream(ByteStream* stream);
// A readable stream over `bytes` that hands out at most `piece` bytes per read (a short
// count without a code, which the stream contract allows); at the end it reports the end,
// or, with `stall`, returns nothing for ever without a code.
ByteStream* trickleStream(const std::string& bytes, size_t piece, bool stall = false);
// A writable stream that takes at most `piece` bytes per write and appends them to *into.
ByteStream* trickleSink(std::string* into, size_t piece);
// Little-endian 16-bit samples: a deterministic test signal.
std::string testAudio(size_t samples, uint32_t seed = 1);

// Runs `work` on its own thread and ends the process with a message when it does not finish
// within `seconds`: a deadlock fails the test instead of hanging the suite.
void withinSeconds(int seconds, const char* what, void (*work)(void*), void* data);

}  // namespace wwe::testing
