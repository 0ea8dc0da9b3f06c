#pragma once

namespace veldra {

template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        if (deferred_releases_waiting.load(std::memory_order_acquire)) drain_deferred_releases();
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
        report_internal_fault("unknown internal failure");
        return nullptr;
    }
}

}  // namespace veldra
