#pragma once
// Creates the broker, the settings store and the components, registers them and starts
// delivery.

#include <memory>

#include "app/QuillwrenConfig.h"

namespace velmora::quillwren {

// Everything the assembly creates; released when main's wait ends.
struct Components {};

std::unique_ptr<Components> assembleComponents(const QuillwrenConfig& config);

}  // namespace velmora::quillwren
