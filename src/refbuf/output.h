// Reconstructed picture output: cropped planar frames in output order.
#pragma once

#include <cstddef>

#include "refbuf/mbuffer.h"

namespace quelvo {

// Descriptor of the reconstruction file, -1 when none is open.
extern int recon_fd;

// One-slot store pairing pictures that never enter the buffer.
extern FrameStoreRecord *out_pairing_store;

void write_out_picture(StorablePictureRecord *p, int fd);
// Crops and packs one plane into buf (bytes per sample 1 or 2, low byte first); returns the bytes.
size_t write_picture_plane(unsigned char *buf, imgpel **plane, int width, int height, int crop_left,
                           int crop_right, int crop_top, int crop_bottom, int bytes_per_sample);
void open_field_pairing_store();
void close_field_pairing_store();
void emit_stored_frame(FrameStoreRecord *fs, int fd);
void emit_undelayed_picture(StorablePictureRecord *p, int fd);
void emit_picture_dpb_overflow(StorablePictureRecord *p, int fd);
void flush_pairing_store(int fd);
void pad_and_write_lone_field(FrameStoreRecord *fs, int fd);
void blank_picture(StorablePictureRecord *p);
int probe_byte_order();
// Closes the reconstruction file when open and marks the descriptor closed.
void close_recon_file();

} // namespace quelvo
