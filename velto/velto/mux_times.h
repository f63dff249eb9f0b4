/*
 * Times of the packets an output copies from a source: a muxer refuses a
 * decoding time that does not increase and a presentation time before the
 * decoding time, where the source may have both (a file joined to itself,
 * a swapped pair of packets, HEVC in MOV with an edit list). Each packet's
 * times are made fit before it is written, as FFmpeg's own remuxing does:
 *
 *   - an exact repeat of the packet before it (same times, same bytes) is
 *     dropped;
 *   - a decoding time that steps back more than VELTO_MUX_TIMES_REBASE_S
 *     seconds and more than two of its usual steps starts a new run: this and every later packet are moved to
 *     continue where the output stands (a file joined to itself plays
 *     twice, as FFmpeg copies a joined MPEG-TS);
 *   - a pts before its dts: both become the median of pts, dts and the
 *     last dts plus one;
 *   - a smaller step back (or a repeat of the last dts, for a muxer that
 *     needs strictly increasing times) becomes the last dts plus one (or
 *     the last dts itself, for a muxer that allows equal ones), the pts
 *     raised to it when it was not before its dts;
 *   - a missing time is left to the muxer, which derives it from the
 *     other (a Matroska source stores no dts).
 *
 * Times count in the output stream's time base. Internal to the library.
 */
#ifndef VELTO_MUX_TIMES_H
#define VELTO_MUX_TIMES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVPacket;

#define VELTO_MUX_TIMES_REBASE_S 0.1

typedef struct velto_mux_times velto_mux_times;

/* For a stream whose times count in tb_num / tb_den seconds; `strict` when
 * its muxer needs strictly increasing decoding times. NULL when out of
 * memory or for a bad time base. */
velto_mux_times *velto_mux_times_alloc(int tb_num, int tb_den, int strict);
void velto_mux_times_free(velto_mux_times *times);
/* Makes the packet's times fit: 1 to write it, 0 for a repeat to drop. */
int velto_mux_times_fix(velto_mux_times *times, struct AVPacket *pkt);
/* Packets dropped as repeats, and packets whose times were changed. */
int velto_mux_times_dropped(const velto_mux_times *times);
int velto_mux_times_repaired(const velto_mux_times *times);

#ifdef __cplusplus
}
#endif

#endif
