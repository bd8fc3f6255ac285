/*
 * Keeps one unowned loop pointer per thread, which lets awaitables find their loop without being
 * given it.
 */
#include "core/event_loop.h"

#include <cassert>
#include <utility>

namespace core {

namespace {
thread_local EventLoop* threadLoop = nullptr;
}

EventLoop& currentLoop()
{
    assert(threadLoop && "no event loop is set for this thread");
    return *threadLoop;
}

EventLoop* setCurrentLoop(EventLoop* loop)
{
    return std::exchange(threadLoop, loop);
}

} // namespace core
