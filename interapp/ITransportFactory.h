#pragma once
// Builds transports; shared between the session that uses it and a wrapping factory.

#include <memory>

#include "interapp/ITransportClient.h"

namespace velmora::quillwren {

class ITransportFactory {
 public:
  virtual ~ITransportFactory() = default;
  // The new transport reports to delegate and is already connecting. May be empty for
  // transports that adopt a link which turns out to be unusable.
  virtual std::unique_ptr<ITransportClient> create(ITransportDelegate* delegate) = 0;
};

}  // namespace velmora::quillwren
