#pragma once
// A slot's life as one state machine, batch and continuous alike. The controller holds the life of
// each slot under its state lock and changes it only through Advance, which knows no thread, no
// port and no clock of its own: the time of every event is passed in, so the whole table of
// transitions is tested with made-up times.
//
//   batch:       Idle -PortOpened-> AskingBoard -Answered-> Burning -Burned-> Done
//                                                                  -BurnFailed-> Failed
//   continuous:  Idle -Armed-> WaitingForBoard -Answered-> Burning -> Done | Failed
//                Done | Failed -Heard-> RemoveBoard; Done | Failed | RemoveBoard -BoardGone->
//                WaitingForBoard
//   retry:       Burning -Retry-> AskingBoard (the same board, its next attempt)
//   stop:        AskingBoard | WaitingForBoard | Burning -Stop-> Stopped (ended slots keep their
//                result); Stopped -BurnFailed-> Failed (a batch board whose last start request
//                went unanswered before the stop still fails)
//   any state -PortRemoved | Reset-> Idle
#include <chrono>
#include <optional>

#include "core/BurnView.h"

namespace Corvane {

enum class SlotState {
  Idle,             // no port of a run
  AskingBoard,      // start requests to the board the slot serves: a batch's port, or a retry
  WaitingForBoard,  // continuous: start requests until whichever board comes answers
  Burning,          // the board answered; its items are being sent
  Done,             // burned (continuous: the board may still be in its socket)
  Failed,           // its last attempt failed (continuous: the board may still be in its socket)
  RemoveBoard,      // continuous: the ended board answered since; it is to be taken out
  Stopped,          // stop cut its wait or its burn short
};
const char* SlotStateName(SlotState state);

enum class SlotEvent {
  PortOpened,   // a batch opened the slot's port
  Armed,        // the continuous mode starts on the slot
  Answered,     // the board's first "C"
  Burned,       // the board acknowledged the end of its last item
  BurnFailed,   // the attempt failed and no other follows
  Retry,        // the attempt failed with a cause a new attempt may cure: ask the board again
  Heard,        // the ended board is still in its socket
  BoardGone,    // the ended board left its socket
  Stop,
  PortRemoved,  // the slot's port left the port table
  Reset,        // a new run
};
const char* SlotEventName(SlotEvent event);

// The waits the machine schedules by itself.
struct SlotPace {
  std::chrono::milliseconds requestInterval{1000};  // continuous: between waits for a board
};

struct SlotLife {
  using Clock = std::chrono::steady_clock;
  SlotState state = SlotState::Idle;
  bool cycling = false;  // the slot runs the continuous mode (Armed on, Reset/PortRemoved off)
  int attempt = 1;       // attempt at the current board, from 1
  Clock::time_point since{};                // the state began
  std::optional<Clock::time_point> stepDue;  // the slot thread's next timed step, if any
};

// The state an event leads to from a state; nullopt when the event means nothing there (a late
// event of a step that lost a race with stop, for example).
std::optional<SlotState> NextState(SlotState from, SlotEvent event);

// Applies the event at `now`: the new state, when it began, the attempt and the next timed step
// its entry asks for. False, with the life unchanged, when the event means nothing in its state.
bool Advance(SlotLife& life, SlotEvent event, SlotLife::Clock::time_point now,
             const SlotPace& pace);

// What a continuous view sees of the state.
CyclePhase PhaseOf(SlotState state);
// The state's slot still works on a board: it asks, waits or burns.
bool InProgress(SlotState state);
// The state's board has its result.
bool HasEnded(SlotState state);

// Whether a failure of this class may be cured by burning the board again from its start
// request: a transfer the board ended, a silence, a refused rate change, an unconfirmed end. A
// board that never answered, or whose line went (pulled out, another device), is not asked again.
bool RetryMayCure(FailureClass failure);

}  // namespace Corvane
