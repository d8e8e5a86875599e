#!/usr/bin/env bash
# The fast source checks CI runs before building: every C++ file is formatted as .clang-format
# says, C++ test files are named *_test.cpp, and no include crosses the layers
# (scripts/check_layers.py). Exits non-zero on a failure.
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
