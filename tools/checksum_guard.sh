#!/usr/bin/env bash
# Codes the guard's fixed configurations and compares each stream's and reconstruction's checksum with
# the recorded ones (tests/guard/checksums.txt). An optimisation must leave every checksum unchanged.
#   tools/checksum_guard.sh BUILD_DIR            compare (exit 1 on any difference)
#   tools/checksum_guard.sh BUILD_DIR --record   rewrite the recorded checksums
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: checksum_guard.sh BUILD_DIR [--record]}" && pwd)
record=${2:-}
configs=$root/tests/guard/configs.txt
recorded=$root/tests/guard/checksums.txt
work=$(mktemp -d "${TMPDIR:-/tmp}/quelvo-guard-XXXXXX")
trap 'rm -rf "$work"' EXIT

results=$work/results.txt
: >"$results"
while IFS='|' read -r name clip keys; do
  name=${name//[[:space:]]/}
  if [ -z "$name" ] || [ "${name:0:1}" = "#" ]; then continue; fi
  read -r w h frames yuv depth <<<"$clip"
  dir=$work/$name
  mkdir -p "$dir"
  "$build/make_clip" "$dir/in.yuv" "$w" "$h" "$frames" "$yuv" "$depth" 1 >/dev/null
  args=(-p InputFile=in.yuv -p OutputFile=out.264 -p ReconFile=rec.yuv -p LeakyBucketParamFile=leaky.cfg
        -p SourceWidth="$w" -p SourceHeight="$h" -p FramesToBeEncoded="$frames" -p YUVFormat="$yuv"
        -p BitDepthLuma="$depth" -p BitDepthChroma="$depth" -p Transform8x8Mode=2 -p ProfileIDC=100)
  for k in $keys; do args+=(-p "$k"); done
  : >"$dir/encoder.cfg"
  if ! (cd "$dir" && "$build/quelvo" -d encoder.cfg "${args[@]}" >log.txt 2>&1); then
    echo "$name: the run failed" >&2
    grep -v "^Parsing" "$dir/log.txt" | tail -5 >&2
    exit 1
  fi
  echo "$name $(md5sum <"$dir/out.264" | cut -c1-32) $(md5sum <"$dir/rec.yuv" | cut -c1-32)" >>"$results"
done <"$configs"

if [ "$record" = "--record" ]; then
  { echo "# name stream-md5 recon-md5 (written by tools/checksum_guard.sh --record)"; cat "$results"; } >"$recorded"
  echo "recorded $(wc -l <"$results") checksums in $recorded"
  exit 0
fi
if diff <(grep -v '^#' "$recorded") "$results"; then
  echo "checksum guard: $(wc -l <"$results") configurations unchanged"
else
  echo "checksum guard: output changed (lines above: < recorded, > now)" >&2
  exit 1
fi
