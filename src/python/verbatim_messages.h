// Messages whose exact text programs may match on.
#pragma once

namespace veldra::verbatim {

// Kept verbatim for compatibility: do not reword, reformat or translate.
inline constexpr const char kStrGivenAsStack[] = "Can't extract `str` to `Vec`";
inline constexpr const char kUsedOnAnotherThread[] =
    "assertion `left == right` failed: veldra::python::PyVeldra is unsendable, but sent to another thread\n"
    "  left: ThreadId(%llu)\n right: ThreadId(%llu)";  // caller's thread, owner's thread
inline constexpr const char kDroppedOnAnotherThread[] =
    "veldra::python::PyVeldra is unsendable, but is being dropped on another thread";
inline constexpr const char kAllNotCreated[] = "failed to create __all__";
inline constexpr const char kAllNotExtended[] = "could not append __name__ to __all__";
inline constexpr const char kTypeNotCreated[] = "failed to create type object for `Veldra`";

}  // namespace veldra::verbatim
