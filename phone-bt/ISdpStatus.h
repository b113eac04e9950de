#pragma once
// Whether a service discovery for the phone is under way. The discovery runs on its own
// thread and sets the flag; RFCOMM transports do not connect while it is set, because a
// connect during the search disturbs it.

namespace velmora::quillwren {

class ISdpStatus {
 public:
  virtual ~ISdpStatus() = default;
  // Safe to call from any thread.
  virtual bool requestInProgress() const = 0;
};

}  // namespace velmora::quillwren
