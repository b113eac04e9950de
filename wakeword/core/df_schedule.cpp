// The push scheduler of a bin, the run step of a top-level bin that moves data between its
// streams and channels, and the run itself. Nothing here allocates once a tree runs (only an
// error text, once).

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wakeword/core/bin_internal.h"
#include "wakeword/core/stream_internal.h"

namespace wwe::df {
namespace {

constexpr uint32_t kRoundLimit = 1024;
constexpr uint32_t kIdleLimit = 1024;
constexpr uint32_t kDrainSteps = 8;  // steps without movement after the input ended
constexpr uint8_t kNoProgressLimit = 3;

// Where a child's port gets its data from and gives it to.
enum class Route : uint8_t { UNCONNECTED, BIN_SIDE, BUFFER, BINDING, DIRECT };

struct PortRoute {
  Route route;
  uint32_t index;  // the bin-side channel (BIN_SIDE) or the connection
};

PortRoute routeOf(const BinPriv* p, const DataFlow* c, int direction, uint32_t i) {
  int32_t ch = direction == DF_INPUT ? c->inputChannels[i] : c->outputChannels[i];
  if (ch < 0 || static_cast<uint32_t>(ch) >= p->connectionCount) return {Route::UNCONNECTED, 0};
  const Connection& conn = p->connections[ch];
  if (direction == DF_INPUT && conn.sourceElement == 0) return {Route::BIN_SIDE, conn.sourcePort};
  if (direction == DF_OUTPUT && conn.destinationElement == 0) {
    return {Route::BIN_SIDE, conn.destinationPort};
  }
  auto index = static_cast<uint32_t>(ch);
  if (p->buffers[index] != nullptr) return {Route::BUFFER, index};
  if (conn.carrier == Carrier::BINDING) return {Route::BINDING, index};
  return {Route::DIRECT, index};
}

size_t sizeOf(const DataFlowPort& port) {
  return port.elementSize > 0 ? static_cast<size_t>(port.elementSize) : 0;
}

// The part of a record not yet taken by earlier pushes of this bin push.
void offerRecord(const DataFlowPort& record, DataFlowPort& port) {
  port.available = record.available > record.done ? record.available - record.done : 0;
  port.data = record.data != nullptr
                  ? static_cast<unsigned char*>(record.data) + record.done * sizeOf(record)
                  : nullptr;
}

const char* portText(const DataFlowPort& port) {
  return port.desc != nullptr && port.desc->name != nullptr ? port.desc->name : "";
}

bool named(const DataFlowPort& port) { return port.desc != nullptr && port.desc->name != nullptr; }

// Cancels the buffer reservations a child got for its outputs before it was skipped.
void cancelReservations(BinPriv* p, DataFlow* c, uint32_t upTo) {
  for (uint32_t j = 0; j < upTo && j < c->outputCount; ++j) {
    PortRoute r = routeOf(p, c, DF_OUTPUT, j);
    if (r.route == Route::BUFFER) bufferWriteCommit(p->buffers[r.index], 0);
  }
}

// Fills the child's records for a push; false when it must not be pushed.
bool prepare(BinPriv* p, DataFlow* c, DataFlowPort* inputs, DataFlowPort* outputs, bool forced) {
  size_t inputSum = 0;
  bool required = false;
  bool anyNamed = false;
  for (uint32_t i = 0; i < c->inputCount; ++i) {
    DataFlowPort& port = c->inputs[i];
    anyNamed = anyNamed || named(port);
    port.done = 0;
    PortRoute r = routeOf(p, c, DF_INPUT, i);
    if (r.route == Route::UNCONNECTED) {
      port.data = nullptr;
      port.available = 0;
      if (port.minChunk != 0) {
        if (!forced) return false;
      } else if (!(port.flags & DF_PORT_OPTIONAL)) {
        inputSum += 1;  // a placeholder input lets a source be scheduled
      }
      continue;
    }
    if (!(port.flags & DF_PORT_OPTIONAL)) required = true;
    switch (r.route) {
      case Route::BIN_SIDE: offerRecord(inputs[r.index], port); break;
      case Route::BUFFER: port.data = bufferReadPtr(p->buffers[r.index], &port.available); break;
      case Route::BINDING:
        port.data = c->inputPeers[i] != nullptr ? c->inputPeers[i]->data : nullptr;
        port.available = p->connections[r.index].count;
        break;
      default:
        if (c->inputPeers[i] != nullptr) offerRecord(*c->inputPeers[i], port);
        break;
    }
    if (port.available < port.minChunk && !forced) return false;
    inputSum += port.available;
  }
  if (inputSum == 0 && !required && !forced) return false;
  size_t drainUsed = 0;
  for (uint32_t j = 0; j < c->outputCount; ++j) {
    DataFlowPort& port = c->outputs[j];
    anyNamed = anyNamed || named(port);
    port.done = 0;
    PortRoute r = routeOf(p, c, DF_OUTPUT, j);
    if (r.route == Route::UNCONNECTED) {
      port.data = nullptr;
      port.available = 0;
      const size_t drained = drainedChunk(c, j);
      const size_t bytes = drained * sizeOf(port);
      if (drained != 0 && p->drain != nullptr && drainUsed + bytes <= p->drainBytes) {
        port.data = p->drain + drainUsed;
        port.available = drained;
        drainUsed += bytes;
        continue;
      }
      if (port.minChunk != 0 && !forced) {
        cancelReservations(p, c, j);
        return false;
      }
      continue;
    }
    switch (r.route) {
      case Route::BIN_SIDE: offerRecord(outputs[r.index], port); break;
      case Route::BUFFER:
        port.data = bufferWritePtr(p->buffers[r.index], port.maxChunk, &port.available);
        break;
      case Route::BINDING: port.available = 1 - p->connections[r.index].count; break;
      default:
        if (c->outputPeers[j] != nullptr) offerRecord(*c->outputPeers[j], port);
        break;
    }
    if (port.available < port.minChunk) {
      cancelReservations(p, c, j + 1);
      return false;
    }
  }
  if (!anyNamed && !forced) {
    cancelReservations(p, c, c->outputCount);
    return false;
  }
  return true;
}

void retainAll(void* data, size_t count) {
  auto** objects = static_cast<void**>(data);
  for (size_t k = 0; objects != nullptr && k < count; ++k) {
    if (objects[k] != nullptr) rcRetain(objects[k]);
  }
}

void releaseAll(void* data, size_t count) {
  auto** objects = static_cast<void**>(data);
  for (size_t k = 0; objects != nullptr && k < count; ++k) rcRelease(objects[k]);
}

// What a child wrote into a drained output is dropped: objects are released (a bin's own
// children retained them already, other elements' pointers are taken over first). It is no
// movement of data: an element that only fills a drain makes no progress.
void dropDrained(DataFlow* bin, DataFlow* c, DataFlowPort& port, int rc, int* check) {
  if (port.data == nullptr) return;
  size_t done = port.done;
  if (done > port.available) {
    if (*check == 0 && rc == 0) {
      dfSetDetail(bin, "%s produced %zu elements for \"%s\", only %zu slots available.", c->fullName, done,
                  portText(port), port.available);
    }
    *check = DF_RC_API_CHECK;
    done = port.available;
  }
  if (port.flags & DF_PORT_OBJECTS) {
    if (!isBin(c)) retainAll(port.data, done);
    releaseAll(port.data, done);
  }
}

// Settles a child's push; returns the elements it moved, setting *check to 27 when it
// overran a port (the counts are cut to what was offered).
size_t account(DataFlow* bin, BinPriv* p, DataFlow* c, int rc, DataFlowPort* inputs,
               DataFlowPort* outputs, int* check) {
  size_t moved = 0;
  const bool objectsHandled = !isBin(c);  // a bin's children settle their own objects
  for (uint32_t j = 0; j < c->outputCount; ++j) {
    DataFlowPort& port = c->outputs[j];
    PortRoute r = routeOf(p, c, DF_OUTPUT, j);
    if (r.route == Route::UNCONNECTED) {
      dropDrained(bin, c, port, rc, check);
      continue;
    }
    size_t done = port.done;
    if (done > port.available) {
      if (*check == 0 && rc == 0) {
        dfSetDetail(bin, "%s produced %zu elements for \"%s\", only %zu slots available.",
                    c->fullName, done, portText(port), port.available);
      }
      *check = DF_RC_API_CHECK;
      done = port.available;
    }
    if (objectsHandled && (port.flags & DF_PORT_OBJECTS)) retainAll(port.data, done);
    switch (r.route) {
      case Route::BIN_SIDE: outputs[r.index].done += done; break;
      case Route::BUFFER: bufferWriteCommit(p->buffers[r.index], done); break;
      case Route::BINDING: p->connections[r.index].count += static_cast<uint32_t>(done); break;
      default:
        if (c->outputPeers[j] != nullptr) c->outputPeers[j]->done += done;
        break;
    }
    moved += done;
  }
  for (uint32_t i = 0; i < c->inputCount; ++i) {
    DataFlowPort& port = c->inputs[i];
    PortRoute r = routeOf(p, c, DF_INPUT, i);
    if (r.route == Route::UNCONNECTED) continue;
    size_t done = port.done;
    if (done > port.available) {
      if (*check == 0 && rc == 0) {
        dfSetDetail(bin, "%s consumed %zu elements from \"%s\", only %zu elements available.",
                    c->fullName, done, portText(port), port.available);
      }
      *check = DF_RC_API_CHECK;
      done = port.available;
    }
    if (objectsHandled && (port.flags & DF_PORT_OBJECTS)) releaseAll(port.data, done);
    switch (r.route) {
      case Route::BIN_SIDE: inputs[r.index].done += done; break;
      case Route::BUFFER: bufferSkip(p->buffers[r.index], done); break;
      case Route::BINDING: {
        uint32_t& count = p->connections[r.index].count;
        count -= static_cast<uint32_t>(std::min<size_t>(done, count));
        break;
      }
      default:
        if (c->inputPeers[i] != nullptr) c->inputPeers[i]->done += done;
        break;
    }
    moved += done;
  }
  return moved;
}

// The text of the nearest error-text buffer above an element, or nullptr.
char* nearestText(DataFlow* e) {
  for (DataFlow* cur = e; cur != nullptr; cur = cur->parent) {
    if (cur->errorText != nullptr) return cur->errorText;
  }
  return nullptr;
}

}  // namespace

int32_t portIndex(const DataFlow* e, int direction, const char* name) {
  if (name == nullptr) return -1;
  const DataFlowPort* ports = direction == DF_INPUT ? e->inputs : e->outputs;
  uint32_t count = direction == DF_INPUT ? e->inputCount : e->outputCount;
  for (uint32_t k = 0; k < count; ++k) {
    if (named(ports[k]) && std::strcmp(ports[k].desc->name, name) == 0) {
      return static_cast<int32_t>(k);
    }
  }
  return -1;
}

void releaseUnreadObjects(buffer* b) {
  // The pointers are released where they lie (copied out in pieces, nothing consumed).
  size_t unread = bufferAvailable(b);
  size_t offset = 0;
  void* chunk[64];
  while (offset < unread) {
    size_t n = bufferPeek(chunk, sizeof chunk, b, offset, std::min<size_t>(64, unread - offset));
    if (n == 0) break;
    releaseAll(chunk, n);
    offset += n;
  }
}

void copyDetailUp(DataFlow* target, const char* text) {
  if (text == nullptr) return;
  char* to = errorText(target);
  if (to != text) std::snprintf(to, DF_ERROR_TEXT_SIZE, "%s", text);
}

const char* nearestDetail(DataFlow* e) {
  char* text = nearestText(e);
  if ((text == nullptr || text[0] == '\0') && e->rc != 0) {
    dfSetDetail(e, "%s", dfRCMessage(e->rc));
    text = nearestText(e);
  }
  return text != nullptr ? text : "";
}

int pushRounds(DataFlow* bin, BinPriv* p, DataFlowPort* inputs, DataFlowPort* outputs,
               uint32_t* pushes) {
  *pushes = 0;
  if (p->childCount < 2) return 0;
  BinThread* t = p->thread;  // children's rc are guarded by the state lock of a threaded bin
  uint32_t pushedInRound = 1;
  for (uint32_t round = 0; round < kRoundLimit && pushedInRound != 0; ++round) {
    pushedInRound = 0;
    for (uint32_t k = 1; k < p->childCount; ++k) {
      DataFlow* c = p->children[k];
      const bool forced = (p->flags & BIN_FLUSHING) && isBin(c) && (c->flags & 7u) == 0;
      if (!prepare(p, c, inputs, outputs, forced)) continue;
      int rc = c->type->push != nullptr ? c->type->push(c, c->inputs, c->outputs) : 0;
      if (t != nullptr) lock(t->state);
      c->rc = rc;
      rc = c->rc;
      if (t != nullptr) unlock(t->state);
      int check = 0;
      size_t moved = account(bin, p, c, rc, inputs, outputs, &check);
      if (moved != 0) {
        clearNoProgress(c);
      } else if ((c->flags & 7u) < 7u) {
        c->flags = static_cast<uint8_t>(c->flags + 1);
        if ((c->flags & 7u) >= kNoProgressLimit) {
          if (rc == 0) dfSetDetail(bin, "%s did not process any data.", c->fullName);
          check = DF_RC_API_CHECK;
        }
      }
      ++*pushes;
      if (rc != 0 || check != 0) {
        if (t != nullptr) lock(t->state);
        copyDetailUp(bin, rc != 0 ? nearestDetail(c) : nearestDetail(bin));
        if (t != nullptr) unlock(t->state);
        return rc != 0 ? rc : check;
      }
      ++pushedInRound;
    }
  }
  if (pushedInRound != 0) {
    dfSetDetail(bin, "Push iteration limit exceeded.");
    return DF_RC_PUSH_LIMIT;
  }
  return 0;
}

}  // namespace wwe::df

using namespace wwe::df;

namespace {

const char* channelName(const DataFlowPort& port) {
  return port.desc != nullptr && port.desc->name != nullptr ? port.desc->name : "";
}

// The child that the connection `ch` of a top-level bin feeds, or nullptr.
DataFlow* fedBy(BinPriv* p, int32_t ch) {
  uint32_t element = p->connections[ch].destinationElement;
  return element != 0 && element < p->childCount ? p->children[element] : nullptr;
}

// State 8 for the element behind an input channel that ended. A threaded bin's children
// belong to its worker, so the state goes in while the worker does not push.
int endOfInput(BinPriv* p, DataFlow* fed) {
  if (fed == nullptr) return 0;
  if (p->thread != nullptr) lock(p->thread->push);
  int rc = dfStateChange(fed, DF_STATE_END_OF_INPUT);
  if (p->thread != nullptr) unlock(p->thread->push);
  return rc;
}

int openChannelStreams(DataFlow* t, BinPriv* p) {
  for (int direction : {DF_INPUT, DF_OUTPUT}) {
    uint32_t count = direction == DF_INPUT ? t->inputCount : t->outputCount;
    for (uint32_t k = 0; k < count; ++k) {
      ByteStream* s = direction == DF_INPUT ? p->inputStreams[k] : p->outputStreams[k];
      if (s == nullptr || wwe::detail::streamIsOpen(s)) continue;
      if (wweStreamOpen(s) != WWE_RC_OK) {
        const DataFlowPort& port = direction == DF_INPUT ? t->inputs[k] : t->outputs[k];
        dfSetDetail(t, "%s %s: %s", direction == DF_INPUT ? "Input channel" : "Output channel",
                    channelName(port), wweStreamErrorDetail(s));
        return DF_RC_STREAM_FAILED;
      }
    }
  }
  return 0;
}

// Writes what the output channel's buffer holds to its stream.
int drainOutput(DataFlow* t, BinPriv* p, uint32_t k, buffer* b, int failure, size_t* moved) {
  const DataFlowPort& record = t->outputs[k];
  while (bufferAvailable(b) != 0) {
    ByteStream* s = p->outputStreams[k];
    if (s == nullptr) {
      if (failure != 0) return failure;
      dfSetDetail(t, "Output stream for channel \"%s\" has not been set.", channelName(record));
      return DF_RC_PUSH_FAILED;
    }
    size_t n = 0;
    void* region = bufferReadPtr(b, &n);
    size_t written = wweStreamWrite(s, region, bufferElementSize(b), n);
    // A stream keeps bytes, not references: the objects written out are the bin's to release.
    if (p->bufferObjects[p->innerOutputs[k]]) releaseAll(region, written);
    bufferSkip(b, written);
    *moved += written;
    // A short count without a code is a partial transfer: the rest goes in the next write.
    // A stream that takes nothing and says nothing would keep this loop going for ever.
    if (wweStreamRC(s) != WWE_RC_OK || written == 0) {
      dfSetDetail(t, "Output stream for channel \"%s\": %s", channelName(record),
                  wweStreamRC(s) != WWE_RC_OK ? wweStreamErrorDetail(s) : "nothing was taken.");
      return DF_RC_STREAM_FAILED;
    }
  }
  return 0;
}

}  // namespace

namespace wwe::df {

int runStep(DataFlow* t, size_t* moved, int* eos) {
  if (t == nullptr) return DF_RC_INVALID_HANDLE;
  if (!isBin(t)) return DF_RC_NOT_A_BIN;
  if (t->parent != nullptr) {
    dfSetDetail(t, "%s is not a top-level bin.", t->fullName);
    return DF_RC_NOT_ROOT;
  }
  BinPriv* p = binPriv(t);
  if (!(p->flags & BIN_INITIALISED)) {
    dfSetDetail(t, "Element %s needs initialization.", t->fullName);
    return DF_RC_NOT_INITIALIZED;
  }
  if (int rc = openChannelStreams(t, p); rc != 0) return rc;
  int32_t ended = -1;
  for (uint32_t k = 0; k < t->inputCount; ++k) {
    int32_t ch = p->innerInputs[k];
    if (ch < 0) continue;
    DataFlowPort& record = t->inputs[k];
    buffer* b = p->buffers[ch];
    if (b == nullptr) {
      dfSetDetail(t, "Ring buffer for channel \"%s\" has not been assigned.", channelName(record));
      return DF_RC_PUSH_FAILED;
    }
    ByteStream* s = p->inputStreams[k];
    if (s == nullptr && record.minChunk != 0) {
      dfSetDetail(t, "Input stream for channel \"%s\" has not been set.", channelName(record));
      return DF_RC_PUSH_FAILED;
    }
    if (s != nullptr && p->bufferObjects[ch]) {
      // Bytes from a stream are no references: a port that takes objects cannot read them.
      dfSetDetail(t, "Input channel \"%s\" feeds objects: a stream cannot.", channelName(record));
      return DF_RC_INCOMPATIBLE_CHANNELS;
    }
    if (s != nullptr) {
      size_t room = 0;
      void* region = bufferWritePtr(b, record.maxChunk, &room);
      size_t got = region != nullptr ? wweStreamRead(s, region, bufferElementSize(b), room) : 0;
      bufferWriteCommit(b, got);
      *moved += got;
      if (!wweStreamAtEnd(s) && wweStreamRC(s) != WWE_RC_OK) {
        dfSetDetail(t, "Input stream for channel \"%s\": %s", channelName(record),
                    wweStreamErrorDetail(s));
        return DF_RC_STREAM_FAILED;
      }
      if (room != 0 && got == 0 && wweStreamAtEnd(s) && !(p->flags & BIN_FLUSHING)) {
        if (int rc = endOfInput(p, fedBy(p, ch)); rc != 0) return rc;
        if (p->flags & BIN_AUTO_FLUSH) {
          if (int rc = dfStateChange(t, DF_STATE_FLUSH); rc != 0) return rc;
        }
        ended = static_cast<int32_t>(k);
        *eos = DF_RC_END_OF_STREAM;
      }
    }
    record.data = bufferReadPtr(b, &record.available);
    record.done = 0;
  }
  for (uint32_t k = 0; k < t->outputCount; ++k) {
    int32_t ch = p->innerOutputs[k];
    DataFlowPort& record = t->outputs[k];
    record.done = 0;
    if (ch < 0 || p->buffers[ch] == nullptr) {
      record.data = nullptr;
      record.available = 0;
      continue;
    }
    record.data = bufferWritePtr(p->buffers[ch], record.maxChunk, &record.available);
  }
  int failure = t->type->push != nullptr ? t->type->push(t, t->inputs, t->outputs) : 0;
  t->rc = failure;
  if (failure != 0) dfErrorDetail(t);
  for (uint32_t k = 0; k < t->inputCount; ++k) {
    int32_t ch = p->innerInputs[k];
    DataFlowPort& record = t->inputs[k];
    if (ch >= 0 && p->buffers[ch] != nullptr) {
      bufferSkip(p->buffers[ch], std::min(record.done, record.available));
    }
    record.done = 0;
  }
  for (uint32_t k = 0; k < t->outputCount; ++k) {
    int32_t ch = p->innerOutputs[k];
    DataFlowPort& record = t->outputs[k];
    if (ch < 0) continue;
    buffer* b = p->buffers[ch];
    if (b == nullptr) {
      if (failure != 0) return failure;
      dfSetDetail(t, "Ring buffer for output channel \"%s\" has not been assigned.",
                  channelName(record));
      return DF_RC_PUSH_FAILED;
    }
    bufferWriteCommit(b, std::min(record.done, record.available));
    record.done = 0;
    if (int rc = drainOutput(t, p, k, b, failure, moved); rc != 0) return rc;
  }
  if (failure != 0) return failure;
  if (ended >= 0) {
    dfSetDetail(t, "End-of-stream on channel \"%s\".", channelName(t->inputs[ended]));
    return DF_RC_END_OF_STREAM;
  }
  return 0;
}

}  // namespace wwe::df

extern "C" {

int dfSetChannelStream(DataFlow* bin, int direction, const char* channel, ByteStream* stream) {
  if (int rc = pending(bin); rc != 0) return rc;
  BinPriv* p = binPriv(bin);
  if (p == nullptr) return bin->rc = DF_RC_NOT_A_BIN;
  if (bin->parent != nullptr) {
    dfSetDetail(bin, "%s is not a top-level bin.", bin->fullName);
    return bin->rc = DF_RC_NOT_ROOT;
  }
  if (channel == nullptr || (direction != DF_INPUT && direction != DF_OUTPUT)) {
    return bin->rc = DF_RC_INVALID_ARGUMENT;
  }
  int32_t k = portIndex(bin, direction, channel);
  if (k < 0) {
    if (direction == DF_INPUT) {
      dfSetDetail(bin, "Source channel \"%s\" not found.", channel);
      return bin->rc = DF_RC_SOURCE_CHANNEL_NOT_FOUND;
    }
    dfSetDetail(bin, "Destination channel \"%s\" not found.", channel);
    return bin->rc = DF_RC_DESTINATION_CHANNEL_NOT_FOUND;
  }
  ByteStream*& slot = direction == DF_INPUT ? p->inputStreams[k] : p->outputStreams[k];
  if (stream != nullptr) rcRetain(stream);
  rcRelease(slot);
  slot = stream;
  return bin->rc = 0;
}

int dfRun(DataFlow* e) {
  if (int rc = pending(e); rc != 0) return rc;
  DataFlow* t = dfRoot(e);
  BinPriv* p = binPriv(t);
  if (p == nullptr) return e->rc = DF_RC_NOT_A_BIN;
  if (binNeedsInit(t) != 0) {
    if (int rc = dfInitialize(t); rc != 0) return e->rc = rc;
  }
  int r = dfStateChange(t, DF_STATE_RUN_START);
  if (r == 0) {
    // The end-of-stream code is set once per run and kept for its steps: the drain after the
    // input ended needs it for all of them.
    int eos = 0;
    size_t moved = 0;
    uint32_t idle = 0;
    while ((idle < kIdleLimit && r == 0) || (idle < kDrainSteps && eos == DF_RC_END_OF_STREAM)) {
      // An element may reload the model of its own tree during a run (an adapted spotter writes
      // its bin): the tree is initialised again between steps, never inside one.
      if (binNeedsInit(t) != 0) {
        if (int rc = dfInitialize(t); rc != 0) {
          r = rc;
          break;
        }
      }
      size_t before = moved;
      int step = runStep(t, &moved, &eos);
      idle = moved == before ? idle + 1 : 0;
      if (step != 0) r = step;
      // A failure ends the run at once: draining on would hide it behind a later 43.
      if (r != 0 && r != DF_RC_END_OF_STREAM) break;
    }
    if (p->flags & BIN_FLUSHING) {
      if (r == 0) r = DF_RC_END_OF_STREAM;
      if (int rc = t->type->stateChange(t, DF_STATE_FLUSH_END); rc != 0) r = rc;
    }
  }
  // The run's own detail outlives the end states (elements may clear the tree's text there).
  char detail[DF_ERROR_TEXT_SIZE];
  std::snprintf(detail, sizeof detail, "%s", errorText(t));
  int s = t->type->stateChange(t, DF_STATE_RUN_END);
  int code = r == DF_RC_END_OF_STREAM ? (s != 0 ? s : r) : (r != 0 ? r : DF_RC_PUSH_LIMIT);
  if (code == r) std::memcpy(errorText(t), detail, sizeof detail);
  return e->rc = code;
}

}  // extern "C"
