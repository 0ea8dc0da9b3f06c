// The module's functions beside the class: operations on values that a
// parser needs and that would otherwise take many method calls.
#pragma once
#include <Python.h>

namespace veldra {

extern PyMethodDef veldra_functions[];  // ends with an empty entry

}  // namespace veldra
