#pragma once
// A doubly linked list inside a fixed array of packet pointers; 255 is the null index, so
// list operations never allocate.

#include <cstdint>

struct iAP2Packet_st;

constexpr uint8_t kiAP2ListArrayNone = 255;
constexpr uint8_t kiAP2ListArrayCapacity = 255;

struct iAP2ListArrayNode_st {
  uint8_t prev;
  uint8_t next;
  iAP2Packet_st* item;
};

struct iAP2ListArray_st {
  uint8_t count;
  uint8_t head;
  uint8_t tail;
  uint8_t freeHead;
  iAP2ListArrayNode_st nodes[kiAP2ListArrayCapacity];
};

void iAP2ListArrayInit(iAP2ListArray_st* list);
// False when the list is full.
bool iAP2ListArrayAppend(iAP2ListArray_st* list, iAP2Packet_st* item);
void iAP2ListArrayRemove(iAP2ListArray_st* list, uint8_t index);
inline bool iAP2ListArrayFull(const iAP2ListArray_st* list) { return list->count == kiAP2ListArrayCapacity; }
