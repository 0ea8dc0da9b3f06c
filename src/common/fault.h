// Internal faults and the error that says "a Python exception is already set".
#pragma once
#include <stdexcept>
#include <string>

namespace veldra {

// A violated internal invariant. Surfaces at the method boundary as PanicException.
struct InternalFault : std::logic_error {
    using std::logic_error::logic_error;
};

// Thrown after a Python C-API call failed and left its exception set;
// the method boundary returns nullptr so the interpreter raises it.
struct PythonError {};

[[noreturn]] inline void fault(const char* message) { throw InternalFault(message); }

inline void check(bool condition, const char* message) {
    if (!condition) fault(message);
}

}  // namespace veldra
