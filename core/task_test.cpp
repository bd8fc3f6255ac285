/*
 * Exercises tasks, both loops, offloading, spawning and value notifiers. Most cases run on
 * TestLoop, whose virtual time lets them state the exact order of events; two use RunLoop and the
 * real clock. Those that spawn set the current loop themselves, since delay() looks it up when
 * called and only run() would otherwise set it.
 */
#include "core/observable.h"
#include "core/run_loop.h"
#include "core/spawn.h"
#include "core/task.h"
#include "core/test_loop.h"
#include "core/worker.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

core::Task<int> answer()
{
    co_return 42;
}

core::Task<int> failing()
{
    throw std::runtime_error("cannot read file x");
    // Never reached, but it makes this a coroutine, so the throw is kept in the promise until the
    // task is awaited instead of leaving the call.
    co_return 0;
}

// The caller's log must outlive the task, which keeps a reference to it; name is held in the frame
// across the waits.
core::Task<void> worker(std::vector<std::string>& log, std::string name, int steps, std::chrono::nanoseconds wait)
{
    for (int i = 0; i < steps; ++i) {
        log.push_back(name + std::to_string(i));
        co_await core::delay(wait);
    }
}

TEST(Task, IsLazyUntilAwaited)
{
    bool started = false;
    auto make = [&]() -> core::Task<int> {
        started = true;
        co_return 1;
    };
    core::TestLoop loop;
    auto task = make();
    EXPECT_FALSE(started);
    EXPECT_EQ(loop.run(std::move(task)), 1);
    EXPECT_TRUE(started);
}

TEST(Task, PassesValueAndFailureToTheAwaiter)
{
    core::TestLoop loop;
    auto outer = []() -> core::Task<std::string> {
        int value = co_await answer();
        try {
            co_await failing();
        } catch (const std::runtime_error& error) {
            co_return std::to_string(value) + " " + error.what();
        }
        co_return "no failure";
    };
    EXPECT_EQ(loop.run(outer()), "42 cannot read file x");
    EXPECT_THROW(loop.run(failing()), std::runtime_error);
}

TEST(Task, LongChainsOfAwaitsComplete)
{
    struct Chain {
        static core::Task<int> depth(int n)
        {
            if (n == 0)
                co_return 0;
            // 5001 frames are alive at once when depth(0) is reached; each level then adds 1 to
            // its 0 on the way back.
            co_return 1 + co_await depth(n - 1);
        }
    };
    core::TestLoop loop;
    EXPECT_EQ(loop.run(Chain::depth(5000)), 5000);
}

TEST(TestLoop, TasksInterleaveOnlyAtTheirWaits)
{
    core::TestLoop loop;
    std::vector<std::string> log;
    core::CurrentLoopScope scope(loop);
    core::spawn(worker(log, "a", 3, 1us));
    core::spawn(worker(log, "b", 2, 1us));
    EXPECT_EQ(log, (std::vector<std::string>{"a0", "b0"}));
    loop.advance(10us);
    // At 1us both timers are due and a's was started first, giving a1 and b1; at 2us a logs a2
    // while b, with 2 steps, ends.
    EXPECT_EQ(log, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2"}));
}

TEST(TestLoop, TimersFireInOrderOfDueTimeNotBeforeIt)
{
    core::TestLoop loop;
    std::vector<int> fired;
    loop.startTimer(30us, [&] { fired.push_back(30); });
    loop.startTimer(10us, [&] { fired.push_back(10); });
    auto cancelled = loop.startTimer(20us, [&] { fired.push_back(20); });
    loop.cancelTimer(cancelled);
    loop.advance(9us);
    EXPECT_TRUE(fired.empty());
    loop.advance(1us);
    EXPECT_EQ(fired, (std::vector<int>{10}));
    loop.advance(100us);
    EXPECT_EQ(fired, (std::vector<int>{10, 30}));
}

TEST(TestLoop, PostedWorkRunsBeforeAShortTimerStartedAfterIt)
{
    core::TestLoop loop;
    std::vector<std::string> log;
    loop.startTimer(1us, [&] { log.push_back("timer"); });
    // The timer is started first but is due at 1us, and advance() empties the queue at time 0
    // before it moves the clock.
    loop.post([&] { log.push_back("posted"); });
    loop.advance(1us);
    EXPECT_EQ(log, (std::vector<std::string>{"posted", "timer"}));
}

TEST(Offload, RunsOnTheWorkerAndResumesOnTheLoopThread)
{
    core::TestLoop loop;
    auto loopThread = std::this_thread::get_id();
    auto task = [&]() -> core::Task<bool> {
        auto workThread = co_await core::offload([] { return std::this_thread::get_id(); });
        co_return workThread != loopThread && std::this_thread::get_id() == loopThread;
    };
    EXPECT_TRUE(loop.run(task()));
}

TEST(Offload, CarriesTheWorkersFailure)
{
    core::RunLoop loop;
    auto task = []() -> core::Task<void> {
        co_await core::offload([]() -> int { throw std::runtime_error("disk full"); });
    };
    try {
        loop.run(task());
        FAIL() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "disk full");
    }
}

TEST(RunLoop, RunsTimersAndPostsFromOtherThreads)
{
    core::RunLoop loop;
    auto task = [&]() -> core::Task<int> {
        int total = 0;
        for (int i = 0; i < 1000; ++i) {
            // Below RunLoop's resolution of 100us, so these 1000 waits never sleep on the clock.
            co_await core::delay(1us);
            ++total;
        }
        std::thread poster([&] { loop.post([&] { total += 1000; }); });
        poster.join();
        // The posted callback cannot run while this coroutine holds the thread. The wait gives it
        // a turn, which runs posts before due timers, so the total is 1000 + 1000.
        co_await core::delay(2ms);
        co_return total;
    };
    EXPECT_EQ(loop.run(task()), 2000);
}

TEST(Spawn, HandsAFailureToItsHandler)
{
    core::TestLoop loop;
    core::CurrentLoopScope scope(loop);
    std::string seen;
    // This closure is destroyed before the coroutine resumes, so a capture read after the wait
    // would dangle; it has none.
    core::spawn([]() -> core::Task<void> {
        co_await core::delay(1us);
        throw std::runtime_error("late failure");
    }(), [&](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            seen = error.what();
        }
    });
    EXPECT_EQ(seen, "");
    loop.advance(1us);
    EXPECT_EQ(seen, "late failure");
}

TEST(ValueNotifier, TellsListenersOnlyOnChange)
{
    core::ValueNotifier<std::string> text("Chargement des ressources");
    int told = 0;
    auto id = text.addListener([&] { ++told; });
    text.setValue("Chargement des ressources");
    EXPECT_EQ(told, 0);
    text.setValue("bottle_01");
    // An equal value again, so the count stays at the 1 of the call before.
    text.setValue("bottle_01");
    EXPECT_EQ(told, 1);
    text.removeListener(id);
    text.setValue("other");
    EXPECT_EQ(told, 1);
}

} // namespace
