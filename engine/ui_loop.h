#pragma once

#include "core/event_loop.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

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

    void post(Callback callback) override;
    TimerId startTimer(std::chrono::nanoseconds delay, Callback callback) override;
    void cancelTimer(TimerId timer) override;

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
    bool runPosted();
    bool fireDueTimers(Nanos now);
    bool fireImmediateTimers();

    Platform& platform_;
    Clock clock_;
    std::mutex mutex_;
    std::deque<Callback> posted_;
    std::atomic<bool> hasPosted_{false}; // set with a post, so that a turn without posts takes no lock
    std::map<std::pair<Nanos, TimerId>, Callback> timers_;
    std::map<TimerId, Nanos> timerDue_;
    // Timers shorter than the resolution, in the order they were started; run on the next turn.
    std::vector<std::pair<TimerId, Callback>> immediate_;
    std::vector<std::pair<TimerId, Callback>> runningImmediate_;
    TimerId nextTimer_ = 1;
    std::function<void(Nanos)> draw_;
    Nanos frameInterval_ = std::chrono::microseconds(16667);
    Nanos pollInterval_ = std::chrono::milliseconds(1);
    Nanos lastFrame_{INT64_MIN / 2};
    Nanos lastPoll_{INT64_MIN / 2};
    bool frameScheduled_ = false;
    bool sleeping_ = false; // guarded by mutex_: a post must wake the platform's wait
    bool quit_ = false;
    Stats stats_;
};

} // namespace engine
