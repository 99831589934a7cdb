#pragma once

// The async toolkit in one include.
//
// A GCC 12 defect every coroutine in this project must stay clear of: a lambda (or any braced aggregate
// temporary) written inside a co_await operand is destroyed twice, so its captures' reference counts drop
// twice. Name it in a statement of its own and pass the name:
//
//     auto op = [reply] { return readAll(reply); };                 // not inside the co_await
//     auto v = co_await awaitWithTimeout<QByteArray>(limit, true, st, onLate, op);
//
// Same for `co_await spawn(ctx, [x] { ... }).join()`: name the lambda first.
//
// A second one: a suspending co_await that is itself the condition of an `if` or a `while`
// (`if (co_await x)`, `if (!co_await x)`, `while (co_await x)`) resumes into a null frame pointer, for
// every kind of awaitable. Await into a named variable first, then test it:
//
//     const bool slept = co_await sleepFor(limit, st);   // not `if (co_await sleepFor(...))`
//     if (!slept) ...
//
// A declaration as the condition is compiled correctly, and is the stream loop's idiom:
//
//     while (auto frame = co_await stream->next(st)) { ... }
//
// And one of QCoro 0.8: `co_return x;` moves from x even when x is a member, a capture or a reference
// (its return_value takes a forwarding reference and moves). Return a local copy of anything still held.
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
