#!/usr/bin/env bash
# The source checks CI runs before building: every C++ file is formatted as .clang-format says,
# C++ test files are named *_test.cpp, no include crosses the layers (scripts/check_layers.py),
# and the linters pass: pyflakes3, node --check, clang-tidy (about 20 s on 15 cores). Exits
# non-zero on a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -d '' sources < <(find app server sim driver iio kernel tests bench fuzz -type f \
  \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print0 | sort -z)
if ! clang-format --dry-run -Werror "${sources[@]}"; then
  echo "formatting differs from .clang-format: run clang-format -i on the files above" >&2
  exit 1
fi
misnamed=$(find tests -name 'test_*.cpp' | sort)
if [ -n "$misnamed" ]; then
  printf '%s\n' "$misnamed"
  echo "C++ test files are named *_test.cpp" >&2
  exit 1
fi
python3 scripts/check_layers.py

# Lint of every language in the tree: pyflakes over every python file (the tools' entry points
# have no .py suffix), node --check over the page's JavaScript, and clang-tidy with the checks
# of .clang-tidy over every C++ file of the release build, in parallel.
mapfile -t python_files < <(git ls-files '*.py' tools/tm2658-capture tools/tm2658-web)
pyflakes3 "${python_files[@]}"
for js in python/tm2658/page/*.js; do
  node --check "$js"
done
build=${TM_TIDY_BUILD:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
if ! run-clang-tidy-14 -quiet -p "$build" -j "$(nproc)" -header-filter="$PWD/(app|server|sim|driver|iio|kernel|tests|bench|fuzz)/" \
  "$PWD/(app|server|sim|driver|iio|kernel|tests|bench|fuzz)/" >"$build/clang-tidy.log" 2>&1; then
  grep -E 'error:|warning:' "$build/clang-tidy.log" | sort -u >&2
  echo "clang-tidy found faults (the checks of .clang-tidy; whole log in $build/clang-tidy.log)" >&2
  exit 1
fi
