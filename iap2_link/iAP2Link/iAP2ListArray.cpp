/*
 * Threads two chains through one node array: the used list from head to tail, and the free slots
 * linked by next from freeHead. An index stays valid only while its packet is linked, and the
 * packets themselves are not freed here.
 */
#include "iap2_link/iAP2Link/iAP2ListArray.h"

void iAP2ListArrayInit(iAP2ListArray_st* list) {
  list->count = 0;
  list->head = list->tail = kiAP2ListArrayNone;
  for (uint8_t i = 0; i < kiAP2ListArrayCapacity; ++i) {
    list->nodes[i] = {kiAP2ListArrayNone, static_cast<uint8_t>(i + 1 < kiAP2ListArrayCapacity ? i + 1 : kiAP2ListArrayNone),
                      nullptr};
  }
  list->freeHead = 0;
}

bool iAP2ListArrayAppend(iAP2ListArray_st* list, iAP2Packet_st* item) {
  if (list->freeHead == kiAP2ListArrayNone) return false;
  uint8_t index = list->freeHead;
  iAP2ListArrayNode_st& node = list->nodes[index];
  // Must be read before node is overwritten, as next holds the rest of the free chain.
  list->freeHead = node.next;
  node = {list->tail, kiAP2ListArrayNone, item};
  if (list->tail != kiAP2ListArrayNone) list->nodes[list->tail].next = index;
  else list->head = index;
  list->tail = index;
  ++list->count;
  return true;
}

void iAP2ListArrayRemove(iAP2ListArray_st* list, uint8_t index) {
  iAP2ListArrayNode_st& node = list->nodes[index];
  if (node.prev != kiAP2ListArrayNone) list->nodes[node.prev].next = node.next;
  else list->head = node.next;
  if (node.next != kiAP2ListArrayNone) list->nodes[node.next].prev = node.prev;
  else list->tail = node.prev;
  // From here next leads into the free chain, so a caller walking the list must fetch the
  // successor before removing.
  node = {kiAP2ListArrayNone, list->freeHead, nullptr};
  list->freeHead = index;
  --list->count;
}
