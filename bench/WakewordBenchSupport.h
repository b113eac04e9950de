#pragma once
// Engine-heap helpers of the wake-word benchmarks that build bin configurations by hand.

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "wakeword/core/wwe_core.h"

namespace wwbench {

// A NUL-terminated copy on the engine heap; its length with the NUL goes to *length.
inline char* engineText(const std::string& value, uint32_t* length) {
  *length = static_cast<uint32_t>(value.size() + 1);
  auto* copy = static_cast<char*>(memAlloc(*length));
  std::memcpy(copy, value.c_str(), *length);
  return copy;
}

// `count` zero-filled values on the engine heap.
template <typename T>
T* engineZeroed(size_t count) {
  auto* array = static_cast<T*>(memAlloc(count * sizeof(T)));
  std::memset(array, 0, count * sizeof(T));
  return array;
}

// A new top-level "dataflow-bin" named "task" (held by the caller) with the configuration `c`,
// which it takes.
inline DataFlow* engineTask(DataflowBinConfig* c) {
  c->settings = engineZeroed<DataflowBinSet>(1);
  const Cntr_Def* def = nullptr;
  Cntr_DefFind(nullptr, "dataflow/bin/config", &def);
  DataFlow* task = nullptr;
  dfElementNew(nullptr, "dataflow-bin", "task", &task);
  rcRetain(task);
  dfSetObject(task, "config", Cntr_ObjCreate(nullptr, def, c));
  return task;
}

// A new top-level "dataflow-bin" named "task" (held by the caller) whose stages {type, name}
// run in a line from channel "in" to channel "out".
inline DataFlow* lineTask(const std::vector<std::pair<std::string, std::string>>& stages) {
  const auto n = static_cast<uint32_t>(stages.size());
  auto* c = engineZeroed<DataflowBinConfig>(1);
  c->elementCount = n + 1;
  c->elements = engineZeroed<DataflowBinElem>(n + 1);
  c->elements[0].type = engineText("dataflow-bin", &c->elements[0].typeLength);
  c->elements[0].name = engineText("task", &c->elements[0].nameLength);
  for (uint32_t k = 0; k < n; ++k) {
    c->elements[k + 1].type = engineText(stages[k].first, &c->elements[k + 1].typeLength);
    c->elements[k + 1].name = engineText(stages[k].second, &c->elements[k + 1].nameLength);
  }
  c->connectionCount = n + 1;
  c->connections = engineZeroed<DataflowBinConn>(n + 1);
  for (uint32_t k = 0; k <= n; ++k) c->connections[k] = {{k, 0}, {k == n ? 0 : k + 1, 0}};
  c->inputCount = c->outputCount = 1;
  c->inputs = engineZeroed<DataflowBinChan>(1);
  c->outputs = engineZeroed<DataflowBinChan>(1);
  c->inputs[0].name = engineText("in", &c->inputs[0].nameLength);
  c->outputs[0].name = engineText("out", &c->outputs[0].nameLength);
  return engineTask(c);
}

}  // namespace wwbench
