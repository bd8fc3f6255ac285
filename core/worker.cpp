#include "core/worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace core {

namespace {

// One background thread for the process, started on first use and joined when the process ends.
class WorkerThread {
public:
    WorkerThread() : thread_([this] { serve(); }) {}
    ~WorkerThread()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }

    void submit(std::function<void()> job)
    {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    void serve()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty())
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

void runOnWorker(std::function<void()> job)
{
    // Never destroyed: a static destructor that joined the thread would run while the process
    // exits, after Windows has ended every other thread, and would wait for ever in a DLL.
    static WorkerThread* worker = new WorkerThread;
    worker->submit(std::move(job));
}

} // namespace core
