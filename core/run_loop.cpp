#include "core/run_loop.h"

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
    timers_.push(Timer{Clock::now() + delay, id});
    callbacks_.emplace(id, std::move(callback));
    return id;
}

void RunLoop::cancelTimer(TimerId timer)
{
    callbacks_.erase(timer);
}

void RunLoop::fireDueTimers()
{
    auto now = Clock::now();
    while (!timers_.empty() && timers_.top().due <= now) {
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
        if (posted_.empty()) {
            if (timers_.empty())
                wake_.wait(lock, [this] { return !posted_.empty(); });
            else if (timers_.top().due > Clock::now())
                wake_.wait_until(lock, timers_.top().due, [this] { return !posted_.empty(); });
        }
        ready.swap(posted_);
    }
    for (auto& callback : ready)
        callback();
    fireDueTimers();
}

} // namespace core
