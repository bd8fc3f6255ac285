#include "core/run_loop.h"

#include <algorithm>

namespace core {

void RunLoop::post(Callback callback)
{
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(callback));
    }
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
    std::deque<Callback> ready;
    {
        std::unique_lock lock(mutex_);
        if (posted_.empty() && immediate_.empty()) {
            if (timers_.empty())
                wake_.wait(lock, [this] { return !posted_.empty(); });
            else if (timers_.top().due > Clock::now())
                wake_.wait_until(lock, timers_.top().due, [this] { return !posted_.empty(); });
        }
        ready.swap(posted_);
    }
    for (auto& callback : ready)
        callback();
    // Only the immediate timers started before this turn run now; those they start wait for the next.
    for (std::size_t n = immediate_.size(); n > 0 && !immediate_.empty(); --n) {
        auto [id, callback] = std::move(immediate_.front());
        immediate_.pop_front();
        if (!cancelledImmediate_.empty()) {
            auto found = std::find(cancelledImmediate_.begin(), cancelledImmediate_.end(), id);
            if (found != cancelledImmediate_.end()) {
                cancelledImmediate_.erase(found);
                continue;
            }
        }
        callback();
    }
    if (!timers_.empty())
        fireDueTimers();
}

} // namespace core
