#include "engine/ui_loop.h"

#include "core/spawn.h"
#include "core/task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using engine::UiLoop;
using Nanos = UiLoop::Nanos;

// A window system in virtual time: waiting moves the clock, input arrives at given times, and a
// wait shorter than a millisecond does not look at the queue (as on a real system).
class FakePlatform : public UiLoop::Platform {
public:
    Nanos now{0};
    std::vector<std::pair<Nanos, std::function<void()>>> input;
    std::vector<Nanos> polls;
    int endlessWaits = 0;
    UiLoop* loop = nullptr;

    void pollEvents() override
    {
        polls.push_back(now);
        for (auto& [at, event] : input)
            if (event && at <= now)
                std::exchange(event, nullptr)();
    }
    bool waitEvents(Nanos timeout) override
    {
        if (timeout < Nanos(0)) {
            ++endlessWaits;
            loop->quit();
            return true;
        }
        now += timeout;
        if (timeout < 1ms)
            return false;
        pollEvents();
        return true;
    }
    void wake() override {}
};

class UiLoopTest : public testing::Test {
protected:
    UiLoopTest() : loop(platform, [this] { return platform.now; }) { platform.loop = &loop; }

    void turnUntil(const std::function<bool()>& done, int limit = 10'000'000)
    {
        for (int i = 0; i < limit && !done(); ++i)
            loop.turn();
        ASSERT_TRUE(done()) << "did not finish within " << limit << " turns";
    }

    FakePlatform platform;
    UiLoop loop;
    core::CurrentLoopScope scope{loop};
};

core::Task<void> steps(std::string name, int count, std::vector<std::string>& log, int& finished)
{
    for (int i = 0; i < count; ++i) {
        log.push_back(name + std::to_string(i));
        co_await core::delay(1us);
    }
    ++finished;
}

TEST_F(UiLoopTest, tasksInterleaveAtTheirWaits)
{
    std::vector<std::string> log;
    int finished = 0;
    core::spawn(steps("a", 3, log, finished));
    core::spawn(steps("b", 3, log, finished));
    turnUntil([&] { return finished == 2; });
    EXPECT_EQ(log, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
}

TEST_F(UiLoopTest, aShortTimerComesAfterWhatIsPending)
{
    std::vector<std::string> log;
    loop.startTimer(5ms, [&] { log.push_back("5ms"); });
    loop.startTimer(1us, [&] { log.push_back("1us"); });
    loop.post([&] {
        log.push_back("posted");
        loop.post([&] { log.push_back("posted by posted"); });
    });
    // The microsecond has passed by the next turn, as it has on any real machine: the timer runs
    // after what was pending then, and before what that posted in its turn.
    platform.now += 2us;
    turnUntil([&] { return log.size() == 4; });
    EXPECT_EQ(log, (std::vector<std::string>{"posted", "1us", "posted by posted", "5ms"}));
    EXPECT_GE(platform.now, 5ms) << "no timer fires early";
    EXPECT_LT(platform.now, 6ms) << "and a long one is not rounded up by a tick";
}

TEST_F(UiLoopTest, cancelledTimersNeverRun)
{
    bool ran = false;
    auto id = loop.startTimer(1ms, [&] { ran = true; });
    loop.cancelTimer(id);
    loop.startTimer(2ms, [] {});
    turnUntil([&] { return platform.now >= 2ms; });
    EXPECT_FALSE(ran);
}

// The application's immediate timers come as a plain function and its data: each is told once,
// run (1) or released unrun (0), whether it runs, is cancelled or is dropped with the loop's queue.
TEST_F(UiLoopTest, plainImmediateTimersAreToldOnceRunOrReleased)
{
    struct Told {
        std::vector<std::string>* log;
        std::string name;
    };
    auto tell = [](void* data, int run) {
        auto* told = static_cast<Told*>(data);
        told->log->push_back(told->name + (run ? " ran" : " released"));
    };
    std::vector<std::string> log;
    Told first{&log, "first"}, cancelled{&log, "cancelled"}, last{&log, "last"}, dropped{&log, "dropped"};
    loop.startImmediate(tell, &first);
    loop.startTimer(1us, [&] { log.push_back("callback ran"); });
    auto id = loop.startImmediate(tell, &cancelled);
    loop.startImmediate(tell, &last);
    loop.cancelTimer(id);
    turnUntil([&] { return log.size() == 4; });
    loop.startImmediate(tell, &dropped);
    loop.clear();
    loop.turn();
    EXPECT_EQ(log, (std::vector<std::string>{"cancelled released", "first ran", "callback ran", "last ran", "dropped released"}));
}

// The patch run's shape: a little work per object, then one microsecond's wait.
core::Task<void> perObject(int objects, FakePlatform& platform, int& done, bool& finished)
{
    for (int i = 0; i < objects; ++i) {
        platform.now += 5us;
        ++done;
        co_await core::delay(1us);
    }
    finished = true;
}

TEST_F(UiLoopTest, aYieldPerObjectLetsFramesAndInputThrough)
{
    std::vector<Nanos> frames;
    // A spinner: every frame asks for the next.
    loop.setFrameCallback([&](Nanos at) {
        frames.push_back(at);
        loop.scheduleFrame();
    });
    loop.scheduleFrame();
    int done = 0, doneAtInput = -1;
    Nanos inputAt{-1};
    platform.input.emplace_back(30ms, [&] {
        doneAtInput = done;
        inputAt = platform.now;
    });
    constexpr int objects = 20'000; // 5 us each: 100 ms of work at least
    bool finished = false;
    core::spawn(perObject(objects, platform, done, finished));
    turnUntil([&] { return finished; });

    Nanos elapsed = platform.now;
    EXPECT_GE(frames.size(), std::size_t(elapsed / 16'667us)) << "frames at the display's rate during the run";
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_GE(frames[i] - frames[i - 1], 16'667us) << "and not faster";

    ASSERT_GE(inputAt, 30ms) << "the input was handled";
    EXPECT_LT(inputAt - 30ms, 1100us) << "within about a millisecond";
    EXPECT_LT(doneAtInput, objects) << "while the run went on";

    // The queue is looked at about once a millisecond, not once per object.
    EXPECT_LT(platform.polls.size(), std::size_t(elapsed / 1ms) + 10);
    EXPECT_GT(platform.polls.size(), std::size_t(elapsed / 1ms) / 2);
}

TEST_F(UiLoopTest, anIdleLoopWaitsWithoutLimit)
{
    bool drawn = false;
    loop.setFrameCallback([&](Nanos) { drawn = true; });
    loop.scheduleFrame();
    loop.run();
    EXPECT_TRUE(drawn);
    EXPECT_EQ(platform.endlessWaits, 1) << "nothing to do: sleep until an event, no polling";
    EXPECT_LT(loop.stats().turns, 5u);
}

TEST_F(UiLoopTest, aFrameRightAfterAFrameWaitsForTheDisplay)
{
    int frames = 0;
    loop.setFrameCallback([&](Nanos) { ++frames; });
    loop.scheduleFrame();
    loop.turn();
    ASSERT_EQ(frames, 1);
    loop.scheduleFrame();
    Nanos before = platform.now;
    turnUntil([&] { return frames == 2; }, 100);
    EXPECT_GE(platform.now - before, 16'667us);
    EXPECT_LT(loop.stats().turns, 10u) << "it slept until the frame was due rather than spinning";
}

} // namespace
