#pragma once
// Test helpers for container records: random structures of any definition, deep comparison,
// record bytes, and a JSON view of the values that the Python decoder checks.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_dataflow.h"

namespace wwe::testing {

// A random structure of `def`: small lengths, random values (finite floats), consistent
// N-dimensional views, nested structures filled the same way. Free with freeStructure.
void* randomStructure(const Cntr_Def* def, std::mt19937& random);
void freeStructure(const Cntr_Def* def, void* data);

// Whether two structures hold the same stored fields (what the packed form carries).
bool sameFields(const Cntr_Def* def, const void* a, const void* b, std::string* why = nullptr);

// The packed fields and the whole record of a structure.
std::string packed(const Cntr_Def* def, const void* data);
std::string record(const Cntr_Def* def, const void* data);

// The stored fields as JSON, field by field in listed order: numbers, lists of numbers for
// arrays, lists of objects for sub-structures.
std::string valuesJson(const Cntr_Def* def, const void* data);

// The definition table as JSON (name, size, fields with their six words).
std::string definitionsJson();

const Cntr_Def* def(const char* name);

// Bytes as text for messages.
std::string hex(const std::string& bytes);

// A result holder for one test.
using Holder = wwe::detail::ResultHolder;

// Runs a shell command; its output (standard error included) and exit status.
std::string runCommand(const std::string& command, int* status);

// A code model (dfSave format 8) compiled by gcc (-std=c11 -Wall -Werror) into a shared library
// and loaded into the process; the library is closed on destruction.
struct CompiledModel {
  void* library = nullptr;
  const WweCodeModel* model = nullptr;
  size_t objects = 0;
  ~CompiledModel();
};
// Writes the source and a harness into `dir` and builds and loads them; "" on success, else
// what went wrong (the compiler's messages among it).
std::string compileCodeModel(const std::string& source, const std::string& dir, CompiledModel* out);

// A memAlloc copy of a text, and memAlloc arrays of values: what structures own.
char* heapText(const char* value);
template <typename T>
T* heapValues(std::initializer_list<T> list) {
  auto* out = static_cast<T*>(memAlloc(list.size() * sizeof(T)));
  std::copy(list.begin(), list.end(), out);
  return out;
}

}  // namespace wwe::testing
