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

void UiLoop::PlatformWait::wait(std::unique_lock<std::mutex>& lock, Nanos timeout)
{
    lock.unlock();
    looked = platform_.waitEvents(timeout);
    lock.lock();
}

UiLoop::TimerId UiLoop::resumeAfter(std::chrono::nanoseconds delay, std::coroutine_handle<> awaiting)
{
    if (!isImmediate(delay))
        return EventLoop::resumeAfter(delay, awaiting);
    return core_.startImmediate(
        [](void* handle, int run) {
            if (run)
                std::coroutine_handle<>::from_address(handle).resume();
        },
        awaiting.address());
}

void UiLoop::scheduleFrame()
{
    frameScheduled_ = true;
}

UiLoop::Nanos UiLoop::readClock()
{
    turnsSinceRead_ = 0;
    turnsPerRead_ = 1;
    return lastRead_ = clock_();
}

UiLoop::Nanos UiLoop::turnTime()
{
    if (++turnsSinceRead_ < turnsPerRead_)
        return lastRead_;
    Nanos now = clock_();
    Nanos span = now - lastRead_;
    // Grow the number of turns between reads while they stay short, shrink it when they do not.
    if (span < clockReadSpan / 2 && turnsPerRead_ < maxTurnsPerRead)
        turnsPerRead_ *= 2;
    else if (span > clockReadSpan && turnsPerRead_ > 1)
        turnsPerRead_ /= 2;
    turnsSinceRead_ = 0;
    return lastRead_ = now;
}

void UiLoop::turn()
{
    ++stats_.turns;
    Nanos now = turnTime();
    if (now - lastPoll_ >= pollInterval_) {
        lastPoll_ = now;
        ++stats_.polls;
        platform_.pollEvents();
    }
    bool worked = core_.runPosted();
    worked |= core_.runImmediateTimers();
    worked |= core_.fireDueTimers(now);
    if (frameScheduled_ && draw_) {
        // The time of this turn: the callbacks above are short, and a frame drawn a little later
        // than it could have been is never one drawn too soon.
        Nanos frameTime = now;
        if (frameTime - lastFrame_ >= frameInterval_) {
            frameScheduled_ = false;
            lastFrame_ = frameTime;
            ++stats_.frames;
            draw_(frameTime);
            turnsSinceRead_ = turnsPerRead_;
            worked = true;
        }
    }
    if (worked || quit_ || core_.hasImmediateTimers())
        return;

    // Nothing was ready: sleep until the next timer, the next frame, an event or a post.
    now = readClock();
    Nanos wake = core_.nextDue().value_or(Nanos::max());
    if (frameScheduled_ && draw_)
        wake = std::min(wake, lastFrame_ + frameInterval_);
    if (wake <= now)
        return;
    ++stats_.waits;
    wait_.looked = false;
    core_.sleep(wake == Nanos::max() ? Nanos(-1) : wake - now);
    if (wait_.looked) {
        lastPoll_ = readClock();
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
    core_.wake();
}

void UiLoop::clear()
{
    core_.clear();
}

} // namespace engine
