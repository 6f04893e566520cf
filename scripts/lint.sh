#!/bin/bash
# Format and static checks of the C++ files changed, as CI runs them:
#   clang-format: the changed lines must be formatted as .clang-format says
#                 (clang-format-diff over the diff, so that a touched file is
#                 not held to lines nobody changed);
#   clang-tidy:   the checks of .clang-tidy on every changed .cpp file of the
#                 layers below the engines (platform/, lib/, framework/) that
#                 the build compiles; their headers are checked through them.
#                 The engines, tools, tests and benchmarks still hold older
#                 code the checks would flag; they join once they are clean.
# Changed means: against the merge base with origin/main when there is one
# and HEAD is not on it; otherwise against the previous commit (a CI clone
# of main itself checks its last commit); with no previous commit, nothing.
# Uncommitted changes count too. An empty list passes.
#
# Needs build/compile_commands.json (the plain build writes it).
#   scripts/lint.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

base=""
if git rev-parse -q --verify origin/main >/dev/null; then
  base=$(git merge-base HEAD origin/main)
  [ "$base" != "$(git rev-parse HEAD)" ] || base=""
fi
if [ -z "$base" ] && git rev-parse -q --verify HEAD~1 >/dev/null; then
  base=HEAD~1
fi
if [ -z "$base" ]; then
  echo "lint: no earlier commit to compare with; nothing to check"
  exit 0
fi

mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.h')
if [ ${#files[@]} -eq 0 ]; then
  echo "lint: no C++ file changed since $(git rev-parse --short "$base")"
  exit 0
fi
echo "lint: ${#files[@]} C++ files changed since $(git rev-parse --short "$base")"

status=0
formatting=$(git diff -U0 --no-color "$base" -- "${files[@]}" | clang-format-diff -p1 -style=file || true)
if [ -n "$formatting" ]; then
  echo "lint: changed lines that clang-format would format differently:"
  echo "$formatting"
  status=1
fi

if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json is missing; build first (scripts/test.sh plain)" >&2
  exit 1
fi
sources=()
for f in "${files[@]}"; do
  # Only what the build compiles has flags to be checked with.
  case "$f" in platform/* | lib/* | framework/*) ;; *) continue ;; esac
  if [[ "$f" == *.cpp ]] && grep -qF "\"file\": \"$PWD/$f\"" "$build/compile_commands.json"; then
    sources+=("$f")
  fi
done
if [ ${#sources[@]} -gt 0 ]; then
  clang-tidy -p "$build" --quiet "${sources[@]}" || status=1
fi
exit $status
