#include "engine/ui_loop.h"

#include <algorithm>

namespace engine {

UiLoop::Nanos UiLoop::steadyNow()
{
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
}

UiLoop::UiLoop(Platform& platform, Clock clock) : platform_(platform), clock_(std::move(clock)) {}

UiLoop::~UiLoop()
{
    clear();
}

void UiLoop::post(Callback callback)
{
    // Only a sleeping loop is woken, so that posting in a busy loop costs no platform event. The
    // wake-up is sent under the lock: once the lock is let go, the loop may run the callback and be
    // destroyed, so the posting thread must not touch it any more.
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(callback));
    hasPosted_.store(true, std::memory_order_release);
    if (std::exchange(sleeping_, false))
        platform_.wake();
}

UiLoop::TimerId UiLoop::startTimer(std::chrono::nanoseconds delay, Callback callback)
{
    TimerId id = nextTimer_++;
    if (delay < resolution) {
        immediate_.emplace_back(id, std::move(callback));
        return id;
    }
    Nanos due = clock_() + std::max(delay, Nanos(0));
    timers_.emplace(std::make_pair(due, id), std::move(callback));
    timerDue_.emplace(id, due);
    return id;
}

void UiLoop::cancelTimer(TimerId timer)
{
    auto found = timerDue_.find(timer);
    if (found == timerDue_.end()) {
        for (auto* list : {&immediate_, &runningImmediate_}) {
            auto entry = std::find_if(list->begin(), list->end(), [timer](const auto& e) { return e.first == timer; });
            if (entry != list->end()) {
                Callback dropped = std::move(entry->second);
                entry->second = nullptr; // skipped when its turn comes
                return;
            }
        }
        return;
    }
    auto node = timers_.extract({found->second, timer});
    timerDue_.erase(found);
    // The callback is destroyed here, after the loop's own state is consistent again.
}

void UiLoop::scheduleFrame()
{
    frameScheduled_ = true;
}

bool UiLoop::runPosted()
{
    if (!hasPosted_.load(std::memory_order_acquire))
        return false;
    std::deque<Callback> ready;
    {
        std::lock_guard lock(mutex_);
        ready.swap(posted_);
        hasPosted_.store(false, std::memory_order_relaxed);
    }
    for (auto& callback : ready)
        callback();
    return !ready.empty();
}

bool UiLoop::fireDueTimers(Nanos now)
{
    // Only what was due when the turn began: a timer started by one of these waits for the next turn.
    bool fired = false;
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
        auto node = timers_.extract(timers_.begin());
        timerDue_.erase(node.key().second);
        fired = true;
        node.mapped()();
    }
    return fired;
}

bool UiLoop::fireImmediateTimers()
{
    // Only those started before this turn: the ones they start run on the next turn.
    runningImmediate_.swap(immediate_);
    bool fired = false;
    for (std::size_t i = 0; i < runningImmediate_.size(); ++i) {
        Callback callback = std::move(runningImmediate_[i].second);
        runningImmediate_[i].second = nullptr;
        if (callback) {
            fired = true;
            callback();
        }
    }
    runningImmediate_.clear();
    return fired;
}

void UiLoop::turn()
{
    ++stats_.turns;
    Nanos now = clock_();
    if (now - lastPoll_ >= pollInterval_) {
        lastPoll_ = now;
        ++stats_.polls;
        platform_.pollEvents();
    }
    bool worked = runPosted();
    worked |= fireImmediateTimers();
    worked |= fireDueTimers(now);
    if (frameScheduled_ && draw_) {
        Nanos frameTime = clock_();
        if (frameTime - lastFrame_ >= frameInterval_) {
            frameScheduled_ = false;
            lastFrame_ = frameTime;
            ++stats_.frames;
            draw_(frameTime);
            worked = true;
        }
    }
    if (worked || quit_ || !immediate_.empty())
        return;

    // Nothing was ready: sleep until the next timer, the next frame, an event or a post.
    now = clock_();
    Nanos wake = Nanos::max();
    if (!timers_.empty())
        wake = timers_.begin()->first.first;
    if (frameScheduled_ && draw_)
        wake = std::min(wake, lastFrame_ + frameInterval_);
    if (wake <= now)
        return;
    {
        std::lock_guard lock(mutex_);
        if (!posted_.empty())
            return;
        sleeping_ = true;
    }
    ++stats_.waits;
    bool looked = platform_.waitEvents(wake == Nanos::max() ? Nanos(-1) : wake - now);
    {
        std::lock_guard lock(mutex_);
        sleeping_ = false;
    }
    if (looked) {
        lastPoll_ = clock_();
        ++stats_.polls;
    }
}

void UiLoop::run()
{
    quit_ = false;
    while (!quit_)
        turn();
}

void UiLoop::quit()
{
    quit_ = true;
    std::lock_guard lock(mutex_);
    if (std::exchange(sleeping_, false))
        platform_.wake();
}

void UiLoop::clear()
{
    std::deque<Callback> posted;
    {
        std::lock_guard lock(mutex_);
        posted.swap(posted_);
    }
    auto timers = std::move(timers_);
    timers_.clear();
    timerDue_.clear();
    auto immediate = std::move(immediate_);
    immediate_.clear();
    // Destroyed here, outside the lock: a callback's destructor may post again.
}

} // namespace engine
