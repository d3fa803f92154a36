#include "flasher_thread.h"

#include <utility>

FlasherThread::FlasherThread(std::unique_ptr<flasher> worker)
    : worker_(std::move(worker))
{
    worker_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::started, worker_.get(), &flasher::doWork);
    // The run is over once sendend() is out: its thread ends at once, without a
    // detour through the owner's event loop, which may be waiting for it.
    QObject::connect(worker_.get(), &flasher::sendend, &thread_, &QThread::quit, Qt::DirectConnection);
}

FlasherThread::~FlasherThread()
{
    thread_.wait();
}
