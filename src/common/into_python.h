// The one way our code calls into the interpreter where Python code may run.
#pragma once
#include "common/thread_end.h"

namespace veldra {

// Runs `call(args...)`, which may run Python code: user callbacks,
// finalisers (a dropped reference) or a collection (a new container). The
// unwind above is noted as it leaves the interpreter, and goes on.
template <class Call, class... Args>
decltype(auto) into_python(Call&& call, Args&&... args) {
    try {
        return call(static_cast<Args&&>(args)...);
    } catch (...) {
        if (handling_thread_end()) thread_ending = true;
        throw;
    }
}

}  // namespace veldra
