#pragma once
// Base of the capture front ends' provider objects (vsdk-curl/src/audio). The voice SDK context
// keeps its current provider through this type across runs of the engine, so the context's own
// library needs nothing of the front ends.

namespace velmora::vsdk::afe {

class BasicProviderData {
 public:
  virtual ~BasicProviderData() = default;
};

}  // namespace velmora::vsdk::afe
