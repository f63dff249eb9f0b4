/*
 * A C99 host of the player with no JVM in the process: it includes only
 * the C header, plays through an audio sink of its own (taking, refusing,
 * pausing, seeking), saves, and hears the events. Built with -std=c99
 * -Wall -Werror -pedantic. Usage: kavo_c_host <fixture dir> <scratch dir>.
 */
#define _POSIX_C_SOURCE 200809L

#include "core/kavo_c.h"

#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int failures = 0;

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: %s: failed: %s\n", __FILE__, __LINE__,       \
                    __func__, #cond);                                            \
            failures++;                                                          \
        }                                                                        \
    } while (0)

#define CHECK_EQ(a, b)                                                           \
    do {                                                                         \
        long long a_ = (long long)(a), b_ = (long long)(b);                      \
        if (a_ != b_) {                                                          \
            fprintf(stderr, "%s:%d: %s: failed: %s == %s (%lld vs %lld)\n",      \
                    __FILE__, __LINE__, __func__, #a, #b, a_, b_);               \
            failures++;                                                          \
        }                                                                        \
    } while (0)

#define MAX_EVENTS 16
#define MAX_BLOCKS 4096

/* What the host saw: its sink's open and blocks, and the events. Written
 * by the player's threads, read by the test's, under `lock`. */
typedef struct host {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int open_calls;
    int open_args[5];
    int open_answer;
    int refuse;          /* blocks still to refuse (KAVO_SINK_FULL) */
    int refused;
    double refused_pts;  /* pts of the last refused block */
    int blocks;
    long bytes;
    double pts[MAX_BLOCKS];
    int events[MAX_EVENTS];
    char texts[MAX_EVENTS][128];
    int n_events;
} host;

static void host_init(host *t)
{
    memset(t, 0, sizeof(*t));
    pthread_mutex_init(&t->lock, NULL);
    pthread_cond_init(&t->changed, NULL);
}

static void host_free(host *t)
{
    pthread_mutex_destroy(&t->lock);
    pthread_cond_destroy(&t->changed);
}

static int sink_open(void *user, int width, int height, int rate, int channels, int format)
{
    host *t = (host *)user;
    int answer;
    pthread_mutex_lock(&t->lock);
    t->open_calls++;
    t->open_args[0] = width;
    t->open_args[1] = height;
    t->open_args[2] = rate;
    t->open_args[3] = channels;
    t->open_args[4] = format;
    answer = t->open_answer;
    pthread_mutex_unlock(&t->lock);
    return answer;
}

static int sink_write(void *user, const uint8_t *data, int size, double pts)
{
    host *t = (host *)user;
    int answer = 0;
    (void)data;
    pthread_mutex_lock(&t->lock);
    if (t->refuse > 0) {
        t->refuse--;
        t->refused++;
        t->refused_pts = pts;
        answer = KAVO_SINK_FULL;
    } else {
        if (t->blocks < MAX_BLOCKS)
            t->pts[t->blocks] = pts;
        t->blocks++;
        t->bytes += size;
    }
    pthread_cond_broadcast(&t->changed);
    pthread_mutex_unlock(&t->lock);
    return answer;
}

static void on_event(void *user, int event, const char *text)
{
    host *t = (host *)user;
    pthread_mutex_lock(&t->lock);
    if (t->n_events < MAX_EVENTS) {
        t->events[t->n_events] = event;
        snprintf(t->texts[t->n_events], sizeof(t->texts[0]), "%s", text);
        t->n_events++;
    }
    pthread_cond_broadcast(&t->changed);
    pthread_mutex_unlock(&t->lock);
}

/* Events that reach no host pointer at all: the callback takes NULL. */
static int null_user_events = 0;
static pthread_mutex_t null_user_lock = PTHREAD_MUTEX_INITIALIZER;

static void on_event_null_user(void *user, int event, const char *text)
{
    (void)event;
    (void)text;
    pthread_mutex_lock(&null_user_lock);
    if (user == NULL)
        null_user_events++;
    pthread_mutex_unlock(&null_user_lock);
}

static int count_events(host *t, int event)
{
    int i, n = 0;
    for (i = 0; i < t->n_events; i++)
        n += t->events[i] == event;
    return n;
}

/* Waits on the host's condition, up to 30 s, until `done` holds. */
typedef int (*host_cond)(host *t, long arg);

static int wait_for(host *t, host_cond done, long arg)
{
    struct timespec deadline;
    int ok;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    pthread_mutex_lock(&t->lock);
    while (!(ok = done(t, arg))) {
        if (pthread_cond_timedwait(&t->changed, &t->lock, &deadline) != 0) {
            ok = done(t, arg);
            break;
        }
    }
    pthread_mutex_unlock(&t->lock);
    return ok;
}

static int has_event(host *t, long event)
{
    return count_events(t, (int)event) > 0;
}

static int has_blocks(host *t, long n)
{
    return t->blocks >= n;
}

static int has_refused(host *t, long n)
{
    return t->refused >= n;
}

static int blocks_now(host *t)
{
    int n;
    pthread_mutex_lock(&t->lock);
    n = t->blocks;
    pthread_mutex_unlock(&t->lock);
    return n;
}

static void sleep_ms(int ms)
{
    struct timespec d;
    d.tv_sec = ms / 1000;
    d.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&d, NULL);
}

static char media[1024];
static char scratch[1024];

static kavo_handle *new_player(host *t)
{
    kavo_handle *h = kavo_alloc();
    CHECK(h != NULL);
    if (!h)
        return NULL;
    kavo_set_log_level(0);
    CHECK_EQ(kavo_set_url(h, media), 0);
    CHECK_EQ(kavo_set_event_call(h, on_event, t), 0);
    return h;
}

/* No JVM was ever loaded into this process. */
static void test_no_jvm(void)
{
    char line[512];
    int jvm = 0;
    FILE *maps = fopen("/proc/self/maps", "r");
    CHECK(maps != NULL);
    if (!maps)
        return;
    while (fgets(line, sizeof(line), maps))
        jvm |= strstr(line, "libjvm") != NULL;
    fclose(maps);
    CHECK(!jvm);
}

/* Without any audio output the open fails with a named code and text, the
 * status says failed, and play and pause cannot make it say otherwise. */
static void test_no_output(void)
{
    host t;
    kavo_handle *h;
    char why[256];
    host_init(&t);
    h = new_player(&t);
    if (!h)
        return;
    CHECK_EQ(kavo_open(h), KAVO_E_NO_OUTPUT);
    CHECK_EQ(kavo_get_status(h), KAVO_CORE_FAILED);
    CHECK_EQ(kavo_get_failure(h, why, sizeof(why)), KAVO_E_NO_OUTPUT);
    CHECK(strcmp(why, kavo_error_text(KAVO_E_NO_OUTPUT)) == 0);
    CHECK(strstr(why, "audio output") != NULL);
    CHECK_EQ(kavo_play(h), KAVO_E_STATE);
    CHECK_EQ(kavo_pause(h), KAVO_E_STATE);
    CHECK_EQ(kavo_get_status(h), KAVO_CORE_FAILED);
    /* One run per handle: a sink installed now changes nothing. */
    CHECK_EQ(kavo_set_audio_sink(h, sink_open, sink_write, &t), 0);
    kavo_close(h);
    CHECK_EQ(t.n_events, 2);
    CHECK_EQ(t.events[0], KAVO_EVENT_STARTED);
    CHECK(strcmp(t.texts[0], "open started") == 0);
    CHECK_EQ(t.events[1], KAVO_EVENT_CLOSE);
    host_free(&t);
}

/* A sink whose open refuses the format fails the open with its answer. */
static void test_sink_refuses_open(void)
{
    host t;
    kavo_handle *h;
    host_init(&t);
    t.open_answer = -7;
    h = new_player(&t);
    if (!h)
        return;
    CHECK_EQ(kavo_set_audio_sink(h, sink_open, sink_write, &t), 0);
    CHECK_EQ(kavo_open(h), -7);
    CHECK_EQ(kavo_get_status(h), KAVO_CORE_FAILED);
    CHECK_EQ(kavo_play(h), KAVO_E_STATE);
    CHECK_EQ(t.blocks, 0);
    kavo_close(h);
    host_free(&t);
}

/* The whole media plays through the sink, in order, to "end of media";
 * blocks the sink refuses come again with the same time. */
static void test_plays_to_the_end(void)
{
    host t;
    kavo_handle *h;
    double d = 0.0, pos = 0.0;
    int i, ordered = 1;
    long two_seconds = 2L * 44100 * 4;
    host_init(&t);
    t.refuse = 3;
    h = new_player(&t);
    if (!h)
        return;
    CHECK_EQ(kavo_set_audio_sink(h, sink_open, sink_write, &t), 0);
    CHECK_EQ(kavo_open(h), 0);
    CHECK_EQ(kavo_set_audio_sink(h, sink_open, sink_write, &t), KAVO_E_STATE);
    CHECK_EQ(t.open_calls, 1);
    CHECK_EQ(t.open_args[0], 320);
    CHECK_EQ(t.open_args[1], 240);
    CHECK_EQ(t.open_args[2], 44100);
    CHECK_EQ(t.open_args[3], 2);
    CHECK_EQ(t.open_args[4], KAVO_AUDIO_S16);
    CHECK_EQ(kavo_get_duration(h, &d), 0);
    CHECK(fabs(d - 2.0) < 0.05);
    CHECK(wait_for(&t, has_event, KAVO_EVENT_PLAYBACK_ENDED));
    CHECK_EQ(kavo_get_status(h), KAVO_CORE_ENDED);
    CHECK_EQ(kavo_get_position(h, &pos), 0);
    CHECK(fabs(pos - d) < 0.05);
    pthread_mutex_lock(&t.lock);
    CHECK_EQ(t.refused, 3);
    CHECK(t.blocks > 0 && fabs(t.pts[0] - t.refused_pts) < 1e-9);
    CHECK(t.pts[0] < 0.05);
    for (i = 1; i < t.blocks && i < MAX_BLOCKS; i++)
        ordered &= t.pts[i] > t.pts[i - 1];
    CHECK(ordered);
    /* All of the media's audio: its 2 s, and at most a block beyond what
     * FFmpeg decodes of it (87 blocks of 4096 bytes). */
    if (t.bytes < two_seconds || t.bytes > 88 * 4096)
        fprintf(stderr, "bytes %ld\n", t.bytes);
    CHECK(t.bytes >= two_seconds && t.bytes <= 88 * 4096);
    pthread_mutex_unlock(&t.lock);
    kavo_close(h);
    CHECK_EQ(count_events(&t, KAVO_EVENT_PLAYBACK_ENDED), 1);
    CHECK_EQ(t.events[t.n_events - 1], KAVO_EVENT_CLOSE);
    host_free(&t);
}

/* Paused, the sink gets nothing and the position stands; after a seek the
 * blocks start at the target. */
static void test_pause_and_seek(void)
{
    host t;
    kavo_handle *h;
    double before = 0.0, after = 0.0, pos = 0.0;
    int n;
    host_init(&t);
    h = new_player(&t);
    if (!h)
        return;
    CHECK_EQ(kavo_set_audio_sink(h, sink_open, sink_write, &t), 0);
    CHECK_EQ(kavo_open(h), 0);
    CHECK(wait_for(&t, has_blocks, 5));
    CHECK_EQ(kavo_pause(h), 0);
    CHECK_EQ(kavo_get_status(h), KAVO_CORE_PAUSED);
    n = blocks_now(&t);
    kavo_get_position(h, &before);
    sleep_ms(300);
    kavo_get_position(h, &after);
    /* A block being offered when the pause came may still be taken. */
    CHECK(blocks_now(&t) <= n + 1);
    /* What was handed out before the pause is still heard: the position
     * runs on to the end of those blocks (at most the one being heard and
     * the one taken as the pause came), then stands. */
    CHECK(fabs(after - before) < 2 * 1024.0 / 44100 + 0.01);
    CHECK_EQ(kavo_seek(h, 1.0), 0);
    CHECK_EQ(kavo_get_position(h, &pos), 0);
    CHECK(fabs(pos - 1.0) < 0.05);
    n = blocks_now(&t);
    CHECK_EQ(kavo_play(h), 0);
    CHECK_EQ(kavo_get_status(h), KAVO_CORE_PLAYING);
    CHECK(wait_for(&t, has_blocks, n + 3));
    pthread_mutex_lock(&t.lock);
    CHECK(fabs(t.pts[n] - 1.0) < 0.03);
    pthread_mutex_unlock(&t.lock);
    CHECK(wait_for(&t, has_event, KAVO_EVENT_PLAYBACK_ENDED));
    kavo_close(h);
    host_free(&t);
}

/* A live mix source: it plays on from where it is and cannot go back or
 * jump; its host's own pointer counts the reads and the refusals. */
typedef struct live_source {
    int64_t next;
    int reads;
    int refusals;
} live_source;

static int32_t read_live(void *user, const char *name, int64_t position, uint8_t *buffer,
                         int32_t len)
{
    live_source *s = (live_source *)user;
    (void)name;
    (void)buffer;
    if (position != s->next) {
        s->refusals++;
        return KAVO_MIX_CANNOT_SEEK;
    }
    s->reads++;
    s->next += len / 4;
    return len;
}

static int has_text(host *t, long event)
{
    int i;
    for (i = 0; i < t->n_events; i++)
        if (t->events[i] == (int)event && strcmp(t->texts[i], "live") == 0)
            return 1;
    return 0;
}

/* The host hears that a source cannot seek through its event callback, once,
 * with the source's name as the text; the others get no such event. */
static void test_mix_cannot_seek(void)
{
    host t;
    kavo_handle *h;
    live_source live;
    memset(&live, 0, sizeof(live));
    host_init(&t);
    h = new_player(&t);
    if (!h)
        return;
    CHECK_EQ(kavo_set_audio_sink(h, sink_open, sink_write, &t), 0);
    CHECK_EQ(kavo_add_mix_callback(h, "live", 0.0, -1.0, read_live, &live, NULL), 0);
    CHECK_EQ(kavo_open(h), 0);
    CHECK(wait_for(&t, has_blocks, 5));
    CHECK_EQ(count_events(&t, KAVO_EVENT_MIX_CANNOT_SEEK), 0);
    CHECK_EQ(kavo_seek(h, 1.5), 0);
    CHECK(wait_for(&t, has_text, KAVO_EVENT_MIX_CANNOT_SEEK));
    CHECK_EQ(kavo_seek(h, 0.5), 0);
    CHECK(wait_for(&t, has_event, KAVO_EVENT_PLAYBACK_ENDED));
    kavo_close(h);
    CHECK(live.reads > 0);
    CHECK(live.refusals >= 1);
    CHECK_EQ(count_events(&t, KAVO_EVENT_MIX_CANNOT_SEEK), 1);
    host_free(&t);
}

/* A sink that stays full holds the playback: the position does not run
 * ahead of what it took. */
static void test_full_sink_holds_playback(void)
{
    host t;
    kavo_handle *h;
    double pos = 1.0;
    host_init(&t);
    t.refuse = 1000000;
    h = new_player(&t);
    if (!h)
        return;
    CHECK_EQ(kavo_set_audio_sink(h, NULL, sink_write, &t), 0);
    CHECK_EQ(kavo_open(h), 0);
    CHECK(wait_for(&t, has_refused, 20));
    CHECK_EQ(kavo_get_position(h, &pos), 0);
    CHECK(pos < 0.03);
    CHECK_EQ(blocks_now(&t), 0);
    CHECK_EQ(kavo_get_status(h), KAVO_CORE_PLAYING);
    kavo_close(h);
    host_free(&t);
}

/* A save needs no audio output; its status moves from saving to saved,
 * and it is told once, then "close". */
static void test_save(void)
{
    host t;
    kavo_handle *h;
    char out[1100];
    FILE *f;
    long size = 0;
    host_init(&t);
    h = new_player(&t);
    if (!h)
        return;
    snprintf(out, sizeof(out), "%s/c_host_save.mp4", scratch);
    remove(out);
    CHECK_EQ(kavo_save_file(h, out), 0);
    CHECK(wait_for(&t, has_event, KAVO_EVENT_CLOSE));
    CHECK_EQ(kavo_get_status(h), KAVO_CORE_SAVED);
    CHECK_EQ(kavo_play(h), KAVO_E_STATE);
    CHECK_EQ(kavo_pause(h), KAVO_E_STATE);
    CHECK_EQ(kavo_get_status(h), KAVO_CORE_SAVED);
    pthread_mutex_lock(&t.lock);
    CHECK_EQ(t.n_events, 3);
    CHECK_EQ(t.events[0], KAVO_EVENT_STARTED);
    CHECK(strcmp(t.texts[0], "save started") == 0);
    CHECK_EQ(t.events[1], KAVO_EVENT_SAVE_FINISHED);
    CHECK(strcmp(t.texts[1], "save finished") == 0);
    pthread_mutex_unlock(&t.lock);
    kavo_close(h);
    f = fopen(out, "rb");
    CHECK(f != NULL);
    if (f) {
        fseek(f, 0, SEEK_END);
        size = ftell(f);
        fclose(f);
    }
    CHECK(size > 10000);
    remove(out);
    host_free(&t);
}

/* The typed callback takes a NULL user pointer; the untyped one keeps its
 * contract and refuses it. */
static void test_null_user(void)
{
    kavo_handle *h = kavo_alloc();
    CHECK(h != NULL);
    if (!h)
        return;
    CHECK_EQ(kavo_set_core_call_func(h, (void *)0, (void *)0), KAVO_E_ARG);
    CHECK_EQ(kavo_set_event_call(h, NULL, NULL), KAVO_E_ARG);
    CHECK_EQ(kavo_set_event_call(h, on_event_null_user, NULL), 0);
    CHECK_EQ(kavo_set_audio_sink(h, NULL, NULL, NULL), KAVO_E_ARG);
    CHECK_EQ(kavo_set_url(h, "/nonexistent/c_host.mp4"), 0);
    CHECK_EQ(kavo_set_audio_sink(h, NULL, sink_write, NULL), 0);
    CHECK(kavo_open(h) < 0);
    kavo_close(h);
    pthread_mutex_lock(&null_user_lock);
    CHECK_EQ(null_user_events, 2); /* "open started", "close" */
    pthread_mutex_unlock(&null_user_lock);
}

/* A server that sends the head of a file over HTTP, then nothing more
 * until it is stopped: a source that stalls during playback. */
typedef struct stalling_server {
    int listener;
    int port;
    long send_bytes;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t stop_cond;
    int stop;
} stalling_server;

static void *serve(void *arg)
{
    stalling_server *s = (stalling_server *)arg;
    const char *head = "HTTP/1.0 200 OK\r\nContent-Type: video/mp4\r\n\r\n";
    char request[2048];
    char *body;
    long size = 0, sent = 0;
    FILE *f = fopen(media, "rb");
    int c = accept(s->listener, NULL, NULL);
    if (c < 0 || !f) {
        if (f)
            fclose(f);
        return NULL;
    }
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fseek(f, 0, SEEK_SET);
    body = (char *)malloc((size_t)size);
    if (body && fread(body, 1, (size_t)size, f) == (size_t)size) {
        if (read(c, request, sizeof(request)) > 0 && write(c, head, strlen(head)) > 0) {
            long n = s->send_bytes < size ? s->send_bytes : size;
            while (sent < n) {
                ssize_t w = write(c, body + sent, (size_t)(n - sent));
                if (w <= 0)
                    break;
                sent += w;
            }
        }
    }
    free(body);
    fclose(f);
    pthread_mutex_lock(&s->lock);
    while (!s->stop)
        pthread_cond_wait(&s->stop_cond, &s->lock);
    pthread_mutex_unlock(&s->lock);
    close(c);
    return NULL;
}

static int server_start(stalling_server *s, long send_bytes)
{
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    memset(s, 0, sizeof(*s));
    s->send_bytes = send_bytes;
    pthread_mutex_init(&s->lock, NULL);
    pthread_cond_init(&s->stop_cond, NULL);
    s->listener = socket(AF_INET, SOCK_STREAM, 0);
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s->listener < 0 || bind(s->listener, (struct sockaddr *)&a, sizeof(a)) != 0 ||
        listen(s->listener, 4) != 0 ||
        getsockname(s->listener, (struct sockaddr *)&a, &len) != 0)
        return -1;
    s->port = ntohs(a.sin_port);
    return pthread_create(&s->thread, NULL, serve, s);
}

static void server_stop(stalling_server *s)
{
    pthread_mutex_lock(&s->lock);
    s->stop = 1;
    pthread_cond_broadcast(&s->stop_cond);
    pthread_mutex_unlock(&s->lock);
    shutdown(s->listener, SHUT_RDWR);
    close(s->listener);
    pthread_join(s->thread, NULL);
    pthread_mutex_destroy(&s->lock);
    pthread_cond_destroy(&s->stop_cond);
}

/* A run that fails while it plays (its source stalls past the bound) ends
 * with "playback failed", and play and pause then leave the status failed. */
static void test_failed_run(void)
{
    host t;
    kavo_handle *h;
    stalling_server server;
    char url[128];
    host_init(&t);
    h = new_player(&t);
    if (!h)
        return;
    CHECK_EQ(server_start(&server, 200000), 0);
    snprintf(url, sizeof(url), "http://127.0.0.1:%d/av.mp4", server.port);
    CHECK_EQ(kavo_set_url(h, url), 0);
    CHECK_EQ(kavo_set_io_timeout(h, 300), 0);
    CHECK_EQ(kavo_set_audio_sink(h, sink_open, sink_write, &t), 0);
    CHECK_EQ(kavo_open(h), 0);
    CHECK(wait_for(&t, has_event, KAVO_EVENT_PLAYBACK_FAILED));
    CHECK(t.blocks > 0);
    CHECK_EQ(kavo_get_status(h), KAVO_CORE_FAILED);
    CHECK_EQ(kavo_play(h), KAVO_E_STATE);
    CHECK_EQ(kavo_get_status(h), KAVO_CORE_FAILED);
    CHECK_EQ(kavo_pause(h), KAVO_E_STATE);
    CHECK_EQ(kavo_get_status(h), KAVO_CORE_FAILED);
    CHECK(kavo_seek(h, 0.5) < 0);
    kavo_close(h);
    server_stop(&server);
    CHECK_EQ(count_events(&t, KAVO_EVENT_PLAYBACK_FAILED), 1);
    host_free(&t);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s <fixture dir> <scratch dir>\n", argv[0]);
        return 2;
    }
    snprintf(media, sizeof(media), "%s/av.mp4", argv[1]);
    snprintf(scratch, sizeof(scratch), "%s", argv[2]);
    test_no_output();
    test_sink_refuses_open();
    test_plays_to_the_end();
    test_pause_and_seek();
    test_mix_cannot_seek();
    test_full_sink_holds_playback();
    test_failed_run();
    test_save();
    test_null_user();
    test_no_jvm();
    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
