/*
 * Turns finished pictures into cropped planar samples appended to the file descriptor the caller
 * passes. Buffered frame stores come in through emit_stored_frame, pictures that bypass the buffer
 * through emit_undelayed_picture, and both end in write_out_picture. They share out_pairing_store,
 * where a single field waits until its opposite field arrives or other output forces it out. A
 * field that stays alone is joined with a mid-grey partner, because samples are written only as
 * whole frames. The pairing store has to be opened before the first undelayed field is emitted.
 */
#include "refbuf/output.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "configfile.h"
#include "control/errors.h"
#include "refbuf/field_split.h"

namespace quelvo {

// recon_fd (the reconstruction descriptor) is opened by the configuration checks.
FrameStoreRecord *out_pairing_store = nullptr;

namespace {

// Writes every byte, retrying short writes; a failure ends the run naming the file.
void write_all(int fd, const unsigned char *buf, size_t n) {
  // One write may take only part of the bytes, so the pointer and the count move on by what was
  // accepted. An interrupted call is repeated with both unchanged.
  while (n > 0) {
    const ssize_t done = ::write(fd, buf, n);
    if (done < 0 && errno == EINTR)
      continue;
    // Zero counts as a failure too, since n is above 0 here and a call that makes no progress
    // could repeat forever.
    if (done <= 0) {
      std::snprintf(message_buf, sizeof message_buf, "Error writing reconstruction file %s",
                    input->ReconFile);
      exit_with_error(message_buf, 500);
    }
    buf += done;
    n -= static_cast<size_t>(done);
  }
}

// Indexed by chroma_format_idc: luma samples per chroma sample across and down, so 4:2:0 gives 2
// and 2, 4:2:2 gives 2 and 1. Entry 0 (no chroma) is 1, leaving luma crop offsets unscaled.
constexpr int kSubWidthC[4] = {1, 2, 2, 1};
constexpr int kSubHeightC[4] = {1, 2, 1, 1};

} // namespace

size_t write_picture_plane(unsigned char *buf, imgpel **plane, int width, int height, int crop_left,
                           int crop_right, int crop_top, int crop_bottom, int bytes_per_sample) {
  // Both the write position and the result. It stays 0 when the crops leave no rows or columns.
  size_t n = 0;
  for (int r = crop_top; r < height - crop_bottom; ++r) {
    const imgpel *row = plane[r];
    if (bytes_per_sample == 1) {
      for (int c = crop_left; c < width - crop_right; ++c)
        buf[n++] = static_cast<unsigned char>(row[c]);
    } else {
      for (int c = crop_left; c < width - crop_right; ++c) {
        buf[n++] = static_cast<unsigned char>(row[c] & 0xff);
        buf[n++] = static_cast<unsigned char>(row[c] >> 8);
      }
    }
  }
  return n;
}

void write_out_picture(StorablePictureRecord *p, int fd) {
  if (fd == -1)
    return;
  // The size on disk is in bits: 8 gives one byte per sample, 16 gives two.
  const int bps = img->pel_size_on_disk / 8;
  const int fmt = p->chroma_format_idc;
  int cl = 0, cr = 0, ct = 0, cb = 0;
  if (p->frame_cropping_flag) {
    // Vertical crop offsets count double when the stream may hold fields: 2 with
    // frame_mbs_only_flag 0, otherwise 1.
    const int fm = 2 - p->frame_mbs_only_flag;
    cl = p->frame_cropping_rect_left_offset;
    cr = p->frame_cropping_rect_right_offset;
    ct = p->frame_cropping_rect_top_offset * fm;
    cb = p->frame_cropping_rect_bottom_offset * fm;
  }
  // The crop values are in chroma units, so luma scales them up. In 4:2:0 with frame_mbs_only_flag
  // 1, a bottom offset of 4 removes 8 luma rows and 4 chroma rows: 1088 becomes 1080, and 544
  // becomes 540.
  const int sw = kSubWidthC[fmt & 3], sh = kSubHeightC[fmt & 3];
  const size_t size =
      static_cast<size_t>(bps) * static_cast<size_t>(p->luma_width) * static_cast<size_t>(p->luma_height);
  // Sized for the uncropped luma plane and reused for each plane in turn, as a chroma plane is
  // never larger. Asking for at least 1 byte keeps a null result meaning failure.
  auto *buf = static_cast<unsigned char *>(std::malloc(size ? size : 1));
  if (!buf)
    report_alloc_failure("write_out_picture: buf");
  auto luma = [&] {
    const size_t n = write_picture_plane(buf, p->luma_plane, p->luma_width, p->luma_height, cl * sw, cr * sw,
                                         ct * sh, cb * sh, bps);
    write_all(fd, buf, n);
  };
  auto chroma = [&](int comp) {
    const size_t n = write_picture_plane(buf, p->chroma_planes[comp], p->chroma_width, p->chroma_height, cl,
                                         cr, ct, cb, bps);
    write_all(fd, buf, n);
  };
  if (fmt == 0 || !p->chroma_planes) {
    luma();
  } else if (fmt == 3 && input->RGBInput) {
    // In this mode the second chroma plane goes first, then luma, then the first chroma plane.
    chroma(1);
    luma();
    chroma(0);
  } else {
    luma();
    chroma(0);
    chroma(1);
  }
  std::free(buf);
}

void open_field_pairing_store() { out_pairing_store = alloc_frame_store(); }

// Writes nothing itself, so a field still waiting must go through flush_pairing_store beforehand.
void close_field_pairing_store() {
  release_frame_store(out_pairing_store);
  out_pairing_store = nullptr;
}

void blank_picture(StorablePictureRecord *p) {
  // Middle of the sample range: 128 at 8 bits, 512 at 10 bits.
  const imgpel ymid = static_cast<imgpel>(1 << (img->BitDepthY - 1));
  for (int r = 0; r < p->luma_height; ++r)
    for (int c = 0; c < p->luma_width; ++c)
      p->luma_plane[r][c] = ymid;
  if (p->chroma_planes) {
    const imgpel cmid = static_cast<imgpel>(1 << (img->BitDepthC - 1));
    for (int k = 0; k < 2; ++k)
      for (int r = 0; r < p->chroma_height; ++r)
        for (int c = 0; c < p->chroma_width; ++c)
          p->chroma_planes[k][r][c] = cmid;
  }
}

void pad_and_write_lone_field(FrameStoreRecord *fs, int fd) {
  assert(fs->is_used < 3);
  // The join takes the smaller POC of the pair; the blank partner must not change the store's POC.
  const int poc = fs->pic_order_cnt;
  if (fs->is_used & 1) {
    StorablePictureRecord *t = fs->top_picture;
    StorablePictureRecord *b = alloc_storable_picture(BOTTOM_FIELD, t->luma_width, t->luma_height,
                                                      t->chroma_width, t->chroma_height);
    b->chroma_format_idc = t->chroma_format_idc;
    blank_picture(b);
    // The store now holds the blank field, which is released along with the store's other
    // pictures.
    fs->bottom_picture = b;
    join_fields_into_frame_samples(fs);
    write_out_picture(fs->frame_picture, fd);
  }
  if (fs->is_used & 2) {
    StorablePictureRecord *b = fs->bottom_picture;
    StorablePictureRecord *t =
        alloc_storable_picture(TOP_FIELD, b->luma_width, b->luma_height, b->chroma_width, b->chroma_height);
    blank_picture(t);
    t->chroma_format_idc = b->chroma_format_idc;
    t->frame_cropping_flag = b->frame_cropping_flag;
    if (t->frame_cropping_flag) {
      t->frame_cropping_rect_left_offset = b->frame_cropping_rect_left_offset;
      t->frame_cropping_rect_right_offset = b->frame_cropping_rect_right_offset;
      t->frame_cropping_rect_top_offset = b->frame_cropping_rect_top_offset;
      t->frame_cropping_rect_bottom_offset = b->frame_cropping_rect_bottom_offset;
    }
    fs->top_picture = t;
    join_fields_into_frame_samples(fs);
    write_out_picture(fs->frame_picture, fd);
  }
  fs->pic_order_cnt = poc;
  if (fs->frame_picture)
    fs->frame_picture->pic_order_cnt = poc;
  // Marks the store as complete, since it now has both fields and the joined frame.
  fs->is_used = 3;
}

void flush_pairing_store(int fd) {
  FrameStoreRecord *s = out_pairing_store;
  if (!s || s->is_used == 0)
    return;
  // A completed pair is written and cleared as soon as its second field arrives, so what waits
  // here is normally a lone field.
  if (s->is_used < 3)
    pad_and_write_lone_field(s, fd);
  release_storable_picture(s->frame_picture);
  release_storable_picture(s->top_picture);
  release_storable_picture(s->bottom_picture);
  // Cleared so that the next field starts a new pair and no released picture can be reached again.
  s->frame_picture = s->top_picture = s->bottom_picture = nullptr;
  s->is_used = 0;
}

void emit_stored_frame(FrameStoreRecord *fs, int fd) {
  // A field waiting from earlier goes out first, which keeps the file in the order of the emit
  // calls.
  flush_pairing_store(fd);
  if (fs->is_used == 3)
    write_out_picture(fs->frame_picture, fd);
  else
    pad_and_write_lone_field(fs, fd);
  fs->output_done = 1;
}

// Takes over p: a frame is released right after writing, a field when its pair is completed or
// flushed. The caller must not use p afterwards.
void emit_undelayed_picture(StorablePictureRecord *p, int fd) {
  FrameStoreRecord *s = out_pairing_store;
  if (p->structure == FRAME) {
    flush_pairing_store(fd);
    write_out_picture(p, fd);
    release_storable_picture(p);
    return;
  }
  if (p->structure == TOP_FIELD) {
    // A second field of the same parity cannot complete the pair. For top, top, bottom, the first
    // top is padded and written alone, then the second top joins the bottom.
    if (s->is_used & 1)
      flush_pairing_store(fd);
    s->top_picture = p;
    s->is_used |= 1;
  } else {
    if (s->is_used & 2)
      flush_pairing_store(fd);
    s->bottom_picture = p;
    s->is_used |= 2;
  }
  if (s->is_used == 3) {
    join_fields_into_frame_samples(s);
    write_out_picture(s->frame_picture, fd);
    release_storable_picture(s->frame_picture);
    release_storable_picture(s->top_picture);
    release_storable_picture(s->bottom_picture);
    s->frame_picture = s->top_picture = s->bottom_picture = nullptr;
    s->is_used = 0;
  }
}

void emit_picture_dpb_overflow(StorablePictureRecord *p, int fd) {
  std::printf("Warning!!! Frame can't fit in DPB. Displayed out of sequence.\n");
  FrameStoreRecord *s = out_pairing_store;
  release_storable_picture(s->frame_picture);
  release_storable_picture(s->top_picture);
  release_storable_picture(s->bottom_picture);
  s->frame_picture = s->top_picture = s->bottom_picture = nullptr;
  s->is_used = 0;
  emit_undelayed_picture(p, fd);
}

int probe_byte_order() { return 0; }

void close_recon_file() {
  if (recon_fd != -1) {
    ::close(recon_fd);
    // Makes a repeated call harmless, and write_out_picture skips its work when given -1.
    recon_fd = -1;
  }
}

} // namespace quelvo
