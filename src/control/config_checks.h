// Consistency checks of the configuration and the values derived from it.
#pragma once

namespace quelvo {

void config_check_and_derive();

extern int MaxFrameNum;        // 2 to the power log2_max_frame_num
extern int p_in;               // source file descriptor, -1 when closed
extern int recon_fd;           // reconstruction file descriptor, -1 when closed
extern int chroma_frame_width; // chroma plane size of the source, 0 for 4:0:0
extern int chroma_frame_height;

} // namespace quelvo
