#include "wakeword/core/tests/Differential.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <vector>

#include "wakeword/core/wwe_buffer.h"
#include "wakeword/core/wwe_kvstore.h"
#include "wakeword/core/wwe_runtime.h"

namespace wwe::testing {

namespace {

// Hands out the input bytes; zeros once they are used up.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool done() const { return m_size == 0; }
  uint8_t next() {
    if (m_size == 0) return 0;
    --m_size;
    return *m_data++;
  }
  size_t upTo(size_t limit) { return limit == 0 ? 0 : next() % (limit + 1); }

 private:
  const uint8_t* m_data;
  size_t m_size;
};

#define CHECK(condition, what)                                      \
  do {                                                              \
    if (!(condition)) {                                             \
      std::ostringstream message;                                   \
      message << "step " << step << ": " << what;                   \
      return message.str();                                         \
    }                                                               \
  } while (0)

// ---- Circular buffer -------------------------------------------------------------------------

// Elements are element-size slices of a running 64-bit number, so every element differs
// from its neighbours in the low byte.
struct BufferModel {
  size_t elementSize;
  size_t capacity;
  size_t chunk;
  bool overwrite;
  std::deque<uint64_t> unread;
  uint64_t next = 1;
  double readPosition = 0;
  double writePosition = 0;

  uint64_t mask() const { return elementSize >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * elementSize)) - 1; }
  void push(uint64_t value) {
    if (unread.size() == capacity) {
      unread.pop_front();
      readPosition += 1;
    }
    unread.push_back(value & mask());
    writePosition += 1;
  }
  void pop(size_t n) {
    for (size_t i = 0; i < n; ++i) unread.pop_front();
    readPosition += static_cast<double>(n);
  }
};

void storeElement(unsigned char* to, uint64_t value, size_t elementSize) {
  for (size_t i = 0; i < elementSize; ++i) to[i] = static_cast<unsigned char>(value >> (8 * (i % 8)));
}

uint64_t loadElement(const unsigned char* from, size_t elementSize) {
  uint64_t value = 0;
  for (size_t i = 0; i < std::min<size_t>(elementSize, 8); ++i) value |= uint64_t{from[i]} << (8 * i);
  return value;
}

std::string compareElements(const unsigned char* got, const BufferModel& model, size_t offset,
                            size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint64_t value = loadElement(got + i * model.elementSize, model.elementSize) & model.mask();
    if (value != model.unread[offset + i]) {
      std::ostringstream message;
      message << "element " << offset + i << " is " << value << ", expected " << model.unread[offset + i];
      return message.str();
    }
  }
  return {};
}

}  // namespace

std::string runBufferDifferential(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  static const size_t kElementSizes[] = {1, 2, 3, 4, 8, 12};
  BufferModel model{kElementSizes[in.next() % 6], 1 + in.upTo(40), 1 + in.upTo(12),
                    (in.next() & 1) != 0, {}, 1, 0, 0};
  model.capacity = std::max(model.capacity, model.chunk);  // bufferNew raises it likewise
  buffer* b = static_cast<buffer*>(rcRetain(bufferNew(model.capacity, model.elementSize,
                                                      model.chunk,
                                                      model.overwrite ? BUFFER_OVERWRITE : BUFFER_DEFER)));
  buffer* other = static_cast<buffer*>(rcRetain(bufferNew(16, model.elementSize, 4, BUFFER_DEFER)));
  std::deque<uint64_t> otherModel;
  std::vector<unsigned char> scratch(64 * model.elementSize);
  std::string failure;
  size_t step = 0;
  auto run = [&]() -> std::string {
    for (; !in.done(); ++step) {
      size_t freeSpace = model.capacity - model.unread.size();
      switch (in.next() % 10) {
        case 0: {  // bufferWrite
          size_t n = in.upTo(48);
          for (size_t i = 0; i < n; ++i) storeElement(&scratch[i * model.elementSize], model.next + i, model.elementSize);
          size_t taken = bufferWrite(b, scratch.data(), n);
          size_t expected = model.overwrite ? n : std::min(n, freeSpace);
          CHECK(taken == expected, "bufferWrite took " << taken << " of " << n << ", expected " << expected);
          for (size_t i = 0; i < taken; ++i) model.push(model.next++);
          break;
        }
        case 1: {  // reservation, partial commit
          size_t wanted = in.upTo(20);
          size_t granted = 99;
          auto* region = static_cast<unsigned char*>(bufferWritePtr(b, wanted, &granted));
          bool full = freeSpace == 0;
          CHECK((region == nullptr) == (granted == 0), "region and grant disagree");
          CHECK(granted <= wanted, "granted " << granted << " of " << wanted);
          size_t atLeast = std::min({wanted, model.chunk, full ? (model.overwrite ? model.chunk : 0) : freeSpace});
          CHECK(granted >= atLeast, "granted " << granted << ", at least " << atLeast << " expected");
          if (!(full && model.overwrite)) CHECK(granted <= freeSpace, "granted over free space");
          size_t second = 7;
          CHECK(wanted == 0 || granted == 0 || bufferWritePtr(b, 1, &second) == nullptr, "second reservation granted");
          size_t written = in.upTo(granted);
          for (size_t i = 0; i < granted; ++i) storeElement(region + i * model.elementSize, model.next + i, model.elementSize);
          if (full && model.overwrite && granted > 0) model.pop(granted);  // dropped at reservation
          bufferWriteCommit(b, written);
          for (size_t i = 0; i < written; ++i) model.push(model.next++);
          model.next += granted - written;
          break;
        }
        case 2: {  // bufferRead
          size_t n = in.upTo(48);
          size_t got = bufferRead(b, scratch.data(), n);
          size_t expected = std::min(n, model.unread.size());
          CHECK(got == expected, "bufferRead gave " << got << ", expected " << expected);
          std::string wrong = compareElements(scratch.data(), model, 0, got);
          CHECK(wrong.empty(), "bufferRead: " << wrong);
          model.pop(got);
          break;
        }
        case 3: {  // readable region, partial skip
          size_t count = 99;
          auto* region = static_cast<const unsigned char*>(bufferReadPtr(b, &count));
          CHECK((region == nullptr) == (count == 0), "region and count disagree");
          CHECK(count <= model.unread.size(), "region of " << count << " with " << model.unread.size() << " unread");
          size_t atLeast = std::min(model.chunk, model.unread.size());
          CHECK(count >= atLeast, "region of " << count << ", at least " << atLeast << " expected");
          std::string wrong = count > 0 ? compareElements(region, model, 0, count) : std::string();
          CHECK(wrong.empty(), "bufferReadPtr: " << wrong);
          size_t skip = in.upTo(count);
          bufferSkip(b, skip);
          model.pop(skip);
          break;
        }
        case 4: {  // peek, destination size honoured
          size_t offset = in.upTo(model.unread.size() + 2);
          size_t n = in.upTo(48);
          size_t room = in.upTo(48);
          std::fill(scratch.begin(), scratch.end(), 0xEE);
          size_t got = bufferPeek(scratch.data(), room * model.elementSize, b, offset, n);
          size_t expected = offset >= model.unread.size() ? 0 : std::min({n, room, model.unread.size() - offset});
          CHECK(got == expected, "bufferPeek gave " << got << ", expected " << expected);
          std::string wrong = compareElements(scratch.data(), model, offset, got);
          CHECK(wrong.empty(), "bufferPeek: " << wrong);
          CHECK(scratch[got * model.elementSize] == 0xEE || got == 64, "bufferPeek wrote past its count");
          break;
        }
        case 5: {  // skip beyond what is there
          size_t n = in.upTo(60);
          bufferSkip(b, n);
          model.pop(std::min(n, model.unread.size()));
          break;
        }
        case 6:
          if (in.next() % 4 == 0) {
            bufferClear(b);
            model.pop(model.unread.size());
          }
          break;
        case 7: {  // copy into another buffer, then drain it
          size_t offset = in.upTo(model.unread.size());
          size_t n = in.upTo(30);
          size_t written = bufferCopy(other, b, offset, n);
          size_t expected = offset >= model.unread.size() ? 0 : std::min({n, model.unread.size() - offset, size_t{16} - otherModel.size()});
          CHECK(written == expected, "bufferCopy wrote " << written << ", expected " << expected);
          for (size_t i = 0; i < written; ++i) otherModel.push_back(model.unread[offset + i]);
          size_t drained = bufferRead(other, scratch.data(), otherModel.size());
          CHECK(drained == otherModel.size(), "copy target holds " << drained);
          for (size_t i = 0; i < drained; ++i) {
            CHECK((loadElement(&scratch[i * model.elementSize], model.elementSize) & model.mask()) == otherModel[i], "copied element " << i);
          }
          otherModel.clear();
          break;
        }
        case 8:
          if (in.next() % 8 == 0) {
            bufferReset(b);
            model.unread.clear();
            model.readPosition = model.writePosition = 0;
          }
          break;
        default:
          break;
      }
      CHECK(bufferAvailable(b) == model.unread.size(), "available " << bufferAvailable(b) << ", model " << model.unread.size());
      CHECK(bufferReadPosition(b) == model.readPosition, "read position " << bufferReadPosition(b) << ", model " << model.readPosition);
      CHECK(bufferWritePosition(b) == model.writePosition, "write position " << bufferWritePosition(b) << ", model " << model.writePosition);
    }
    return {};
  };
  failure = run();
  rcRelease(b);
  rcRelease(other);
  return failure;
}

// ---- Key/value store --------------------------------------------------------------------------

namespace {

constexpr int kSubscribers = 4;

// Everything the engine tells the outside world, recorded in order.
struct Journal {
  std::vector<std::string> calls;     // "<subscriber> <event> <key> <value>"
  std::map<uintptr_t, int> releases;  // value -> times released
  int callbackReleases = 0;
};

struct Subscriber {
  Journal* journal;
  int id;
  int refusal;  // 0 accepts
};

int subscriberFunction(KvStore*, int event, const char* key, void* value, void* data) {
  auto* s = static_cast<Subscriber*>(data);
  std::ostringstream line;
  line << s->id << ' ' << event << ' ' << key << ' ' << reinterpret_cast<uintptr_t>(value);
  s->journal->calls.push_back(line.str());
  return s->refusal;
}

Journal* g_journal = nullptr;  // the release function has no context of its own

void releaseValue(void* value) { g_journal->releases[reinterpret_cast<uintptr_t>(value)]++; }

void releaseSubscriber(void* data) { static_cast<Subscriber*>(data)->journal->callbackReleases++; }

struct ModelEntry {
  bool hasValue = false;
  uintptr_t value = 0;
  bool releasable = false;
  std::vector<int> subscribers;
};

struct KvModel {
  std::map<std::string, ModelEntry> keys;
  std::map<uintptr_t, int> releases;
  std::vector<std::string> calls;
  Subscriber* subscribers;

  void call(int id, int event, const std::string& key, uintptr_t value) {
    std::ostringstream line;
    line << id << ' ' << event << ' ' << key << ' ' << value;
    calls.push_back(line.str());
  }
  // Calls the key's subscribers in order; the first refusal, or 0.
  int notify(const std::string& key, int event, uintptr_t value) {
    for (int id : keys[key].subscribers) {
      call(id, event, key, value);
      if (subscribers[id].refusal != 0) return subscribers[id].refusal;
    }
    return 0;
  }
};

std::string randomKey(Bytes& in) {
  static const char* const kLong[] = {"config", "config:1", "config:10", "config:2", "net.names", "net.config", ""};
  uint8_t pick = in.next();
  if (pick % 4 == 0) return kLong[in.next() % 7];
  std::string key;
  for (size_t n = pick % 4; n > 0; --n) key += static_cast<char>('a' + in.next() % 3);
  return key;
}

int enumerate(KvStore*, int, const char* key, void* value, void* data) {
  auto* seen = static_cast<std::vector<std::pair<std::string, uintptr_t>>*>(data);
  seen->emplace_back(key, reinterpret_cast<uintptr_t>(value));
  return 0;
}

}  // namespace

std::string runKvStoreDifferential(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  Journal journal;
  g_journal = &journal;
  Subscriber subscribers[kSubscribers];
  KvCallback* callbacks[kSubscribers];
  for (int i = 0; i < kSubscribers; ++i) {
    subscribers[i] = {&journal, i, 0};
    callbacks[i] = static_cast<KvCallback*>(rcRetain(kvCallbackNew(subscriberFunction, releaseSubscriber, &subscribers[i])));
  }
  KvModel model{{}, {}, {}, subscribers};
  KvStore* store = static_cast<KvStore*>(rcRetain(kvStoreNew()));
  uintptr_t nextValue = 0x1000;
  size_t step = 0;
  auto run = [&]() -> std::string {
    for (; !in.done(); ++step) {
      std::string key = randomKey(in);
      int rc = 0;
      int expected = 0;
      switch (in.next() % 8) {
        case 0: {  // set a new value, or the value the key already has
          ModelEntry& entry = model.keys[key];
          bool same = entry.hasValue && in.next() % 4 == 0;
          uintptr_t value = same ? entry.value : nextValue++;
          bool releasable = in.next() % 4 != 0;
          rc = kvStoreSet(store, key.c_str(), reinterpret_cast<void*>(value), releasable ? releaseValue : nullptr);
          expected = model.notify(key, KV_EVENT_SET, value);
          ModelEntry& now = model.keys[key];
          if (expected != 0) {
            if (releasable && !(now.hasValue && now.value == value)) model.releases[value]++;
          } else {
            if (now.hasValue && now.releasable && now.value != value) model.releases[now.value]++;
            now.hasValue = true;
            now.value = value;
            now.releasable = releasable;
          }
          break;
        }
        case 1: {
          void* value = nullptr;
          rc = kvStoreGet(store, key.c_str(), &value);
          auto it = model.keys.find(key);
          expected = it == model.keys.end() ? KV_RC_NOT_FOUND : !it->second.hasValue ? KV_RC_NO_VALUE : 0;
          CHECK(expected != 0 || reinterpret_cast<uintptr_t>(value) == it->second.value, "get " << key << " gave another value");
          break;
        }
        case 2: {
          rc = kvStoreRemove(store, key.c_str());
          auto it = model.keys.find(key);
          if (it != model.keys.end()) {
            ModelEntry entry = it->second;
            expected = model.notify(key, entry.hasValue ? KV_EVENT_REMOVE : KV_EVENT_REMOVE_EMPTY, entry.value);
            if (expected == 0) {
              if (entry.hasValue && entry.releasable) model.releases[entry.value]++;
              model.keys.erase(key);
            }
          }
          break;
        }
        case 3: {
          int id = in.next() % kSubscribers;
          rc = kvStoreSubscribe(store, key.c_str(), callbacks[id]);
          ModelEntry& entry = model.keys[key];
          entry.subscribers.push_back(id);
          if (entry.hasValue) {
            model.call(id, KV_EVENT_SET, key, entry.value);
            expected = subscribers[id].refusal;
          }
          break;
        }
        case 4: {
          int id = in.next() % kSubscribers;
          rc = kvStoreUnsubscribe(store, key.c_str(), callbacks[id]);
          auto it = model.keys.find(key);
          if (it == model.keys.end()) {
            expected = KV_RC_NOT_FOUND;
          } else {
            auto& list = it->second.subscribers;
            auto found = std::find(list.begin(), list.end(), id);
            expected = found == list.end() ? KV_RC_NOT_SUBSCRIBED : 0;
            if (found != list.end()) list.erase(found);
          }
          break;
        }
        case 5: {  // a subscriber changes its mind: accept, or refuse with 1 or another code
          static const int kRefusals[] = {0, 0, 1, 41};
          subscribers[in.next() % kSubscribers].refusal = kRefusals[in.next() % 4];
          continue;
        }
        case 6: {
          std::vector<std::pair<std::string, uintptr_t>> seen;
          rc = kvStoreForEach(store, kvCallbackNew(enumerate, nullptr, &seen));
          std::vector<std::pair<std::string, uintptr_t>> wanted;
          for (auto& [k, entry] : model.keys) wanted.emplace_back(k, entry.hasValue ? entry.value : 0);
          CHECK(seen == wanted, "enumeration differs from the ordered model (" << seen.size() << " vs " << wanted.size() << " keys)");
          break;
        }
        default:
          continue;
      }
      CHECK(rc == expected, "rc " << rc << " for key \"" << key << "\", expected " << expected);
      if (rc == KV_RC_STOPPED) {
        CHECK(std::strcmp(kvStoreErrorText(store), "Operation stopped by callback.") == 0, "text " << kvStoreErrorText(store));
      }
      CHECK(journal.calls == model.calls, "subscriber calls differ (" << journal.calls.size() << " vs " << model.calls.size() << ")");
      CHECK(journal.releases == model.releases, "value releases differ");
    }
    return {};
  };
  std::string failure = run();
  rcRelease(store);
  if (failure.empty()) {
    // Destroying the store releases every stored value once and lets go of the callbacks.
    for (auto& [k, entry] : model.keys) {
      if (entry.hasValue && entry.releasable) model.releases[entry.value]++;
    }
    if (journal.releases != model.releases) failure = "releases at destruction differ";
  }
  for (KvCallback* callback : callbacks) rcRelease(callback);
  if (failure.empty() && journal.callbackReleases != kSubscribers) failure = "callback data not released";
  g_journal = nullptr;
  return failure;
}

#undef CHECK

}  // namespace wwe::testing
