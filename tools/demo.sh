#!/usr/bin/env bash
# Builds the encoder and runs it with the shipped configuration on a clip made here.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 4)
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DQUELVO_TESTS=OFF -DQUELVO_BENCH=OFF >/dev/null
cmake --build build-demo -j"$jobs" --target quelvo make_clip
mkdir -p demo
build-demo/make_clip demo/foreman_like_qcif.yuv 176 144 10 1 8
cp cfg/encoder.cfg demo/encoder.cfg
cd demo
../build-demo/quelvo -d encoder.cfg -p DisplayEncParams=1
status=$?
ls -l
exit $status
