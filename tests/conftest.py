import os
import sys
import types

import pytest
from hypothesis import HealthCheck, settings

# The helper modules beside the tests (model, invariants, builders) import by plain name
# under every pytest import mode; SetWeight lives in model.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# Hypothesis profiles: a modest one for every run, and a long one chosen with
# VELDRA_LONG_FUZZ=<examples> for fuzzing sessions.
_COMMON = dict(
    deadline=None,
    database=None,  # failures print a reproduction blob instead
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.register_profile("veldra-default", max_examples=100, stateful_step_count=40, **_COMMON)

_long = os.environ.get("VELDRA_LONG_FUZZ", "").strip()
if _long:
    if not _long.isdigit() or int(_long) < 1:
        raise pytest.UsageError(f"VELDRA_LONG_FUZZ must be a positive example count, not {_long!r}")
    settings.register_profile(
        "veldra-long", max_examples=int(_long), stateful_step_count=60, **_COMMON
    )
    settings.load_profile("veldra-long")
else:
    settings.load_profile("veldra-default")


def notes(exc):
    """The notes added to an exception."""
    return getattr(exc, "__notes__", [])


def noted(param):
    """The notes of a failure to convert argument `param` (none before 3.11)."""
    return [f"while processing '{param}'"] if sys.version_info >= (3, 11) else []


def weight_name(weight):
    return "None" if weight is None else weight.name


class RecordingWeight:
    """A weight that logs each join as (receiver, argument) and names its result
    after the call, so a final weight spells out the order of the joins. It is
    equal by name, so values built apart from weights of the same names compare
    equal."""

    def __init__(self, name, log):
        self.name = name
        self.log = log

    def join(self, other):
        self.log.append((self, other))
        return RecordingWeight(f"{self.name}.join({weight_name(other)})", self.log)

    def __eq__(self, other):
        return isinstance(other, RecordingWeight) and other.name == self.name

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return f"<weight {self.name}>"


class JoinLog(list):
    """The shared log of join calls, and a factory for weights that write to it."""

    def weights(self, names):
        return types.SimpleNamespace(**{n: RecordingWeight(n, self) for n in names.split()})

    def calls(self):
        return [(weight_name(receiver), weight_name(argument)) for receiver, argument in self]


@pytest.fixture
def joins():
    return JoinLog()


# --------------------------------------------------------------------------
# The built wheel, for the slow tests that run it on every interpreter


@pytest.fixture(scope="session")
def wheel(tmp_path_factory):
    """The project's wheel, built once per session."""
    from wheel_env import build_wheel

    return build_wheel(tmp_path_factory.mktemp("wheel"))


@pytest.fixture(scope="session")
def wheel_venv(wheel, tmp_path_factory):
    """wheel_venv(python): the interpreter of a virtual environment of `python`
    with the wheel installed, made once per session."""
    from wheel_env import make_venv

    made = {}

    def venv(python):
        if python not in made:
            made[python] = make_venv(python, wheel, tmp_path_factory.mktemp("venv"))
        return made[python]
    return venv
