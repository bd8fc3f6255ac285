#pragma once

#include "core/event_loop.h"
#include "core/loop_core.h"
#include "core/task.h"

namespace core {

// A deterministic loop for tests: time is virtual and moves only when the test says so, posted
// callbacks run in order, and timers fire in order of their due time (then of their start).
class TestLoop final : public EventLoop {
public:
    void post(Callback callback) override { core_.post(std::move(callback)); }
    TimerId startTimer(std::chrono::nanoseconds delay, Callback callback) override
    {
        return core_.startTimer(now_, delay, std::move(callback));
    }
    void cancelTimer(TimerId timer) override { core_.cancelTimer(timer); }

    // Runs posted callbacks and timers that are due at the present virtual time until none is left.
    // Returns the number of callbacks run.
    int runUntilIdle();
    // Moves the virtual time forward step by step to each due timer up to `duration`, running
    // what becomes due.
    void advance(std::chrono::nanoseconds duration);
    // Runs until `task` has finished, moving virtual time to the next timer whenever nothing else
    // is ready, and waiting for posts from other threads when neither is. Returns its value or
    // throws its failure.
    template <typename T>
    T run(Task<T> task)
    {
        CurrentLoopScope scope(*this);
        task.start();
        while (!task.done())
            step();
        return task.result();
    }

    std::chrono::nanoseconds now() const { return now_; }
    std::size_t pendingTimers() const { return core_.pendingTimers(); }

private:
    bool runOne();
    void step();

    ConditionWait wait_;
    // Virtual time has no resolution: every timer, a zero one too, is on the (virtual) clock.
    LoopCore core_{wait_, std::chrono::nanoseconds(0)};
    std::chrono::nanoseconds now_{0};
};

} // namespace core
