// Record files of the wake-word engine for the adaptation tool.

#include "tools/AdaptRecordFile.h"

#include <stdexcept>

#include "tools/FileBytes.h"
#include "wakeword/adapt/library/wwe_adapt_records.h"
#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/core/wwe_stream.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/testing/search_testing.h"
#include "wakeword/search/wwe_search.h"

namespace tools::adapt {

namespace {

// Has to run before any record is read or packed, since records are resolved by type name. The
// first failing registration stops the rest.
void installDefinitions() {
  if (wweFrontendInstall() != 0 || wweSearchInstall() != 0 || wweAdaptInstall() != 0)
    throw std::runtime_error("cannot register the engine's record definitions");
}

}  // namespace

// Reads records back to back until their sizes add up to the file length. An empty file gives no
// objects, so the error appears only when require is called.
RecordFile::RecordFile(const std::string& path) : m_path(path) {
  installDefinitions();
  std::string bytes = readFile(path);
  auto* stream = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(bytes.data(), bytes.size(), 0)));
  wwe::detail::ResultHolder holder;
  size_t offset = 0;
  while (offset < bytes.size()) {
    CntrObject* object = Cntr_ObjReadRecord(holder, nullptr, stream, nullptr);
    if (object == nullptr) {
      rcRelease(stream);
      // The destructor does not run for a constructor that throws, so the records read so far are
      // released here.
      for (CntrObject* o : m_objects) rcRelease(o);
      throw std::runtime_error(path + ": record " + std::to_string(m_objects.size() + 1) +
                               " does not read: " + holder.text());
    }
    // This reference belongs to the RecordFile and is dropped once, in the destructor or on the
    // failure path above.
    m_objects.push_back(static_cast<CntrObject*>(rcRetain(object)));
    uint32_t size = 0;
    Cntr_ObjRecordSize(nullptr, object, &size);
    offset += size;
  }
  rcRelease(stream);
}

RecordFile::~RecordFile() {
  for (CntrObject* o : m_objects) rcRelease(o);
}

// Scans in file order, so with duplicate types the earliest record wins. The pointer dies with
// this RecordFile.
void* RecordFile::find(const std::string& type) const {
  for (CntrObject* o : m_objects)
    if (type == Cntr_DefName(o->def)) return o->data;
  return nullptr;
}

void* RecordFile::require(const std::string& type) const {
  void* data = find(type);
  if (data == nullptr) throw std::runtime_error(m_path + ": no " + type + " record");
  return data;
}

// Registers the definitions itself, so packing works without a RecordFile having been opened. An
// empty result means failure.
std::string packRecord(const char* type, const void* data) {
  installDefinitions();
  std::string bytes = wwsearch::testing::packRecord(type, data);
  if (bytes.empty()) throw std::runtime_error(std::string("cannot pack a ") + type + " record");
  return bytes;
}

}  // namespace tools::adapt
