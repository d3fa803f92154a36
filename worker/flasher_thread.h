// A flasher on a thread of its own, as both the window and the tests run one: the
// thread carries out doWork once when started and ends as soon as the run has sent
// sendend(). The owner connects the worker's signals before start().
#pragma once

#include <QThread>
#include <memory>

#include "flasher.h"

class FlasherThread {
public:
    explicit FlasherThread(std::unique_ptr<flasher> worker);
    // Waits for a started run to end: ask it to stop first to make that quick.
    ~FlasherThread();

    FlasherThread(const FlasherThread&) = delete;
    FlasherThread& operator=(const FlasherThread&) = delete;

    const flasher* worker() const { return worker_.get(); }
    void start() { thread_.start(); }
    void requestStop() { worker_->requestStop(); }
    bool isFinished() const { return thread_.isFinished(); }

private:
    QThread thread_;
    std::unique_ptr<flasher> worker_;
};
