// Recursive graph algorithms written as coroutines. A `co_await` of a child
// task does not nest native frames: the child is handed to a driver loop,
// which resumes it and, when it finishes, the parent. The native stack stays
// flat however deep the graph is; the frames live on the heap.
#pragma once
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "common/alloc.h"
#include "common/thread_end.h"

namespace veldra {

class TaskDriver {
public:
    // Runs `root` and everything it awaits to completion. Only the unwind
    // that ends the thread leaves a resume: the stack is then cut back to
    // where this run began, and the frames are left to the tasks owning them.
    void run(std::coroutine_handle<> root) {
        std::size_t base = stack_.size();
        stack_.push_back(root);
        try {
            while (stack_.size() > base) {
                std::coroutine_handle<> top = stack_.back();
                if (top.done()) {
                    stack_.pop_back();
                    continue;
                }
                top.resume();
            }
        } catch (...) {
            stack_.resize(base);
            throw;
        }
    }
    void push(std::coroutine_handle<> h) { stack_.push_back(h); }

    // One per thread; nested runs (a callback that calls back into the
    // module) use the part of the stack above the outer run.
    static TaskDriver& current() {
        thread_local TaskDriver driver;
        return driver;
    }

private:
    std::vector<std::coroutine_handle<>> stack_;
};

template <class T>
class [[nodiscard]] Task {
public:
    struct promise_type {
        std::optional<T> value;
        std::exception_ptr error;

        // Frames are small and short-lived: the small-block allocator suits them.
        static void* operator new(std::size_t size) { return block_alloc(size); }
        static void operator delete(void* p) { block_free(p); }

        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        template <class U>
        void return_value(U&& v) {
            value.emplace(std::forward<U>(v));
        }
        // A failure is kept for the awaiting task; the unwind that ends the
        // thread (it has no exception object) goes on, and leaves the frame
        // suspended at its end.
        void unhandled_exception() {
            error = std::current_exception();
            if (!error) {
                thread_ending = true;
                throw;
            }
        }
    };

    explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
    // A task whose result is known at once: awaiting it costs no frame.
    static Task ready(T value) { return Task(std::move(value)); }
    Task(Task&& o) noexcept : handle_(std::exchange(o.handle_, {})), ready_(std::move(o.ready_)) {}
    Task(const Task&) = delete;
    ~Task() {
        if (handle_ && !thread_ending) handle_.destroy();
    }

    bool is_ready() const noexcept { return !handle_; }
    bool await_ready() const noexcept { return !handle_; }
    void await_suspend(std::coroutine_handle<>) { TaskDriver::current().push(handle_); }
    T await_resume() { return take(); }

    // Runs the task to completion from ordinary code.
    T get() {
        if (handle_) TaskDriver::current().run(handle_);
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
