#include "core/run_loop.h"

namespace core {

std::chrono::nanoseconds RunLoop::now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

void RunLoop::turn()
{
    // While timers are due at once there is no sleep, and the queue's lock is taken only when
    // another thread has posted work.
    if (!core_.hasImmediateTimers()) {
        auto due = core_.nextDue();
        if (!due)
            core_.sleep(std::chrono::nanoseconds(-1));
        else if (auto left = *due - now(); left > std::chrono::nanoseconds(0))
            core_.sleep(left);
    }
    core_.runPosted();
    core_.runImmediateTimers();
    if (core_.nextDue())
        core_.fireDueTimers(now());
}

} // namespace core
