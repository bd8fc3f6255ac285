#pragma once

#include "core/task.h"

#include <exception>
#include <functional>

namespace core {

// Starts `task` now and lets it run on by itself; nobody awaits it. Its frame is freed when it
// finishes. A failure goes to `onFailure`, or is dropped when none is given.
void spawn(Task<void> task, std::function<void(std::exception_ptr)> onFailure = {});

} // namespace core
