#pragma once
#include <string>

#include "storage/StorageClient.h"

namespace velmora::quillwren::storage {

// The application settings: the store in the directory "settings" under the data path,
// created once at start-up and shared by every component that keeps settings.
class Settings : public StorageClient {
 public:
  explicit Settings(const std::string& dataPath) : StorageClient(dataPath + "/settings", false) {}
};

}  // namespace velmora::quillwren::storage
