#!/usr/bin/env python3
"""Checks the lock annotations with clang's thread-safety analysis.

Every source the build compiles (build/compile_commands.json) is compiled
again, without code generation, by clang with the include paths and defines
of its own entry, every thread-safety finding an error: a guarded field
touched without its lock, or a lock taken where the caller must not hold it.
Other warnings are off: gcc builds the program, this only reads the locks.

A source that passed is remembered by a key made of its command and the
contents of every file it includes (as the last build recorded them), like a
compiler cache: a clean clone checks again only what changed.

  scripts/check-thread-safety.py [BUILD_DIR]   (default: build)
"""
import concurrent.futures
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COMPILERS = ["clang++-19", "clang++-18", "clang++-17", "clang++-16"]

# libstdc++ 12's <expected> tests a __cpp_concepts value that clang 16 has the
# features for but does not report; clang 16 knows C++23 as gnu++2b.
EXTRA = ["-fsyntax-only", "-D__cpp_concepts=202002L", "-Wno-everything",
         "-Wthread-safety", "-Wthread-safety-beta", "-Werror"]


def entry_flags(args):
    """The flags of one compile command that decide what the source means:
    include paths, defines and the language; not the compiler, the output,
    the dependency files or gcc's warnings."""
    out = []
    it = iter(args[1:])
    for a in it:
        if a in ("-o", "-MF", "-MT", "-MQ"):
            next(it, None)
        elif a in ("-I", "-isystem", "-iquote", "-D", "-include"):
            out += [a, next(it, "")]
        elif a.startswith(("-I", "-D", "-U", "-isystem", "-iquote", "-pthread", "-fPIC")):
            out.append(a)
        elif a.startswith("-std="):
            out.append(a.replace("++23", "++2b"))
    return out


def object_deps(build):
    """Object -> the files its last build read (source and headers); None
    when the build keeps no such record (not ninja, or not built yet)."""
    try:
        out = subprocess.run(["ninja", "-C", build, "-t", "deps"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    deps = {}
    current = None
    for line in out.splitlines():
        if line and not line[0].isspace():
            current = line.split(":", 1)[0]
            deps[current] = []
        elif current and line.strip():
            deps[current].append(os.path.normpath(os.path.join(build, line.strip())))
    return deps


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "orvane-dataclient", "thread-safety")


class Keys:
    """The cache key of one check: the compiler, the command with the clone's
    own paths taken out, and the contents of every file the source reads."""

    def __init__(self, cxx, build):
        self.build = build
        self.files = {}
        version = subprocess.run([cxx, "--version"], stdout=subprocess.PIPE, text=True).stdout
        self.base = hashlib.sha256((version + "\0" + " ".join(EXTRA)).encode()).hexdigest()

    def file(self, path):
        if path not in self.files:
            try:
                with open(path, "rb") as f:
                    self.files[path] = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                self.files[path] = None
        return self.files[path]

    def key(self, cmd, deps):
        h = hashlib.sha256(self.base.encode())
        for a in cmd[1:]:
            h.update(a.replace(self.build, "<build>").replace(ROOT, "<root>").encode() + b"\0")
        for d in sorted(deps):
            digest = self.file(d)
            if digest is None:
                return None
            h.update(d.replace(self.build, "<build>").replace(ROOT, "<root>").encode() + b"=" + digest.encode())
        return h.hexdigest()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    if not os.path.isabs(build):
        build = os.path.join(ROOT, build)
    db = os.path.join(build, "compile_commands.json")
    cxx = next((c for c in COMPILERS if shutil.which(c)), None)
    if cxx is None:
        print("check-thread-safety: clang++ 16 or newer not found (scripts/install-deps.sh --fuzz installs clang-16)",
              file=sys.stderr)
        return 1
    try:
        with open(db, encoding="utf-8") as f:
            entries = json.load(f)
    except OSError as e:
        print(f"check-thread-safety: {e.strerror}: {db} (configure the build first)", file=sys.stderr)
        return 1

    # One check per source; generated sources (the embedded page) hold no locks,
    # and neither does a source that never sees the annotations (its object's
    # header dependencies, as the last build recorded them, say so).
    deps = object_deps(build)
    keys = Keys(cxx, build)
    cache = cache_dir()
    jobs = {}
    skipped = cached = 0
    for e in entries:
        src = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if src.startswith(build + os.sep) or src in jobs:
            continue
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        output = e.get("output") or next((b for a, b in zip(args, args[1:]) if a == "-o"), None)
        read = deps.get(output) if deps is not None else None
        if read is not None and not any(d.endswith("common/thread_annotations.h") for d in read):
            skipped += 1
            continue
        # A launcher (ccache) comes before the compiler.
        while args and os.path.basename(args[0]) in ("ccache", "sccache"):
            args = args[1:]
        cmd = [cxx] + entry_flags(args) + EXTRA + [src]
        key = keys.key(cmd, read) if read else None
        if key is not None and os.path.exists(os.path.join(cache, key)):
            cached += 1
            continue
        jobs[src] = (e["directory"], cmd, key)

    def check(src):
        cwd, cmd, key = jobs[src]
        r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode == 0 and key is not None:
            os.makedirs(cache, exist_ok=True)
            open(os.path.join(cache, key), "w").close()
        return src, r.returncode, r.stdout

    started = time.monotonic()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for src, rc, out in pool.map(check, sorted(jobs)):
            if rc != 0:
                sys.stderr.write(out)
                failed.append(os.path.relpath(src, ROOT))
    for f in failed:
        print(f"check-thread-safety: {f} FAILED", file=sys.stderr)
    if failed:
        return 1
    print(f"check-thread-safety: {len(jobs) + cached} sources pass -Wthread-safety with {cxx}: {len(jobs)} checked "
          f"in {time.monotonic() - started:.0f} s, {cached} unchanged since they passed "
          f"({skipped} that never see the annotations skipped)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
