// Port operations of element types: declaring ports, binding them to outside data, and
// reaching the buffer or the element at the other end of a port's connection.

#include <cstring>

#include "wakeword/core/bin_internal.h"

using namespace wwe::df;

namespace {

// Completes the "%sput" formats below, so "In" prints as "Input"; a value other than DF_INPUT
// gives "Out".
const char* direction(int d) { return d == DF_INPUT ? "In" : "Out"; }

// The port record of element e, or nullptr with the "not found" text.
DataFlowPort* findPort(DataFlow* e, int d, const char* name, const char* notFound,
                       int32_t* index = nullptr) {
  // A direction that is neither constant skips portIndex and ends as "not found", so callers may
  // treat whatever is not DF_INPUT as an output afterwards.
  int32_t k = (d == DF_INPUT || d == DF_OUTPUT) ? portIndex(e, d, name) : -1;
  if (k < 0) {
    dfSetDetail(e, notFound, direction(d), name != nullptr ? name : "");
    return nullptr;
  }
  if (index != nullptr) *index = k;
  return d == DF_INPUT ? &e->inputs[k] : &e->outputs[k];
}

// The other end of port k of `child` as the bin's configuration connects it: a child's init
// asks before the bin's first init has equipped the connections.
bool configuredPeer(BinPriv* p, DataFlow* child, int d, uint32_t k, uint32_t* element,
                    uint32_t* port) {
  if (p == nullptr || p->config == nullptr) return false;
  uint32_t index = 0;
  while (index < p->childCount && p->children[index] != child) ++index;
  // Slot 0 stands for the bin itself, so a match there, or none before childCount, means that
  // `child` is not a child of this bin.
  if (index == 0 || index == p->childCount) return false;
  for (uint32_t c = 0; c < p->config->connectionCount; ++c) {
    const DataflowBinConn& conn = p->config->connections[c];
    const auto& here = d == DF_INPUT ? conn.destination : conn.source;
    const auto& there = d == DF_INPUT ? conn.source : conn.destination;
    if (here.element != index || here.port != k) continue;
    // Checked like the bin's init checks them: a stored configuration may name anything.
    if (there.element >= p->childCount) return false;
    const DataFlow* other = p->children[there.element];
    // The bin's own channels face the other way inside it: a child's input is fed by another
    // child's output or by an input of the bin, element 0. For DF_INPUT and element 0 this gives
    // true == false, so the port is checked against inputCount.
    const bool otherIsOutput = (there.element == 0) == (d == DF_OUTPUT);
    if (there.port >= (otherIsOutput ? other->outputCount : other->inputCount)) return false;
    *element = there.element;
    *port = there.port;
    return true;
  }
  return false;
}

constexpr const char* kNotFoundHere = "%sput channel \"%s\" not found in this element.";

// The connection index of port k of e in the bin that holds it (for a top-level bin's own
// channel, in the bin itself), or -1.
int32_t connectionOf(DataFlow* e, int d, int32_t k) {
  // k must come from findPort, as the arrays are indexed unchecked. Without a parent the inner
  // side of the element's own channels is read, otherwise the side its parent connects.
  if (e->parent == nullptr) {
    BinPriv* p = binPriv(e);
    if (p == nullptr) return -1;
    return d == DF_INPUT ? p->innerInputs[k] : p->innerOutputs[k];
  }
  return d == DF_INPUT ? e->inputChannels[k] : e->outputChannels[k];
}

// The buffer behind port k of e: the connection's own buffer, or, for a connection to an
// enclosing bin's channel, the buffer found by following that channel outward. 12 when the
// port is not connected, 7 when no buffer is found.
int bufferBehind(DataFlow* e, int d, int32_t k, buffer** out) {
  const char* portName = d == DF_INPUT ? e->inputs[k].desc->name : e->outputs[k].desc->name;
  int32_t ch = connectionOf(e, d, k);
  // Covers the port itself. A connection missing further out, on an enclosing bin's channel, ends
  // the loop below and is reported as not buffered instead.
  if (ch < 0) {
    dfSetDetail(e, "Port %s/%s is not connected.", e->shortName, portName);
    return DF_RC_NO_CONNECTION;
  }
  DataFlow* current = e;
  while (true) {
    DataFlow* bin = current->parent != nullptr ? current->parent : current;
    BinPriv* p = binPriv(bin);
    if (p == nullptr || ch < 0 || static_cast<uint32_t>(ch) >= p->connectionCount) break;
    if (p->buffers[ch] != nullptr) {
      *out = p->buffers[ch];
      return 0;
    }
    const Connection& conn = p->connections[ch];
    // The other end is the bin's own channel: its own buffer (threaded bins), or the
    // connection that feeds that channel from outside.
    uint32_t channel = 0;
    // Stays -1 when the other end is another child: there is no channel to follow then, and the
    // search ends.
    int outward = -1;
    if (d == DF_INPUT && conn.sourceElement == 0) {
      channel = conn.sourcePort;
      outward = DF_INPUT;
      if (buffer* own = ownInputBuffer(p, channel)) {
        *out = own;
        return 0;
      }
    } else if (d == DF_OUTPUT && conn.destinationElement == 0) {
      channel = conn.destinationPort;
      outward = DF_OUTPUT;
      if (buffer* own = ownOutputBuffer(p, channel)) {
        *out = own;
        return 0;
      }
    }
    if (outward < 0 || bin->parent == nullptr) break;
    current = bin;
    // The bin has a parent here, so this is its outer connection. For a child input fed by the
    // bin's input 2, the next round takes inputChannels[2] of the bin and looks it up in the table
    // of the bin around it. Going up one level per round, the loop ends at the top-level bin at
    // the latest.
    ch = connectionOf(bin, outward, static_cast<int32_t>(channel));
  }
  dfSetDetail(e, "Port %s/%s is not buffered.", e->shortName, portName);
  return DF_RC_NOT_BUFFERED;
}

}  // namespace

extern "C" {

int dfPortSetup(DataFlow* e, int d, const char* port, int32_t elementSize, size_t minChunk,
                size_t maxChunk) {
  if (e == nullptr) return DF_RC_INVALID_HANDLE;
  int32_t k = -1;
  DataFlowPort* record = findPort(e, d, port, kNotFoundHere, &k);
  if (record == nullptr) return DF_RC_CHANNEL_NOT_FOUND;
  record->elementSize = elementSize;
  record->minChunk = minChunk;
  // Keeps maxChunk from falling below minChunk: a call with 160 and 0 stores 160 for both.
  record->maxChunk = maxChunk < minChunk ? minChunk : maxChunk;
  // A port joined to a running threaded bin's own channel: the worker's copy of the channel
  // learns the new chunks too.
  BinPriv* p = binPriv(e->parent);
  if (p != nullptr && p->thread != nullptr && (p->flags & BIN_INITIALISED)) {
    int32_t ch = d == DF_INPUT ? e->inputChannels[k] : e->outputChannels[k];
    if (ch >= 0 && static_cast<uint32_t>(ch) < p->connectionCount) {
      const Connection& conn = p->connections[ch];
      BinThread* t = p->thread;
      DataFlowPort* copy = nullptr;
      // A copy exists just for the bin's own channels, so a port joined to another child leaves
      // `copy` null. The count check keeps the index inside the thread's array.
      if (d == DF_INPUT && conn.sourceElement == 0 && conn.sourcePort < t->inputCount) {
        copy = &t->inputs[conn.sourcePort];
      } else if (d == DF_OUTPUT && conn.destinationElement == 0 &&
                 conn.destinationPort < t->outputCount) {
        copy = &t->outputs[conn.destinationPort];
      }
      if (copy != nullptr) {
        // The three fields change under the state lock, so a reader holding it sees them as one
        // set, including the maximum raised above.
        lock(t->state);
        copy->elementSize = record->elementSize;
        copy->minChunk = record->minChunk;
        copy->maxChunk = record->maxChunk;
        unlock(t->state);
      }
    }
  }
  return 0;
}

int dfPortSetFlags(DataFlow* e, int d, const char* port, unsigned flags) {
  if (e == nullptr) return DF_RC_INVALID_HANDLE;
  DataFlowPort* record = findPort(e, d, port, kNotFoundHere);
  if (record == nullptr) return DF_RC_CHANNEL_NOT_FOUND;
  // The test uses the minimum recorded so far, so a port with another minimum needs dfPortSetup
  // with 0 first. On refusal the flags stay unchanged.
  if ((flags & DF_PORT_FLAG_OPTIONAL) && record->minChunk != 0) {
    dfSetDetail(e, "%sput channel \"%s\" marked as optional: minChunkCount must be 0, not %zu.",
                direction(d), port, record->minChunk);
    return DF_RC_API_CHECK;
  }
  // Both bits are cleared and then set from `flags`, so a call replaces the earlier choice:
  // leaving out DF_PORT_FLAG_OBJECTS turns that mark off.
  uint8_t kept = record->flags & static_cast<uint8_t>(~(DF_PORT_OBJECTS | DF_PORT_OPTIONAL));
  record->flags = static_cast<uint8_t>(kept | ((flags & DF_PORT_FLAG_OBJECTS) ? DF_PORT_OBJECTS : 0) |
                                       ((flags & DF_PORT_FLAG_OPTIONAL) ? DF_PORT_OPTIONAL : 0));
  return 0;
}

// Attaches one outside element to a port, or none with count 0. The record keeps the pointer
// itself, so the data must outlive its use by the port.
int dfPortBind(DataFlow* e, int d, const char* port, void* data, size_t count) {
  if (e == nullptr) return DF_RC_INVALID_HANDLE;
  if (count > 1) {
    dfSetDetail(e, "elementsAvailable must be 0 or 1, not %zu.", count);
    return DF_RC_OUT_OF_RANGE;
  }
  int32_t k = -1;
  DataFlowPort* record = findPort(e, d, port, "%sput channel \"%s\" not found.", &k);
  if (record == nullptr) return DF_RC_CHANNEL_NOT_FOUND;
  record->flags = static_cast<uint8_t>((record->flags & ~DF_PORT_MODE_MASK) | DF_PORT_BOUND);
  record->data = data;
  record->available = count;
  // The record at the other end gets the same address, so both refer to one element; its flags and
  // available count are left alone.
  DataFlowPort* peer = d == DF_INPUT ? e->inputPeers[k] : e->outputPeers[k];
  if (peer != nullptr) peer->data = data;
  return 0;
}

int dfPortWrite(DataFlow* e, int d, const char* port, const void* source, size_t count) {
  if (e == nullptr) return DF_RC_INVALID_HANDLE;
  int32_t k = -1;
  if (findPort(e, d, port, kNotFoundHere, &k) == nullptr) return DF_RC_CHANNEL_NOT_FOUND;
  buffer* b = nullptr;
  if (int rc = bufferBehind(e, d, k, &b); rc != 0) return rc;
  size_t granted = 0;
  void* region = bufferWritePtr(b, count, &granted);
  // A partial grant is a failure: with 320 elements asked for and 200 granted, nothing is written,
  // and the region is given back by committing zero elements.
  if (granted < count) {
    if (region != nullptr) bufferWriteCommit(b, 0);
    dfSetDetail(e, "Circular buffer on %s/%s has space for %zu elements, not for %zu",
                e->shortName, port, granted, count);
    return DF_RC_BUFFER_FULL;
  }
  // The buffer has been looked up by now, so even an empty write reports a port that is
  // unconnected or not buffered.
  if (count == 0) return 0;
  // The size comes from the buffer, not from the port's record: 160 elements of 2 bytes take 320
  // bytes from `source`, or 320 zero bytes when it is null.
  size_t bytes = count * bufferElementSize(b);
  if (source != nullptr) {
    std::memcpy(region, source, bytes);
  } else {
    std::memset(region, 0, bytes);
  }
  bufferWriteCommit(b, count);
  return 0;
}

int dfPortClear(DataFlow* e, int d, const char* port) {
  if (e == nullptr) return DF_RC_INVALID_HANDLE;
  // For a bin, its own channels are meant, seen from inside; another element's port is looked up
  // in its parent. Unlike bufferBehind, this does not go on to outer bins.
  DataFlow* bin = isBin(e) ? e : e->parent;
  BinPriv* p = binPriv(bin);
  if (p == nullptr) {
    dfSetDetail(e, "Could not find bin.");
    return DF_RC_FAILED;
  }
  int32_t k = -1;
  if (findPort(e, d, port, kNotFoundHere, &k) == nullptr) return DF_RC_CHANNEL_NOT_FOUND;
  int32_t ch = -1;
  buffer* b = nullptr;
  if (bin == e) {
    ch = d == DF_INPUT ? p->innerInputs[k] : p->innerOutputs[k];
    b = d == DF_INPUT ? ownInputBuffer(p, static_cast<uint32_t>(k))
                      : ownOutputBuffer(p, static_cast<uint32_t>(k));
  } else {
    ch = d == DF_INPUT ? e->inputChannels[k] : e->outputChannels[k];
  }
  bool objects = false;
  if (ch >= 0 && static_cast<uint32_t>(ch) < p->connectionCount && p->buffers[ch] != nullptr) {
    b = p->buffers[ch];
    objects = p->bufferObjects[ch] != 0;
  } else if (b != nullptr) {
    // A channel's own buffer has no bufferObjects entry, so the port's flag has to tell whether it
    // holds objects.
    objects = (d == DF_INPUT ? e->inputs[k].flags : e->outputs[k].flags) & DF_PORT_OBJECTS;
  }
  if (b == nullptr) return 0;
  // Must come before bufferClear: once the buffer is emptied, the objects still waiting in it can
  // no longer be found to release them.
  if (objects) releaseUnreadObjects(b);
  bufferClear(b);
  return 0;
}

int dfPortPosition(DataFlow* e, int d, const char* port, double* position) {
  if (e == nullptr) return DF_RC_INVALID_HANDLE;
  if (position == nullptr) return DF_RC_INVALID_ARGUMENT;
  int32_t k = -1;
  if (findPort(e, d, port, kNotFoundHere, &k) == nullptr) return DF_RC_CHANNEL_NOT_FOUND;
  buffer* b = nullptr;
  if (int rc = bufferBehind(e, d, k, &b); rc != 0) return rc;
  *position = bufferReadPosition(b);
  return 0;
}

int dfPortPeer(DataFlow* e, int d, const char* port, DataFlow** peer,
               const DataFlowPortDesc** peerPort) {
  if (e == nullptr) return DF_RC_INVALID_HANDLE;
  if (peer == nullptr) return DF_RC_INVALID_ARGUMENT;
  if (e->parent == nullptr) {
    dfSetDetail(e, "%s is a top-level bin that has no peer connections", e->fullName);
    return DF_RC_NO_CONNECTION;
  }
  DataFlow* current = e;
  const char* name = port;
  while (true) {
    // The name is resolved anew on each level, since a bin's channel has its own name and index;
    // the direction stays the same going outward.
    int32_t k = portIndex(current, d, name);
    if (k < 0) {
      return d == DF_OUTPUT ? DF_RC_DESTINATION_CHANNEL_NOT_FOUND : DF_RC_SOURCE_CHANNEL_NOT_FOUND;
    }
    DataFlow* bin = current->parent;
    BinPriv* p = binPriv(bin);
    int32_t ch = d == DF_INPUT ? current->inputChannels[k] : current->outputChannels[k];
    uint32_t element = 0, otherPort = 0;
    if (p != nullptr && ch >= 0 && static_cast<uint32_t>(ch) < p->connectionCount) {
      const Connection& conn = p->connections[ch];
      element = d == DF_INPUT ? conn.sourceElement : conn.destinationElement;
      otherPort = d == DF_INPUT ? conn.sourcePort : conn.destinationPort;
    } else if (!configuredPeer(p, current, d, static_cast<uint32_t>(k), &element, &otherPort)) {
      dfSetDetail(e, "peer channel not found");
      return DF_RC_NO_CONNECTION;
    }
    // A non-zero element is a neighbour in the same bin and is the answer even when it is a bin
    // too: the search does not go into it.
    if (element != 0) {
      DataFlow* other = p->children[element];
      *peer = other;
      if (peerPort != nullptr) {
        const DataFlowPort* ports = d == DF_INPUT ? other->outputs : other->inputs;
        *peerPort = ports[otherPort].desc;
      }
      return 0;
    }
    // The other end is the enclosing bin's own channel: look on from the bin.
    if (bin->parent == nullptr) {
      dfSetDetail(e, "peer channel not found");
      return DF_RC_NO_CONNECTION;
    }
    // A bin's channel has the same direction as the child port it joins, hence inputs for
    // DF_INPUT, the reverse of the choice made for a neighbour.
    const DataFlowPort& channel = d == DF_INPUT ? bin->inputs[otherPort] : bin->outputs[otherPort];
    name = channel.desc != nullptr ? channel.desc->name : nullptr;
    current = bin;
  }
}

}  // extern "C"
