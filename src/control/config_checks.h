// Consistency checks of the configuration, the values derived from it, the source and
// reconstruction files and the slice-group configuration file.
#pragma once

namespace quelvo {

// Sizes of frame_num and of the picture order count lsb, as signalled in the sequence parameter set.
extern int log2_max_frame_num_minus4;
extern int MaxFrameNum; // 2^(log2_max_frame_num_minus4 + 4)
extern int log2_max_pic_order_cnt_lsb_minus4;
extern int MaxPicOrderCntLsb; // 2^(log2_max_pic_order_cnt_lsb_minus4 + 4)

// Source file descriptor (opened for reading) and reconstruction file descriptor; -1 when not open.
extern int p_in;
extern int recon_fd;

// The whole pass over the parsed configuration: limit check, combination checks, derived values,
// opening of the source and reconstruction files, the slice-group file, profile and level checks.
void config_check_and_derive();

void check_profile();
void check_level();

// MaxFS (largest frame in macroblocks) of a level; an unknown level ends the run (code 500).
int getMaxFs(int level_idc);

// Sets FramesToBeEncoded from the size of the open source file.
void frames_from_input_size();

// Reads SliceGroupConfigFileName into the slice-group arrays of the live configuration.
void read_slice_group_config();

} // namespace quelvo
