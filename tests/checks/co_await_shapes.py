#!/usr/bin/env python3
"""Rejects the co_await shapes that GCC 12 miscompiles (see the README's developer note):

  condition-awaits   a co_await whose result decides an if or a while without being named:
                     `while (co_await rx.recv())`, `if (!co_await tx.send(v))`. A declared
                     condition (`while (auto v = co_await rx.recv())`) is fine.
  spawned-lambda     a capturing lambda temporary handed to co_spawn inside a co_await
                     expression: `co_await co_spawn(ex, [&] { ... }, use_awaitable)`.
  braced-argument    a brace-built record passed to an awaited call: `co_await f(Record{...})`,
                     `co_await f({...})`.

Prints file:line: rule: text for each one found and exits 1 if there was any.
    co_await_shapes.py PATH...   (files, or folders searched for .cpp and .hpp)
"""
import pathlib
import re
import sys

RULES = {
    "condition-awaits": "a co_await decides this {kind} unnamed; name the result first",
    "spawned-lambda": "a capturing lambda handed to co_spawn inside a co_await; make it a local",
    "braced-argument": "a brace-built argument of an awaited call; make it a named local",
}

WORD = re.compile(r"\b(co_await|if|while)\b")
DECLARATION = re.compile(
    r"^\s*(?:(?:const|constexpr|volatile)\s+)*(?!co_await\b)[A-Za-z_][\w:]*(?:\s*<.*>)?"
    r"(?:\s*[&*]+\s*|\s+)[A-Za-z_]\w*\s*(?:=(?!=)|\{)",
    re.S,
)
OPENERS = {"(": ")", "[": "]", "{": "}"}
CLOSERS = {")", "]", "}"}


def blank(text):
    """The text with comments, string and character literals blanked, lines kept."""
    out = []
    i, n = 0, len(text)

    def keep_lines(chunk):
        return "".join(c if c == "\n" else " " for c in chunk)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(keep_lines(text[i:end]))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(keep_lines(text[i:end]))
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            delim_end = text.find("(", i + 2)
            closing = ")" + text[i + 2 : delim_end] + '"'
            end = text.find(closing, delim_end)
            end = n if end < 0 else end + len(closing)
            out.append('""' + keep_lines(text[i + 2 : end]))
            i = end
        elif c in "\"'":
            # A digit separator (1'000) is no character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + keep_lines(text[i + 1 : j]) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(code, start):
    """Index of the bracket closing the one at `start`, or len(code)."""
    depth = 0
    for i in range(start, len(code)):
        if code[i] in OPENERS:
            depth += 1
        elif code[i] in CLOSERS:
            depth -= 1
            if depth == 0:
                return i
    return len(code)


def operand_end(code, start):
    """Where the expression starting at `start` ends: a `;` or `,` outside brackets, or the
    bracket that closes one opened before it."""
    depth = 0
    for i in range(start, len(code)):
        c = code[i]
        if c in OPENERS:
            depth += 1
        elif c in CLOSERS:
            if depth == 0:
                return i
            depth -= 1
        elif c in ";," and depth == 0:
            return i
    return len(code)


def top_level_split(text, separator):
    parts, depth, last = [], 0, 0
    for i, c in enumerate(text):
        if c in OPENERS:
            depth += 1
        elif c in CLOSERS:
            depth -= 1
        elif c == separator and depth == 0:
            parts.append(text[last:i])
            last = i + 1
    parts.append(text[last:])
    return parts


BRACED_ARGUMENT = re.compile(r"[(,]\s*(?:[A-Za-z_][\w:]*\s*(?:<[^;{}]*>)?\s*)?\{")
SPAWN = re.compile(r"\bco_spawn\s*\(")
CAPTURING_LAMBDA = re.compile(r"[(,]\s*\[([^\]]*)\]")


def without_bodies(region):
    """The region with the bodies of the lambdas in it blanked: what they build is theirs."""
    braced = {m.end() - 1 for m in BRACED_ARGUMENT.finditer(region)}
    out = list(region)
    i = 0
    while i < len(out):
        if out[i] == "{" and i not in braced:
            end = matching(region, i)
            for j in range(i + 1, min(end, len(out))):
                if out[j] != "\n":
                    out[j] = " "
            i = end
        i += 1
    return "".join(out)


def check(path, text):
    code = blank(text)
    found = []

    def report(pos, rule, **kw):
        line = code.count("\n", 0, pos) + 1
        found.append(f"{path}:{line}: {rule}: {RULES[rule].format(**kw)}")

    for m in WORD.finditer(code):
        word = m.group(1)
        before = code[: m.start()].rstrip()
        if before.endswith((".", "->", "::")):
            continue
        if word in ("if", "while"):
            rest = code[m.end() :]
            skip = re.match(r"\s*(?:constexpr\s*)?\(", rest)
            if not skip:
                continue
            open_at = m.end() + skip.end() - 1
            inside = code[open_at + 1 : matching(code, open_at)]
            condition = top_level_split(inside, ";")[-1]
            awaited = re.search(r"\bco_await\b", condition)
            if awaited and not DECLARATION.match(condition):
                at = open_at + 1 + len(inside) - len(condition) + awaited.start()
                report(at, "condition-awaits", kind=word)
            continue
        # co_await: look at its operand, up to the end of the expression it is part of.
        region = without_bodies(code[m.end() : operand_end(code, m.end())])
        for arg in BRACED_ARGUMENT.finditer(region):
            report(m.end() + arg.end() - 1, "braced-argument")
        for spawn in SPAWN.finditer(region):
            open_at = spawn.end() - 1
            args = region[open_at : matching(region, open_at) + 1]
            for lam in CAPTURING_LAMBDA.finditer(args):
                if lam.group(1).strip():
                    report(m.end() + open_at + lam.start(), "spawned-lambda")
    return found


def main(argv):
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    files = []
    for arg in argv:
        p = pathlib.Path(arg)
        if p.is_dir():
            files += sorted(f for f in p.rglob("*") if f.suffix in (".cpp", ".hpp"))
        else:
            files.append(p)
    found = []
    for f in files:
        found += check(f, f.read_text(encoding="utf-8"))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} GCC 12 co_await shape(s) found (README, note for developers)")
        return 1
    print(f"no GCC 12 co_await shape in {len(files)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
