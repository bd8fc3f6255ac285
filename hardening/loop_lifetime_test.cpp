#include "core/run_loop.h"
#include "core/test_loop.h"
#include "core/worker.h"
#include "engine/ui_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <pthread.h>

// A loop may be destroyed as soon as run() has returned. So the worker thread that posts a task's
// last callback must be done with the loop once the loop can see that callback: it may not wake
// the loop after it has let go of the loop's lock. (Found by fuzzing the patch run, where a wake-up
// sent after the unlock reached a loop that was already gone.)
//
// The window is a few instructions wide, so it is opened on purpose: the test replaces the
// system's pthread_mutex_unlock, which then pauses the worker thread right after each unlock, and
// pthread_cond_signal, which notes a wake-up of a loop that no longer exists.

namespace {

using Unlock = int (*)(pthread_mutex_t*);
using Signal = int (*)(pthread_cond_t*);

std::atomic<bool> pauseAfterUnlock{false};
std::atomic<pthread_t> loopThread{};
std::atomic<const char*> goneBegin{nullptr};
std::atomic<const char*> goneEnd{nullptr};
std::atomic<int> wakeUpsOfGoneLoops{0};

template <typename F>
F real(std::atomic<F>& cache, const char* name)
{
    F function = cache.load(std::memory_order_relaxed);
    if (!function) {
        function = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
        cache.store(function, std::memory_order_relaxed);
    }
    return function;
}

std::atomic<Unlock> realUnlock{nullptr};
std::atomic<Signal> realSignal{nullptr};

} // namespace

extern "C" int pthread_mutex_unlock(pthread_mutex_t* mutex)
{
    int result = real(realUnlock, "pthread_mutex_unlock")(mutex);
    if (pauseAfterUnlock.load() && !pthread_equal(pthread_self(), loopThread.load()))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return result;
}

extern "C" int pthread_cond_signal(pthread_cond_t* condition)
{
    auto at = reinterpret_cast<const char*>(condition);
    if (at >= goneBegin.load() && at < goneEnd.load())
        ++wakeUpsOfGoneLoops;
    return real(realSignal, "pthread_cond_signal")(condition);
}

namespace {

// What the loop does while the worker runs: it turns without sleeping, so that it takes a posted
// callback the moment it is there rather than when it is woken (as a patch run does, yielding
// once per object); or it sleeps until a timer a millisecond away, so that it may wake by itself
// right after a post and before the post's wake-up.
enum class Meanwhile { spin, tick };

void keepBusy(core::EventLoop& loop, Meanwhile meanwhile, std::shared_ptr<bool> done)
{
    auto delay = meanwhile == Meanwhile::spin ? std::chrono::nanoseconds(0) : std::chrono::milliseconds(1);
    loop.startTimer(delay, [&loop, meanwhile, done] {
        if (!*done)
            keepBusy(loop, meanwhile, done);
    });
}

core::Task<int> offloadedMeanwhile(core::EventLoop& loop, Meanwhile meanwhile)
{
    auto done = std::make_shared<bool>(false);
    keepBusy(loop, meanwhile, done);
    int value = co_await core::offload([] { return 1; });
    *done = true;
    co_return value;
}

// The UI loop with a platform whose wait is a condition variable, both in one object, so that a
// wake-up of the platform after the loop's end is a wake-up of the gone object too.
class UiLoopOnCondition final : public core::EventLoop {
public:
    void post(Callback callback) override { loop_.post(std::move(callback)); }
    TimerId startTimer(std::chrono::nanoseconds delay, Callback callback) override
    {
        return loop_.startTimer(delay, std::move(callback));
    }
    void cancelTimer(TimerId timer) override { loop_.cancelTimer(timer); }

    template <typename T>
    T run(core::Task<T> task)
    {
        core::CurrentLoopScope scope(*this);
        task.start();
        while (!task.done())
            loop_.turn();
        return task.result();
    }

private:
    class Platform final : public engine::UiLoop::Platform {
    public:
        void pollEvents() override {}
        bool waitEvents(engine::UiLoop::Nanos timeout) override
        {
            std::unique_lock lock(mutex_);
            auto woken = [this] { return std::exchange(woken_, false); };
            if (timeout < engine::UiLoop::Nanos(0))
                condition_.wait(lock, woken);
            else
                condition_.wait_for(lock, timeout, woken);
            return true;
        }
        void wake() override
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
            condition_.notify_one();
        }

    private:
        std::mutex mutex_;
        std::condition_variable condition_;
        bool woken_ = false;
    };

    Platform platform_;
    engine::UiLoop loop_{platform_};
};

template <typename Loop>
void endLoopsRightAfterTheirLastPost(Meanwhile meanwhile)
{
    loopThread = pthread_self();
    wakeUpsOfGoneLoops = 0;
    pauseAfterUnlock = true;
    for (int i = 0; i < 20; ++i) {
        auto loop = std::make_unique<Loop>();
        int value = loop->run(offloadedMeanwhile(*loop, meanwhile));
        auto begin = reinterpret_cast<std::uintptr_t>(loop.get());
        loop.reset();
        goneBegin = reinterpret_cast<const char*>(begin);
        goneEnd = reinterpret_cast<const char*>(begin + sizeof(Loop));
        // Whatever the worker still does with the loop, it does within its pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        goneBegin = nullptr;
        goneEnd = nullptr;
        EXPECT_EQ(value, 1);
    }
    pauseAfterUnlock = false;
    EXPECT_EQ(wakeUpsOfGoneLoops.load(), 0) << "the worker woke a loop after it was destroyed";
}

TEST(LoopLifetime, RunLoopIsDoneWithOnceItsTaskHasFinished)
{
    endLoopsRightAfterTheirLastPost<core::RunLoop>(Meanwhile::spin);
    endLoopsRightAfterTheirLastPost<core::RunLoop>(Meanwhile::tick);
}

// On virtual time a timer never makes the loop sleep: ticking is spinning there.
TEST(LoopLifetime, TestLoopIsDoneWithOnceItsTaskHasFinished)
{
    endLoopsRightAfterTheirLastPost<core::TestLoop>(Meanwhile::spin);
}

TEST(LoopLifetime, UiLoopIsDoneWithOnceItsTaskHasFinished)
{
    endLoopsRightAfterTheirLastPost<UiLoopOnCondition>(Meanwhile::spin);
    endLoopsRightAfterTheirLastPost<UiLoopOnCondition>(Meanwhile::tick);
}

} // namespace
