#!/usr/bin/env bash
# Installs what the tests need (as root, on Debian), builds the Release tree and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v ffmpeg >/dev/null || need+=(ffmpeg)
# The second decoder of the decoder rows is built on libopenh264.
[ -f /usr/include/wels/codec_api.h ] || need+=(libopenh264-dev)
# The speed reference of bench/encode_bench (no test runs it).
command -v x264 >/dev/null || need+=(x264)
source tools/install_missing.sh
install_missing test_all "${need[@]}"

jobs=$(nproc 2>/dev/null || echo 4)
# The decoders were installed above: a decoder row that cannot find one fails instead of skipping.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUELVO_WERROR=ON -DQUELVO_TESTS=ON -DQUELVO_BENCH=ON \
  -DQUELVO_REQUIRE_DECODERS=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
