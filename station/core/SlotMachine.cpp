#include "core/SlotMachine.h"

#include <utility>

namespace Corvane {

namespace {

using S = SlotState;
using E = SlotEvent;

struct Transition {
  S from;
  E event;
  S to;
};

// Every transition there is; an event missing for a state means nothing in it.
constexpr Transition kTransitions[] = {
    {S::Idle, E::PortOpened, S::AskingBoard},
    {S::Idle, E::Armed, S::WaitingForBoard},
    {S::AskingBoard, E::Answered, S::Burning},
    {S::WaitingForBoard, E::Answered, S::Burning},
    {S::AskingBoard, E::BurnFailed, S::Failed},
    {S::Burning, E::Burned, S::Done},
    {S::Burning, E::BurnFailed, S::Failed},
    {S::Burning, E::Retry, S::AskingBoard},
    {S::Done, E::Heard, S::RemoveBoard},
    {S::Failed, E::Heard, S::RemoveBoard},
    {S::Done, E::BoardGone, S::WaitingForBoard},
    {S::Failed, E::BoardGone, S::WaitingForBoard},
    {S::RemoveBoard, E::BoardGone, S::WaitingForBoard},
    {S::AskingBoard, E::Stop, S::Stopped},
    {S::WaitingForBoard, E::Stop, S::Stopped},
    {S::Burning, E::Stop, S::Stopped},
    {S::Stopped, E::BurnFailed, S::Failed},
};

constexpr std::pair<S, const char*> kStateNames[] = {
    {S::Idle, "idle"},       {S::AskingBoard, "asking board"},
    {S::WaitingForBoard, "waiting for board"}, {S::Burning, "burning"},
    {S::Done, "done"},       {S::Failed, "failed"},
    {S::RemoveBoard, "remove board"}, {S::Stopped, "stopped"},
};

constexpr std::pair<E, const char*> kEventNames[] = {
    {E::PortOpened, "port opened"}, {E::Armed, "armed"},         {E::Answered, "answered"},
    {E::Burned, "burned"},          {E::BurnFailed, "failed"},   {E::Retry, "retry"},
    {E::Heard, "heard"},            {E::BoardGone, "board gone"}, {E::Stop, "stop"},
    {E::PortRemoved, "port removed"}, {E::Reset, "reset"},
};

}  // namespace

const char* SlotStateName(SlotState state) {
  for (const auto& [s, name] : kStateNames) {
    if (s == state) return name;
  }
  return "?";
}

const char* SlotEventName(SlotEvent event) {
  for (const auto& [e, name] : kEventNames) {
    if (e == event) return name;
  }
  return "?";
}

std::optional<SlotState> NextState(SlotState from, SlotEvent event) {
  if (event == E::PortRemoved || event == E::Reset) return S::Idle;
  for (const Transition& t : kTransitions) {
    if (t.from == from && t.event == event) return t.to;
  }
  return std::nullopt;
}

bool Advance(SlotLife& life, SlotEvent event, SlotLife::Clock::time_point now,
             const SlotPace& pace) {
  const std::optional<SlotState> to = NextState(life.state, event);
  if (!to) return false;
  const SlotState from = life.state;
  life.state = *to;
  life.since = now;
  // What the new state's slot does next, by itself.
  switch (event) {
    case E::PortOpened:
      // The run sends the first request once it is under way (its buttons show it burning).
      life.stepDue.reset();
      life.attempt = 1;
      break;
    case E::Armed:
      life.cycling = true;
      life.stepDue = now;  // the slot opens its device at once
      life.attempt = 1;
      break;
    case E::BoardGone:
      life.stepDue = now + pace.requestInterval;
      life.attempt = 1;
      break;
    case E::Answered:
      life.stepDue.reset();
      break;
    case E::Retry:
      ++life.attempt;
      life.stepDue = now;  // the board is asked again at once
      break;
    case E::Burned:
    case E::BurnFailed:
      // A continuous slot asks at once whether the board is still in its socket.
      if (life.cycling) {
        life.stepDue = now;
      } else {
        life.stepDue.reset();
      }
      break;
    case E::Heard:
      break;  // its presence requests go on
    case E::Stop:
      // A slot that waited for its board's answer looks at its start request now (a batch board
      // whose last request went unanswered still fails).
      if (from == S::AskingBoard && life.stepDue) {
        life.stepDue = now;
      } else {
        life.stepDue.reset();
      }
      break;
    case E::PortRemoved:
    case E::Reset:
      life.stepDue.reset();
      life.attempt = 1;
      life.cycling = false;
      break;
  }
  return true;
}

CyclePhase PhaseOf(SlotState state) {
  switch (state) {
    case S::AskingBoard:  // a retry: the slot works on its board
    case S::Burning:
      return CyclePhase::Burning;
    case S::Done:
      return CyclePhase::Done;
    case S::Failed:
      return CyclePhase::Failed;
    case S::RemoveBoard:
      return CyclePhase::RemoveBoard;
    case S::Idle:
    case S::WaitingForBoard:
    case S::Stopped:
      break;
  }
  return CyclePhase::WaitingForBoard;
}

bool InProgress(SlotState state) {
  return state == S::AskingBoard || state == S::WaitingForBoard || state == S::Burning;
}

bool HasEnded(SlotState state) {
  return state == S::Done || state == S::Failed || state == S::RemoveBoard;
}

bool RetryMayCure(FailureClass failure) {
  static constexpr std::pair<FailureClass, bool> kCurable[] = {
      {FailureClass::None, false},     {FailureClass::Port, false},
      {FailureClass::Handshake, false}, {FailureClass::Transfer, true},
      {FailureClass::RateChange, true}, {FailureClass::Timeout, true},
      {FailureClass::EndUnconfirmed, true},
  };
  for (const auto& [f, curable] : kCurable) {
    if (f == failure) return curable;
  }
  return false;
}

}  // namespace Corvane
