#pragma once

namespace veldra {

namespace detail {

template <class Body>
PyObject* run_body(Body& body) {
    PendingErrorScope scope;
    try {
        return body();
    } catch (const PythonError&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        clear_pending_error();
        PyErr_NoMemory();
        return nullptr;
    } catch (const std::exception& e) {
        report_internal_fault(e.what());
        return nullptr;
    } catch (...) {
        if (handling_thread_end()) {
            thread_ending = true;
            throw;
        }
        report_internal_fault("unknown internal failure");
        return nullptr;
    }
}

}  // namespace detail

template <class Body>
PyObject* guarded(Body&& body) {
    PyObject* result = detail::run_body(body);
    // What the call let go of is released once its own slot is gone.
    if (drops_waiting()) run_deferred_drops();
    return result;
}

}  // namespace veldra
