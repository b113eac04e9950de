#pragma once
// Bins, their carriers and threads, shared by the bin type, the scheduler, the worker, and
// loading and saving (not public API).

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "wakeword/core/dataflow_internal.h"
#include "wakeword/core/wwe_buffer.h"
#include "wakeword/core/wwe_cncr.h"
#include "wakeword/core/wwe_stream.h"

namespace wwe::df {

// How a connection carries data, decided by the bin's init.
enum class Carrier : uint8_t {
  NONE,     // the two ports hand data over through their records (a bin's own channel)
  BUFFER,   // a circular element buffer
  BINDING,  // a one-element mailbox at the address a bound port gave
};

// A connection of the bin's configuration as init checked and equipped it.
struct Connection {
  uint32_t sourceElement;  // 0: the bin's own input channel sourcePort
  uint32_t sourcePort;
  uint32_t destinationElement;  // 0: the bin's own output channel destinationPort
  uint32_t destinationPort;
  int32_t elementSize;
  uint32_t count;  // elements in a binding's mailbox (0 or 1)
  Carrier carrier;
};

// A recursive engine mutex with its holder's nesting depth. A condition wait, and the join at
// the end of a run, release the lock exactly once: a lock held twice would stay held through
// them and keep the other thread out for good, so both insist on a depth of 1.
struct DepthLock {
  CncrMutex* mutex;
  int depth;
};

void lock(DepthLock& l);
void unlock(DepthLock& l);

// The thread record of a threaded bin (object type "dataflow-bin").
struct BinThread {
  CncrThread* worker;
  DepthLock push;   // held by the worker while it pushes the children, and by state changes
  DepthLock state;  // guards everything below, the own channel buffers and the children's rc
  CncrCond* cond;
  DataFlowPort* inputs;  // the worker's copies of the bin's own channel records
  DataFlowPort* outputs;
  uint32_t inputCount;
  uint32_t outputCount;
  int32_t code;    // the worker's last scheduler result
  bool running;    // between states 2 and 3
  bool alive;      // the worker has not ended yet
  bool idle;       // the worker waits: its channels were not ready for generation idleGeneration
  uint64_t generation;  // grows with every change of the own channel buffers made by callers
  uint64_t idleGeneration;
};

// A channel name of the bin, shared by an input and an output channel of that name.
struct ChannelName {
  DataFlowPortDesc desc;
  char* name;
  char* description;
};

enum : uint8_t {
  BIN_INITIALISED = 1,
  BIN_LOADING = 2,
  BIN_AUTO_FLUSH = 4,
  BIN_FLUSHING = 8,
  BIN_RUNNING = 16,
  BIN_THREADED = 32,
};

// Private data of a bin (object type "dataflow-bin").
struct BinPriv {
  DataFlow* self;            // the bin (not retained)
  CntrObject* configObject;  // retained; the store's "config" value holds another reference
  DataflowBinConfig* config;
  DataFlow** children;  // child 0 is the bin itself and is not retained
  uint32_t childCount;
  uint32_t childCapacity;
  Connection* connections;  // made by init, one per configured connection
  uint32_t connectionCount;
  // One per connection, then (threaded bins) one per own input and one per own output
  // channel; with whether each carries object pointers.
  buffer** buffers;
  uint8_t* bufferObjects;
  uint32_t bufferCount;
  // Per own channel: the connection inside the bin that touches it, or -1.
  int32_t* innerInputs;
  int32_t* innerOutputs;
  // Per own channel of a top-level bin: the attached stream (retained) or none.
  ByteStream** inputStreams;
  ByteStream** outputStreams;
  ChannelName** names;
  uint32_t nameCount;
  BinThread* thread;  // threaded bins once initialised
  int32_t oversize;   // "buffer-oversize"
  uint8_t flags;      // BIN_*
  bool pushing;       // the bin's push runs
  bool syncPass;      // a flushing push waits for one full pass of the worker
  // Worker of a threaded bin: the generation at which a pass moved nothing, so that it
  // waits for news instead of pushing the same children again at once.
  bool stalled;
  uint64_t stallGeneration;
  // Scratch room for the outputs that nothing reads (see drainedChunk), made by init: enough
  // for the drained outputs of any one child, since children are pushed one at a time.
  unsigned char* drain;
  size_t drainBytes;
};

// An output port that must offer room (a non-zero minimum chunk) but has no connection is
// drained when its element has a connected input: the element is pushed as if a consumer took
// everything, and what it writes is dropped (objects released), so that its input never backs
// up and stalls the run. An element without a connected input is left alone: with nothing to
// wait for it would be pushed every round. The elements offered per push: up to the maximum
// chunk, within 64 KiB unless the minimum chunk needs more; 0 for ports that are not drained.
inline size_t drainedChunk(const DataFlow* c, uint32_t output) {
  const DataFlowPort& port = c->outputs[output];
  if (c->outputChannels[output] >= 0 || port.minChunk == 0 || port.elementSize <= 0) return 0;
  if (port.desc == nullptr || port.desc->name == nullptr) return 0;
  bool fed = false;
  for (uint32_t i = 0; i < c->inputCount && !fed; ++i) fed = c->inputChannels[i] >= 0;
  if (!fed) return 0;
  constexpr size_t kDrainBytes = 65536;
  const size_t most = std::max<size_t>(kDrainBytes / static_cast<size_t>(port.elementSize), 1);
  return std::max(port.minChunk, std::min(port.maxChunk, most));
}

// The bin's private data, or nullptr for other elements.
BinPriv* binPriv(DataFlow* e);

// The own buffer of input channel k / output channel k of a threaded bin, or nullptr.
buffer* ownInputBuffer(BinPriv* p, uint32_t k);
buffer* ownOutputBuffer(BinPriv* p, uint32_t k);

// Index of the named port among the element's ports of `direction`, or -1.
int32_t portIndex(const DataFlow* e, int direction, const char* name);

// Releases the unread object pointers of a buffer (the elements stay in it).
void releaseUnreadObjects(buffer* b);

// The scheduler: pushes the children of `bin` until nothing moves; `inputs` and `outputs`
// are the bin-side records of its own channels (its own, or a worker's copies).
int pushRounds(DataFlow* bin, BinPriv* p, DataFlowPort* inputs, DataFlowPort* outputs,
               uint32_t* pushes);

// One step of the run of a top-level bin: streams into the input channels, one push of the
// bin, output channels into their streams. *moved grows by the elements read and written;
// *eos becomes 43 when an input ended (the run keeps it for all its steps).
int runStep(DataFlow* top, size_t* moved, int* eos);

// The push of a threaded bin from its caller's side, and the worker's start and stop.
int threadedPush(DataFlow* bin, BinPriv* p, DataFlowPort* inputs, DataFlowPort* outputs);
int startWorker(DataFlow* bin, BinPriv* p);
// Stops and joins the worker; `held` when the caller holds both locks (once each).
void stopWorker(BinPriv* p, bool held);
BinThread* newThreadRecord(DataFlow* bin);

// Copies a detail text into the nearest error text of `target` (the top-level text, or the
// own text of an enclosing threaded bin, which that bin's next push copies further up).
void copyDetailUp(DataFlow* target, const char* text);

// The text of the nearest error-text buffer of an element, filled with its rc's message
// when empty; safe on a worker (never touches the top-level text).
const char* nearestDetail(DataFlow* e);

// The element's no-progress counter (flags bits 0-2).
inline void clearNoProgress(DataFlow* e) { e->flags &= static_cast<uint8_t>(~7u); }

}  // namespace wwe::df
