"""Kiv as text: the parser.

The grammar (docs/kivkit.md has it in full):

    program    = statement*
    statement  = "let" name "=" expr
               | "fn" name ["=" host]
               | "if" expr block ["else" (block | if-statement)]
    block      = "{" statement* "}"
    expr       = "not" expr | comparison
    comparison = sum [("==" | "!=" | "<" | ">" | "<=" | ">=") sum]
    sum        = product (("+" | "-") product)*
    product    = atom (("*" | "/") atom)*
    atom       = literal | name | name "(" expr ")" | "[" [expr ("," expr)* [","]] "]"
               | "(" expr ")"
    literal    = ["-"] number | string | "null" | "true" | "false" | ["-"] "inf" | "nan"
               | "nan" "(" hex ")" | "const" "[" constants "]"
    name       = identifier | "@" string | "@" integer

`a != b`, `a >= b` and `a <= b` are spellings of `not (a == b)`, `not (a < b)` and
`not (a > b)`: Kiv orders numbers totally, so each is exactly what it says, failures included.

The parser is a loop over the tokens with explicit stacks, for statements and for operators
alike: it never recurses, so no text, however deep, reaches Python's recursion limit, and
nesting deeper than a program may hold stops it at once, where it happens. Every error is one
ParseError that says where and what was expected; nothing else escapes.
"""

from __future__ import annotations

import bisect
import gc
import math
import re
import struct
from dataclasses import dataclass, field
from typing import Final, NoReturn, cast

from kivkit.errors import ParseError
from kivkit.names import Name, Path
from kivkit.nodes import (
    BinaryOp,
    Call,
    ExprNode,
    Fn,
    If,
    Let,
    Literal,
    Node,
    Not,
    StmtNode,
    Var,
    Vector,
)
from kivkit.source import SourceMap
from kivkit.syntax import (
    BINDING_POWER,
    ESCAPE_PATTERN,
    ESCAPES,
    IDENTIFIER_PATTERN,
    KEYWORDS,
    OPERATIONS,
    OPERATOR_PATTERN,
    quoted,
)
from kivkit.values import INT_MAX, INT_MIN, MAX_HEIGHT, Value

_TOKEN: Final = re.compile(
    r"""
    [ \t\r\f\v]*  # spaces before a token are part of its match: half as many matches
    (?:
     (?P<newline>\n)
    |(?P<comment>\#[^\n]*)
    |(?P<float>\d+(?:\.\d+(?:[eE][+-]?\d+)?|[eE][+-]?\d+))
    |(?P<int>\d+)
    |(?P<string>"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*')
    |(?P<word>"""
    + IDENTIFIER_PATTERN
    + r""")
    |(?P<symbol>"""
    + OPERATOR_PATTERN
    + r"""|=|[(){}\[\],@])
    |(?P<other>.)
    |(?P<end>$)
    )
    """,
    re.VERBOSE,
)
_ESCAPE: Final = re.compile(ESCAPE_PATTERN)

_END: Final = "end"
# Operators and brackets waiting at once in one expression: a program nested as deep as one may
# be keeps a few a level (a bracket, an operator, a "not"), and text past this is refused.
_MOST_PENDING: Final = 4 * MAX_HEIGHT


@dataclass
class _Tokens:
    """The tokens of a text, in parallel lists, with where each line starts."""

    kinds: list[str] = field(default_factory=list)
    texts: list[str] = field(default_factory=list)
    offsets: list[int] = field(default_factory=list)
    line_starts: list[int] = field(default_factory=lambda: [0])
    comments: list[tuple[int, str]] = field(default_factory=list)  # (offset, text)


def _tokenize(text: str) -> _Tokens:
    tokens = _Tokens()
    kinds, texts, offsets = tokens.kinds, tokens.texts, tokens.offsets
    line_starts, comments = tokens.line_starts, tokens.comments
    for match in _TOKEN.finditer(text):
        kind = cast(str, match.lastgroup)  # every alternative is a named group
        if kind == "newline":
            line_starts.append(match.end())
            continue
        start = match.start(kind)
        if kind == "comment":
            comments.append((start, match.group(kind).rstrip()))
            continue
        if kind == "end":
            break
        kinds.append(kind)
        texts.append(match.group(kind))
        offsets.append(start)
    kinds.append(_END)
    texts.append("")
    offsets.append(len(text))
    return tokens


# Operator stack entries: what is waiting for its operands or its closing bracket.
@dataclass
class _Pending:
    kind: str  # "binary", "not", "paren", "call", "vector"
    offset: int
    op: str = ""
    name: Name = ""
    count: int = 0  # operands collected so far (vector items)


@dataclass
class _Block:
    """A block being read: its statements, and the If it belongs to."""

    statements: list[StmtNode]
    path: Path  # where its statements go: (*if_path, "then") or ("statements",)
    opened_at: int = -1  # the offset of its "{", or -1 for the program
    condition: ExprNode | None = None  # the If's, once its then-block is read
    if_offset: int = -1
    then: tuple[StmtNode, ...] | None = None  # the If's then-block, once read
    else_if: bool = False  # the If is the whole else-block of the If below it


class _Parser:
    def __init__(self, text: str, source: str | None) -> None:
        self.text = text
        self.source = source
        self.tokens = _tokenize(text)
        self.kinds = self.tokens.kinds
        self.texts = self.tokens.texts
        self.offsets = self.tokens.offsets
        self.at = 0
        # id(node) -> offset of the text it stands for. Every node made ends in the program,
        # which keeps it alive, so no id is reused while the program lives.
        self.offset_of: dict[int, int] = {}
        self.next_comment = 0
        self.leading: dict[int, tuple[str, ...]] = {}  # id(statement) -> its comment lines
        self.trailing: dict[int, str] = {}
        self.blank_before: set[int] = set()
        self.closing: dict[Path, tuple[str, ...]] = {}
        # The comments before each If and whether a blank line came first, kept until its
        # last block closes and the If is made.
        self.comments_of_if: dict[int, tuple[tuple[str, ...], bool]] = {}
        self.last_line = 0  # the line of the last token or comment taken

    # Positions and errors

    def line_of(self, offset: int) -> int:
        return bisect.bisect_right(self.tokens.line_starts, offset)

    def place(self, offset: int) -> tuple[int, int]:
        line = self.line_of(offset)
        return line, offset - self.tokens.line_starts[line - 1] + 1

    def fail(self, message: str, offset: int | None = None) -> NoReturn:
        if offset is None:
            offset = self.offsets[self.at]
        line, column = self.place(offset)
        starts = self.tokens.line_starts
        end = starts[line] - 1 if line < len(starts) else len(self.text)
        raise ParseError(message, self.source, line, column, self.text[starts[line - 1] : end])

    def found(self) -> str:
        """What the current token is, for an error."""
        kind, text = self.kinds[self.at], self.texts[self.at]
        if kind == _END:
            return "the end of the text"
        if kind == "word" and text not in KEYWORDS:
            return f"the name {text}"
        if kind in ("int", "float"):
            return f"the number {text}"
        if kind == "string":
            return "a string"
        if kind == "other":
            if text in "\"'":
                return "a string that does not end on its line"
            return f"{text!r}, which has no place in Kiv"
        return repr(text)

    def expected(self, what: str) -> NoReturn:
        self.fail(f"expected {what}, found {self.found()}")

    def build(self, kind: type[Node], fields: tuple[object, ...], offset: int) -> Node:
        """The node of `kind` with these fields (checked by the parser already), placed at
        `offset`; a node nested too deep (or too large unfolded) fails there."""
        try:
            node = kind._assemble(*fields)
        except (RecursionError, MemoryError) as error:
            self.fail(str(error), offset)
        self.offset_of[id(node)] = offset
        return node

    # Tokens

    def take(self, symbol: str) -> bool:
        if self.texts[self.at] == symbol and self.kinds[self.at] in ("symbol", "word"):
            self.at += 1
            return True
        return False

    def need(self, symbol: str, what: str | None = None) -> int:
        offset = self.offsets[self.at]
        if not self.take(symbol):
            self.expected(what or repr(symbol))
        return offset

    def is_word(self, word: str) -> bool:
        return self.kinds[self.at] == "word" and self.texts[self.at] == word

    def name(self, what: str) -> Name:
        kind, text = self.kinds[self.at], self.texts[self.at]
        if kind == "word" and text not in KEYWORDS:
            self.at += 1
            return text
        if kind == "symbol" and text == "@":
            self.at += 1
            kind, text = self.kinds[self.at], self.texts[self.at]
            if kind == "string":
                self.at += 1
                return self.string(text, self.offsets[self.at - 1])
            if kind == "int":
                number = int(text)
                if number >= 2**64:
                    self.fail("a numbered name must lie between 0 and 2**64 - 1")
                self.at += 1
                return number
            self.expected('a string or a whole number after "@"')
        if kind == "word":
            self.fail(f"{text!r} is a keyword; write @{quoted(text)} for a name that reads so")
        self.expected(what)

    def string(self, token: str, offset: int) -> str:
        body = token[1:-1]
        if "\\" in body:

            def unescape(match: re.Match[str]) -> str:
                escape = match.group()
                if escape[1] in "xuU":
                    digits = {"x": 2, "u": 4, "U": 8}[escape[1]]
                    if len(escape) == 2:
                        where = offset + match.start() + 1
                        message = f"a \\{escape[1]} escape takes {digits} hexadecimal digits"
                        self.fail(message, where)
                    return chr(int(escape[2:], 16))
                if escape[1] in ESCAPES:
                    return ESCAPES[escape[1]]
                self.fail(f"unknown escape {escape!r} in a string", offset + match.start() + 1)

            body = _ESCAPE.sub(unescape, body)
        try:
            body.encode("utf-8")
        except UnicodeEncodeError:
            self.fail("a string must be valid Unicode (no lone surrogates)", offset)
        return body

    # Comments and blank lines, gathered as statements start and blocks end

    def comments_before(self, offset: int) -> tuple[str, ...]:
        comments = self.tokens.comments
        taken: list[str] = []
        while self.next_comment < len(comments) and comments[self.next_comment][0] < offset:
            taken.append(comments[self.next_comment][1])
            self.last_line = self.line_of(comments[self.next_comment][0])
            self.next_comment += 1
        return tuple(taken)

    def start_statement(self, statement_offset: int) -> tuple[tuple[str, ...], bool]:
        """The comments before the statement starting at `statement_offset`, and whether a
        blank line comes before it (or before its comments)."""
        comments = self.tokens.comments
        first = statement_offset
        if self.next_comment < len(comments) and comments[self.next_comment][0] < first:
            first = comments[self.next_comment][0]
        blank = self.last_line > 0 and self.line_of(first) > self.last_line + 1
        return self.comments_before(statement_offset), blank

    def end_statement(self) -> str | None:
        """A comment on the line of the token just taken, after it: the statement's own."""
        last = self.offsets[self.at - 1]
        line = self.line_of(last)
        self.last_line = line
        comments = self.tokens.comments
        if self.next_comment < len(comments):
            offset, text = comments[self.next_comment]
            if offset > last and self.line_of(offset) == line:
                self.next_comment += 1
                return text
        return None

    # Statements

    def program(self) -> tuple[list[StmtNode], SourceMap]:
        blocks = [_Block([], ("statements",))]
        while True:
            block = blocks[-1]
            kind, text = self.kinds[self.at], self.texts[self.at]
            if kind == _END or (kind == "symbol" and text == "}"):
                if kind == _END and len(blocks) > 1:
                    line, column = self.place(block.opened_at)
                    self.expected(f"'}}' to close the block opened at line {line}, column {column}")
                if kind == "symbol" and len(blocks) == 1:
                    self.fail("this '}' closes no block")
                closing = self.comments_before(self.offsets[self.at])
                if closing:
                    self.closing[block.path] = closing
                if kind == _END:
                    return block.statements, self.source_map(block.statements)
                self.at += 1
                self.last_line = self.line_of(self.offsets[self.at - 1])
                self.close_block(blocks)
                continue
            offset = self.offsets[self.at]
            comments, blank = self.start_statement(offset)
            if self.take("let"):
                name = self.name("a name after 'let'")
                self.need("=", "'=' after the name")
                expr = self.expression()
                statement = self.statement(Let, (name, expr), offset, comments, blank)
                block.statements.append(statement)
            elif self.take("fn"):
                name = self.name("a name after 'fn'")
                host: str | None = None
                if self.take("="):
                    host = self.host()
                elif not isinstance(name, str):
                    self.expected("'=' and the host function's name, for a numbered name")
                statement = self.statement(
                    Fn, (name, name if host is None else host), offset, comments, blank
                )
                block.statements.append(statement)
            elif self.take("if"):
                self.open_if(blocks, offset, comments, blank)
            else:
                self.expected("a statement (let, fn or if)")

    def statement(
        self,
        kind: type[StmtNode],
        fields: tuple[object, ...],
        offset: int,
        comments: tuple[str, ...],
        blank: bool,
    ) -> StmtNode:
        statement = cast(StmtNode, self.build(kind, fields, offset))
        self.remember(statement, comments, blank)
        trailing = self.end_statement()
        if trailing is not None:
            self.trailing[id(statement)] = trailing
        return statement

    def remember(self, statement: StmtNode, comments: tuple[str, ...], blank: bool) -> None:
        if comments:
            self.leading[id(statement)] = comments
        if blank:
            self.blank_before.add(id(statement))

    def host(self) -> str:
        kind, text = self.kinds[self.at], self.texts[self.at]
        if kind == "word" and text not in KEYWORDS:
            self.at += 1
            return text
        if kind == "string":
            self.at += 1
            return self.string(text, self.offsets[self.at - 1])
        self.expected("the host function's name (a name or a string)")

    def open_if(
        self,
        blocks: list[_Block],
        offset: int,
        comments: tuple[str, ...],
        blank: bool,
        else_if: bool = False,
    ) -> None:
        if len(blocks) > MAX_HEIGHT:
            self.fail(f"blocks nested deeper than {MAX_HEIGHT} levels", offset)
        condition = self.expression()
        opened = self.need("{", "'{' after the condition")
        self.last_line = self.line_of(opened)
        path = (*blocks[-1].path, len(blocks[-1].statements), "then")
        block = _Block([], path, opened, condition, offset, else_if=else_if)
        self.comments_of_if[id(block)] = (comments, blank)
        blocks.append(block)

    def close_block(self, blocks: list[_Block]) -> None:
        """The block on top of `blocks` ended with its "}": the If takes it as its then- or
        else-block, and is done unless an else-block follows."""
        while True:
            block = blocks[-1]
            if block.then is None and self.take("else"):
                block.then = tuple(block.statements)
                block.statements = []
                block.path = (*block.path[:-1], "otherwise")
                if self.is_word("if"):
                    self.at += 1
                    # The else-block is this one If: read it as a block of its own, which
                    # gives this If its else-block when it closes.
                    self.open_if(blocks, self.offsets[self.at - 1], (), False, else_if=True)
                    return
                block.opened_at = self.need("{", "'{' after 'else'")
                self.last_line = self.line_of(block.opened_at)
                return
            blocks.pop()
            then, otherwise = (
                (tuple(block.statements), ())
                if block.then is None
                else (block.then, tuple(block.statements))
            )
            condition = block.condition
            assert condition is not None
            fields = (condition, then, otherwise)
            statement = cast(StmtNode, self.build(If, fields, block.if_offset))
            comments, blank = self.comments_of_if.pop(id(block))
            self.remember(statement, comments, blank)
            if not block.else_if:
                trailing = self.end_statement()
                if trailing is not None:
                    self.trailing[id(statement)] = trailing
                blocks[-1].statements.append(statement)
                return
            # This If is the else-block of the If below: that one is done too.
            blocks[-1].statements = [statement]

    # Expressions

    def expression(self) -> ExprNode:
        """An expression, read with an operand stack and an operator stack."""
        operands: list[ExprNode] = []
        pending: list[_Pending] = []
        while True:
            self.operand(operands, pending)
            # After an operand: an operator, a closing bracket, or the expression's end.
            while True:
                kind, text = self.kinds[self.at], self.texts[self.at]
                offset = self.offsets[self.at]
                if kind == "symbol" and text in BINDING_POWER:
                    power = BINDING_POWER[text]
                    if power == 1:
                        self.refuse_chain(pending, text)
                    self.reduce(operands, pending, power)
                    self.at += 1
                    pending.append(_Pending("binary", offset, op=text))
                    break  # an operand follows
                if kind == "symbol" and text == ")":
                    self.reduce(operands, pending, 0)
                    if not pending or pending[-1].kind not in ("paren", "call"):
                        self.fail("this ')' closes no '('")
                    opening = pending.pop()
                    self.at += 1
                    if opening.kind == "call":
                        arg = operands.pop()
                        name = opening.name
                        operands.append(self.expr(Call, (name, arg), opening.offset))
                    continue
                if kind == "symbol" and text in (",", "]"):
                    self.reduce(operands, pending, 0)
                    if not pending or pending[-1].kind != "vector":
                        self.fail(f"this {text!r} belongs to no vector")
                    vector = pending[-1]
                    vector.count += 1
                    self.at += 1
                    if text == "," and not (
                        self.kinds[self.at] == "symbol" and self.texts[self.at] == "]"
                    ):
                        break  # the next item follows
                    if text == ",":
                        self.at += 1  # a trailing comma before the "]"
                    pending.pop()
                    items = tuple(operands[len(operands) - vector.count :])
                    del operands[len(operands) - vector.count :]
                    operands.append(self.expr(Vector, (items,), vector.offset))
                    continue
                # Anything else ends the expression, and every bracket must be closed by then.
                if kind == "symbol" and text == "(":
                    self.fail("only a name can be called, as in f(x)")
                self.reduce(operands, pending, 0)
                if pending:
                    opening = pending[-1]
                    closer = "']'" if opening.kind == "vector" else "')'"
                    line, column = self.place(opening.offset)
                    self.expected(
                        f"an operator or {closer} to close the bracket at line {line}, "
                        f"column {column}"
                    )
                return self.single(operands)

    def refuse_chain(self, pending: list[_Pending], op: str) -> None:
        """Fails when a comparison waits on the stack for this one's left operand: a < b < c
        would compare a boolean with c, which is seldom what was meant."""
        for waiting in reversed(pending):
            if waiting.kind != "binary":
                return
            if BINDING_POWER[waiting.op] == 1:
                self.fail(
                    f"comparisons do not chain: put one in parentheses, as in "
                    f"(a {waiting.op} b) {op} c"
                )

    def single(self, operands: list[ExprNode]) -> ExprNode:
        assert len(operands) == 1
        return operands[0]

    def expr(self, kind: type[ExprNode], fields: tuple[object, ...], offset: int) -> ExprNode:
        return cast(ExprNode, self.build(kind, fields, offset))

    def reduce(self, operands: list[ExprNode], pending: list[_Pending], power: int) -> None:
        """Applies the operators waiting on the stack that bind at least as tightly as an
        operator of binding power `power` (0: every one), down to the innermost bracket."""
        while pending:
            top = pending[-1]
            if top.kind == "binary":
                if BINDING_POWER[top.op] < power:
                    return
                pending.pop()
                right = operands.pop()
                left = operands.pop()
                kind, fields = OPERATIONS[top.op]
                if kind is BinaryOp:
                    node = self.expr(BinaryOp, (left, top.op, right), top.offset)
                elif fields is None:
                    node = self.expr(kind, (left, right), top.offset)
                else:  # a != b, a >= b, a <= b: the comparison, then its negation
                    compared = self.expr(fields, (left, right), top.offset)
                    node = self.expr(Not, (compared,), top.offset)
                operands.append(node)
            elif top.kind == "not":
                if power > 0:
                    return  # every operator binds more tightly than "not"
                pending.pop()
                item = operands.pop()
                operands.append(self.expr(Not, (item,), top.offset))
            else:
                return

    def operand(self, operands: list[ExprNode], pending: list[_Pending]) -> None:
        """Reads what may start an operand: prefixes and opening brackets, then the operand."""
        while True:
            kind, text = self.kinds[self.at], self.texts[self.at]
            offset = self.offsets[self.at]
            if len(pending) > _MOST_PENDING:
                self.fail(f"an expression nested deeper than {MAX_HEIGHT} levels")
            if kind == "word" and text == "not":
                if pending and pending[-1].kind == "binary":
                    self.fail(
                        f"'not' cannot follow {pending[-1].op!r}: put it in parentheses, as in "
                        f"a {pending[-1].op} (not b)"
                    )
                self.at += 1
                pending.append(_Pending("not", offset))
                continue
            if kind == "symbol" and text == "(":
                self.at += 1
                pending.append(_Pending("paren", offset))
                continue
            if kind == "symbol" and text == "[":
                self.at += 1
                if self.take("]"):
                    operands.append(self.expr(Vector, ((),), offset))
                    return
                pending.append(_Pending("vector", offset))
                continue
            if (kind == "word" and text not in KEYWORDS) or (kind == "symbol" and text == "@"):
                name = self.name("a name")
                if self.take("("):
                    pending.append(_Pending("call", offset, name=name))
                    continue
                operands.append(self.expr(Var, (name,), offset))
                return
            value = self.literal()
            operands.append(self.expr(Literal, (value,), offset))
            return

    def literal(self) -> Value:
        kind, text = self.kinds[self.at], self.texts[self.at]
        offset = self.offsets[self.at]
        if kind == "word" and text == "const":
            self.at += 1
            if not (self.kinds[self.at] == "symbol" and self.texts[self.at] == "["):
                self.expected("'[' after 'const'")
            return self.constant()
        return self.scalar(offset, "an expression")

    def scalar(self, offset: int, what: str) -> Value:
        kind, text = self.kinds[self.at], self.texts[self.at]
        negative = kind == "symbol" and text == "-"
        if negative:
            self.at += 1
            kind, text = self.kinds[self.at], self.texts[self.at]
            if not (kind in ("int", "float") or (kind == "word" and text == "inf")):
                self.fail("a minus sign can only start a number here: write 0 - x", offset)
        self.at += 1
        if kind == "int":
            number = -int(text) if negative else int(text)
            if not INT_MIN <= number <= INT_MAX:
                self.fail("an integer must lie between -2**63 and 2**63 - 1", offset)
            return number
        if kind == "float":
            value = float(text)
            if math.isinf(value):
                self.fail("a number too large for a float: write inf", offset)
            return -value if negative else value
        if kind == "string":
            return self.string(text, offset)
        if kind == "word":
            if text in ("null", "true", "false"):
                return {"null": None, "true": True, "false": False}[text]
            if text == "inf":
                return -math.inf if negative else math.inf
            if text == "nan":
                return self.nan()
        self.at -= 1
        self.expected(what)

    def nan(self) -> float:
        """A NaN: plain `nan`, or `nan(0x...)` with its 64 bits when they are not plain."""
        if not (self.kinds[self.at] == "symbol" and self.texts[self.at] == "("):
            return math.nan
        self.at += 1
        kind, text = self.kinds[self.at], self.texts[self.at]
        bits = None
        # A hex number lexes as the integer 0 followed by a word: x7ff8...
        if kind == "int" and text == "0" and self.kinds[self.at + 1] == "word":
            word = self.texts[self.at + 1]
            if re.fullmatch(r"[xX][0-9a-fA-F]{1,16}", word):
                bits = int(word[1:], 16)
                self.at += 1
        if bits is None:
            self.expected("the 64 bits of the NaN in hexadecimal, as in nan(0x7ff8000000000001)")
        self.at += 1
        value: float = struct.unpack("<d", struct.pack("<Q", bits))[0]
        if not math.isnan(value):
            self.fail("these bits are no NaN")
        self.need(")", "')' after the NaN's bits")
        return value

    def constant(self) -> Value:
        """A constant vector from its "[": items are constants, nested with "[ ]" too."""
        stack: list[list[Value]] = []
        while True:
            if self.take("["):
                if len(stack) >= MAX_HEIGHT:
                    self.fail(f"a constant nested deeper than {MAX_HEIGHT} levels")
                if not self.take("]"):
                    stack.append([])
                    continue
                items: Value = ()
                if not stack:
                    return items
            else:
                items = self.scalar(self.offsets[self.at], "a constant (constants hold no names)")
            while True:
                stack[-1].append(items)
                if self.take(","):
                    if not self.take("]"):
                        break
                elif not self.take("]"):
                    self.expected("',' or ']' in the constant")
                items = tuple(stack.pop())
                if not stack:
                    return items

    # The source map

    def source_map(self, statements: list[StmtNode]) -> SourceMap:
        """The comments and blank lines by the path of their statements (only statements are
        walked: a node's own position is found from its path when it is asked for)."""
        leading: dict[Path, tuple[str, ...]] = {}
        trailing: dict[Path, str] = {}
        blank: set[Path] = set()
        if self.leading or self.trailing or self.blank_before:
            stack: list[tuple[Path, StmtNode]] = [
                (("statements", index), node) for index, node in enumerate(statements)
            ]
            while stack:
                path, node = stack.pop()
                key = id(node)
                if key in self.leading:
                    leading[path] = self.leading[key]
                if key in self.trailing:
                    trailing[path] = self.trailing[key]
                if key in self.blank_before:
                    blank.add(path)
                if isinstance(node, If):
                    stack.extend(((*path, "then", i), s) for i, s in enumerate(node.then))
                    stack.extend(((*path, "otherwise", i), s) for i, s in enumerate(node.otherwise))
        return SourceMap(
            self.source,
            tuple(statements),
            self.offset_of,
            self.tokens.line_starts,
            leading,
            trailing,
            frozenset(blank),
            dict(self.closing),
        )


def parse_statements(text: str, source: str | None) -> tuple[list[StmtNode], SourceMap]:
    """The statements of `text`, and where they came from. Raises ParseError."""
    if not isinstance(text, str):
        raise TypeError(f"text must be a str, not {type(text).__name__}")
    # Parsing makes many objects and no cycles: the cycle collector, which would walk them all
    # again and again as they are made, waits until the program is read.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _Parser(text, source).program()
    finally:
        if collecting:
            gc.enable()
