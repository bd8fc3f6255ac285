#pragma once

#include "core/event_loop.h"
#include "core/loop_core.h"
#include "core/task.h"

namespace core {

// An event loop on the calling thread that runs until a given task has finished: the command
// line's loop, and the loop of tests that need real time or other threads.
class RunLoop final : public EventLoop {
public:
    // Timers shorter than this are queued behind the posted work instead of waiting on the clock:
    // the system's timed waits cannot be shorter than its timer slack (tens of microseconds).
    static constexpr std::chrono::nanoseconds resolution = std::chrono::microseconds(100);

    RunLoop() = default;
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    void post(Callback callback) override { core_.post(std::move(callback)); }
    TimerId startTimer(std::chrono::nanoseconds delay, Callback callback) override
    {
        return core_.startTimer(now(), delay, std::move(callback));
    }
    void cancelTimer(TimerId timer) override { core_.cancelTimer(timer); }

    // Makes this the thread's current loop, starts `task` and turns the loop until it has
    // finished; returns its value or throws its failure.
    template <typename T>
    T run(Task<T> task)
    {
        CurrentLoopScope scope(*this);
        task.start();
        while (!task.done())
            turn();
        return task.result();
    }

    // Runs what is due now, or sleeps until something is posted or the next timer is due.
    void turn();

private:
    static std::chrono::nanoseconds now();

    ConditionWait wait_;
    LoopCore core_{wait_, resolution};
};

} // namespace core
