#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>

namespace core {

// The loop that runs a thread's asynchronous tasks. Every implementation (the command line's
// RunLoop, the UI engine's loop, the deterministic test loop) keeps these promises:
// - post() may be called from any thread; the callback runs on the loop's thread, after the
//   callbacks posted before it, and wakes the loop if it sleeps.
// - startTimer() and cancelTimer() are called on the loop's thread only. A timer fires once, no
//   earlier than its delay, except that a delay shorter than the loop's time resolution means "after
//   what is pending now": never "after the next system timer tick", and never a sleep.
class EventLoop {
public:
    using Callback = std::function<void()>;
    using TimerId = std::uint64_t;

    virtual ~EventLoop() = default;

    virtual void post(Callback callback) = 0;
    virtual TimerId startTimer(std::chrono::nanoseconds delay, Callback callback) = 0;
    virtual void cancelTimer(TimerId timer) = 0;
    // A one-shot timer that resumes `awaiting`, as startTimer with a callback that does. A loop
    // may resume it without wrapping it in a callback; the timer is not cancelled.
    virtual TimerId resumeAfter(std::chrono::nanoseconds delay, std::coroutine_handle<> awaiting)
    {
        return startTimer(delay, [awaiting] { awaiting.resume(); });
    }
};

// The loop of the calling thread, as set by whoever runs that thread's tasks. Asserts when none is set.
EventLoop& currentLoop();
// Sets the loop of the calling thread (nullptr clears it) and returns the one it replaces.
EventLoop* setCurrentLoop(EventLoop* loop);

// Makes `loop` the calling thread's loop for the lifetime of the guard.
class CurrentLoopScope {
public:
    explicit CurrentLoopScope(EventLoop& loop) : previous_(setCurrentLoop(&loop)) {}
    ~CurrentLoopScope() { setCurrentLoop(previous_); }
    CurrentLoopScope(const CurrentLoopScope&) = delete;
    CurrentLoopScope& operator=(const CurrentLoopScope&) = delete;

private:
    EventLoop* previous_;
};

// Awaitable one-shot timer on the current loop: `co_await delay(std::chrono::microseconds(1))`.
struct DelayAwaiter {
    std::chrono::nanoseconds duration;
    EventLoop* loop;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) const
    {
        loop->resumeAfter(duration, awaiting);
    }
    void await_resume() const noexcept {}
};

inline DelayAwaiter delay(std::chrono::nanoseconds duration)
{
    return DelayAwaiter{duration, &currentLoop()};
}

// Awaitable that resumes the awaiting coroutine through the current loop's queue (after what is
// already posted).
struct PostAwaiter {
    EventLoop* loop;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) const
    {
        loop->post([awaiting] { awaiting.resume(); });
    }
    void await_resume() const noexcept {}
};

inline PostAwaiter resumeOnLoop()
{
    return PostAwaiter{&currentLoop()};
}

} // namespace core
