#include "core/run_loop.h"

#include <algorithm>

namespace core {

void RunLoop::post(Callback callback)
{
    // The wake-up is sent under the lock: once the lock is let go, the loop may take the callback,
    // finish its task and be destroyed, so the posting thread must not touch it any more.
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(callback));
    hasPosted_.store(true, std::memory_order_release);
    wake_.notify_one();
}

EventLoop::TimerId RunLoop::startTimer(std::chrono::nanoseconds delay, Callback callback)
{
    TimerId id = nextTimer_++;
    if (delay < resolution) {
        // Due at once: it runs after what is posted now, in the order such timers were started.
        immediate_.emplace_back(id, std::move(callback));
        return id;
    }
    timers_.push(Timer{Clock::now() + delay, id});
    callbacks_.emplace(id, std::move(callback));
    return id;
}

void RunLoop::cancelTimer(TimerId timer)
{
    if (callbacks_.erase(timer) == 0)
        cancelledImmediate_.push_back(timer);
}

void RunLoop::fireDueTimers()
{
    // Timers started while these run wait for the next turn, so that posted work gets its turn too.
    const TimerId limit = nextTimer_;
    auto now = Clock::now();
    while (!timers_.empty() && timers_.top().due <= now && timers_.top().id < limit) {
        TimerId id = timers_.top().id;
        timers_.pop();
        auto found = callbacks_.find(id);
        if (found == callbacks_.end())
            continue;
        Callback callback = std::move(found->second);
        callbacks_.erase(found);
        callback();
    }
}

void RunLoop::turn()
{
    // While timers are due at once, the lock is taken only when another thread has posted work.
    if (immediate_.empty() || hasPosted_.load(std::memory_order_acquire)) {
        std::unique_lock lock(mutex_);
        if (posted_.empty() && immediate_.empty()) {
            if (timers_.empty())
                wake_.wait(lock, [this] { return !posted_.empty(); });
            else if (timers_.top().due > Clock::now())
                wake_.wait_until(lock, timers_.top().due, [this] { return !posted_.empty(); });
        }
        ready_.swap(posted_);
        hasPosted_.store(false, std::memory_order_relaxed);
    }
    for (auto& callback : ready_)
        callback();
    ready_.clear();
    // Only the immediate timers started before this turn run now; those they start wait for the next.
    running_.swap(immediate_);
    for (auto& [id, callback] : running_) {
        if (!cancelledImmediate_.empty()) {
            auto found = std::find(cancelledImmediate_.begin(), cancelledImmediate_.end(), id);
            if (found != cancelledImmediate_.end()) {
                cancelledImmediate_.erase(found);
                continue;
            }
        }
        callback();
    }
    running_.clear();
    if (!timers_.empty())
        fireDueTimers();
}

} // namespace core
