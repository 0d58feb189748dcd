#!/usr/bin/env bash
# Builds everything and runs all tests: the full suite on the optimised build,
# then the C++ unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
# Both builds treat compiler warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh   # installs only what is missing
JOBS=$(nproc)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINTLE_WERROR=ON
cmake --build build/release -j"$JOBS"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRINTLE_SANITIZE=ON -DBRINTLE_BUILD_BENCH=OFF -DBRINTLE_WERROR=ON
cmake --build build/asan -j"$JOBS"

status=0
ctest --test-dir build/release --output-on-failure --timeout 900 -j"$JOBS" || status=1
ctest --test-dir build/asan -L unit --output-on-failure --timeout 900 -j"$JOBS" || status=1
exit $status
