"""Holds the README and docs/ against the code: every relative link leads to a file (and a heading
there), every path named in backquotes exists, and every shell command names a program that exists
with options that its own usage lists (the project's programs asked with --help, its scripts read).
A ```sh block right after the line "<!-- docs-check: run -->" is also run, as written, by bash in a
scratch directory that holds the tree (linked) and the build as build/; it has to exit with 0.

Usage: docs-check.py BUILD_DIR   (run from the top of the source tree; scripts/docs-check.sh builds
what it asks first)
"""

import glob
import os
import re
import shlex
import subprocess
import sys
import tempfile
from typing import Dict, Iterator, List, Optional, Set, Tuple

PAGES = ["README.md", "CONTRIBUTING.md", "CHANGELOG.md", "THIRD-PARTY-NOTICES.md"] + sorted(
    glob.glob("docs/*.md"))
# Pages that other branches add; links to them are taken on trust until they exist, then checked.
PAGES_TO_COME: Set[str] = set()

PYTHON_PROGRAMS = {"python/bin/vantrel-sweep", "python/examples/demo.py", "python/bench_loop.py",
                   "python/bench_sweep.py"}
# Programs of the system that the commands use, and shell words that are not programs.
SYSTEM_PROGRAMS = {"cmake", "ctest", "cpack", "g++", "make", "pkg-config", "apt-get", "kill", "cd",
                   "export", "dask", "tee", "flock", "sudo", "dd", "cp", "sync", "/usr/bin/python3",
                   "python3", "valgrind", "strace"}
# The bench's program, which bench/run.sh runs with the options after its "--".
BENCH = "bench/vantrel_bench"
SHELL_WORDS = {"for", "do", "done", "in", "if", "then", "fi", "while"}
# What a command may name that exists only once an earlier command of its block has run.
MADE_BY_COMMANDS = re.compile(r"^(venv/|\./build/vantrel-sdk_|build-bench/|build-fuzz/|python/build/)")
# Build targets of other configurations: the fuzz build's, and the API reference where Doxygen is.
OTHER_TARGETS = re.compile(r"^(fuzz_\w+|docs)$")

failures: List[str] = []


def fail(page: str, line: int, text: str) -> None:
    failures.append("%s:%d: %s" % (page, line, text))


def slug(heading: str) -> str:
    """The anchor a Markdown renderer gives a heading."""
    text = heading.strip().lower().replace("`", "")
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def headings(path: str) -> Set[str]:
    with open(path) as page:
        return {slug(m.group(1)) for m in re.finditer(r"^#+ (.*)$", page.read(), flags=re.M)}


def lines_outside_code(text: str) -> Iterator[Tuple[int, str]]:
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def check_links(page: str, text: str) -> None:
    for number, line in lines_outside_code(text):
        for target in re.findall(r"\]\(([^)\s]+)\)", line):
            if re.match(r"^[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(resolved):
                if resolved not in PAGES_TO_COME:
                    fail(page, number, "link to %s: no such file" % target)
                continue
            if anchor and resolved.endswith(".md") and anchor not in headings(resolved):
                fail(page, number, "link to %s: no heading #%s there" % (target, anchor))


# Top-level entries of the tree: a backquoted word that starts with one of them is a path.
TREE = {entry for entry in os.listdir(".") if not entry.startswith(".") and not entry.startswith("build")}
TREE.add(".ci")


def check_paths(page: str, text: str) -> None:
    for number, line in lines_outside_code(text):
        for word in re.findall(r"`([^`\s]+)`", line):
            top = word.split("/")[0]
            if "/" not in word or top not in TREE or re.search(r"[<>A-Z]{2}|\.\.\.|\{", word):
                continue
            if MADE_BY_COMMANDS.match(word):
                continue
            if re.search(r"[A-Z]+\b", word.split("/")[-1]) and not os.path.exists(word):
                continue  # a placeholder such as RESULT-vs-PARAMETER.png
            if not glob.glob(word.rstrip("/")):
                fail(page, number, "`%s`: no such file in the tree" % word)


def shell_blocks(text: str) -> Iterator[Tuple[int, str]]:
    """The lines of the ```sh blocks, continuation lines joined, with their line numbers."""
    for match in re.finditer(r"^```sh\n(.*?)^```", text, flags=re.S | re.M):
        first = text.count("\n", 0, match.start()) + 2
        pending, start = "", first
        for offset, line in enumerate(match.group(1).split("\n")):
            if not pending:
                start = first + offset
            if line.endswith("\\"):
                pending += line[:-1] + " "
                continue
            yield start, pending + line
            pending = ""


def simple_commands(line: str) -> Iterator[List[str]]:
    # A command substitution stands for a word; the command inside is not checked.
    line = re.sub(r"\$\([^()]*\)", "$SUBSTITUTED", line)
    lexer = shlex.shlex(line, posix=True, punctuation_chars="();<>|&")
    lexer.whitespace_split = True
    lexer.commenters = "#"
    try:
        tokens = list(lexer)
    except ValueError:
        tokens = line.split()
    command: List[str] = []
    skip_next = False
    for token in tokens:
        if skip_next:
            skip_next = False
            continue
        if token and set(token) <= set("();|&"):
            if command:
                yield command
            command = []
        elif set(token) <= set("<>&") or re.match(r"^\d?[<>]", token):
            skip_next = token in (">", ">>", "<", ">&", "2>", "2>&")
        else:
            command.append(token)
    if command:
        yield command


def usage_of(program: List[str], cache: Dict[str, str], env: Optional[Dict[str, str]] = None) -> str:
    key = " ".join(program)
    if key not in cache:
        if not os.path.exists(program[0]):
            failures.append("%s is not built: the options the pages give it are not checked" % program[0])
            cache[key] = ""
        else:
            try:
                run = subprocess.run(program, capture_output=True, text=True, timeout=20,
                                     env=dict(os.environ, **(env or {})))
                cache[key] = run.stdout + run.stderr
            except subprocess.TimeoutExpired:
                failures.append("%s does not answer %s within 20 s" % (program[0], " ".join(program[1:])))
                cache[key] = ""
    return cache[key]


def check_options(page: str, number: int, name: str, options: List[str], usage: str) -> None:
    for option in options:
        flag = option.split("=")[0]
        if not re.search(r"(^|[\s\[|(,])%s([\s\]|=,)]|$)" % re.escape(flag), usage, flags=re.M):
            fail(page, number, "%s has no option %s (its usage does not list it)" % (name, flag))


def check_command(page: str, number: int, words: List[str], build: str, cache: Dict[str, str]) -> None:
    while words and (re.match(r"^[A-Za-z_]+=", words[0]) or words[0] in SHELL_WORDS | {"sudo", "exec"}):
        if words[0] in ("for", "while", "if"):
            return
        words = words[1:]
    if words and words[0] == "flock":
        words = words[3:]  # flock -x LOCKFILE COMMAND ...
    if not words or words[0].startswith("$"):
        return
    program, arguments = words[0], [w for w in words[1:] if not w.startswith("$(") and w != "$"]
    options = [a for a in arguments if a.startswith("--") and a != "--"]
    if program.startswith("build/"):
        # Every program of the build prints its usage for --help (or for any option it does not know).
        path = os.path.join(build, program[len("build/"):])
        if not os.access(path, os.X_OK):
            fail(page, number, "%s: the build makes no such program" % program)
            return
        usage = usage_of([path, "--help"], cache)
        if program.endswith("/vantrel-recording"):
            command = next((a for a in arguments if not a.startswith("-")), "")
            if not re.search(r"vantrel-recording %s " % re.escape(command), usage):
                fail(page, number, "vantrel-recording has no command '%s'" % command)
        check_options(page, number, program, options, usage)
    elif program in PYTHON_PROGRAMS:
        usage = usage_of(["/usr/bin/python3", program, "--help"], cache,
                         {"PYTHONPATH": os.path.join(build, "python")})
        check_options(page, number, program, options, usage)
    elif program in ("vantrel-sweep",):
        usage = usage_of(["/usr/bin/python3", "python/bin/vantrel-sweep", "--help"], cache,
                         {"PYTHONPATH": os.path.join(build, "python")})
        check_options(page, number, program, options, usage)
    elif "/" in program and not program.startswith("/"):
        if MADE_BY_COMMANDS.match(program):
            return
        if not os.access(program, os.X_OK):
            fail(page, number, "%s: no such program in the tree" % program)
            return
        if program == "bench/run.sh" and "--" in arguments:
            bench = arguments[arguments.index("--") + 1:]
            usage = usage_of([os.path.join(build, BENCH), "--help"], cache)
            check_options(page, number, "vantrel_bench", [a for a in bench if a.startswith("--")], usage)
            options = [a for a in arguments[:arguments.index("--")] if a.startswith("--")]
        with open(program) as script:
            check_options(page, number, program, options, script.read())
    elif program in SYSTEM_PROGRAMS:
        if program == "cmake" and "--target" in arguments:
            targets = arguments[arguments.index("--target") + 1:]
            targets = targets[:next((i for i, t in enumerate(targets) if t.startswith("-")), len(targets))]
            known = build_targets(build, cache)
            for target in targets:
                if target not in known and not OTHER_TARGETS.match(target):
                    fail(page, number, "no build target %s" % target)
    else:
        fail(page, number, "%s: not a program of the project nor a known one of the system" % program)


def build_targets(build: str, cache: Dict[str, str]) -> Set[str]:
    if os.path.exists(os.path.join(build, "build.ninja")):
        listing = usage_of(["ninja", "-C", build, "-t", "targets", "all"], cache)
        return {line.split(":")[0].split("/")[-1] for line in listing.splitlines()}
    listing = usage_of(["cmake", "--build", build, "--target", "help"], cache)
    return {line[4:].split()[0] for line in listing.splitlines() if line.startswith("... ")}


RUN_MARK = "<!-- docs-check: run -->"


def runnable_blocks(text: str) -> Iterator[Tuple[int, str]]:
    for match in re.finditer(r"^%s\n```sh\n(.*?)^```" % re.escape(RUN_MARK), text, flags=re.S | re.M):
        yield text.count("\n", 0, match.start()) + 1, match.group(1)


def run_block(page: str, number: int, block: str, build: str) -> None:
    with tempfile.TemporaryDirectory(prefix="docs-check-") as scratch:
        for entry in os.listdir("."):
            if not entry.startswith("build") and entry != ".git":
                os.symlink(os.path.abspath(entry), os.path.join(scratch, entry))
        os.symlink(os.path.abspath(build), os.path.join(scratch, "build"))
        try:
            run = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=scratch, capture_output=True,
                                 text=True, timeout=600)
        except subprocess.TimeoutExpired:
            fail(page, number, "the block marked to run did not end within 600 s")
            return
        if run.returncode != 0:
            fail(page, number, "the block marked to run exited with %d:\n%s" % (run.returncode, run.stderr[-2000:]))


def main() -> int:
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    cache: Dict[str, str] = {}
    runs = 0
    for page in PAGES:
        with open(page) as source:
            text = source.read()
        check_links(page, text)
        check_paths(page, text)
        for number, line in shell_blocks(text):
            for words in simple_commands(line):
                check_command(page, number, words, build, cache)
        for number, block in runnable_blocks(text):
            run_block(page, number, block, build)
            runs += 1
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        print("docs check: %d findings" % len(failures), file=sys.stderr)
        return 1
    print("docs check: %d pages, their links, paths and commands hold; %d blocks run" % (len(PAGES), runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
