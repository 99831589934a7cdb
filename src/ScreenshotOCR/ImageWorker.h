#pragma once

#include "Async/SerialExecutor.h"

namespace tessary {

// The worker that decodes, scales and encodes screenshots, off the main thread.
async::SerialExecutor& imageWorker();

} // namespace tessary
