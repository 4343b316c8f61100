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

void init_gop_structure();
void release_gop_structure();
// Two-level (HierarchicalCoding 1) or dyadic (2) hierarchy of NumberBFrames pictures.
void create_hierarchy();
// Table from ExplicitHierarchyFormat (HierarchicalCoding 3); sets NumberBFrames to the entry count.
void parse_explicit_hierarchy();
// Codes the B pictures of the current GOP after its anchor.
void code_b_frames_of_gop();
// A memory management command list that removes the oldest short-term reference.
void poc_based_ref_management(int current_frame_num);

} // namespace quelvo
