#!/usr/bin/env bash
# Compiles (without linking) the sources whose locks carry annotations with
# clang's thread-safety analysis, every finding an error: a guarded field
# touched without its lock, or a lock taken where the caller must not hold it.
#   scripts/check-thread-safety.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cxx=""
for c in clang++-19 clang++-18 clang++-17 clang++-16; do
  if command -v "$c" >/dev/null 2>&1; then cxx=$c; break; fi
done
if [ -z "$cxx" ]; then
  echo "check-thread-safety: clang++ 16 or newer not found (scripts/install-deps.sh installs clang-16)" >&2
  exit 1
fi

# The annotated sources, folder by folder.
sources=(
  src/common/clock.cpp
  tests/support/fake_clock.cpp
  src/upload/uploader.cpp
  src/capture/listener.cpp
  src/engine/engine.cpp
  src/usersync/session.cpp
  src/common/task_group.cpp
  src/usersync/usersync.cpp
  src/auth/discord.cpp
  src/app/app.cpp
  src/app/bindings.cpp
  tools/replay/frames.cpp
)

# libstdc++ 12's <expected> tests a __cpp_concepts value that clang 16 has the
# features for but does not report.
flags=(-std=gnu++2b -fsyntax-only -D__cpp_concepts=202002L -Wno-macro-redefined
       -Wthread-safety -Wthread-safety-beta -Werror -I"$root/src" -I"$root/tools" -I"$root/tests")

status=0
for f in "${sources[@]}"; do
  if ! "$cxx" "${flags[@]}" "$root/$f"; then
    echo "check-thread-safety: $f FAILED" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "check-thread-safety: ${#sources[@]} sources pass -Wthread-safety with $cxx"
exit $status
