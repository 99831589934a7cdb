#pragma once

// The async toolkit in one include.
#include "Async/AsyncStream.h"
#include "Async/AwaitWithTimeout.h"
#include "Async/Cancelled.h"
#include "Async/ContinuousClock.h"
#include "Async/Drain.h"
#include "Async/LockedBox.h"
#include "Async/OneShot.h"
#include "Async/Post.h"
#include "Async/SerialExecutor.h"
#include "Async/Sleep.h"
#include "Async/TaskGroup.h"
#include "Async/TaskHandle.h"
