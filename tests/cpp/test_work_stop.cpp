// stop_check's one order, row by row: every combination of a failed
// hand-out, the process exiting, a signal and a cancel flag answers with the
// first reason of the order failed > exiting > interrupted > cancelled; and
// an exit stops every call but the exit thread's own. stop_all_work() is
// process-wide and never cleared, so each row that needs it runs in a child
// process of its own (a death test), which answers through its exit status.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/parallel/work_call.h"
#include "engine/parallel/work_stop.h"
#include "tests/support/scripted_poll.h"

using namespace tamrel;
using tamrel::testing::ScriptedPoll;

namespace {

// What stop_check said, as a child's exit status (none is 0 or 1, which a
// child that failed otherwise could give).
enum Answer : int { NONE = 10, FAILED, WORK_STOPPED, WORK_INTERRUPTED, CANCELLED, OTHER };

const char* name(int answer) {
  switch (answer) {
    case NONE: return "none";
    case FAILED: return "failed";
    case WORK_STOPPED: return "WorkStopped";
    case WORK_INTERRUPTED: return "WorkInterrupted";
    case CANCELLED: return "cancelled";
    default: return "something else";
  }
}


int ask(const std::atomic<bool>* failed = nullptr, const std::atomic<bool>* cancel = nullptr) {
  try {
    switch (stop_check(failed, cancel)) {
      case StopReason::NONE: return NONE;
      case StopReason::FAILED: return FAILED;
      case StopReason::CANCELLED: return CANCELLED;
      default: return OTHER;
    }
  } catch (const WorkStopped&) {
    return WORK_STOPPED;
  } catch (const WorkInterrupted&) {
    return WORK_INTERRUPTED;
  } catch (...) {
    return OTHER;
  }
}

enum class Exit { NO, ON_ANOTHER_THREAD, ON_THIS_THREAD };

struct Row {
  bool failed, signal, cancel;
  Exit exit;
};

std::string describe(const Row& r) {
  std::string s;
  if (r.failed) s += "failed ";
  if (r.exit == Exit::ON_ANOTHER_THREAD) s += "exit ";
  if (r.exit == Exit::ON_THIS_THREAD) s += "exit-on-this-thread ";
  if (r.signal) s += "signal ";
  if (r.cancel) s += "cancel ";
  return s.empty() ? "nothing" : s;
}

// The documented order; an exit stops only calls not made on the exit thread.
int expected(const Row& r) {
  if (r.failed) return FAILED;
  if (r.exit == Exit::ON_ANOTHER_THREAD) return WORK_STOPPED;
  if (r.signal) return WORK_INTERRUPTED;
  if (r.cancel) return CANCELLED;
  return NONE;
}

// One row: a call made on this thread, whose poll (with a signal) says a
// handler raised and is due, asks stop_check once.
int answer(const Row& r) {
  if (r.exit == Exit::ON_ANOTHER_THREAD) std::thread([] { stop_all_work(); }).join();
  if (r.exit == Exit::ON_THIS_THREAD) stop_all_work();
  const std::atomic<bool> failed{r.failed}, cancel{r.cancel};
  ScriptedPoll poll(true);  // a handler that raised
  WorkCall call(r.signal ? &poll : nullptr);
  CallScope scope(call);
  // A call polls once per interval: the first poll is due one interval
  // after it began.
  if (r.signal) std::this_thread::sleep_for(WorkCall::POLL_INTERVAL + std::chrono::milliseconds(1));
  const int a = ask(&failed, &cancel);
  // A poll that said "raised" is the only way to WorkInterrupted here.
  if (a == WORK_INTERRUPTED && poll.asked != 1) return OTHER;
  return a;
}

std::vector<Row> rows(Exit exit) {
  std::vector<Row> all;
  for (int bits = 0; bits < 8; ++bits) all.push_back(Row{(bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0, exit});
  return all;
}

}  // namespace

TEST(StopCheck, WithoutAnExitTheFirstReasonOfTheOrderAnswers) {
  for (const Row& r : rows(Exit::NO)) EXPECT_STREQ(name(answer(r)), name(expected(r))) << describe(r);
}

TEST(StopCheck, AnExitOnAnotherThreadComesAfterAFailureAndBeforeSignalAndCancel) {
  // The rows "exit cancel" (WorkStopped, not cancelled) and "exit signal"
  // (WorkStopped, not WorkInterrupted) among them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Row& r : rows(Exit::ON_ANOTHER_THREAD))
    EXPECT_EXIT(std::_Exit(answer(r)), ::testing::ExitedWithCode(expected(r)), "")
        << describe(r) << "should give " << name(expected(r));
}

TEST(StopCheck, TheExitThreadsOwnCallAnswersAsIfNoExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Row& r : rows(Exit::ON_THIS_THREAD))
    EXPECT_EXIT(std::_Exit(answer(r)), ::testing::ExitedWithCode(expected(r)), "")
        << describe(r) << "should give " << name(expected(r));
}

TEST(StopCheck, AnExitStopsEveryCallButTheExitThreadsOwnAndItsStrands) {
  // The thread that stops all work runs the exit handlers: its own call and
  // that call's strands on other threads go on; a call made on another
  // thread, and work of no call there, stop.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* who;
    int expected;
  };
  const std::vector<Case> cases = {{"its own call", NONE},
                                   {"work of no call on the exit thread", NONE},
                                   {"a strand of its call on another thread", NONE},
                                   {"a call made on another thread", WORK_STOPPED},
                                   {"work of no call on another thread", WORK_STOPPED},
                                   {"short work made on another thread (served)", NONE}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EXIT(
        {
          stop_all_work();
          WorkCall call;
          CallScope scope(call);
          int a = OTHER;
          switch (i) {
            case 0: a = ask(); break;
            case 1: {
              CallScope none{CallSlot{}};
              a = ask();
              break;
            }
            case 2: {
              const CallSlot strand = strand_slot_of(current_slot());
              std::thread([&] {
                CallScope as_strand(strand);
                a = ask();
              }).join();
              break;
            }
            case 3:
              std::thread([&] {
                WorkCall other;
                CallScope own(other);
                a = ask();
              }).join();
              break;
            case 4: std::thread([&] { a = ask(); }).join(); break;
            case 5:
              std::thread([&] {
                WorkCall served(nullptr, AtExit::SERVE);
                CallScope own(served);
                a = ask();
              }).join();
              break;
          }
          std::_Exit(a);
        },
        ::testing::ExitedWithCode(cases[i].expected), "")
        << cases[i].who << " should give " << name(cases[i].expected);
  }
}

namespace {

// Whose work a call is, as the exit rule reads it: the exit thread's (also
// a call made inside one of its calls, on another thread), or another
// thread's, alive when the exit began or not.
enum class Whose { EXIT_THREAD, INSIDE_AN_EXIT_THREAD_CALL, ANOTHER_THREAD };

// A fate as a child's exit status (none is 0 or 1).
constexpr int FATE_STATUS = 20;

const char* fate_name(int status) {
  switch (static_cast<ExitFate>(status - FATE_STATUS)) {
    case ExitFate::RUNS: return "RUNS";
    case ExitFate::SERVED: return "SERVED";
    case ExitFate::REFUSED: return "REFUSED";
    case ExitFate::LEFT: return "LEFT";
  }
  return "something else";
}

// exit_fate of a call of `kind` once this thread has begun the exit, asked
// in the call's scope on `whose` thread, in a process of its own.
int fate_at_exit(Whose whose, AtExit kind, bool in_flight, bool alive) {
  int fate = -1;
  const auto ask_in_call = [&] {
    WorkCall call(nullptr, kind);
    const CallScope scope(call);
    fate = FATE_STATUS + static_cast<int>(exit_fate(kind, in_flight, alive));
  };
  stop_all_work();  // this thread exits
  WorkCall exit_call;
  const CallScope exit_scope(exit_call);
  switch (whose) {
    case Whose::EXIT_THREAD: ask_in_call(); break;
    case Whose::INSIDE_AN_EXIT_THREAD_CALL: {
      const CallSlot holder = current_slot();
      std::thread([&] {
        const CallScope strand(strand_slot_of(holder));
        const OutsideCall callers_code;
        ask_in_call();
      }).join();
      break;
    }
    case Whose::ANOTHER_THREAD: std::thread(ask_in_call).join(); break;
  }
  return fate;
}

}  // namespace

TEST(ExitFate, EachRowOfTheExitRule) {
  // The rows of the table "A call at exit and under Ctrl-C": the exit
  // thread's calls run; a call in flight when the exit began is left,
  // whatever its kind; one started since is served if short, left on a
  // thread alive at the exit if long, refused elsewhere.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* who;
    Whose whose;
    AtExit kind;
    bool in_flight, alive;
    ExitFate expected;
  };
  const AtExit LONG = AtExit::STOP, SHORT = AtExit::SERVE;
  const Whose EXIT = Whose::EXIT_THREAD, OTHER = Whose::ANOTHER_THREAD;
  const std::vector<Case> cases = {
      {"the exit thread's long call", EXIT, LONG, false, true, ExitFate::RUNS},
      {"the exit thread's short call", EXIT, SHORT, false, true, ExitFate::RUNS},
      {"a long call made inside the exit thread's, on another thread", Whose::INSIDE_AN_EXIT_THREAD_CALL, LONG, false,
       false, ExitFate::RUNS},
      {"a long call in flight", OTHER, LONG, true, true, ExitFate::LEFT},
      {"a short call in flight", OTHER, SHORT, true, true, ExitFate::LEFT},
      {"a short call started since on a thread alive at the exit", OTHER, SHORT, false, true, ExitFate::SERVED},
      {"a short call started since on a thread started since", OTHER, SHORT, false, false, ExitFate::SERVED},
      {"a long call started since on a thread alive at the exit", OTHER, LONG, false, true, ExitFate::LEFT},
      {"a long call started since on a thread started since", OTHER, LONG, false, false, ExitFate::REFUSED},
  };
  for (const Case& c : cases)
    EXPECT_EXIT(std::_Exit(fate_at_exit(c.whose, c.kind, c.in_flight, c.alive)),
                ::testing::ExitedWithCode(FATE_STATUS + static_cast<int>(c.expected)), "")
        << c.who << " should be " << fate_name(FATE_STATUS + static_cast<int>(c.expected));
}

TEST(ExitFate, BeforeTheExitEveryCallRuns) {
  for (const AtExit kind : {AtExit::STOP, AtExit::SERVE})
    for (const bool in_flight : {false, true})
      for (const bool alive : {false, true}) {
        WorkCall call(nullptr, kind);
        const CallScope scope(call);
        EXPECT_EQ(exit_fate(kind, in_flight, alive), ExitFate::RUNS);
      }
}
