#pragma once
// A table-driven state machine: states x events of {action, next state}. An action may name a
// follow-on event, handled at once after the state change. A pair without an action is an
// FSM error, reported to the process-wide error hook.

#include <cstdint>

struct iAP2FSM_st;
// Returns the follow-on event, or the event count for none.
typedef uint8_t (*iAP2FSMAction_t)(iAP2FSM_st* fsm, void* context);

struct iAP2FSMEntry_st {
  iAP2FSMAction_t action;
  uint8_t next;
};

struct iAP2FSM_st {
  const iAP2FSMEntry_st* table;  // numStates rows of numEvents entries
  uint8_t numStates;
  uint8_t numEvents;
  uint8_t currentState;
  uint8_t currentEvent;
  const char* name;
  void* context;
};

typedef void (*iAP2FSMErrorCB_t)(iAP2FSM_st* fsm, void* argument);
void iAP2FSMSetErrorCallback(iAP2FSMErrorCB_t callback, void* argument);

void iAP2FSMInit(iAP2FSM_st* fsm, const iAP2FSMEntry_st* table, uint8_t numStates, uint8_t numEvents,
                 uint8_t initialState, const char* name, void* context);
void iAP2FSMHandleEvent(iAP2FSM_st* fsm, uint8_t event);
