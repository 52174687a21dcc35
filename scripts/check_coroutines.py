#!/usr/bin/env python3
"""Finds statements that hold `co_await` together with a temporary that GCC 12 destroys twice.

GCC 12 miscompiles a full-expression that contains `co_await` when the same full-expression
creates a temporary by aggregate initialisation or by a lambda expression with captures: such a
temporary of a type with a non-trivial destructor is destroyed twice (a double free). The
check is textual and errs on the side of caution: in a statement with `co_await` it refuses
  - a lambda expression with a capture list that is not empty (`[x]`, `[this]`, `[&]`, `[t = ...]`),
  - a braced temporary `Name{...}` or `ns::Name{...}` of a class type (an upper-case name),
  - a braced list as an argument, `f({...})` or `f(x, {...})`.
Name the object in a statement of its own, then await:
    auto job = rt::blocking([request = std::move(request)] { return send(request); });
    auto result = co_await job;

  scripts/check_coroutines.py [--root DIR] [files...]
"""

import argparse
import pathlib
import re
import sys

LAMBDA = re.compile(r"(?<![\w)\]>])\[\s*([^\]\s][^\]]*)\]\s*(\(|\{|mutable\b|->)")
BRACED = re.compile(r"(?<![\w.>])((?:\w+::)*[A-Z]\w*)(?:<[^;{}()]*>)?\{")
BRACED_LIST = re.compile(r"[(,]\s*\{")


def blank_comments_and_strings(text):
    """The text with comments, string and character literals replaced by spaces (lines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                end = n if end < 0 else end + len(m.group(1)) + 2
                out.append('""' + re.sub(r"[^\n]", " ", text[i + 2 : end]))
                i = end
            else:
                out.append(c)
                i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def full_expression(code, at):
    """[start, end) of the statement around the `co_await` at `at`."""
    depth, i = 0, at
    while i > 0:
        c = code[i - 1]
        if c in ")]}":
            if c == "}" and depth == 0:
                break
            depth += 1
        elif c in "([{":
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        i -= 1
    start = i
    depth, j = 0, at
    while j < len(code):
        c = code[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        j += 1
    return start, j


def check(path):
    code = blank_comments_and_strings(path.read_text(encoding="utf-8", errors="replace"))
    found = []
    seen = set()
    for m in re.finditer(r"\bco_await\b", code):
        start, end = full_expression(code, m.start())
        if (start, end) in seen:
            continue
        seen.add((start, end))
        statement = code[start:end]
        for what, pattern in (
            ("a lambda with captures", LAMBDA),
            ("a braced temporary", BRACED),
            ("a braced list argument", BRACED_LIST),
        ):
            for hit in pattern.finditer(statement):
                line = code.count("\n", 0, start + hit.start()) + 1
                found.append((line, what, " ".join(hit.group(0).split())))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=pathlib.Path(__file__).resolve().parent.parent, type=pathlib.Path)
    parser.add_argument("files", nargs="*", type=pathlib.Path)
    options = parser.parse_args()
    files = options.files or sorted(
        p for folder in ("src", "tests", "bench") for p in (options.root / folder).rglob("*") if p.suffix in (".cpp", ".hpp")
    )
    count = 0
    for path in files:
        for line, what, text in check(path):
            count += 1
            print(f"{path}:{line}: {what} in a statement with co_await: {text}", file=sys.stderr)
    if count:
        print(f"coroutine check: {count} temporaries to name before co_await", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
