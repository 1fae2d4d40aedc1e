#include "busevents.h"

#include <algorithm>
#include <utility>

namespace vstick {

BusEvents::BusEvents() : thread_([this] { loop(); }) {}

BusEvents::~BusEvents() {
    stop();
}

void BusEvents::schedule(Clock::time_point at, std::function<void()> action) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({at, std::move(action)});
    }
    changed_.notify_all();
}

// Also waits for an event that the thread has already taken, so that it cannot
// change the bus after the plug or unplug that cancelled it.
void BusEvents::cancel() {
    std::unique_lock<std::mutex> lock(mutex_);
    events_.clear();
    changed_.wait(lock, [this] { return !running_; });
}

// Lets the event under way finish and drops the others; an adapter stops its
// events before it takes its sticks apart, which its members' own destruction
// would do too late.
void BusEvents::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void BusEvents::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (events_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto next = std::min_element(events_.begin(), events_.end(),
                                     [](const Event& a, const Event& b) { return a.at < b.at; });
        if (next->at > Clock::now()) {
            changed_.wait_until(lock, next->at);
            continue;
        }
        Event event = std::move(*next);
        events_.erase(next);
        running_ = true;
        lock.unlock();
        event.action();
        lock.lock();
        running_ = false;
        changed_.notify_all();
    }
}

} // namespace vstick
