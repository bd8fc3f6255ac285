#pragma once

#include "core/event_loop.h"
#include "core/loop_core.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace engine {

// The engine's UI event loop: the application's tasks, its timers, the platform's event queue and
// the frames, all on the UI thread.
//
// One turn: look at the platform's queue (at most once per pollInterval, about a millisecond, not
// on every turn), run what was posted, fire the timers that are due, draw a frame when one was asked
// for and the display is ready for it, and sleep only when nothing is ready. A timer shorter than
// the platform's timer resolution is due by the next turn, so a task that waits one microsecond per
// object gets one turn per object, and frames and input go on in between.
class UiLoop final : public core::EventLoop {
public:
    using Nanos = std::chrono::nanoseconds;
    // Timers shorter than this do not wait on the clock: they are due by the next turn.
    static constexpr Nanos resolution = std::chrono::microseconds(100);

    // What the loop needs of the window system.
    class Platform {
    public:
        virtual ~Platform() = default;
        // Handles every event waiting in the platform's queue.
        virtual void pollEvents() = 0;
        // Sleeps until an event arrives, wake() is called, or `timeout` has passed; a negative
        // timeout waits without limit. Must not oversleep a short timeout by a timer tick. Returns
        // whether it looked at the queue (and handled what was there), which a wait shorter than
        // the platform's own timer need not do.
        virtual bool waitEvents(Nanos timeout) = 0;
        // Ends a waitEvents early. Any thread.
        virtual void wake() = 0;
    };

    using Clock = std::function<Nanos()>;
    // The steady clock, in nanoseconds.
    static Nanos steadyNow();

    explicit UiLoop(Platform& platform, Clock clock = &UiLoop::steadyNow);
    ~UiLoop() override;
    UiLoop(const UiLoop&) = delete;
    UiLoop& operator=(const UiLoop&) = delete;

    void post(Callback callback) override { core_.post(std::move(callback)); }
    TimerId startTimer(std::chrono::nanoseconds delay, Callback callback) override
    {
        // A timer due by the next turn needs no clock.
        return core_.startTimer(core_.isImmediate(delay) ? Nanos(0) : clock_(), delay, std::move(callback));
    }
    void cancelTimer(TimerId timer) override { core_.cancelTimer(timer); }
    TimerId resumeAfter(std::chrono::nanoseconds delay, std::coroutine_handle<> awaiting) override;

    // Whether a timer of `delay` is due by the next turn, without waiting on the clock.
    static constexpr bool isImmediate(Nanos delay) { return delay < resolution; }
    // A timer due by the next turn that runs `function(data, 1)`, or `function(data, 0)` when it is
    // cancelled or dropped unrun; queuing it allocates nothing.
    TimerId startImmediate(core::LoopCore::TaskFunction function, void* data) { return core_.startImmediate(function, data); }

    // Frames: `draw` runs in a turn after scheduleFrame, no sooner than frameInterval after the last.
    void setFrameCallback(std::function<void(Nanos frameTime)> draw) { draw_ = std::move(draw); }
    void setFrameInterval(Nanos interval) { frameInterval_ = interval; }
    void scheduleFrame();
    bool frameScheduled() const { return frameScheduled_; }

    void setPollInterval(Nanos interval) { pollInterval_ = interval; }

    // One turn, as described above; sleeps when nothing was ready.
    void turn();
    // Turns until quit() is called.
    void run();
    void quit();
    bool quitting() const { return quit_; }

    // Drops everything posted and every timer without running them (their callbacks are destroyed).
    void clear();

    struct Stats {
        std::uint64_t turns = 0;
        std::uint64_t polls = 0;
        std::uint64_t frames = 0;
        std::uint64_t waits = 0;
    };
    const Stats& stats() const { return stats_; }

private:
    // The time of this turn: the clock itself, or on a busy loop the time read a few turns ago.
    Nanos turnTime();
    // After a sleep: the clock itself, and reading it on each turn again until turns are seen short.
    Nanos readClock();

    // Sleeps in the platform's wait, woken by its wake(): only a sleeping loop is woken, so that
    // posting to a busy loop costs no platform event.
    class PlatformWait final : public core::WaitPolicy {
    public:
        explicit PlatformWait(Platform& platform) : platform_(platform) {}
        void wait(std::unique_lock<std::mutex>& lock, Nanos timeout) override;
        void wake() override { platform_.wake(); }
        bool looked = false; // whether the last wait looked at the platform's queue

    private:
        Platform& platform_;
    };

    Platform& platform_;
    Clock clock_;
    PlatformWait wait_{platform_};
    core::LoopCore core_{wait_, resolution};
    std::function<void(Nanos)> draw_;
    Nanos frameInterval_ = std::chrono::microseconds(16667);
    Nanos pollInterval_ = std::chrono::milliseconds(1);
    Nanos lastFrame_{INT64_MIN / 2};
    Nanos lastPoll_{INT64_MIN / 2};
    // The clock is read once every `turnsPerRead_` turns, as many as take about clockReadSpan (at
    // most 16: turns that grow long all at once run late by 16 of them at worst); the turns in
    // between use the time read last. A turn that drew a frame is followed by a read.
    static constexpr Nanos clockReadSpan = std::chrono::microseconds(20);
    static constexpr unsigned maxTurnsPerRead = 16;
    unsigned turnsPerRead_ = 1;
    unsigned turnsSinceRead_ = 0;
    Nanos lastRead_{INT64_MIN / 2};
    bool frameScheduled_ = false;
    bool quit_ = false;
    Stats stats_;
};

} // namespace engine
