"""Reference model of a Veldra value: a plain dict from stack to weight.

A stack is a tuple, bottom first. Equal stacks are one key, so 1, 1.0 and True
collapse exactly as they do inside the graph. Weights are None or SetWeight;
combining two weights joins them with the left one as receiver, and the very
same object is never joined with itself.
"""

NO_TOP = "the GSS does not have one exclusive top value"
EMPTY = "the GSS is empty"
NO_EMPTY_STACK = "the GSS has no empty-stack alternative"
NEGATIVE_COUNT = "count must be non-negative"


def overflow_message(max_stacks):
    return f"the GSS contains more than {max_stacks} distinct stacks; increase max_stacks"


class SetWeight:
    """Set-union weight: associative, commutative and idempotent.

    Weights made by the test are originals; join results are marked derived,
    so a comparison can insist on the very object wherever no join may happen.
    """

    __slots__ = ("items", "derived")

    def __init__(self, items=(), *, derived=False):
        self.items = frozenset(items)
        self.derived = derived

    def join(self, other):
        if not isinstance(other, SetWeight):
            raise TypeError(f"SetWeight joined with {other!r}")
        return SetWeight(self.items | other.items, derived=True)

    def __eq__(self, other):
        if not isinstance(other, SetWeight):
            return NotImplemented
        return self.items == other.items

    def __hash__(self):
        return hash(self.items)

    def __repr__(self):
        return f"SetWeight({sorted(self.items, key=repr)!r})"


class MixedWeights(TypeError):
    """None met a SetWeight: the outcome would depend on the join order."""


def combine(left, right):
    if left is right:
        return left
    if left is None or right is None:
        raise MixedWeights(f"cannot combine {left!r} with {right!r}")
    return left.join(right)


def _add(stacks, stack, weight):
    if stack in stacks:
        stacks[stack] = combine(stacks[stack], weight)
    else:
        stacks[stack] = weight


# --- construction -----------------------------------------------------------

def empty():
    return {}


def from_stack(stack, weight=None):
    return {tuple(stack): weight}


def from_stacks(entries):
    result = {}
    for stack, weight in entries:
        _add(result, tuple(stack), weight)
    return result


def from_unweighted(stacks):
    return {tuple(stack): None for stack in stacks}


def merge(left, right):
    result = dict(left)
    for stack, weight in right.items():
        _add(result, stack, weight)
    return result


def merge_all(values):
    result = {}
    for value in values:
        result = merge(result, value)
    return result


def with_stack(stacks, stack, weight=None):
    return merge(stacks, from_stack(stack, weight))


# --- push, pop and tops -----------------------------------------------------

def push(stacks, value):
    return {stack + (value,): weight for stack, weight in stacks.items()}


def popn(stacks, count):
    if count < 0:
        raise ValueError(NEGATIVE_COUNT)
    result = {}
    for stack, weight in stacks.items():
        if len(stack) >= count:
            _add(result, stack[: len(stack) - count], weight)
    return result


def pop(stacks):
    return popn(stacks, 1)


def tops(stacks):
    return {stack[-1] for stack in stacks if stack}


def top(stacks):
    found = tops(stacks)
    if () in stacks or len(found) != 1:
        raise ValueError(NO_TOP)
    return next(iter(found))


def has_empty_stack(stacks):
    return () in stacks


# --- filters and branches ---------------------------------------------------

def retain_top(stacks, value):
    return {s: w for s, w in stacks.items() if s and s[-1] == value}


def retain_empty(stacks):
    return {(): stacks[()]} if () in stacks else {}


def pop_top(stacks, value):
    # Stacks with equal tops differ below them, so nothing combines here.
    return {s[:-1]: w for s, w in retain_top(stacks, value).items()}


def pop_branches(stacks):
    return {t: pop_top(stacks, t) for t in tops(stacks)}


def pop_paths(stacks, count, max_paths=4096):
    """{sequence of the top `count` values, bottom first: what lies below it}."""
    if count < 0:
        raise ValueError(NEGATIVE_COUNT)
    result = {}
    for stack, weight in stacks.items():
        if len(stack) >= count:
            cut = len(stack) - count
            _add(result.setdefault(stack[cut:], {}), stack[:cut], weight)
    if len(result) > max_paths:
        raise OverflowError(f"the GSS has more than {max_paths} distinct sequences of {count} top values; "
                            "increase max_paths")
    return result


def joined_weight(stacks):
    if not stacks:
        raise ValueError(EMPTY)
    weights = iter(stacks.values())
    result = next(weights)
    for weight in weights:
        result = combine(result, weight)
    return result


def empty_weight(stacks):
    if () not in stacks:
        raise ValueError(NO_EMPTY_STACK)
    return stacks[()]


# --- enumeration and metrics ------------------------------------------------

def to_stacks(stacks, max_stacks=4096):
    if len(stacks) > max_stacks:
        raise OverflowError(overflow_message(max_stacks))
    return dict(stacks)


def is_empty(stacks):
    return not stacks


def max_depth(stacks):
    return max(map(len, stacks), default=0)


# --- reading a Veldra in the model's terms ----------------------------------

def stacks_of(v, max_stacks=4096):
    """The extensional form of `v`, checking the shape of to_stacks on the way."""
    pairs = v.to_stacks(max_stacks)
    assert type(pairs) is list
    for pair in pairs:
        assert type(pair) is tuple and len(pair) == 2 and type(pair[0]) is list, pair
    result = {tuple(stack): weight for stack, weight in pairs}
    assert len(result) == len(pairs), f"a stack is listed twice: {pairs!r}"
    return result


def same_weight(actual, expected):
    """Equal content; the very object where the model made no join."""
    if expected is None or not getattr(expected, "derived", True):
        return actual is expected
    return actual == expected


def assert_same_stacks(actual, expected):
    """Compare two extensional forms (dicts keyed by stack)."""
    assert actual.keys() == expected.keys(), (actual, expected)
    for stack, weight in expected.items():
        assert same_weight(actual[stack], weight), (stack, actual[stack], weight)


class Key:
    """A stack value equal to other Keys by payload, distinct by identity."""

    def __init__(self, v):
        self.v = v

    def __eq__(self, other):
        return isinstance(other, Key) and other.v == self.v

    def __hash__(self):
        return hash(("Key", self.v))

    def __repr__(self):
        return f"Key({self.v!r})"


class Token:
    """A stack value with a reference count of its own to watch."""

    __slots__ = ("n",)

    def __init__(self, n):
        self.n = n

    def __eq__(self, other):
        return isinstance(other, Token) and other.n == self.n

    def __hash__(self):
        return self.n

    def __repr__(self):
        return f"T{self.n}"
