/*
 * Packet times: the times of the packets read from a source are checked
 * before anything uses them, so that one damaged timestamp can neither
 * make a save write hours of sound nor keep a picture waiting forever.
 *
 * Each watched stream keeps its run: the decoding time (dts, else pts) of
 * its last packet and its step (the packet's duration, else the last
 * spacing seen, else one frame of its rate). A packet is suspect when its
 * time lies
 *   - more than VELTO_PKT_TIMES_JUMP_S seconds away from where the run
 *     goes next, or
 *   - more than VELTO_PKT_TIMES_PAST_END_S seconds past the media's known
 *     end (start plus duration) and that far ahead of the run.
 * The next VELTO_PKT_TIMES_LOOKAHEAD packets of its stream decide, read
 * ahead (at most VELTO_PKT_TIMES_MAX_AHEAD packets of all streams, kept in
 * order and handed out next):
 *   - one of them is back on the old run (nearer to it than to the
 *     suspect): the suspect is damaged and gets the run's next time, its
 *     pts keeping its distance to its dts;
 *   - none of them follows (the input ends) and the suspect lies past the
 *     known end, or more than VELTO_PKT_TIMES_JUMP_S seconds from where
 *     every other watched stream has got to (the known end may itself
 *     come from the damage): damaged as well;
 *   - otherwise the stream has jumped for good (a real discontinuity, as
 *     in concatenated MPEG-TS) and keeps its times from there on; in a
 *     source whose clock may restart (a format FFmpeg marks so, MPEG-TS
 *     among them) the jump is joined on instead: that packet and every
 *     later one of its stream are shifted so that the stream goes on where
 *     its run was going, and a stream whose own jump matches the shift of
 *     the stream joined last takes that shift, which keeps them in step.
 * Where jumps are not joined, the first packet of a run that fits its
 * expected start (or has none) is damaged all the same when the next packet of its stream lies more than
 * VELTO_PKT_TIMES_JUMP_S seconds from it and the one after that agrees
 * with the next (the container's start may follow a damaged first time):
 * it gets the next packet's time less one step.
 * A pts more than VELTO_PKT_TIMES_JUMP_S seconds away from its own dts is
 * set back to the dts plus the stream's last sane distance between them.
 * Each repair is logged at warning level, the first ten of a stream.
 *
 * A still picture (a stream of one attached picture: the cover of an
 * audio file) carries no times: its packet gets the stream's start (0
 * when unknown) and a duration that runs to the media's known end (0 when
 * the end is unknown).
 *
 * Internal to the library: nothing here is exported.
 */
#ifndef VELTO_PKT_TIMES_H
#define VELTO_PKT_TIMES_H

#include <stdint.h>

#include "velto/velto/results.h"

#ifdef __cplusplus
extern "C" {
#endif

struct AVFormatContext;
struct AVPacket;

#define VELTO_PKT_TIMES_JUMP_S 5.0
#define VELTO_PKT_TIMES_PAST_END_S 1.0
#define VELTO_PKT_TIMES_LOOKAHEAD 8
#define VELTO_PKT_TIMES_MAX_AHEAD 512
#define VELTO_PKT_TIMES_MAX_STREAMS 4

typedef struct velto_pkt_times velto_pkt_times;

/* Reads the next packet of the source into `pkt`: 0, or a negative code
 * at the end of the input or on a failure. */
typedef int (*velto_pkt_read_fn)(void *opaque, struct AVPacket *pkt);

/* NULL when out of memory. */
velto_pkt_times *velto_pkt_times_alloc(void);
void velto_pkt_times_free(velto_pkt_times *times);

/* Watches the packets of stream `index`, whose times count in tb_num / tb_den
 * seconds. `start` is where its first packet is expected, `end` the media's
 * end and `step` its usual spacing, in seconds (NaN where unknown); `still`
 * marks a still picture. 0; KAVO_E_ARG (-255) for a bad argument;
 * VELTO_E_NO_MEMORY (-2) when VELTO_PKT_TIMES_MAX_STREAMS are watched
 * already. */
int velto_pkt_times_watch(velto_pkt_times *times, int index, int tb_num, int tb_den, double start,
                          double end, double step, int still);
/* Whether jumps that stay are joined on (see above); off until set. */
void velto_pkt_times_join_jumps(velto_pkt_times *times, int join);
/* Watches the two chosen streams of an open input (an index below 0 is
 * left out), with the container's start and duration, joining jumps when
 * its format may restart its clock. 0; KAVO_E_ARG (-255). */
int velto_pkt_times_watch_input(velto_pkt_times *times, const struct AVFormatContext *ctx,
                                int audio_index, int video_index);

/* The next packet with its times checked, into `pkt` (unreferenced
 * first): 0, or the read's failure once the packets read ahead are handed
 * out. KAVO_E_ARG (-255) for a bad argument. */
int velto_pkt_times_read(velto_pkt_times *times, velto_pkt_read_fn read, void *opaque,
                         struct AVPacket *pkt);

/* After the input has moved (a seek to `at` seconds, NaN if unknown): the
 * packets read ahead are dropped and every run starts again, expected at
 * `at`, with no jump joined. */
void velto_pkt_times_restart(velto_pkt_times *times, double at);
/* Forgets a failure met while reading ahead, so that the next read asks
 * the source again (the failure may have been a seek's interruption). */
void velto_pkt_times_forget_failure(velto_pkt_times *times);

#ifdef __cplusplus
}
#endif

#endif
