"""Published pure-Python parsers on the grammar of the GLR example, for comparison.

``ParglareGLR`` is parglare's GLR parser, a Tomita-style parser that builds
a shared packed parse forest; ``LarkEarley`` is lark's Earley parser.  Both
are given the rules of ``glr.GRAMMAR`` (without its augmented start rule, as
both add their own) and the token lists ``glr.tokenize`` produces, so they
parse exactly what ``glr.recognize`` recognizes.  Each offers
``accepts(tokens)`` and ``count(tokens)``, the number of parse trees (0 for
an input that is no sentence).

Neither parser is a dependency of veldra: they come with the ``bench``
extra (``pip install ".[bench]"``).  Importers put examples/ on ``sys.path``
first.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from typing import Any

import lark
import lark.lexer
import parglare
import parglare.exceptions
from lark.parsers.earley_forest import SymbolNode

import glr

__all__ = ["LarkEarley", "ParglareGLR"]

# Each terminal of the example under a name both grammar languages accept.
TERMINAL_NAMES = {"+": "PLUS", "*": "TIMES", "-": "MINUS", "(": "LPAR", ")": "RPAR", glr.NUM: "NUM"}
RULES = glr.GRAMMAR[1:]
START = RULES[0].lhs


def _grammar_text(nonterminal: Callable[[str], str]) -> str:
    """The rules of the example, one ``lhs: alternative | ...`` line per
    nonterminal, in the notation both parsers read."""

    def name(symbol: str) -> str:
        return TERMINAL_NAMES[symbol] if symbol in TERMINAL_NAMES else nonterminal(symbol)

    alternatives: dict[str, list[str]] = {}
    for rule in RULES:
        alternatives.setdefault(rule.lhs, []).append(" ".join(map(name, rule.rhs)))
    return "\n".join(f"{nonterminal(lhs)}: {' | '.join(rhs)}" for lhs, rhs in alternatives.items())


def _recognizer(terminal: str) -> Callable[[Sequence[str], int], Sequence[str] | None]:
    # parglare reads any sequence: a recognizer returns the matched slice.
    def recognize(tokens: Sequence[str], position: int) -> Sequence[str] | None:
        return tokens[position : position + 1] if tokens[position] == terminal else None

    return recognize


class ParglareGLR:
    """parglare's GLR parser (LALR tables, every conflict followed)."""

    def __init__(self) -> None:
        declared = "".join(f"{name}: ;\n" for name in TERMINAL_NAMES.values())
        grammar = parglare.Grammar.from_string(
            f"{_grammar_text(str)};\nterminals\n{declared}",
            recognizers={name: _recognizer(terminal) for terminal, name in TERMINAL_NAMES.items()},
        )
        # ws=None: the input is a list of tokens, there is no layout to skip.
        self.parser = parglare.GLRParser(grammar, ws=None)

    def forest(self, tokens: Sequence[str]) -> Any:
        """The parse forest of ``tokens``; None when they are no sentence."""
        try:
            return self.parser.parse(tokens)
        except parglare.exceptions.SyntaxError:
            return None

    def accepts(self, tokens: Sequence[str]) -> bool:
        return self.forest(tokens) is not None

    def count(self, tokens: Sequence[str]) -> int:
        forest = self.forest(tokens)
        return 0 if forest is None else forest.solutions


class _TokenLexer(lark.lexer.Lexer):
    """Hands lark the example's tokens one by one."""

    def __init__(self, conf: Any) -> None:
        pass

    def lex(self, tokens: Sequence[str]) -> Any:  # type: ignore[override]
        for token in tokens:
            yield lark.Token(TERMINAL_NAMES[token], token)


class LarkEarley:
    """lark's Earley parser.  It recognizes with ``ambiguity="resolve"``
    (one tree is picked from the forest), and counts in the shared packed
    forest it returns with ``ambiguity="forest"``."""

    def __init__(self) -> None:
        self.parser = _lark_earley("resolve")
        self._forest_parser: lark.Lark | None = None

    def accepts(self, tokens: Sequence[str]) -> bool:
        return _lark_parse(self.parser, tokens) is not None

    def count(self, tokens: Sequence[str]) -> int:
        if self._forest_parser is None:
            self._forest_parser = _lark_earley("forest")
        root = _lark_parse(self._forest_parser, tokens)
        return 0 if root is None else count_trees(root)


def _lark_earley(ambiguity: str) -> lark.Lark:
    declared = " ".join(TERMINAL_NAMES.values())
    return lark.Lark(
        f"{_grammar_text(str.lower)}\n%declare {declared}\n",
        start=START.lower(),
        parser="earley",
        lexer=_TokenLexer,
        ambiguity=ambiguity,
    )


def _lark_parse(parser: lark.Lark, tokens: Sequence[str]) -> Any:
    """lark's result for ``tokens``; None when they are no sentence."""
    try:
        return parser.parse(tokens)
    except lark.exceptions.UnexpectedInput:
        return None


def count_trees(root: SymbolNode) -> int:
    """The derivations of a shared packed forest: a symbol node has the sum
    over its packed nodes of the product over their symbol-node children (a
    token child counts once).  Iterative, so deep forests need no deep stack."""
    counts: dict[int, int] = {}
    work = [(root, False)]
    while work:
        node, expanded = work.pop()
        if id(node) in counts:
            continue
        packed = [[child for child in (p.left, p.right) if isinstance(child, SymbolNode)] for p in node.children]
        if expanded:
            counts[id(node)] = sum(math.prod(counts[id(child)] for child in children) for children in packed)
        else:
            work.append((node, True))
            work.extend((child, False) for children in packed for child in children)
    return counts[id(root)]
