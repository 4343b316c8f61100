#!/usr/bin/env bash
# Builds the encoder and codes a clip made here with the shipped configuration (cfg/encoder.cfg).
# Installs the build tools first when they are missing (as root, on Debian).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
source tools/install_missing.sh
install_missing demo "${need[@]}"

jobs=$(nproc 2>/dev/null || echo 4)
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DQUELVO_TESTS=OFF -DQUELVO_BENCH=OFF >/dev/null
cmake --build build-demo -j"$jobs" --target quelvo make_clip
mkdir -p demo
# 10 frames of 176x144 4:2:0, 8 bits: a textured, moving, noisy test picture.
build-demo/make_clip demo/foreman_like_qcif.yuv 176 144 10 1 8
cp cfg/encoder.cfg demo/encoder.cfg
cd demo
status=0
../build-demo/quelvo -d encoder.cfg -p DisplayEncParams=1 || status=$?

echo
echo "demo: the encoder is $root/build-demo/quelvo"
echo "demo: files written in $root/demo:"
ls -l
if [ "$status" -ne 0 ]; then
  echo "demo: the encoder ended with status $status" >&2
  exit "$status"
fi
echo "demo: test.264 is the H.264 stream, test_rec.yuv the reconstructed pictures" \
  "(what a decoder makes of the stream), stats.dat, log.dat and data.txt the statistics."
