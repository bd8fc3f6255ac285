/*
 * Runs one callback at a time, posted work before timers, and moves virtual time only when nothing
 * is ready at the present one.
 */
#include "core/test_loop.h"

#include <algorithm>

namespace core {

bool TestLoop::runOne()
{
    return core_.runOnePosted() || core_.fireOneDueTimer(now_);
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
    for (auto due = core_.nextDue(); due && *due <= end; due = core_.nextDue()) {
        now_ = std::max(now_, *due);
        runUntilIdle();
    }
    now_ = end;
    runUntilIdle();
}

void TestLoop::step()
{
    if (runOne())
        return;
    if (auto due = core_.nextDue()) {
        now_ = std::max(now_, *due);
        // Only the clock moves here; the next step fires the timer.
        return;
    }
    core_.sleep(std::chrono::nanoseconds(-1));
}

} // namespace core
