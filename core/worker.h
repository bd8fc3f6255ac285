#pragma once

#include "core/event_loop.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace core {

// Runs `job` on the process's worker thread, in the order the jobs were given. Jobs must not
// touch what the loop's thread owns unless the caller waits for them.
void runOnWorker(std::function<void()> job);

// Awaitable that runs blocking work on the worker thread and resumes the awaiting coroutine on the
// loop it was awaited from, with the work's value or its failure:
//   auto bytes = co_await offload([&] { return readWhole(path); });
template <typename F>
class OffloadAwaiter {
public:
    using Result = std::invoke_result_t<F&>;

    explicit OffloadAwaiter(F work) : work_(std::move(work)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting)
    {
        EventLoop* loop = &currentLoop();
        runOnWorker([this, loop, awaiting] {
            try {
                if constexpr (std::is_void_v<Result>)
                    work_();
                else
                    result_.emplace(work_());
            } catch (...) {
                failure_ = std::current_exception();
            }
            loop->post([awaiting] { awaiting.resume(); });
        });
    }
    Result await_resume()
    {
        if (failure_)
            std::rethrow_exception(failure_);
        if constexpr (!std::is_void_v<Result>)
            return std::move(*result_);
    }

private:
    struct Nothing {};
    F work_;
    std::conditional_t<std::is_void_v<Result>, std::optional<Nothing>, std::optional<Result>> result_;
    std::exception_ptr failure_;
};

template <typename F>
OffloadAwaiter<F> offload(F work)
{
    return OffloadAwaiter<F>(std::move(work));
}

} // namespace core
