#!/usr/bin/env python3
"""Emits the C++ tables of the bitstream layer and the scaling matrices from the standard's table data (tests/data/scans_and_matrices.txt).

Usage: gen_bitstream_tables.py TABLES_DIR cbp|scaling
The output is pasted between the 'generated tables' markers of vlc.cpp and scaling_matrix.cpp.
"""
import sys

rows = {}
for line in open(sys.argv[1] + "/scans_and_matrices.txt"):
    if line.startswith("#") or not line.strip():
        continue
    name, *vals = line.split()
    rows[name] = [int(v) for v in vals]


def arr(vals, per=16):
    out = []
    for i in range(0, len(vals), per):
        out.append("    " + ", ".join(str(v) for v in vals[i:i + per]) + ",")
    return "\n".join(out)


if sys.argv[2] == "cbp":
    for label, intra, inter, n in (("420", "ChromaArrayType1or2_Intra", "ChromaArrayType1or2_Inter", 48),
                                   ("400", "ChromaArrayType0or3_Intra", "ChromaArrayType0or3_Inter", 16)):
        rev = [[0, 0] for _ in range(n)]
        for code, cbp in enumerate(rows[intra]):
            rev[cbp][0] = code
        for code, cbp in enumerate(rows[inter]):
            rev[cbp][1] = code
        print("// coded_block_pattern -> codeNum, [cbp][0 intra, 1 inter].")
        print("constexpr unsigned char kCbpCode%s[%d][2] = {" % (label, n))
        print("    " + ", ".join("{%d, %d}" % tuple(r) for r in rev) + "};")
else:
    for name, cname in (("zigzag4x4_frame", "kZigzag4x4"), ("zigzag8x8_frame", "kZigzag8x8"),
                        ("Default_4x4_Intra_raster", "kDefault4x4Intra"),
                        ("Default_4x4_Inter_raster", "kDefault4x4Inter"),
                        ("Default_8x8_Intra_raster", "kDefault8x8Intra"),
                        ("Default_8x8_Inter_raster", "kDefault8x8Inter")):
        v = rows[name]
        print("const int16_t %s[%d] = {\n%s\n};" % (cname, len(v), arr(v)))
    v8 = [rows["v8x8_%d" % m] for m in range(6)]
    print("// 8x8 dequantisation base values by QP modulo 6 and position class.")
    print("const int kDequantCoef8Class[6][6] = {")
    for r in v8:
        print("    {" + ", ".join(str(x) for x in r) + "},")
    print("};")
