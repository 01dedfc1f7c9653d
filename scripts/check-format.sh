#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what .clang-format makes of it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
drift=()
while IFS= read -r f; do
  [ -f "$f" ] || continue
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || drift+=("$f")
done < <(git ls-files '*.cpp' '*.h')
if [ ${#drift[@]} -gt 0 ]; then
  echo "Formatting differs from .clang-format (run: clang-format -i FILE):"
  printf '  %s\n' "${drift[@]}"
  exit 1
fi
echo "Formatting: all C++ files follow .clang-format"
