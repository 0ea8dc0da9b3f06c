// The methods of Veldra, for its type object: every method's function,
// name, parameters and docstring are declared together in methods.cpp.
#pragma once
#include <Python.h>

namespace veldra {

extern PyMethodDef veldra_methods[];  // ends with an empty entry

}  // namespace veldra
