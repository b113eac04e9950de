#include "app/ComponentAssembly.h"

namespace velmora::quillwren {

std::unique_ptr<Components> assembleComponents(const QuillwrenConfig& config) {
  return std::make_unique<Components>();
}

}  // namespace velmora::quillwren
