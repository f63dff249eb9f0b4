/*
 * One save job, the same on every target: the source with a tone mixed
 * in from 0.5 s for 1 s (integer samples, so the mix is exact), saved to
 * the output; exits 0 once "save finished" is told. The ARM builds run it
 * under qemu-user and compare its output with the host's (scripts/cross.sh).
 *
 *     kavo_save_job [--no-simd] <source> <output>
 *
 * --no-simd turns FFmpeg's SIMD code off (av_force_cpu_flags(0)) before
 * anything runs: its NEON decoders and AAC encoder round differently from
 * its C code, which gives the same bits on x86_64, aarch64 and armhf, so
 * the whole output is then the same byte for byte on every target. The
 * engine itself is run as it is.
 */
#define _POSIX_C_SOURCE 200809L

#include "core/kavo_c.h"

#include <libavutil/cpu.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

typedef struct job {
    pthread_mutex_t lock;
    pthread_cond_t told;
    int ended;
    char text[256];
} job;

/* A square wave of period 100 samples at a quarter of full scale, stereo,
 * from the position asked. */
static int32_t tone(void *user, const char *name, int64_t position, uint8_t *buffer, int32_t len)
{
    int32_t frames = len / 4, i;
    (void)user;
    (void)name;
    for (i = 0; i < frames; i++) {
        int16_t v = (int16_t)(((position + i) / 50) % 2 ? 8192 : -8192);
        memcpy(buffer + 4 * i, &v, 2);
        memcpy(buffer + 4 * i + 2, &v, 2);
    }
    return frames * 4;
}

static void event(void *user, int code, const char *text)
{
    job *j = (job *)user;
    if (code == KAVO_EVENT_STARTED || code == KAVO_EVENT_CLOSE)
        return;
    pthread_mutex_lock(&j->lock);
    if (!j->ended) {
        j->ended = 1;
        snprintf(j->text, sizeof(j->text), "%s", text);
        pthread_cond_broadcast(&j->told);
    }
    pthread_mutex_unlock(&j->lock);
}

int main(int argc, char **argv)
{
    job j;
    kavo_handle *h;
    int r, first = 1;
    if (argc == 4 && strcmp(argv[1], "--no-simd") == 0) {
        av_force_cpu_flags(0);
        first = 2;
    }
    if (argc != first + 2) {
        fprintf(stderr, "usage: %s [--no-simd] <source> <output>\n", argv[0]);
        return 2;
    }
    memset(&j, 0, sizeof(j));
    pthread_mutex_init(&j.lock, NULL);
    pthread_cond_init(&j.told, NULL);
    h = kavo_alloc();
    if (!h)
        return 1;
    kavo_set_url(h, argv[first]);
    kavo_set_event_call(h, event, &j);
    if (kavo_add_mix_callback(h, "tone", 0.5, 1.0, tone, NULL, NULL) != 0)
        return 1;
    r = kavo_save_file(h, argv[first + 1]);
    if (r == 0) {
        pthread_mutex_lock(&j.lock);
        while (!j.ended)
            pthread_cond_wait(&j.told, &j.lock);
        pthread_mutex_unlock(&j.lock);
    }
    kavo_close(h);
    if (r != 0 || strcmp(j.text, "save finished") != 0) {
        fprintf(stderr, "kavo_save_job: %d %s\n", r, j.text);
        return 1;
    }
    return 0;
}
