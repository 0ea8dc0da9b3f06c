// The end of a thread by unwinding. While the interpreter finalises, a
// thread that asks for the interpreter lock back is ended by the C library
// unwinding its stack (as pthread_exit does), from inside whatever Python
// code it was running, through our frames, without the lock.
#pragma once
#include <exception>

namespace veldra {

// Set on a thread once such an unwind has reached our code. The thread no
// longer holds the interpreter lock and the process is ending: from then on
// nothing on it drops a Python reference or frees a block; what it holds is
// leaked. Set where our code calls into Python, before any destructor of
// the frames it unwinds runs.
inline thread_local constinit bool thread_ending = false;

// Inside a handler: whether the exception is the unwind that ends the
// thread. It is the only exception reaching our frames that is not a C++
// one, and a C++ library has no exception object to give for it.
inline bool handling_thread_end() noexcept { return !std::current_exception(); }

}  // namespace veldra
