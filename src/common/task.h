// Recursive graph algorithms written as coroutines. A `co_await` of a child
// task does not nest native frames: the child is handed to a driver loop,
// which resumes it and, when it finishes, the parent. The native stack stays
// flat however deep the graph is; the frames live on the heap.
//
// The rules every task in the code follows:
// - An algorithm that builds its result from the results of the same
//   algorithm one level down (merges, unions, pops, filters) returns a
//   Task<T>. A walk that only visits nodes (releasing, listing the stacks,
//   joining the weights, the dump) keeps an explicit work stack instead: no
//   frame per node, and nothing to resume with a child's result.
// - The cases that need no recursion are settled by a plain function that
//   returns Task<T>::ready(result); only the rest enters a coroutine, so the
//   common shallow cases cost no frame.
// - A coroutine takes its parameters by value (references moved in), since
//   its frame outlives the caller's expression, or by reference to what a
//   frame awaiting it owns for the whole operation (a merge's memo).
// - `a_over_b` names a task that builds a over the result of b once it is
//   awaited: `shared_over(w, t)` is make_wshared(w, co_await t),
//   `segment_over_union` a run over a union.
// - No `co_await` inside a conditional expression (`?:`): GCC 12 frees the
//   awaited result early there.
#pragma once
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include "common/alloc.h"
#include "common/small_vec.h"
#include "common/thread_end.h"

namespace veldra {

// What the driver needs of every task's promise, whatever its result type.
struct TaskPromiseBase {
    std::exception_ptr error;
    // Set while the frame waits in the driver's list of frames to destroy.
    std::coroutine_handle<> self;
    TaskPromiseBase* next_doomed = nullptr;
};

class TaskDriver {
public:
    // Runs `root` and everything it awaits to completion. No task catches a
    // failure of a task it awaits, so a failure goes to `root` at once: the
    // frames in between stay suspended and are destroyed with root's task,
    // instead of each one rethrowing it in turn. A nested run (a callback
    // that calls back into the module) uses the part of the outermost run's
    // stack above it; that stack lives only as long as the outermost run, so
    // no per-thread storage outlives a call. An unwind that ends the thread
    // leaves the frames to the tasks owning them. Kept out of line, like
    // destroy(): callers inline only the test for a ready task.
    [[gnu::noinline]] static void run(std::coroutine_handle<> root, TaskPromiseBase& root_promise) {
        if (current_) {
            run_on(*current_, root, root_promise);
            return;
        }
        FrameStack stack;
        current_ = &stack;
        struct Detach {
            ~Detach() { current_ = nullptr; }
        } detach;
        run_on(stack, root, root_promise);
    }
    static void push(std::coroutine_handle<> h) { current_->push_back(h); }
    // Called by a task that failed, as it finishes.
    static void note_failure(TaskPromiseBase& promise) { failed_ = &promise; }

    // Destroys a frame. Frames whose tasks it held are queued and destroyed
    // after it, one at a time: a long chain of suspended frames does not
    // nest native calls.
    [[gnu::noinline]] static void destroy(std::coroutine_handle<> h, TaskPromiseBase& promise) noexcept {
        if (destroying_) {
            promise.self = h;
            promise.next_doomed = doomed_;
            doomed_ = &promise;
            return;
        }
        destroying_ = true;
        h.destroy();
        while (doomed_) {
            TaskPromiseBase* next = doomed_;
            doomed_ = next->next_doomed;
            next->self.destroy();
        }
        destroying_ = false;
    }

private:
    // The frames a run resumes, innermost last.
    using FrameStack = SmallVec<std::coroutine_handle<>, 16>;

    static void run_on(FrameStack& stack, std::coroutine_handle<> root, TaskPromiseBase& root_promise) {
        const std::uint32_t base = stack.size();
        stack.push_back(root);
        // Whatever way the run ends, the stack is as it was when it began.
        struct Restore {
            FrameStack& stack;
            std::uint32_t base;
            ~Restore() {
                while (stack.size() > base) stack.pop_back();
            }
        } restore{stack, base};
        while (stack.size() > base) {
            std::coroutine_handle<> top = stack.back();
            if (!top.done()) {
                top.resume();
                continue;
            }
            if (failed_) [[unlikely]] {
                TaskPromiseBase* failed = std::exchange(failed_, nullptr);  // `top`'s own promise
                if (top != root) {
                    root_promise.error = failed->error;
                    return;
                }
            }
            stack.pop_back();
        }
    }

    static inline thread_local FrameStack* current_ = nullptr;
    static inline thread_local TaskPromiseBase* failed_ = nullptr;
    static inline thread_local bool destroying_ = false;
    static inline thread_local TaskPromiseBase* doomed_ = nullptr;
};

template <class T>
class [[nodiscard]] Task {
public:
    struct promise_type : TaskPromiseBase {
        std::optional<T> value;

        // Frames are small and short-lived: the small-block allocator suits them.
        static void* operator new(std::size_t size) { return block_alloc(size); }
        static void operator delete(void* p, std::size_t size) { block_free(p, size); }

        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        template <class U>
        void return_value(U&& v) {
            value.emplace(std::forward<U>(v));
        }
        // A failure is kept for the root of the run; the unwind that ends
        // the thread (it has no exception object) goes on, and leaves the
        // frame suspended at its end.
        void unhandled_exception() {
            error = std::current_exception();
            if (!error) {
                thread_ending = true;
                throw;
            }
            TaskDriver::note_failure(*this);
        }
    };

    explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
    // A task whose result is known at once: awaiting it costs no frame.
    static Task ready(T value) { return Task(std::move(value)); }
    Task(Task&& o) noexcept : handle_(std::exchange(o.handle_, {})), ready_(std::move(o.ready_)) {}
    Task(const Task&) = delete;
    ~Task() {
        if (!handle_ || thread_ending) return;
        if (handle_.done()) {
            handle_.destroy();  // a finished frame holds no suspended task
        } else {
            TaskDriver::destroy(handle_, handle_.promise());
        }
    }

    bool is_ready() const noexcept { return !handle_; }
    bool await_ready() const noexcept { return !handle_; }
    void await_suspend(std::coroutine_handle<>) { TaskDriver::push(handle_); }
    T await_resume() { return take(); }

    // Runs the task to completion from ordinary code.
    T get() {
        if (handle_) TaskDriver::run(handle_, handle_.promise());
        return take();
    }

private:
    explicit Task(T value) : ready_(std::move(value)) {}

    T take() {
        if (!handle_) return std::move(*ready_);
        promise_type& p = handle_.promise();
        if (p.error) std::rethrow_exception(p.error);
        return std::move(*p.value);
    }

    std::coroutine_handle<promise_type> handle_;
    std::optional<T> ready_;
};

}  // namespace veldra
