/*
 * Holds three kinds of queued work and runs them on the loop's thread. Posted callbacks cross
 * threads under mutex_, with hasPosted_ as a hint that saves taking the lock; timers take no lock.
 * A clock timer is entered twice, in timers_ by due time and id and in timerDue_ by id, and the
 * two must change together. Work is taken out of its queue or emptied before it runs, so a
 * callback may post, start or cancel timers, its own included.
 */
#include "core/loop_core.h"

#include <algorithm>

namespace core {

void ConditionWait::wait(std::unique_lock<std::mutex>& lock, Nanos timeout)
{
    // The caller has held the lock since before it set sleeping_, so this reset loses no wake; the
    // predicate sends a spurious wakeup back to sleep.
    woken_ = false;
    if (timeout < Nanos(0))
        condition_.wait(lock, [this] { return woken_; });
    else
        condition_.wait_for(lock, timeout, [this] { return woken_; });
}

void ConditionWait::wake()
{
    woken_ = true;
    condition_.notify_one();
}

LoopCore::~LoopCore()
{
    clear();
}

void LoopCore::post(Callback callback)
{
    // Woken under the lock: see WaitPolicy::wake.
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(callback));
    hasPosted_.store(true, std::memory_order_release);
    // The first post clears the flag, so further ones do not wake the loop again before it has the
    // lock.
    if (std::exchange(sleeping_, false))
        policy_.wake();
}

void LoopCore::wake()
{
    std::lock_guard lock(mutex_);
    if (std::exchange(sleeping_, false))
        policy_.wake();
}

void LoopCore::Immediate::run()
{
    if (TaskFunction f = std::exchange(function, nullptr)) {
        f(data, 1);
        return;
    }
    Callback taken = std::move(callback);
    callback = nullptr;
    if (taken)
        taken();
}

void LoopCore::Immediate::release()
{
    if (TaskFunction f = std::exchange(function, nullptr))
        f(data, 0);
    Callback dropped = std::move(callback);
    callback = nullptr;
}

LoopCore::TimerId LoopCore::startTimer(Nanos now, Nanos delay, Callback callback)
{
    TimerId id = nextTimer_++;
    if (isImmediate(delay)) {
        immediate_.push_back({id, std::move(callback)});
        return id;
    }
    Nanos due = now + std::max(delay, Nanos(0));
    // The id breaks ties: timers due at the same time fire in the order they were started.
    timers_.emplace(std::make_pair(due, id), std::move(callback));
    timerDue_.emplace(id, due);
    return id;
}

LoopCore::TimerId LoopCore::startImmediate(TaskFunction function, void* data)
{
    TimerId id = nextTimer_++;
    immediate_.push_back({id, nullptr, function, data});
    return id;
}

void LoopCore::cancelTimer(TimerId timer)
{
    auto found = timerDue_.find(timer);
    if (found != timerDue_.end()) {
        auto node = timers_.extract({found->second, timer});
        timerDue_.erase(found);
        return; // the callback is destroyed here, once the queues are consistent again
    }
    // A running entry may cancel a later one of the same batch, which is by then in
    // runningImmediate_. Emptying it leaves the vector that is being walked intact.
    for (auto* list : {&immediate_, &runningImmediate_}) {
        auto entry = std::find_if(list->begin(), list->end(), [timer](const auto& e) { return e.id == timer; });
        if (entry != list->end()) {
            entry->release(); // skipped when its turn comes
            return;
        }
    }
}

std::optional<LoopCore::Nanos> LoopCore::nextDue() const
{
    if (timers_.empty())
        return std::nullopt;
    return timers_.begin()->first.first;
}

bool LoopCore::runPosted()
{
    if (!hasPosted())
        return false;
    {
        std::lock_guard lock(mutex_);
        ready_.swap(posted_);
        hasPosted_.store(false, std::memory_order_relaxed);
    }
    for (auto& callback : ready_)
        callback();
    bool ran = !ready_.empty();
    ready_.clear();
    return ran;
}

bool LoopCore::runOnePosted()
{
    Callback callback;
    {
        std::lock_guard lock(mutex_);
        if (posted_.empty())
            return false;
        callback = std::move(posted_.front());
        posted_.erase(posted_.begin());
        hasPosted_.store(!posted_.empty(), std::memory_order_relaxed);
    }
    callback();
    return true;
}

bool LoopCore::runImmediateTimers()
{
    // Those that these start run on the next call.
    runningImmediate_.swap(immediate_);
    bool ran = false;
    for (auto& entry : runningImmediate_) {
        if (entry) {
            ran = true;
            entry.run();
        }
    }
    runningImmediate_.clear();
    return ran;
}

bool LoopCore::fire(std::map<std::pair<Nanos, TimerId>, Callback>::iterator timer)
{
    auto node = timers_.extract(timer);
    timerDue_.erase(node.key().second);
    node.mapped()();
    return true;
}

bool LoopCore::fireDueTimers(Nanos now)
{
    // A timer started by one of these waits for the next call, so that posted work gets its turn.
    const TimerId limit = nextTimer_;
    bool fired = false;
    auto next = timers_.begin();
    while (next != timers_.end() && next->first.first <= now) {
        // Ids grow with each start: if limit is 5, a timer started meanwhile gets 5 or more and is
        // stepped over.
        if (next->first.second >= limit) {
            ++next;
            continue;
        }
        fired = fire(next);
        // The callback may have cancelled the timer that followed, so no iterator is kept across
        // it.
        next = timers_.begin();
    }
    return fired;
}

bool LoopCore::fireOneDueTimer(Nanos now)
{
    if (timers_.empty() || timers_.begin()->first.first > now)
        return false;
    return fire(timers_.begin());
}

void LoopCore::sleep(Nanos timeout)
{
    std::unique_lock lock(mutex_);
    // A post made before the lock was taken saw sleeping_ false and woke nobody; without this
    // check the loop would sleep on it.
    if (!posted_.empty())
        return;
    sleeping_ = true;
    policy_.wait(lock, timeout);
    sleeping_ = false;
}

void LoopCore::clear()
{
    std::vector<Callback> posted;
    {
        std::lock_guard lock(mutex_);
        posted.swap(posted_);
        hasPosted_.store(false, std::memory_order_relaxed);
    }
    auto timers = std::move(timers_);
    timers_.clear();
    timerDue_.clear();
    auto immediate = std::move(immediate_);
    immediate_.clear();
    // Destroying an entry does not call its function, so data is given back only by this run = 0
    // call.
    for (auto& entry : immediate)
        entry.release();
}

} // namespace core
