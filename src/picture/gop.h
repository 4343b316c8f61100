// GOP structure and B-picture order.
#pragma once

namespace quelvo {

void init_gop_structure();
void parse_explicit_hierarchy();
void create_hierarchy();
void release_gop_structure();
// Codes the B pictures that precede the current anchor in display order.
void code_b_frames_of_gop();

} // namespace quelvo
