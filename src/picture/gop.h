// GOP coding-order table of the B pictures between two anchors.
#pragma once

namespace quelvo {

struct GopEntry {
  int slice_type;  // 0 P, 1 B, 2 I
  int display_pos; // position among the pictures between the two anchors
  int is_ref;      // used for reference
  int qp;
  int level; // hierarchy level, 0 lowest
};

extern GopEntry *gop_structure;

} // namespace quelvo
