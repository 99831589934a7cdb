"""The mutants of the async toolkit: each breaks one behavioural rule (design/async.md, rules 1, 2, 4, 5, 7)
or one contract beside the shapes. An entry: (id, what it breaks, edits), an edit: (file in src/Async, exact
text, replacement). run.py applies one mutant at a time; the suite must fail for every one."""
M = []
def m(id, what, *edits): M.append((id, what, edits))

m("R1-eager-spawn", "rule 1: spawn runs the body inline",
  ("TaskHandle.h", "detail::post(ctx, [starter] { starter->start(); });", "starter->start(); (void)ctx;"))
m("R2-inline-wake-on-own-thread", "rule 2: a wake-up on the waiter's own thread resumes it inline (cancel() re-enters)",
  ("Waiter.h", "        postResume(context_, handle_);",
   "        if (context_->thread() == QThread::currentThread()) handle_.resume(); else postResume(context_, handle_);"),
  ("Waiter.h", "#include <atomic>", "#include <QThread>\n#include <atomic>"))
m("R7-inline-wake-any-thread", "rule 7: a wake-up resumes the waiter inline on the waker's thread",
  ("Waiter.h", "        postResume(context_, handle_);", "        (void)context_; handle_.resume();"))
m("R4-next-deaf", "rule 4: next(st) does not wake on stop",
  ("AsyncStream.h", "            detail::wakeOnStop(stopWake_, stop_, w);", "            (void)w;"))
m("R4-sleep-deaf", "rule 4: sleepFor does not wake on stop",
  ("Sleep.cpp", "        detail::wakeOnStop(stopWake_, stop_, waiter_);", ""))
m("R4-joinOrCancel-deaf", "rule 4: joinOrCancel does not wake on stop",
  ("TaskHandle.cpp", "    wakeOnStop(stopWake_, stop_, waiter_);", ""))
m("R4-oneshot-deaf", "rule 4: OneShot::wait does not wake on stop",
  ("OneShot.h", "            detail::wakeOnStop(stopWake_, stop_, waiter_);", ""))
m("R5-coarse-timer", "rule 5: the sleep uses a coarse QTimer instead of the precise timer file",
  ("Sleep.cpp", "        fd_ = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);", "        fd_ = -1;"),
  ("Sleep.cpp", "timer_->setTimerType(Qt::PreciseTimer);", "timer_->setTimerType(Qt::CoarseTimer);"))
m("R5-sleep-early", "rule 5: the sleep ends 5 % early",
  ("Sleep.cpp", "spec.it_value.tv_nsec = static_cast<long>(duration_.count() % 1'000'000'000);",
   "spec.it_value.tv_nsec = static_cast<long>((duration_.count() * 95 / 100) % 1'000'000'000);"))
m("C-newest-drops-newest", "a Newest stream drops the newest instead of the oldest",
  ("AsyncStream.h", "                    oldest.emplace(buffer_.popFront());\n                    buffer_.pushBack(std::move(value));",
   "                    oldest.emplace(std::move(value));"))
m("C-handed-value-dropped", "a value handed to a waiting consumer is buffered (and so dropped for a newer one)",
  ("AsyncStream.h", "            if (waiter_ && !handed_) {", "            if (false) {"),
  ("AsyncStream.h", "            } else {\n                buffer_.pushBack(std::move(value));\n            }\n        }",
   "            } else {\n                buffer_.pushBack(std::move(value));\n            }\n            wake = std::move(waiter_);\n        }"))
m("C-yield-after-finish-true", "yield after termination gives true",
  ("AsyncStream.h", "            if (finished_ || consumerGone_)\n                return false;", "            if (finished_ || consumerGone_)\n                return true;"))
m("C-termination-twice", "onTermination runs twice (finish does not mark it run)",
  ("AsyncStream.h", "        if (terminated_)\n            return {};\n        terminated_ = true;\n        return std::move(onTermination_);",
   "        return onTermination_;"))
m("C-termination-never-on-drop", "onTermination never runs for a stream dropped unterminated",
  ("AsyncStream.h", "            std::lock_guard lock(mutex_);\n            termination = takeTerminationLocked();\n        }\n        if (termination)\n            termination();\n    }\n\n    // Any thread. False",
   "        }\n    }\n\n    // Any thread. False"))
m("C-wait-cancels-op", "the time-bounded wait cancels its operation (the worker drops the result when the wait ended)",
  ("AwaitWithTimeout.h", "            if (!gate->finish(std::move(result)) && onLate)", "            if (!gate->finish(std::move(result)) && onLate && false)"))
m("C-late-twice", "a late result is delivered twice (onLate also when the worker's finish won)",
  ("AwaitWithTimeout.h", "            if (!gate->finish(std::move(result)) && onLate)\n                onLate(std::move(*result)); // finish() left it in place: it came second",
   "            gate->finish(std::move(result));\n            if (onLate)\n                onLate(std::move(*result));"))
m("C-gate-finishes-twice", "the gate lets every finish through (the waiter may resume with the later one)",
  ("AwaitWithTimeout.h", "            if (done_)\n                return false;\n            done_ = true;", "            done_ = true;"))
m("C-timer-not-cancelled", "the worker does not cancel the timer when the operation returns",
  ("AwaitWithTimeout.h", "            timer.cancel();", "            (void)timer;"))
m("C-timer-touches-gate-when-cancelled", "the timer finishes the gate even when its sleep was cut short",
  ("AwaitWithTimeout.h", "            if (slept)\n                gate->finish(std::nullopt);",
   "            (void)slept;\n            gate->finish(std::nullopt);"))
m("C-cancellable-ignored", "cancellable false behaves like true",
  ("AwaitWithTimeout.h", "    if (cancellable)", "    if (true || cancellable)"))
m("C-cancellable-true-ignored", "cancellable true does not end the wait on the caller's cancel",
  ("AwaitWithTimeout.h", "    if (cancellable)", "    if (false && cancellable)"))
m("C-already-cancelled-op-not-started", "an already-cancelled wait does not start the operation",
  ("AwaitWithTimeout.h", "        const bool handedOver = gate_->install(std::make_shared<Waiter>(h));",
   "        const bool handedOver = gate_->install(std::make_shared<Waiter>(h));\n        if (handedOver)\n            return false;"))
m("C-join-shortened-by-waiter", "join is shortened by the waiting task's own cancellation (an ambient token)",
  ("TaskHandle.h", "    static QCoro::Task<> drive(std::shared_ptr<TaskState<T>> s, Call call)\n    {",
   "    static QCoro::Task<> drive(std::shared_ptr<TaskState<T>> s, Call call)\n    {\n        ambientToken() = s->stop.get_token();"),
  ("TaskHandle.h", "class FinishAwaiter {", "inline std::stop_token& ambientToken() { thread_local std::stop_token t; return t; }\nclass FinishAwaiter {"),
  ("TaskHandle.h", "        co_await detail::FinishAwaiter(s, {});\n        if (auto e = s->takeErrorForJoin())",
   "        if (!co_await detail::FinishAwaiter(s, detail::ambientToken()))\n            throw Cancelled {};\n        if (auto e = s->takeErrorForJoin())"))
m("C-join-on-cancel-of-joined", "join returns when the joined task is cancelled, not when it ends",
  ("TaskHandle.h", "        co_await detail::FinishAwaiter(s, {});\n        if (auto e = s->takeErrorForJoin())",
   "        if (!co_await detail::FinishAwaiter(s, s->stop.get_token()))\n            throw Cancelled {};\n        if (auto e = s->takeErrorForJoin())"))
m("C-exception-lost", "an exception from a body is lost (not kept for join)",
  ("TaskHandle.h", "            error = std::current_exception();", "            (void)error;"))
m("C-exception-not-logged", "an exception nobody joins is dropped without a log",
  ("TaskHandle.cpp", "            qWarning(\"[async] a task ended with an exception nobody awaited: %s\", e.what());", "            (void)e;"))
m("X-drain-cancels", "drain cancels the tasks it waits for",
  ("Drain.h", "    for (const auto& h : tasks) {", "    for (const auto& h : tasks) {\n        h.cancel();"))
m("X-drain-true-at-limit", "drain gives true at the limit",
  ("Drain.h", "            outcome.fire(false);", "            outcome.fire(true);"))
m("X-executor-inline", "SerialExecutor runs the job on the awaiting thread",
  ("SerialExecutor.h", "        post([job = std::move(job), done]() mutable {", "        ([job = std::move(job), done]() mutable {"),
  ("SerialExecutor.h", "                done.fire(Outcome(std::current_exception()));\n            }\n        });",
   "                done.fire(Outcome(std::current_exception()));\n            }\n        })();"))
m("X-executor-drops-queue", "SerialExecutor's destruction drops the queued jobs",
  ("SerialExecutor.cpp", "            if (jobs_.empty())\n                return;", "            if (stopping_ || jobs_.empty())\n                return;"))
m("X-executor-exception-lost", "SerialExecutor loses a job's exception (gives a default value)",
  ("SerialExecutor.h", "                done.fire(Outcome(std::current_exception()));", "                done.fire(Outcome(Value {}));"))
m("X-group-parent-unlinked", "TaskGroup ignores its parent token",
  ("TaskGroup.h", "          parentLink_(std::move(parent), std::function<void()>([s = stop_] () mutable { s.request_stop(); }))",
   "          parentLink_(((void)parent, std::stop_token {}), std::function<void()>([s = stop_] () mutable { s.request_stop(); }))"))
m("X-group-exception-swallowed", "TaskGroup swallows a child's exception",
  ("TaskGroup.h", "                             out->yield(Outcome(std::current_exception()));", "                             out->yield(Outcome(Value {}));"))
m("R1-delayed-start", "rule 1: starts wait for a 1 ms timer, so they no longer keep their place among posts",
  ("TaskHandle.h", "detail::post(ctx, [starter] { starter->start(); });",
   "QTimer::singleShot(std::chrono::milliseconds(1), ctx, [starter] { starter->start(); });"),
  ("TaskHandle.h", "#include <QCoro/QCoroTask>", "#include <QCoro/QCoroTask>\n#include <QTimer>"))
m("R1-lifo", "rule 1: starts posted to the main thread in one step run last-in first-out",
  ("TaskHandle.h", "    detail::post(ctx, [starter] { starter->start(); });",
   "    static thread_local std::vector<std::function<void()>> pending;\n"
   "    if (ctx != QCoreApplication::instance()) {\n"
   "        detail::post(ctx, [starter] { starter->start(); });\n"
   "    } else {\n"
   "        pending.push_back([starter] { starter->start(); });\n"
   "        if (pending.size() == 1)\n"
   "            detail::post(ctx, [] { auto run = std::move(pending); pending.clear(); for (auto it = run.rbegin(); it != run.rend(); ++it) (*it)(); });\n"
   "    }"),
  ("TaskHandle.h", "#include <QCoro/QCoroTask>", "#include <QCoreApplication>\n#include <QCoro/QCoroTask>"))
