#pragma once

#include "core/event_loop.h"
#include "core/task.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <vector>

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

    void post(Callback callback) override;
    TimerId startTimer(std::chrono::nanoseconds delay, Callback callback) override;
    void cancelTimer(TimerId timer) override;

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
    using Clock = std::chrono::steady_clock;
    struct Timer {
        Clock::time_point due;
        TimerId id;
        bool operator>(const Timer& other) const { return due != other.due ? due > other.due : id > other.id; }
    };

    void fireDueTimers();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Callback> posted_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    std::unordered_map<TimerId, Callback> callbacks_;
    std::atomic<bool> hasPosted_{false};
    std::vector<Callback> ready_;                         // the posted work of the running turn
    std::vector<std::pair<TimerId, Callback>> immediate_; // timers shorter than the resolution
    std::vector<std::pair<TimerId, Callback>> running_;   // the immediate timers of the running turn
    std::vector<TimerId> cancelledImmediate_;
    TimerId nextTimer_ = 1;
};

} // namespace core
