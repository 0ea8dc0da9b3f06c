/*
 * Interns the format's words on first use; after a failure, ready stays false and a later call
 * fills only the words still missing.
 */
#include "python/dump_order.h"

#include "common/fault.h"

namespace veldra::dump {

const Words& Words::get() {
    static Words words;
    static bool ready = false;
    if (!ready) {
        for (int i = 0; i < count; ++i) {
            if (!words.at[i]) words.at[i] = PyUnicode_InternFromString(text[i]);
            if (!words.at[i]) throw PythonError{};
        }
        ready = true;
    }
    return words;
}

}  // namespace veldra::dump
