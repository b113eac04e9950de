#pragma once
// Element types for the tests of the element layer: a minimal bin (children, a configuration
// with connections and a setting map, an init flag) behind the engine's bin operations, and a
// filter element whose settings cover every kind and value type.

#include <string>
#include <vector>

#include "wakeword/core/dataflow_internal.h"
#include "wakeword/core/wwe_dataflow.h"

namespace wwe::testing {

// Registers the test types ("test-bin", "test-filter", "test-source", "test-failing",
// "test-refusing") and installs the test bin's operations. Idempotent.
void registerTestTypes();

// State of one "test-filter" element, reachable through dfPrivate.
struct FilterState {
  double threshold = 0;
  int32_t debug = 0;
  CntrObject* config = nullptr;  // retained
  void* model = nullptr;         // retained "spot-model"
  double weight = 0.25;
  int32_t frames = 0;            // the "frame-count" result counts reads
  int inits = 0;
  std::vector<std::string> changes;  // "name" or "name-" for changes without value
};
FilterState* filterState(DataFlow* filter);

// The test bin: whether its tree needs initialisation, and how often init ran.
void setNeedsInit(DataFlow* bin, bool needed);
int binInits(DataFlow* bin);
// Adds a connection to the bin's configuration.
void addConnection(DataFlow* bin, uint32_t sourceElement, uint32_t sourcePort,
                   uint32_t destinationElement, uint32_t destinationPort);
// Adds an own input (0) or output (1) channel name to the bin's configuration.
void addChannel(DataFlow* bin, int direction, const char* name);

// Every key of the element's settings store.
std::vector<std::string> storeKeys(DataFlow* element);

// Holds a top-level element (count 1) for the lifetime of a test.
class Tree {
 public:
  Tree();  // a "test-bin" named "task"
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  DataFlow* root() const { return m_root; }
  // Creates an element below `bin` (the root when NULL); fails the test on an error.
  DataFlow* add(const char* type, const char* name, DataFlow* bin = nullptr);
  std::string text() const;

 private:
  DataFlow* m_root = nullptr;
};

}  // namespace wwe::testing
