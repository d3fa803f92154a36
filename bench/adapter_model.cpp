#include "adapter_model.h"

#include <thread>

void AdapterModel::drain_output()
{
    inner().drain_output();
    ++*drains_;
    if (drainDelay_.count() > 0) {
        std::this_thread::sleep_for(drainDelay_);
    }
}
