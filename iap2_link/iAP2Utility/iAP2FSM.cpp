/*
 * Runs events through a table of actions and next states. iAP2FSMHandleEvent looks up the pair,
 * runs its action, changes state and repeats while actions return follow-on events. An invalid
 * event or a pair without an action goes to the one error hook that all machines share.
 */
#include "iap2_link/iAP2Utility/iAP2FSM.h"

#include "iap2_link/iAP2Link/iAP2Log.h"

namespace {
iAP2FSMErrorCB_t g_errorCallback = nullptr;
void* g_errorArgument = nullptr;

void reportError(iAP2FSM_st* fsm) {
  if (g_errorCallback) g_errorCallback(fsm, g_errorArgument);
}
}  // namespace

void iAP2FSMSetErrorCallback(iAP2FSMErrorCB_t callback, void* argument) {
  g_errorCallback = callback;
  g_errorArgument = argument;
}

void iAP2FSMInit(iAP2FSM_st* fsm, const iAP2FSMEntry_st* table, uint8_t numStates, uint8_t numEvents,
                 uint8_t initialState, const char* name, void* context) {
  fsm->table = table;
  fsm->numStates = numStates;
  fsm->numEvents = numEvents;
  fsm->currentState = initialState;
  // The event count is no valid event, so it marks that nothing has been handled yet.
  fsm->currentEvent = numEvents;
  fsm->name = name;
  fsm->context = context;
}

void iAP2FSMHandleEvent(iAP2FSM_st* fsm, uint8_t event) {
  if (!fsm || event >= fsm->numEvents) {
    iAP2Log("%s:%d '%s': NULL fsm(%p) pointer or invalid event(%d:%s)!\n", __func__, __LINE__,
            fsm ? fsm->name : "", static_cast<void*>(fsm), event, "");
    // The machine may be null here, so the hook has to accept a null pointer.
    reportError(fsm);
    return;
  }
  while (event < fsm->numEvents) {
    // Rows are states: with 5 events, state 2 and event 3 select entry 13.
    const iAP2FSMEntry_st& entry = fsm->table[fsm->currentState * fsm->numEvents + event];
    if (!entry.action) {
      iAP2Log("%s:%d '%s'(%p): No handler for event(%d:%s) for state(%d:%s)\n", __func__, __LINE__, fsm->name,
              static_cast<void*>(fsm), event, "", fsm->currentState, "");
      reportError(fsm);
      return;
    }
    fsm->currentEvent = event;
    uint8_t followOn = entry.action(fsm, fsm->context);
    // The action still saw the old state; the follow-on event is looked up in the new one.
    fsm->currentState = entry.next;
    event = followOn;
  }
}
