"""Many weighted stack alternatives kept as one shared, persistent graph-structured stack."""

from veldra._dot import to_dot
from veldra._native import Veldra, __version__, pop_paths
from veldra._native import _PanicException as PanicException

__all__ = ["Veldra", "PanicException", "pop_paths", "to_dot", "__version__"]
