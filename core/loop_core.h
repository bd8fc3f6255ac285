#pragma once

#include "core/event_loop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace core {

// How a loop's thread sleeps and is woken: the one part that differs between the loops.
class WaitPolicy {
public:
    using Nanos = std::chrono::nanoseconds;
    virtual ~WaitPolicy() = default;
    // Sleeps until wake() or `timeout` (negative: no limit). Called with the core's lock held, and
    // returns with it held; it may let go of it while it sleeps.
    virtual void wait(std::unique_lock<std::mutex>& lock, Nanos timeout) = 0;
    // Ends the wait. Called from any thread, with the core's lock held, and only while the loop
    // sleeps: once the lock is let go the loop may finish its task and be destroyed, so the
    // posting thread must be done with the loop by then.
    virtual void wake() = 0;
};

// Sleeps on a condition variable (the command line's loop, the test loop).
class ConditionWait final : public WaitPolicy {
public:
    void wait(std::unique_lock<std::mutex>& lock, Nanos timeout) override;
    void wake() override;

private:
    std::condition_variable condition_;
    bool woken_ = false;
};

// The post and timer queues that every event loop is made of; each loop composes its turn from
// these steps and its own time. Posting is for any thread; everything else is for the loop's thread.
//
// Timers shorter than `resolution` are not kept on the clock: they are due by the next run of
// the immediate timers (a system's timed wait cannot be that short). A resolution of zero keeps
// every timer on the clock, one of a negative delay at `now`.
class LoopCore {
public:
    using Callback = EventLoop::Callback;
    using TimerId = EventLoop::TimerId;
    using Nanos = std::chrono::nanoseconds;
    // A task as a plain function and its data: run once with run = 1, or released unrun with run = 0
    // (cancelled or cleared). Queuing one allocates nothing.
    using TaskFunction = void (*)(void* data, int run);

    LoopCore(WaitPolicy& policy, Nanos resolution) : policy_(policy), resolution_(resolution) {}
    ~LoopCore();
    LoopCore(const LoopCore&) = delete;
    LoopCore& operator=(const LoopCore&) = delete;

    // Queues the callback and wakes the loop if it sleeps.
    void post(Callback callback);
    // Wakes the loop if it sleeps.
    void wake();
    // A timer due at `now + delay`, where `now` is the loop's own time.
    TimerId startTimer(Nanos now, Nanos delay, Callback callback);
    // Whether a timer of `delay` is immediate: due by the next run of the immediate timers, with no
    // look at the clock.
    bool isImmediate(Nanos delay) const { return resolution_ > Nanos(0) && delay < resolution_; }
    // An immediate timer that runs `function(data, 1)`; see isImmediate.
    TimerId startImmediate(TaskFunction function, void* data);
    void cancelTimer(TimerId timer);

    // Whether something was posted since the last run (no lock taken).
    bool hasPosted() const { return hasPosted_.load(std::memory_order_acquire); }
    bool hasImmediateTimers() const { return !immediate_.empty(); }
    std::size_t pendingTimers() const { return timers_.size(); }
    // The due time of the earliest timer on the clock.
    std::optional<Nanos> nextDue() const;

    // Each returns whether it ran anything.
    // Runs what was posted before the call, in order.
    bool runPosted();
    // Runs the oldest posted callback.
    bool runOnePosted();
    // Runs the immediate timers started before the call, in the order they were started.
    bool runImmediateTimers();
    // Fires the timers on the clock that are due at `now` and were started before the call.
    bool fireDueTimers(Nanos now);
    // Fires the earliest timer on the clock when it is due at `now`.
    bool fireOneDueTimer(Nanos now);

    // Sleeps through the policy unless something is posted; a negative timeout has no limit.
    void sleep(Nanos timeout);
    // Drops everything posted and every timer without running them. The callbacks are destroyed
    // outside the lock, so a destructor that posts again does no harm.
    void clear();

private:
    // An immediate timer: a callback, or a plain function and its data; neither once run or cancelled.
    struct Immediate {
        TimerId id;
        Callback callback;
        TaskFunction function = nullptr;
        void* data = nullptr;

        explicit operator bool() const { return function || callback; }
        void run();
        void release();
    };

    bool fire(std::map<std::pair<Nanos, TimerId>, Callback>::iterator timer);

    WaitPolicy& policy_;
    const Nanos resolution_;
    std::mutex mutex_;
    std::vector<Callback> posted_;
    std::atomic<bool> hasPosted_{false};
    bool sleeping_ = false; // guarded by mutex_: only a sleeping loop is woken
    std::vector<Callback> ready_; // the posted callbacks of the running step
    std::map<std::pair<Nanos, TimerId>, Callback> timers_;
    std::map<TimerId, Nanos> timerDue_;
    std::vector<Immediate> immediate_;
    std::vector<Immediate> runningImmediate_;
    TimerId nextTimer_ = 1;
};

} // namespace core
