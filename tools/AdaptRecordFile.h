#pragma once
// Record files of the wake-word engine for the adaptation tool: every stored record of a file
// read at once (the adaptation, search and front-end definitions registered), and records packed
// into a file. Failures throw std::runtime_error naming the file.

#include <memory>
#include <string>
#include <vector>

struct CntrObject;

namespace tools::adapt {

class RecordFile {
 public:
  // Every record of `path`; a record that does not read ends the file with an error.
  explicit RecordFile(const std::string& path);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // The data of the first record of `type`, or NULL; owned by the file.
  void* find(const std::string& type) const;
  // As find, but a missing record throws ("<path>: no <type> record").
  void* require(const std::string& type) const;

 private:
  std::string m_path;
  std::vector<CntrObject*> m_objects;
};

// One stored record (length, type name, packed fields) of a registered type.
std::string packRecord(const char* type, const void* data);

}  // namespace tools::adapt
