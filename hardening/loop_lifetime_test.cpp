#include "core/run_loop.h"
#include "core/test_loop.h"
#include "core/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

// Keeps the loop turning, so that it takes a posted callback the moment it is there rather than
// when it is woken (as a patch run does, yielding once per object).
void spin(core::EventLoop& loop, std::shared_ptr<bool> done)
{
    loop.startTimer(std::chrono::nanoseconds(0), [&loop, done] {
        if (!*done)
            spin(loop, done);
    });
}

core::Task<int> offloadedWhileSpinning(core::EventLoop& loop)
{
    auto done = std::make_shared<bool>(false);
    spin(loop, done);
    int value = co_await core::offload([] { return 1; });
    *done = true;
    co_return value;
}

template <typename Loop>
void endLoopsRightAfterTheirLastPost()
{
    loopThread = pthread_self();
    wakeUpsOfGoneLoops = 0;
    pauseAfterUnlock = true;
    for (int i = 0; i < 20; ++i) {
        auto loop = std::make_unique<Loop>();
        int value = loop->run(offloadedWhileSpinning(*loop));
        auto begin = reinterpret_cast<const char*>(loop.get());
        loop.reset();
        goneBegin = begin;
        goneEnd = begin + sizeof(Loop);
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
    endLoopsRightAfterTheirLastPost<core::RunLoop>();
}

TEST(LoopLifetime, TestLoopIsDoneWithOnceItsTaskHasFinished)
{
    endLoopsRightAfterTheirLastPost<core::TestLoop>();
}

} // namespace
