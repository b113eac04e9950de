/*
 * Logs the id when publishEvent drops a bare Event lacking its payload.
 */
#include "common/IEventBroker.h"

#include "common/Log.h"

namespace velmora::quillwren {

void IEventBroker::refuseBareEvent(EventId id) {
  LOGE("Not publishing a bare Event as %s: that id carries a payload", nameOf(id));
}

}  // namespace velmora::quillwren
