// What a bus keeps of its sticks whatever the way they reach the host: their
// models and presence under one lock, the request hook, and how a stick comes
// back after leaving by itself. Node is the bus's own record of a stick, with
// at least `model` and `present`.
#ifndef VSTICK_STICKBUS_H
#define VSTICK_STICKBUS_H

#include "busadapter.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vstick {

template <typename Node> class StickBus : public BusAdapter {
public:
    explicit StickBus(Options options) : options_(std::move(options)) {}

    bool plugged() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return nodes_.front()->present;
    }

    bool waitUnplugged(int timeoutMs) const override {
        std::unique_lock<std::mutex> lock(mutex_);
        return presenceChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                         [this] { return !nodes_.front()->present; });
    }

    // The model lock guards these settings: a request that makes the stick
    // leave reads them under it.
    void setReturn(int afterMs, ReturnMode mode) override {
        std::lock_guard<std::mutex> lock(mutex_);
        options_.returnAfterMs = afterMs;
        options_.returnAs = mode;
    }

    std::vector<TraceEntry> trace() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<TraceEntry> all;
        for (const auto& node : nodes_)
            all.insert(all.end(), node->model->trace().begin(), node->model->trace().end());
        std::stable_sort(all.begin(), all.end(), [](const TraceEntry& a, const TraceEntry& b) {
            return a.timeMs < b.timeMs;
        });
        return all;
    }

    void clearTrace() override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& node : nodes_)
            node->model->clearTrace();
    }

    void setRequestHook(std::function<void(const TraceEntry&)> hook) override {
        std::lock_guard<std::mutex> lock(mutex_);
        requestHook_ = std::move(hook);
    }

protected:
    void visitStick(const std::function<void(Bootloader&)>& f) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        f(*nodes_.front()->model);
    }

    // The next stick's record, its model numbered by its place on the bus.
    Node& addStick(Options options) {
        auto node = std::make_unique<Node>();
        node->model = std::make_unique<Bootloader>(std::move(options), Bootloader::steadyClockMs,
                                                   int(nodes_.size()));
        nodes_.push_back(std::move(node));
        return *nodes_.back();
    }

    // The second stick of the SecondDevice fault: the main one's timing, no
    // faults.
    Options secondStickOptions() const {
        Options second;
        second.profile = options_.profile;
        second.serial = kSecondSerial;
        return second;
    }

    Options options_;
    std::vector<std::unique_ptr<Node>> nodes_; // the main stick, then the second one
    mutable std::mutex mutex_; // models, presence, the request hook, and the bus's own records
    std::function<void(const TraceEntry&)> requestHook_;
    mutable std::condition_variable presenceChanged_;
};

} // namespace vstick

#endif
