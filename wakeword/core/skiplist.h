#pragma once
// The ordered store under KvStore: a skip list of text keys (ascending strcmp order), each
// node carrying a fixed-size payload. Reference-counted object of type "SkipList Store".

#include <cstddef>

namespace wwe::detail {

struct SkipList;

// A new empty list whose nodes carry `payloadSize` zero-initialised bytes.
SkipList* skipListNew(size_t payloadSize);

// The payload of `key`, inserting a node with a copy of the key when it is missing
// (*created tells which).
void* skipListInsert(SkipList* list, const char* key, bool* created);

// The payload of `key`, or nullptr.
void* skipListLookup(SkipList* list, const char* key);

// Unlinks and frees the node of `key`; false when there is none.
bool skipListRemove(SkipList* list, const char* key);

// Calls visit(key, payload, context) in ascending key order until it returns non-zero, and
// returns that result (0 after the last key). The visitor may insert and remove keys,
// including the one being visited.
using SkipVisitor = int (*)(const char* key, void* payload, void* context);
int skipListForEach(SkipList* list, SkipVisitor visit, void* context);

}  // namespace wwe::detail
