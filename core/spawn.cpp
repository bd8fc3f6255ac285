/*
 * Drives a task from a coroutine that nobody holds: it starts at the call, and its frame, which
 * owns the task, frees itself at the end.
 */
#include "core/spawn.h"

namespace core {

namespace {

struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        // Only a throw from onFailure itself gets here, and it is dropped.
        void unhandled_exception() noexcept {}
    };
};

Detached runDetached(Task<void> task, std::function<void(std::exception_ptr)> onFailure)
{
    try {
        co_await std::move(task);
    } catch (...) {
        if (onFailure)
            onFailure(std::current_exception());
    }
}

} // namespace

void spawn(Task<void> task, std::function<void(std::exception_ptr)> onFailure)
{
    runDetached(std::move(task), std::move(onFailure));
}

} // namespace core
