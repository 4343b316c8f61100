// Edge-map rate and the block and edge rate measurement that the first intra 4x4 block decision hands
// the run over to.
#pragma once

#include <cstdio>

namespace quelvo {

struct MacroblockRecord;
struct SyntaxElementRecord;
struct DataPartitionRecord;

// Codes one edge-map entry (first_value = entry - 1) on the two edge contexts.
void edge_intra_put_edge_symbol(SyntaxElementRecord *se, DataPartitionRecord *dp);
// Bits of the count x count part of map starting at [index][index], visited column by column; the coder
// and the slice's contexts are put back afterwards, the edge contexts keep their adaptation.
int edge_intra_map_rate(MacroblockRecord *mb, int **map, int count, int index);
// CABAC bits of one 4x4 block given as n levels in raster order at (bx, by) inside the macroblock.
int edge_intra_block_rate(MacroblockRecord *mb, int plane, const int *levels, int n, int bx, int by);
// The measurement: reads "coeff_input_block.txt" and "coeff_input_edges.txt", writes
// "rate_output_edges.txt" and "rate_output_block.txt", prints the block rate and ends with status 0.
[[noreturn]] void edge_intra_rate_dump(MacroblockRecord *mb, int plane, int x, int y);

// The three edge-intra counters on standard output and "edge_output_tamsel.txt", at a normal end.
void write_edge_intra_totals();

// Reads up to count values with the "%d, " rule from f: a value that cannot be read ends the reading and
// leaves it and the later entries 0. Returns the values read, or -1 when a value lies outside the int
// range.
int read_rule_values(std::FILE *f, int *values, int count);

} // namespace quelvo
