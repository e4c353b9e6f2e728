#!/usr/bin/env python3
"""Mutation run: how many small slips in src/ the fast suite notices.

Picks mutation points at random (reproducibly, from --seed) in the service's
sources, or in those a branch changed since --base, and tries them one at a
time: flips one operator or constant (< and <=, == and !=, && and ||, a
constant +1/-1, a returned true or false, a dropped negation, a removed call,
a condition made always true), rebuilds incrementally, runs the fast suite
under a time limit, and puts the line back. A mutant the suite fails on (or
that runs past the limit) is killed; one it passes survives and is printed
with its file:line. Mutants that do not compile are left out of the rate.

The working tree is never touched: every mutant is made in a copy of the
tracked files under the build directory, built there (with ccache when
present), and that copy is set back after each mutant, also on Ctrl-C or an
error. A developer's tool to run before finishing a change; not part of
`make test`.

Usage: tools/mutants.py [--count N] [--seed S] [--base REF] [--build DIR]
                        [--timeout SECONDS] [--list]
"""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The fast suite: every unit test, and the end-to-end tests that take
# seconds. Left out: the load suite, Prometheus, the browser, the package
# and the system test, which take minutes each; what only they reach (the
# memory bounds, say) a mutant changes unseen.
E2E_FAST = "Front.*:Detect.*:ConnectorAndLogs.*:Demo.*:Notify.*:NetNamespace.*"

# One operator or constant at a time, each as (name, pattern, replacement).
# Binary operators are matched with the spaces this code base writes around
# them, which keeps template brackets, shifts and arrows out.
SWAPS = [
    ("< to <=", re.compile(r"(?<=\s)<(?=\s)"), "<="),
    ("<= to <", re.compile(r"(?<=\s)<=(?=\s)"), "<"),
    ("> to >=", re.compile(r"(?<=\s)>(?=\s)"), ">="),
    (">= to >", re.compile(r"(?<=\s)>=(?=\s)"), ">"),
    ("== to !=", re.compile(r"(?<=\s)==(?=\s)"), "!="),
    ("!= to ==", re.compile(r"(?<=\s)!=(?=\s)"), "=="),
    ("&& to ||", re.compile(r"(?<=\s)&&(?=\s)"), "||"),
    ("|| to &&", re.compile(r"(?<=\s)\|\|(?=\s)"), "&&"),
    ("+ to -", re.compile(r"(?<=\s)\+(?=\s)"), "-"),
    ("- to +", re.compile(r"(?<=\s)-(?=\s)"), "+"),
    ("return true to false", re.compile(r"\breturn true;"), "return false;"),
    ("return false to true", re.compile(r"\breturn false;"), "return true;"),
    ("drop !", re.compile(r"(?<=[(\s])!(?=[\w(])"), ""),
]
# A decimal constant that is not part of a name, a float or a suffixed
# chrono literal's unit.
CONSTANT = re.compile(r"(?<![\w.])(\d+)(?![\w.'])")
# A statement that is only a call: "f(x);", "a.b(x);", "ns::f(x);".
CALL = re.compile(r"^(\s*)(?!return\b|delete\b|throw\b)[A-Za-z_][\w:.>-]*\(.*\);\s*$")
# An if whose whole condition is on its line.
IF = re.compile(r"\bif \((.*)\) ?(\{|return\b|[A-Za-z_].*;)")


def strip_strings(line):
    """The line with string and character literals blanked, and any comment cut."""
    out, i, quote = [], 0, None
    while i < len(line):
        ch = line[i]
        if quote:
            if ch == "\\":
                out.append("  ")
                i += 2
                continue
            if ch == quote:
                quote = None
            out.append(" " if ch != '"' and ch != "'" else ch)
        elif ch in "\"'":
            # A digit separator (1'000) is not a character literal.
            if ch == "'" and i > 0 and line[i - 1].isdigit():
                out.append(ch)
            else:
                quote = ch
                out.append(ch)
        elif line.startswith("//", i):
            break
        else:
            out.append(ch)
        i += 1
    return "".join(out)


def points(path, text):
    """Every mutation point of one file: (line number, name, new line)."""
    found = []
    in_comment = False
    for n, line in enumerate(text.split("\n"), 1):
        code = line
        if in_comment:
            end = code.find("*/")
            if end < 0:
                continue
            in_comment = False
            code = " " * (end + 2) + code[end + 2:]
        start = code.find("/*")
        if start >= 0 and code.find("*/", start) < 0:
            in_comment = True
            code = code[:start]
        stripped = code.strip()
        if (not stripped or stripped.startswith("#") or stripped.startswith("static_assert")
                or stripped.startswith("//")):
            continue
        clean = strip_strings(code)
        for name, pattern, new in SWAPS:
            for m in pattern.finditer(clean):
                found.append((n, name, line[:m.start()] + new + line[m.end():]))
        for m in CONSTANT.finditer(clean):
            value = int(m.group(1))
            for delta in (1, -1):
                if value + delta < 0:
                    continue
                found.append((n, "constant %+d" % delta,
                              line[:m.start()] + str(value + delta) + line[m.end():]))
        m = CALL.match(clean)
        if m and not clean.rstrip().endswith(") const;") and "=" not in clean.split("(")[0]:
            found.append((n, "remove call", m.group(1) + ";"))
        m = IF.search(clean)
        if m:
            found.append((n, "condition always true",
                          line[:m.start(1)] + "true" + line[m.end(1):]))
    return found


def sources(base):
    """The service's sources under src/: all of them, or those changed since base."""
    if base:
        names = subprocess.run(["git", "diff", "--name-only", base, "--", "src"],
                               cwd=ROOT, check=True, capture_output=True,
                               text=True).stdout.split()
    else:
        names = subprocess.run(["git", "ls-files", "src"], cwd=ROOT, check=True,
                               capture_output=True, text=True).stdout.split()
    return sorted(n for n in names
                  if n.endswith((".cc", ".h")) and not n.endswith("_test.cc")
                  and os.path.exists(os.path.join(ROOT, n)))


def sync_copy(copy):
    """Brings the copy in line with the working tree's tracked and new files,
    rewriting only files whose bytes differ, so that the build stays
    incremental."""
    names = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=ROOT,
                           check=True, capture_output=True, text=True).stdout.split("\n")
    for name in filter(None, names):
        src = os.path.join(ROOT, name)
        if not os.path.isfile(src) or os.path.islink(src):
            continue
        dst = os.path.join(copy, name)
        with open(src, "rb") as f:
            data = f.read()
        try:
            with open(dst, "rb") as f:
                if f.read() == data:
                    continue
        except FileNotFoundError:
            os.makedirs(os.path.dirname(dst), exist_ok=True)
        with open(dst, "wb") as f:
            f.write(data)
        shutil.copymode(src, dst)


def run(cmd, timeout, log):
    """Runs cmd in a process group of its own, killed whole at the limit.
    Returns its exit status, or None when it ran past timeout."""
    return run_all([(cmd, {})], timeout, log)[0]


def run_all(jobs, timeout, log):
    """Runs every (command, extra environment) of jobs at once, each in a
    process group of its own writing to log.N; all are killed at the limit
    or as soon as one fails. Returns their exit statuses (None: not ended).
    The first failing job's output is copied to log."""
    procs = []
    try:
        for i, (cmd, extra) in enumerate(jobs):
            out = open("%s.%d" % (log, i), "wb")
            procs.append((subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT,
                                           start_new_session=True,
                                           env=dict(os.environ, **extra)), out))
        deadline = time.monotonic() + timeout
        failed = None
        while time.monotonic() < deadline and failed is None:
            if all(p.poll() is not None for p, _ in procs):
                break
            for i, (p, _) in enumerate(procs):
                if p.poll() not in (None, 0):
                    failed = i
                    break
            time.sleep(0.05)
        statuses = [p.poll() for p, _ in procs]
        first = failed if failed is not None else next(
            (i for i, st in enumerate(statuses) if st != 0), 0)
        shutil.copyfile("%s.%d" % (log, first), log)
        return statuses
    finally:
        for p, out in procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            out.close()


def first_failure(log):
    with open(log, errors="replace") as f:
        for line in f:
            if line.startswith("[  FAILED  ]"):
                return line[12:].strip()
    return ""


class Suite:
    # The tests mostly wait (for children, timers, sockets), so shards of
    # each binary run at once.
    SHARDS = {"unit_tests": 4, "e2e_tests": 2}

    def __init__(self, build):
        self.build = build

    def compile(self, log):
        return run(["cmake", "--build", self.build, "--target", "unit_tests", "e2e_tests",
                    "vmesh-status"], 1800, log) == 0

    def test(self, log, timeout):
        """(True, "") when the suite passes; (False, why) when a test fails
        or the run goes past timeout."""
        jobs = []
        for binary, filt in (("unit_tests", "*"), ("e2e_tests", E2E_FAST)):
            n = self.SHARDS[binary]
            for shard in range(n):
                jobs.append(([os.path.join(self.build, binary), "--gtest_fail_fast",
                              "--gtest_brief=1", "--gtest_filter=" + filt],
                             {"GTEST_TOTAL_SHARDS": str(n), "GTEST_SHARD_INDEX": str(shard)}))
        statuses = run_all(jobs, timeout, log)
        if all(st == 0 for st in statuses):
            return True, ""
        if any(st not in (None, 0) for st in statuses):
            return False, first_failure(log) or "a test binary failed"
        return False, "timeout"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--count", type=int, default=60, help="mutants to try (60)")
    ap.add_argument("--seed", type=int, default=None, help="random seed (default: time)")
    ap.add_argument("--base", help="only files under src/ changed since this git ref")
    ap.add_argument("--build", default=os.path.join(ROOT, "build-mutants"),
                    help="its own directory: the copy and its build (build-mutants)")
    ap.add_argument("--timeout", type=float, default=0,
                    help="seconds one suite run may take (default: 3 times the "
                         "unmutated run's, at least 60)")
    ap.add_argument("--list", action="store_true", help="print the chosen mutants and stop")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else int(time.time())

    every = []
    for name in sources(args.base):
        with open(os.path.join(ROOT, name), encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
        every += [(name, n, what, new) for n, what, new in points(name, text)]
    if not every:
        print("mutants: no mutation points", file=sys.stderr)
        return 1
    chosen = random.Random(seed).sample(every, min(args.count, len(every)))
    print("mutants: seed %d, %d of %d points in %d files" %
          (seed, len(chosen), len(every), len({c[0] for c in every})), flush=True)
    if args.list:
        for name, n, what, new in chosen:
            print("%s:%d: %s: %s" % (name, n, what, new.strip()))
        return 0

    copy = os.path.join(args.build, "tree")
    build = os.path.join(args.build, "build")
    os.makedirs(copy, exist_ok=True)
    sync_copy(copy)
    env = dict(os.environ)
    if shutil.which("ccache"):
        env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", copy, "-B", build, "-G", "Ninja", "-DVMESH_TESTS=ON"],
                       check=True, env=env, stdout=subprocess.DEVNULL)
    suite = Suite(build)
    log = os.path.join(args.build, "last.log")
    if not suite.compile(log):
        print("mutants: the unmutated tree does not build; see " + log, file=sys.stderr)
        return 1
    start = time.monotonic()
    ok, why = suite.test(log, 1800)
    baseline = time.monotonic() - start
    if not ok:
        print("mutants: the unmutated tree fails its suite (%s); see %s" % (why, log),
              file=sys.stderr)
        return 1
    limit = args.timeout or max(60, 3 * baseline)
    print("mutants: unmutated suite %.0f s; limit %.0f s a mutant" % (baseline, limit),
          flush=True)

    killed, survived, broken = 0, [], 0
    # SIGTERM ends the run as Ctrl-C does, through the finally below.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        for i, (name, n, what, new) in enumerate(chosen, 1):
            path = os.path.join(copy, name)
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                original = f.read()
            lines = original.split("\n")
            old = lines[n - 1]
            lines[n - 1] = new
            try:
                with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                    f.write("\n".join(lines))
                t0 = time.monotonic()
                if not suite.compile(log):
                    broken += 1
                    verdict = "does not compile"
                else:
                    ok, why = suite.test(log, limit)
                    if ok:
                        survived.append((name, n, what, old.strip(), new.strip()))
                        verdict = "SURVIVED"
                    else:
                        killed += 1
                        verdict = "killed (%s)" % why
            finally:
                with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                    f.write(original)
            print("[%d/%d] %s:%d: %s: %s  %s, %.0f s" %
                  (i, len(chosen), name, n, what,
                   old.strip() if what == "remove call" else new.strip(), verdict,
                   time.monotonic() - t0), flush=True)
    except KeyboardInterrupt:
        print("mutants: interrupted", file=sys.stderr)
    finally:
        sync_copy(copy)

    tried = killed + len(survived)
    print("\nmutants: seed %d: %d killed, %d survived, %d did not compile" %
          (seed, killed, len(survived), broken))
    for name, n, what, old, new in survived:
        print("survivor %s:%d: %s\n    - %s\n    + %s" % (name, n, what, old, new))
    if tried:
        print("kill rate: %d/%d = %.0f%%" % (killed, tried, 100.0 * killed / tried))
    return 0


if __name__ == "__main__":
    sys.exit(main())
