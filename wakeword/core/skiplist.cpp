// Skip list of text keys with expected logarithmic search, insertion and removal.

#include "wakeword/core/skiplist.h"

#include <cstdlib>
#include <cstring>

#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_runtime.h"

namespace wwe::detail {

namespace {

constexpr int kMaxLevel = 20;  // the header links levels 0..20
constexpr size_t kAlign = alignof(std::max_align_t);

size_t alignUp(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// One block per node: this header, its forward pointers (levels 0..level), the key's
// characters (next to the pointers, so that a comparison touches one cache line for short
// keys) and the payload.
struct Node {
  const char* key;  // nullptr for the list's header node
  void* payload;
  int level;
};

Node** forward(Node* node) { return reinterpret_cast<Node**>(node + 1); }

// A walk in progress: removals move its next node on, so a visitor may remove any key.
struct Walker {
  Node* next;
  Walker* outer;
};

}  // namespace

struct SkipList {
  Node* header;
  int level;            // highest level in use
  size_t payloadSize;
  unsigned randomBits;  // unused bits of the last random() draw
  int bitsLeft;
  Walker* walkers;
};

namespace {

Node* newNode(int level, size_t payloadSize, const char* key) {
  size_t keyOffset = sizeof(Node) + (level + 1) * sizeof(Node*);
  size_t keyLength = key != nullptr ? std::strlen(key) + 1 : 0;
  if (keyLength > SIZE_MAX - keyOffset - kAlign - payloadSize) {
    memFatal("Failed to malloc() %zu bytes.", keyLength);
  }
  size_t payloadOffset = alignUp(keyOffset + keyLength);
  auto* block = static_cast<unsigned char*>(memAlloc(payloadOffset + payloadSize));
  auto* node = reinterpret_cast<Node*>(block);
  node->level = level;
  node->payload = block + payloadOffset;
  std::memset(forward(node), 0, (level + 1) * sizeof(Node*));
  std::memset(node->payload, 0, payloadSize);
  if (key != nullptr) {
    std::memcpy(block + keyOffset, key, keyLength);
    node->key = reinterpret_cast<char*>(block + keyOffset);
  } else {
    node->key = nullptr;
  }
  return node;
}

void destroyList(void* payload) {
  auto* list = static_cast<SkipList*>(payload);
  Node* node = list->header;
  while (node != nullptr) {
    Node* next = forward(node)[0];
    memFree(node);
    node = next;
  }
}

const RcType kSkipListType = {"SkipList Store", zeroFillInit, nullptr, destroyList};

// Levels are drawn two bits at a time from random(): each pair other than 00 ends the draw,
// so every node is on levels 0 and 1 and each higher level holds about a quarter of the
// nodes of the level below.
int randomLevel(SkipList* list) {
  int level = 1;
  for (;;) {
    if (list->bitsLeft < 2) {
      list->randomBits = static_cast<unsigned>(random()) & ((1u << 26) - 1);
      list->bitsLeft = 26;
    }
    unsigned pair = list->randomBits & 3u;
    list->randomBits >>= 2;
    list->bitsLeft -= 2;
    if (pair != 0) return level;
    ++level;
  }
}

// The node of `key` or nullptr; update[l] receives the last node before it on level l.
Node* search(SkipList* list, const char* key, Node** update) {
  Node* node = list->header;
  Node* notBelow = nullptr;  // last node found not below the key: no need to compare it again
  for (int l = list->level; l >= 0; --l) {
    for (Node* next = forward(node)[l]; next != nullptr && next != notBelow;
         next = forward(node)[l]) {
      if (std::strcmp(next->key, key) >= 0) {
        notBelow = next;
        break;
      }
      node = next;
    }
    if (update != nullptr) update[l] = node;
  }
  Node* candidate = forward(node)[0];
  return candidate != nullptr && std::strcmp(candidate->key, key) == 0 ? candidate : nullptr;
}

}  // namespace

SkipList* skipListNew(size_t payloadSize) {
  auto* list = rcNew<SkipList>(&kSkipListType);
  list->payloadSize = payloadSize;
  list->header = newNode(kMaxLevel, 0, nullptr);
  return list;
}

void* skipListInsert(SkipList* list, const char* key, bool* created) {
  Node* update[kMaxLevel + 1];
  if (Node* found = search(list, key, update)) {
    *created = false;
    return found->payload;
  }
  int level = randomLevel(list);
  if (level > list->level + 1) level = list->level + 1;
  if (level > kMaxLevel) level = kMaxLevel;
  for (int l = list->level + 1; l <= level; ++l) update[l] = list->header;
  if (level > list->level) list->level = level;
  Node* node = newNode(level, list->payloadSize, key);
  for (int l = 0; l <= level; ++l) {
    forward(node)[l] = forward(update[l])[l];
    forward(update[l])[l] = node;
  }
  *created = true;
  return node->payload;
}

void* skipListLookup(SkipList* list, const char* key) {
  Node* found = search(list, key, nullptr);
  return found != nullptr ? found->payload : nullptr;
}

bool skipListRemove(SkipList* list, const char* key) {
  Node* update[kMaxLevel + 1];
  Node* found = search(list, key, update);
  if (found == nullptr) return false;
  for (int l = 0; l <= list->level && forward(update[l])[l] == found; ++l) {
    forward(update[l])[l] = forward(found)[l];
  }
  for (Walker* walker = list->walkers; walker != nullptr; walker = walker->outer) {
    if (walker->next == found) walker->next = forward(found)[0];
  }
  memFree(found);
  while (list->level > 0 && forward(list->header)[list->level] == nullptr) --list->level;
  return true;
}

int skipListForEach(SkipList* list, SkipVisitor visit, void* context) {
  Walker walker{forward(list->header)[0], list->walkers};
  list->walkers = &walker;
  int rc = 0;
  while (rc == 0 && walker.next != nullptr) {
    Node* node = walker.next;
    walker.next = forward(node)[0];
    rc = visit(node->key, node->payload, context);
  }
  list->walkers = walker.outer;
  return rc;
}

}  // namespace wwe::detail
