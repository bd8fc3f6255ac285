#include "core/test_loop.h"

#include <algorithm>

namespace core {

void TestLoop::post(Callback callback)
{
    // Woken under the lock, as RunLoop::post: the loop may be gone as soon as the lock is let go.
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(callback));
    wake_.notify_one();
}

EventLoop::TimerId TestLoop::startTimer(std::chrono::nanoseconds delay, Callback callback)
{
    TimerId id = nextTimer_++;
    timers_.emplace(std::make_pair(now_ + std::max(delay, std::chrono::nanoseconds(0)), id), std::move(callback));
    return id;
}

void TestLoop::cancelTimer(TimerId timer)
{
    std::erase_if(timers_, [timer](const auto& entry) { return entry.first.second == timer; });
}

bool TestLoop::runOne()
{
    Callback callback;
    {
        std::lock_guard lock(mutex_);
        if (!posted_.empty()) {
            callback = std::move(posted_.front());
            posted_.pop_front();
        }
    }
    if (!callback && !timers_.empty() && timers_.begin()->first.first <= now_) {
        callback = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
    }
    if (!callback)
        return false;
    callback();
    return true;
}

int TestLoop::runUntilIdle()
{
    int count = 0;
    while (runOne())
        ++count;
    return count;
}

void TestLoop::advance(std::chrono::nanoseconds duration)
{
    auto end = now_ + duration;
    runUntilIdle();
    while (!timers_.empty() && timers_.begin()->first.first <= end) {
        now_ = std::max(now_, timers_.begin()->first.first);
        runUntilIdle();
    }
    now_ = end;
    runUntilIdle();
}

void TestLoop::step()
{
    if (runOne())
        return;
    if (!timers_.empty()) {
        now_ = std::max(now_, timers_.begin()->first.first);
        return;
    }
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return !posted_.empty(); });
}

} // namespace core
