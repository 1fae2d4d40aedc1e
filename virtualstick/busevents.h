// What a bus does later by itself, on a thread of its own: plugging the sticks
// in after a delay, a stick leaving the bus after its answer, and its return.
// The actions run one at a time in the order of their times.
#ifndef VSTICK_BUSEVENTS_H
#define VSTICK_BUSEVENTS_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vstick {

class BusEvents {
public:
    using Clock = std::chrono::steady_clock;

    BusEvents();
    ~BusEvents();
    BusEvents(const BusEvents&) = delete;
    BusEvents& operator=(const BusEvents&) = delete;

    void schedule(Clock::time_point at, std::function<void()> action);
    void cancel();
    void stop();

private:
    struct Event {
        Clock::time_point at;
        std::function<void()> action;
    };

    void loop();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    bool running_ = false; // the thread has taken an event and not finished it
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace vstick

#endif
