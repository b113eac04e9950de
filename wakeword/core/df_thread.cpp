// Threaded bins: the worker thread that pushes the children, and the caller's side of the
// push, which only copies data into and out of the bin's own channel buffers.
//
// Protocol (all under the state lock unless stated):
//   - The caller copies what its records offer into the own input buffers and what the own
//     output buffers hold into its records; every copy bumps the generation and wakes the
//     worker. It returns as soon as anything moved.
//   - The worker takes the readable and writable regions of the own buffers into its copies
//     of the channel records; when they are ready it releases the state lock, pushes the
//     children under the push lock, and settles the buffers again under the state lock.
//   - A worker that is not ready (or whose last pass moved nothing) marks itself idle for
//     the current generation, wakes the caller and waits.
//   - A caller that moved nothing waits only while the worker may still change something: a
//     worker idle at the current generation, or gone, ends the push with nothing moved. So a
//     run whose input gives nothing (an "auto-flush" 0 drain) ends like an unthreaded one
//     instead of leaving both sides waiting for each other.

#include <cassert>
#include <cstring>

#include "wakeword/core/bin_internal.h"
#include "wakeword/core/runtime_internal.h"

namespace wwe::df {
namespace {

void destroyThread(void* payload) {
  auto* t = static_cast<BinThread*>(payload);
  rcRelease(t->push.mutex);
  rcRelease(t->state.mutex);
  rcRelease(t->cond);
  memFree(t->inputs);
  memFree(t->outputs);
}

const RcType kThreadType = {"dataflow-bin", wwe::detail::zeroFillInit, nullptr, destroyThread};

void broadcast(BinThread* t) { cncrCondBroadcast(t->cond); }

// Waits on the condition with the state lock; false when the wait itself failed.
bool wait(BinThread* t) {
  assert(t->state.depth == 1 && "condition wait with the state lock held more than once");
  if (t->state.depth != 1) return false;
  t->state.depth = 0;
  int rc = cncrCondWait(t->cond, t->state.mutex);
  t->state.depth = 1;
  return rc == CNCR_RC_OK;
}

size_t elementSize(const DataFlowPort& port) {
  return port.elementSize > 0 ? static_cast<size_t>(port.elementSize) : 0;
}

// Takes the own buffers' regions into the worker's copies. With `requireReady`, returns
// whether the children can be pushed, cancelling the output reservations when not.
bool takeRegions(BinPriv* p, BinThread* t, bool requireReady) {
  bool ready = true;
  bool anyInput = false;
  bool allOptional = true;
  size_t held = 0;
  for (uint32_t k = 0; k < t->inputCount; ++k) {
    DataFlowPort& copy = t->inputs[k];
    copy.done = 0;
    buffer* b = ownInputBuffer(p, k);
    if (b == nullptr) continue;
    anyInput = true;
    size_t n = 0;
    copy.data = bufferReadPtr(b, &n);
    copy.available = n;
    held += n;
    if (n < copy.minChunk) ready = false;
    if (!(copy.flags & DF_PORT_OPTIONAL)) allOptional = false;
  }
  if (anyInput && held == 0 && allOptional) ready = false;
  bool anyOutput = false;
  for (uint32_t k = 0; k < t->outputCount; ++k) {
    DataFlowPort& copy = t->outputs[k];
    copy.done = 0;
    buffer* b = ownOutputBuffer(p, k);
    if (b == nullptr) continue;
    anyOutput = true;
    size_t n = 0;
    copy.data = bufferWritePtr(b, copy.maxChunk, &n);
    copy.available = n;
    if (n < copy.minChunk) ready = false;
  }
  if (!anyInput && !anyOutput) ready = false;
  if (!ready && requireReady) {
    for (uint32_t k = 0; k < t->outputCount; ++k) {
      if (buffer* b = ownOutputBuffer(p, k)) bufferWriteCommit(b, 0);
      t->outputs[k].available = 0;
    }
  }
  return ready;
}

// After a pass: consumed input leaves the own buffers, produced output enters them.
void settleRegions(BinPriv* p, BinThread* t) {
  for (uint32_t k = 0; k < t->inputCount; ++k) {
    DataFlowPort& copy = t->inputs[k];
    if (buffer* b = ownInputBuffer(p, k)) bufferSkip(b, std::min(copy.done, copy.available));
    copy.done = 0;
  }
  for (uint32_t k = 0; k < t->outputCount; ++k) {
    DataFlowPort& copy = t->outputs[k];
    if (buffer* b = ownOutputBuffer(p, k)) bufferWriteCommit(b, std::min(copy.done, copy.available));
    copy.done = 0;
    copy.available = 0;
  }
}

void* workerMain(void* argument) {
  auto* bin = static_cast<DataFlow*>(argument);
  BinPriv* p = binPriv(bin);
  BinThread* t = p->thread;
  WorkerScope scope(bin);
  lock(t->state);
  while (t->running && t->code == 0) {
    // A synchronous pass pushes whatever the children hold, into whatever room there is.
    bool ready = takeRegions(p, t, !p->syncPass);
    if (ready && p->stalled && p->stallGeneration == t->generation && !p->syncPass) {
      // The last pass moved nothing and nothing changed since: wait for news.
      for (uint32_t k = 0; k < t->outputCount; ++k) {
        if (buffer* b = ownOutputBuffer(p, k)) bufferWriteCommit(b, 0);
      }
      ready = false;
    }
    if (!ready && !p->syncPass) {
      t->idle = true;
      t->idleGeneration = t->generation;
      broadcast(t);
      bool woken = wait(t);
      t->idle = false;
      if (!woken) {
        t->code = DF_RC_FAILED;
        break;
      }
      if (t->running) continue;
      takeRegions(p, t, false);  // stopped: one last pass with what there is
    }
    unlock(t->state);
    lock(t->push);
    uint32_t pushes = 0;
    int rc = pushRounds(bin, p, t->inputs, t->outputs, &pushes);
    unlock(t->push);
    lock(t->state);
    t->code = rc;
    settleRegions(p, t);
    if (p->flags & BIN_FLUSHING) {
      p->syncPass = false;
      p->stalled = false;
      broadcast(t);
      continue;
    }
    p->stalled = pushes == 0;
    p->stallGeneration = t->generation;
    broadcast(t);
  }
  t->alive = false;
  t->idle = false;
  broadcast(t);
  unlock(t->state);
  return nullptr;
}

// Copies up to what each input record offers into the own input buffers.
size_t copyIn(DataFlow* bin, BinPriv* p, DataFlowPort* inputs) {
  size_t moved = 0;
  for (uint32_t k = 0; k < bin->inputCount; ++k) {
    DataFlowPort& record = inputs[k];
    if (p->innerInputs[k] < 0 && record.minChunk == 0 && !(record.flags & DF_PORT_OPTIONAL)) {
      ++moved;
      continue;
    }
    buffer* b = ownInputBuffer(p, k);
    if (b == nullptr || record.data == nullptr || record.done >= record.available) continue;
    const auto* from = static_cast<const unsigned char*>(record.data) + record.done * elementSize(record);
    size_t copied = bufferWrite(b, from, record.available - record.done);
    record.done += copied;
    moved += copied;
  }
  return moved;
}

// Copies what the own output buffers hold into the output records.
size_t copyOut(DataFlow* bin, BinPriv* p, DataFlowPort* outputs) {
  size_t moved = 0;
  for (uint32_t k = 0; k < bin->outputCount; ++k) {
    DataFlowPort& record = outputs[k];
    buffer* b = ownOutputBuffer(p, k);
    if (b == nullptr || record.data == nullptr || record.done >= record.available) continue;
    auto* to = static_cast<unsigned char*>(record.data) + record.done * elementSize(record);
    size_t copied = bufferRead(b, to, record.available - record.done);
    record.done += copied;
    moved += copied;
  }
  return moved;
}

}  // namespace

void lock(DepthLock& l) {
  cncrMutexLock(l.mutex);
  ++l.depth;
}

void unlock(DepthLock& l) {
  --l.depth;
  cncrMutexUnlock(l.mutex);
}

BinThread* newThreadRecord(DataFlow* bin) {
  auto* t = static_cast<BinThread*>(rcRetain(wwe::detail::rcNew<BinThread>(&kThreadType)));
  CncrMutex* push = cncrMutexNew(0);
  CncrMutex* state = cncrMutexNew(0);
  CncrCond* cond = cncrCondNew();
  t->push.mutex = push != nullptr ? static_cast<CncrMutex*>(rcRetain(push)) : nullptr;
  t->state.mutex = state != nullptr ? static_cast<CncrMutex*>(rcRetain(state)) : nullptr;
  t->cond = cond != nullptr ? static_cast<CncrCond*>(rcRetain(cond)) : nullptr;
  if (push == nullptr || state == nullptr || cond == nullptr) {
    rcRelease(t);
    return nullptr;
  }
  t->inputCount = bin->inputCount;
  t->outputCount = bin->outputCount;
  t->inputs = static_cast<DataFlowPort*>(memAlloc((t->inputCount + 1) * sizeof(DataFlowPort)));
  t->outputs = static_cast<DataFlowPort*>(memAlloc((t->outputCount + 1) * sizeof(DataFlowPort)));
  std::memset(t->inputs, 0, (t->inputCount + 1) * sizeof(DataFlowPort));
  std::memset(t->outputs, 0, (t->outputCount + 1) * sizeof(DataFlowPort));
  return t;
}

int startWorker(DataFlow* bin, BinPriv* p) {
  BinThread* t = p->thread;
  if (t->alive) return 0;
  for (uint32_t k = 0; k < t->inputCount; ++k) {
    t->inputs[k] = bin->inputs[k];
    t->inputs[k].data = nullptr;
    t->inputs[k].available = t->inputs[k].done = 0;
  }
  for (uint32_t k = 0; k < t->outputCount; ++k) {
    t->outputs[k] = bin->outputs[k];
    t->outputs[k].data = nullptr;
    t->outputs[k].available = t->outputs[k].done = 0;
  }
  t->code = 0;
  t->running = true;
  t->idle = false;
  p->syncPass = false;
  p->stalled = false;
  ensureErrorText(bin);
  t->alive = true;
  if (t->worker != nullptr) rcRelease(t->worker);
  t->worker = nullptr;
  CncrThread* worker = cncrThreadNew(workerMain, bin);
  if (worker == nullptr) {
    t->alive = false;
    t->running = false;
    dfSetDetail(bin, "Thread support is not available.");
    return DF_RC_FAILED;
  }
  t->worker = static_cast<CncrThread*>(rcRetain(worker));
  return 0;
}

void stopWorker(BinPriv* p, bool held) {
  BinThread* t = p->thread;
  if (t == nullptr || t->worker == nullptr) return;
  if (held) {
    // The join below needs the worker to get both locks: each must be held exactly once.
    assert(t->state.depth == 1 && t->push.depth == 1 && "worker stop with locks held twice");
  } else {
    lock(t->state);
  }
  t->running = false;
  broadcast(t);
  unlock(t->state);
  if (held) unlock(t->push);
  cncrThreadJoin(t->worker, nullptr);
  rcRelease(t->worker);
  t->worker = nullptr;
  if (held) {
    lock(t->push);
    lock(t->state);
  }
}

int threadedPush(DataFlow* bin, BinPriv* p, DataFlowPort* inputs, DataFlowPort* outputs) {
  BinThread* t = p->thread;
  lock(t->state);
  p->pushing = true;
  int failure = 0;
  while (t->code == 0) {
    size_t moved = copyIn(bin, p, inputs);
    if (moved != 0) ++t->generation;
    const bool flushing = (p->flags & BIN_FLUSHING) != 0;
    if (flushing && t->alive) {
      p->syncPass = true;
      ++t->generation;
      broadcast(t);
      while (p->syncPass && t->alive && t->code == 0) {
        if (!wait(t)) {
          failure = DF_RC_FAILED;
          break;
        }
      }
    }
    size_t out = copyOut(bin, p, outputs);
    if (out != 0) ++t->generation;
    moved += out;
    if (flushing || failure != 0) break;
    broadcast(t);
    if (moved != 0 || !t->alive) break;
    if (t->idle && t->idleGeneration == t->generation) break;  // nothing will change
    if (!wait(t)) {
      failure = DF_RC_FAILED;
      break;
    }
  }
  int result = t->code;
  // The worker wrote its failure into the bin's own text; the caller's side passes it on.
  if (result != 0 && bin->parent != nullptr && bin->errorText != nullptr) {
    copyDetailUp(bin->parent, bin->errorText);
  }
  if (result == 0) result = failure;
  p->pushing = false;
  unlock(t->state);
  return result;
}

}  // namespace wwe::df
