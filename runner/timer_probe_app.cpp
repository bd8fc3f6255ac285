// A stand-in application module for the tests of the engine's loop on Windows. Its entry starts
// three checks and, when they are over, posts the thread's quit message with a bit set of what held:
//   1: a chain of 2000 one-microsecond timers ended before a one-second timer started with it;
//   2: a post from another thread woke the idle loop;
//   4: a frame asked for was drawn.

#include "engine/app_abi.h"

#include <windows.h>

#include <chrono>
#include <thread>

namespace {

const QmAppHost* host = nullptr;
int result = 0;
int stepsLeft = 2000;
bool slowTimerFired = false;
bool frameAsked = false;

void finish(void*, int run)
{
    if (run)
        PostQuitMessage(result);
}

void postedFromThread(void*, int run)
{
    if (!run)
        return;
    result |= 2;
    frameAsked = true;
    host->scheduleFrame(host->context);
}

void slowTimer(void*, int run)
{
    if (run)
        slowTimerFired = true;
}

void step(void*, int run)
{
    if (!run)
        return;
    if (--stepsLeft > 0) {
        host->startTimer(host->context, 1000, &step, nullptr);
        return;
    }
    if (!slowTimerFired)
        result |= 1;
    // Nothing is left to do now: the loop waits until the thread's post wakes it.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        host->post(host->context, &postedFromThread, nullptr);
    }).detach();
}

int frame(void*, int64_t, const QmFrameBuffer* buffer, QmDirtyRect* dirty)
{
    if (!frameAsked || !buffer->pixels)
        return 0;
    frameAsked = false;
    result |= 4;
    buffer->pixels[0] = 0xFF336699u;
    dirty[0] = QmDirtyRect{0, 0, 1, 1};
    host->post(host->context, &finish, nullptr);
    return 1;
}
void metricsChanged(void*, int32_t, int32_t, double) {}
void pointer(void*, int32_t, double, double, int32_t) {}
void key(void*, int32_t, int32_t, int32_t) {}
void fontsChanged(void*) {}
void shutdown(void*) {}

} // namespace

extern "C" QM_APP_EXPORT int quillmendAppMain(const QmAppHost* appHost, int, const char* const*)
{
    host = appHost;
    static const QmAppCallbacks callbacks{nullptr, &frame, &metricsChanged, &pointer, &key, &fontsChanged, &shutdown};
    host->setCallbacks(host->context, &callbacks);
    host->startTimer(host->context, 1'000'000'000, &slowTimer, nullptr);
    host->startTimer(host->context, 1000, &step, nullptr);
    return 0;
}
