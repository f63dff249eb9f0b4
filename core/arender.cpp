#include "core/arender.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "core/frame_requests.h"
#include "core/thread.h"
#include "velto/velto/tsan.h"
#include "velto/velto/velto.h"

#define LOG_FILE "core/arender"

int format = 0;
int vertexLoc = 0;
int texTCLoc = 0;
int yTexLoc = 0;
int uTexLoc = 0;
int vTexLoc = 0;
int uvTexLoc = 0;
int texFormatLoc = 0;

const char *gVertexShader =
    "attribute vec4 vpos;attribute vec2 vtt;varying vec2 tc;void main(){gl_Position = vpos;tc = vtt;}";

const char *gFragmentShader =
    "#ifdef GL_FRAGMENT_PRECISION_HIGH\n"
    "precision highp float;\n"
    "#else\n"
    "precision mediump float;\n"
    "#endif\n"
    "uniform sampler2D tex_y;\n"
    "uniform sampler2D tex_u;\n"
    "uniform sampler2D tex_v;\n"
    "uniform sampler2D tex_uv;\n"
    "uniform int tex_format;\n"
    "uniform mat3 yuv_matrix;\n"
    "uniform vec3 yuv_offset;\n"
    "varying vec2 tc;\n"
    "void main(){\n"
    "vec3 yuv;\n"
    "yuv.x = texture2D(tex_y,tc).r;\n"
    "if(tex_format == 23){\n"
    "yuv.yz = texture2D(tex_uv,tc).ra;}\n"
    "else{\n"
    "yuv.y = texture2D(tex_u,tc).r;\n"
    "yuv.z = texture2D(tex_v,tc).r;}\n"
    "gl_FragColor = vec4(yuv_matrix * (yuv - yuv_offset), 1.0);}";

const float vertexVertices[8] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
const float textureVertices[8] = {0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f};

/* ---- Audio output ------------------------------------------------------- */

namespace {
kavo_render_pictures *make_pictures();
void free_pictures(kavo_render_pictures *q);
bool make_frame_requests(kavo_render *render);
} // namespace

kavo_render *kavo_render_alloc(void)
{
    auto *render = static_cast<kavo_render *>(calloc(1, sizeof(kavo_render)));
    if (!render)
        return nullptr;
    render->pictures = make_pictures();
    if (!render->pictures || !make_frame_requests(render)) {
        free_pictures(render->pictures);
        free(render);
        return nullptr;
    }
    return render;
}

int kavo_render_set_video_par(kavo_render *render, int width, int height)
{
    render->width = width;
    render->height = height;
    return 0;
}

int kavo_render_set_audio_par(kavo_render *render, int channels, int sample_rate,
                              int audio_format)
{
    render->channels = channels;
    render->sample_rate = sample_rate;
    render->audio_format = audio_format;
    return 0;
}

kavo_jni *kavo_render_set_jni_data(kavo_render *render, kavo_jni *jni)
{
    render->jni = jni;
    return jni;
}

namespace {

// The VM through which the render object is called; NULL when the render
// has none to call.
JavaVM *render_vm(const kavo_render *render)
{
    if (!render || !render->jni || !render->jni->render_obj)
        return nullptr;
    return render->jni->vm;
}

// One call into the render object: the calling thread's environment and a
// frame for the call's local references (see kavo_jni_call).
struct JavaCall {
    kavo_jni_call java;
    JNIEnv *env;
    int error;

    JavaCall(const kavo_render *render, const char *function)
        : java(render_vm(render), 8), env(java.env()), error(java.error())
    {
        if (error < 0 && error != KAVO_E_ARG)
            velto_logp(0, VELTO_LOG_ERROR, LOG_FILE, function, "can not find jni env");
    }
};

} // namespace

int kavo_render_set_sink(kavo_render *render, kavo_sink_open_call open,
                         kavo_sink_write_call write, void *user)
{
    if (!render || !write)
        return KAVO_E_ARG;
    render->sink_open = open;
    render->sink_write = write;
    render->sink_user = user;
    return 0;
}

int kavo_render_has_output(const kavo_render *render)
{
    return render && (render->sink_write || render_vm(render)) ? 1 : 0;
}

int kavo_render_open(kavo_render *render)
{
    if (render && render->sink_write) {
        if (!render->sink_open)
            return 0;
        return render->sink_open(render->sink_user, render->width, render->height,
                                 render->sample_rate, render->channels, render->audio_format);
    }
    JavaCall call(render, __func__);
    if (call.error < 0)
        return call.error;
    JNIEnv *env = call.env;
    jobject obj = render->jni->render_obj;
    jmethodID mid = kavo_jni_find_method(env, obj, "mixOpen", "(IIIII)I", LOG_FILE, __func__);
    if (!mid) {
        velto_logp(0, VELTO_LOG_ERROR, LOG_FILE, __func__,
                   "can not found int mixOpen(int,int,int,int,int) function");
        return KAVO_E_UNSUPPORTED;
    }
    // The host takes the sample rate before the channel count.
    int r = env->CallIntMethod(obj, mid, render->width, render->height, render->sample_rate,
                               render->channels, render->audio_format);
    if (kavo_jni_clear_exception(env, LOG_FILE, __func__))
        return -1;
    return r;
}

int kavo_render_update_audio(kavo_render *render, int reserved, int size,
                             const uint8_t *data, double pts)
{
    (void)reserved;
    if (!data || size < 0)
        return KAVO_E_ARG;
    if (render && render->sink_write)
        return render->sink_write(render->sink_user, data, size, pts);
    JavaCall call(render, __func__);
    if (call.error < 0)
        return call.error;
    JNIEnv *env = call.env;
    jobject obj = render->jni->render_obj;
    jmethodID mid = kavo_jni_find_method(env, obj, "mixUpdateAudio", "([BID)I", LOG_FILE,
                                         __func__);
    if (!mid) {
        velto_logp(0, VELTO_LOG_ERROR, LOG_FILE, __func__,
                   "can not found int mixUpdateAudio(byte[],int,double) function");
        return KAVO_E_UNSUPPORTED;
    }
    jbyteArray arr = env->NewByteArray(size);
    if (!arr) {
        kavo_jni_clear_exception(env, LOG_FILE, __func__);
        return -1;
    }
    env->SetByteArrayRegion(arr, 0, size, reinterpret_cast<const jbyte *>(data));
    int r = env->CallIntMethod(obj, mid, arr, size, pts);
    // A throwing host did not take the block.
    if (kavo_jni_clear_exception(env, LOG_FILE, __func__))
        r = -1;
    env->DeleteLocalRef(arr);
    return r;
}

/* ---- Video -------------------------------------------------------------- */

namespace {

constexpr int kQueue = KAVO_RENDER_QUEUE_PICTURES;
// The queued pictures, the one on screen and the one being filled.
constexpr int kSlots = kQueue + 2;
constexpr int kMaxSide = 16384;

// What the shader needs to turn a picture's texels into RGB.
struct Colour {
    float matrix[9]; // column-major, applied to (Y, U, V) less the offset
    float offset[3];
};

// Who holds a slot. Its content belongs to that thread alone: the playback
// thread while `filling`, the GL thread while `drawing` (being loaded or on
// screen); the state itself is guarded by the queue's lock.
enum class Slot { free, filling, queued, drawing };

// One picture held by the renderer. Its planes are read where `src`
// points: into the payload taken over from the playback thread's record
// (a buffer of velto's packing, or the FFmpeg picture that `frame` then
// references), or into its own packed planes (a picture queued by copy).
// The GL thread loads a plane as it is held when its rows are packed to
// their width and all there, and packs it into `plane` first otherwise.
// The payload stays until the slot is filled again or the render closed.
struct Picture {
    uint8_t *buffer = nullptr;   // a record's planes taken over; owned
    AVFrame *frame = nullptr;    // owned; references a picture taken over, if any
    const uint8_t *src[3] = {};  // Y, then U and V (layout 0) or the UV pairs (23)
    int stride[3] = {};          // bytes from one row of src to the next
    int rows[3] = {};            // rows each src plane holds
    uint8_t *plane[3] = {};      // packed planes: a copy, or the GL thread's packing
    size_t cap[3] = {};
    int layout = 0;
    int width = 0;
    int height = 0;
    double pts = 0.0;
    Colour colour{};
    Slot state = Slot::free;
};

// A texture's storage as last specified, so that a picture of the same
// size is loaded into it in place.
struct TextureStorage {
    int width = 0;
    int height = 0;
    GLenum gl_format = 0;
};

// The pace of the host's GL steps (its display's refresh), learnt from the
// steps themselves. Each step stands for its place on a regular grid, so
// that a late wake-up of the GL thread does not move it, and the picture it
// draws is the one due half a step later: in the middle of the time it
// stays on screen, so that it is seen around the moment its sound is heard
// rather than up to a whole step after it. Times in microseconds.
class StepPace {
public:
    // The place of a step made at `now` on the grid.
    double place(double now)
    {
        learn_period(now - last_);
        last_ = now;
        if (period_ <= 0.0) {
            grid_ = now;
            return now;
        }
        double n = std::max(1.0, std::round((now - grid_) / period_));
        double off = now - (grid_ + n * period_);
        grid_ = std::fabs(off) < period_ / 4.0 ? grid_ + n * period_ + off / 16.0 : now;
        return grid_;
    }
    // Half the usual interval between steps; 0 while it is not known.
    double half_period() const { return period_ / 2.0; }

private:
    // Intervals below 2 ms or beyond 100 ms are no pace (a host drawing on
    // demand, or stopped for a while); one far from the pace (a skipped
    // refresh) counts only when eight come in a row (a new refresh rate).
    void learn_period(double gap)
    {
        if (gap < 2000.0 || gap > 100000.0)
            return;
        bool near = period_ > 0.0 && std::fabs(gap - period_) <= period_ / 4.0;
        if (period_ > 0.0 && !near && ++strays_ < 8)
            return;
        strays_ = 0;
        period_ = near ? period_ + (gap - period_) / 16.0 : gap;
    }

    double period_ = 0.0; // 0 until known
    double grid_ = 0.0;   // the last step's place
    double last_ = 0.0;   // the last step's wall time
    int strays_ = 0;      // intervals far from the pace in a row
};

} // namespace

struct kavo_render_pictures {
    pthread_mutex_t *lock = nullptr; // guards the slots' states and the fields down to `clock`
    Picture slots[kSlots];
    int order[kQueue] = {};  // queued slots, oldest first from `head`
    int head = 0;
    int count = 0;
    int filling = 0;         // slots being filled outside the lock
    int shown = -1;          // slot on screen, -1 none
    bool reupload = false;   // a new surface: load the shown picture again
    unsigned generation = 0; // flushes so far
    kavo_time_sync *clock = nullptr; // borrowed
    bool counting = false;   // a GL thread has initialised the render: drops count
    std::atomic<int> dropped{0};
    std::atomic<int> drawn{0};
    std::atomic<kavo_signal *> progress{nullptr}; // notified when a step takes pictures
    double lookahead = 0.0;  // seconds a step by the clock draws ahead of the heard time
    kavo_frame_requests *frames = nullptr; // owned; asks an on-demand host to draw
    // How the source is shown, set by the player or the host, read by the
    // GL steps.
    std::atomic<int> rotation{0};      // clockwise turn that makes it upright
    std::atomic<int> sar_num{1};       // its sample aspect ratio
    std::atomic<int> sar_den{1};
    std::atomic<int> display_width{0}; // its upright display size, 0 before known
    std::atomic<int> display_height{0};
    std::atomic<int> scaling{KAVO_VIDEO_FIT};
    std::atomic<int> upright{1};       // 0: drawn as stored, not turned
    std::atomic<bool> relayout{false}; // the two above changed: draw again
    // GL thread only.
    bool surface_changed = true; // a new surface or size: draw though nothing is new
    int surface_width = 0;   // the viewport
    int surface_height = 0;
    int loaded_width = 0;    // the picture in the textures
    int loaded_height = 0;
    float positions[8] = {}; // the quad drawn, in client memory
    float texcoords[8] = {};
    bool long_rows = false;   // the context loads rows longer than a plane's width
    int matrix_loc = -1;
    int offset_loc = -1;
    TextureStorage textures[4];
    StepPace pace;            // of the steps by the clock
};

namespace {

// Lets go of the payload a slot took over.
void release_payload(Picture &p)
{
    free(p.buffer);
    p.buffer = nullptr;
    velto_tsan_let_go(p.frame);
    av_frame_unref(p.frame);
}

void free_slots(kavo_render_pictures *q)
{
    for (Picture &p : q->slots) {
        release_payload(p);
        av_frame_free(&p.frame);
        for (uint8_t *plane : p.plane)
            free(plane);
    }
}

kavo_render_pictures *make_pictures()
{
    auto *q = new (std::nothrow) kavo_render_pictures;
    if (!q)
        return nullptr;
    bool made = true;
    for (Picture &p : q->slots)
        made = made && (p.frame = av_frame_alloc()) != nullptr;
    auto *lock = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (!made || !lock || pthread_mutex_init(lock, nullptr) != 0) {
        free(lock);
        free_slots(q);
        delete q;
        return nullptr;
    }
    q->lock = lock;
    return q;
}

void free_pictures(kavo_render_pictures *q)
{
    if (!q)
        return;
    kavo_frame_requests_free(q->frames); // its thread asks the queue: first
    free_slots(q);
    pthread_mutex_destroy(q->lock);
    free(q->lock);
    delete q;
}

static_assert(velto_atomic_fits<pthread_mutex_t *>);

pthread_mutex_t *render_lock(kavo_render *render)
{
    return render->lock.load(std::memory_order_acquire);
}

/* ---- Colour ---- */

struct LumaWeights {
    double kr, kb;
};

// The weights of red and blue in luma for a colour space; untagged
// pictures (and tags without a YUV matrix) by their size, as players do.
LumaWeights luma_weights(int colorspace, int height)
{
    switch (colorspace) {
    case AVCOL_SPC_BT709:
        return {0.2126, 0.0722};
    case AVCOL_SPC_FCC:
        return {0.30, 0.11};
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return {0.299, 0.114};
    case AVCOL_SPC_SMPTE240M:
        return {0.212, 0.087};
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return {0.2627, 0.0593};
    default:
        return height >= 720 ? LumaWeights{0.2126, 0.0722} : LumaWeights{0.299, 0.114};
    }
}

// Texels are code / 255. Limited range puts Y on 16..235 and U, V on
// 16..240 around 128; full range uses 0..255 around 128.
Colour make_colour(int colorspace, bool full, int height)
{
    LumaWeights k = luma_weights(colorspace, height);
    double kg = 1.0 - k.kr - k.kb;
    double ys = full ? 1.0 : 255.0 / 219.0;
    double cs = full ? 1.0 : 255.0 / 224.0;
    const double m[9] = {
        ys, ys, ys,                                                          // Y
        0.0, -2.0 * (1.0 - k.kb) * k.kb / kg * cs, 2.0 * (1.0 - k.kb) * cs,  // U
        2.0 * (1.0 - k.kr) * cs, -2.0 * (1.0 - k.kr) * k.kr / kg * cs, 0.0,  // V
    };
    Colour c;
    for (int i = 0; i < 9; i++)
        c.matrix[i] = static_cast<float>(m[i]);
    c.offset[0] = full ? 0.0f : static_cast<float>(16.0 / 255.0);
    c.offset[1] = c.offset[2] = static_cast<float>(128.0 / 255.0);
    return c;
}

// The caller's tags, else those of the FFmpeg picture, else the defaults.
Colour picture_colour(int colorspace, int range, const AVFrame *tags, int pix_fmt, int height)
{
    if (colorspace == AVCOL_SPC_UNSPECIFIED && tags)
        colorspace = tags->colorspace;
    if (range == AVCOL_RANGE_UNSPECIFIED && tags)
        range = tags->color_range;
    bool full = range == AVCOL_RANGE_JPEG || pix_fmt == AV_PIX_FMT_YUVJ420P;
    return make_colour(colorspace, full, height);
}

/* ---- Planes ---- */

int chroma_side(int n)
{
    return (n + 1) / 2;
}

// Where a picture's planes are read from.
struct Source {
    const uint8_t *plane[3] = {};
    int stride[3] = {};
    int rows[3] = {}; // rows each plane holds
    int planes = 0;
    int layout = 0;
    int pix_fmt = -1;
    int width = 0;
    int height = 0;
    const AVFrame *tags = nullptr;
};

bool layout_of(int pix_fmt, int *layout)
{
    if (pix_fmt == AV_PIX_FMT_YUV420P || pix_fmt == AV_PIX_FMT_YUVJ420P)
        *layout = 0;
    else if (pix_fmt == AV_PIX_FMT_NV12)
        *layout = 23;
    else
        return false;
    return true;
}

// Bytes of one packed row of plane `i`.
int row_bytes(const Source &s, int i)
{
    if (i == 0)
        return s.width;
    return s.layout == 0 ? chroma_side(s.width) : 2 * chroma_side(s.width);
}

// The planes of an FFmpeg picture in memory.
bool from_avframe(const AVFrame *f, Source *s)
{
    if (!f->data[0] || f->hw_frames_ctx)
        return false;
    s->width = f->width;
    s->height = f->height;
    s->pix_fmt = f->format;
    if (!layout_of(s->pix_fmt, &s->layout))
        return false;
    s->planes = s->layout == 0 ? 3 : 2;
    for (int i = 0; i < s->planes; i++) {
        s->plane[i] = f->data[i];
        s->stride[i] = f->linesize[i];
        s->rows[i] = i == 0 ? f->height : chroma_side(f->height);
        if (!s->plane[i])
            return false;
    }
    return true;
}

// The planes one after another in a velto record, as velto packs them.
bool from_record(const velto_frame *pic, Source *s)
{
    s->width = pic->width;
    s->height = pic->height;
    s->pix_fmt = pic->format;
    if (!layout_of(s->pix_fmt, &s->layout) || s->height < 1 || s->height > kMaxSide)
        return false;
    int64_t h = s->height;
    int64_t bytes[3] = {int64_t(pic->linesize[0]) * h, 0, 0};
    if (s->layout == 0) {
        bytes[1] = int64_t(pic->linesize[1]) * h / 2;
        bytes[2] = int64_t(pic->linesize[2]) * h / 2;
    } else {
        bytes[1] = int64_t(pic->linesize[1]) * (h / 2);
    }
    s->planes = s->layout == 0 ? 3 : 2;
    int64_t offset = 0;
    for (int i = 0; i < s->planes; i++) {
        if (pic->linesize[i] <= 0)
            return false;
        s->plane[i] = pic->data + offset;
        s->stride[i] = pic->linesize[i];
        s->rows[i] = static_cast<int>(std::min<int64_t>(bytes[i] / pic->linesize[i], h));
        offset += bytes[i];
    }
    return offset <= pic->size;
}

// Where the planes of `pic` are, checked to hold every row of the picture.
bool describe(const velto_frame *pic, Source *s)
{
    bool found = pic->data ? from_record(pic, s) : pic->avframe && from_avframe(pic->avframe, s);
    if (!found || s->width < 1 || s->width > kMaxSide || s->height < 1 || s->height > kMaxSide)
        return false;
    for (int i = 0; i < s->planes; i++) {
        if (s->stride[i] < row_bytes(*s, i) || s->rows[i] < 1)
            return false;
    }
    s->tags = pic->avframe;
    return true;
}

// Grows *plane to hold `need` bytes; false when out of memory (the plane
// and its content stay as they were).
bool reserve_plane(uint8_t **plane, size_t *cap, size_t need)
{
    if (*plane && *cap >= need)
        return true;
    auto *p = static_cast<uint8_t *>(realloc(*plane, std::max<size_t>(need, 1)));
    if (!p)
        return false;
    *plane = p;
    *cap = std::max<size_t>(need, 1);
    return true;
}

// Copies `rows` rows of `row_bytes` from a source whose lines are `stride`
// bytes long into packed rows; a shorter source line leaves zeros behind.
void pack_rows(uint8_t *dst, const uint8_t *src, int rows, int row_bytes, int stride)
{
    int n = std::min(row_bytes, stride);
    for (int i = 0; i < rows; i++) {
        memcpy(dst, src, n);
        memset(dst + n, 0, row_bytes - n);
        dst += row_bytes;
        src += stride;
    }
}

// Copies the source's planes into the picture's own buffers. A chroma plane
// short of its last row (velto keeps height / 2 rows of an odd height)
// repeats the row before. Only the planes whose `need` is set.
bool pack(Picture &p, const Source &s, const bool need[3])
{
    int ch = chroma_side(s.height);
    for (int i = 0; i < s.planes; i++) {
        if (!need[i])
            continue;
        int rows = i == 0 ? s.height : ch;
        int bytes = row_bytes(s, i);
        if (!reserve_plane(&p.plane[i], &p.cap[i], size_t(bytes) * size_t(rows)))
            return false;
        int have = std::min(rows, s.rows[i]);
        pack_rows(p.plane[i], s.plane[i], have, bytes, s.stride[i]);
        for (int r = have; r < rows; r++)
            memcpy(p.plane[i] + size_t(r) * bytes, p.plane[i] + size_t(have - 1) * bytes, bytes);
    }
    return true;
}

// The picture's planes are read from `s` from now on.
void hold(Picture &p, const Source &s)
{
    for (int i = 0; i < 3; i++) {
        p.src[i] = i < s.planes ? s.plane[i] : nullptr;
        p.stride[i] = i < s.planes ? s.stride[i] : 0;
        p.rows[i] = i < s.planes ? s.rows[i] : 0;
    }
    p.layout = s.layout;
    p.width = s.width;
    p.height = s.height;
}

// The planes as the picture holds them, in the terms of a source.
Source held(const Picture &p)
{
    Source s;
    s.layout = p.layout;
    s.planes = p.layout == 0 ? 3 : 2;
    s.width = p.width;
    s.height = p.height;
    for (int i = 0; i < s.planes; i++) {
        s.plane[i] = p.src[i];
        s.stride[i] = p.stride[i];
        s.rows[i] = p.rows[i];
    }
    return s;
}

// Copies the planes of a picture that stays the caller's into the slot's
// own, packed.
bool copy_in(Picture &p, const Source &s)
{
    const bool all[3] = {true, true, true};
    if (!pack(p, s, all))
        return false;
    Source packed = s;
    for (int i = 0; i < s.planes; i++) {
        packed.plane[i] = p.plane[i];
        packed.stride[i] = row_bytes(s, i);
        packed.rows[i] = i == 0 ? s.height : chroma_side(s.height);
    }
    hold(p, packed);
    return true;
}

// Takes the payload of a record over: its buffer, or its reference to an
// FFmpeg picture; the record is left without it.
void move_in(Picture &p, velto_frame *picture, const Source &s)
{
    if (picture->data) {
        p.buffer = picture->data;
        picture->data = nullptr;
    } else {
        av_frame_move_ref(p.frame, picture->avframe);
    }
    hold(p, s); // the planes stay where they were
}

// A free slot, or -1 (under the queue's lock).
int free_slot(const kavo_render_pictures *q)
{
    for (int i = 0; i < kSlots; i++) {
        if (q->slots[i].state == Slot::free)
            return i;
    }
    return -1;
}

} // namespace

int kavo_render_update_video(kavo_render *render, int reserved, int y_size, int pix_fmt,
                             const uint8_t *data)
{
    (void)reserved;
    if (!render || !data || y_size <= 0)
        return KAVO_E_ARG;
    pthread_mutex_t *mutex = render_lock(render);
    if (!mutex)
        return 0; // GL is not initialised yet: the frame is dropped
    kavo_mix_guard guard(mutex);
    int w = render->width, h = render->height;
    if (w <= 0 || h <= 0)
        return KAVO_E_ARG;
    // Decoded planes keep their line size: derive it from the Y plane and
    // pack the rows to the texture width. Reads stay within the planes'
    // shares of the frame (y_size, then y_size / 4 twice or y_size / 2).
    int stride = y_size / h;
    int cw = w / 2, ch = h / 2;
    size_t y_need = static_cast<size_t>(w) * h;
    size_t c_need = static_cast<size_t>(cw) * ch;
    bool ok = reserve_plane(&render->y_plane, &render->y_cap, y_need);
    if (pix_fmt == 0) {
        ok = ok && reserve_plane(&render->u_plane, &render->u_cap, c_need);
        ok = ok && reserve_plane(&render->v_plane, &render->v_cap, c_need);
    } else if (pix_fmt == 23) {
        ok = ok && reserve_plane(&render->uv_plane, &render->uv_cap, 2 * c_need);
    }
    if (!ok) {
        velto_logp(0, VELTO_LOG_ERROR, LOG_FILE, __func__, "can not alloc plane buffer");
        return -1;
    }
    pack_rows(render->y_plane, data, h, w, stride);
    if (pix_fmt == 0) {
        pack_rows(render->u_plane, data + y_size, ch, cw, stride / 2);
        pack_rows(render->v_plane, data + y_size + y_size / 4, ch, cw, stride / 2);
    } else if (pix_fmt == 23) {
        pack_rows(render->uv_plane, data + y_size, ch, 2 * cw, stride);
    }
    format = pix_fmt;
    render->frame_format = pix_fmt;
    render->frame_width = w;
    render->frame_height = h;
    render->frame_ready = 1;
    render->frames_stored++;
    kavo_frame_requests_changed(render->pictures->frames);
    return 0;
}

namespace {

// Queues a picture, filled into its slot by `fill(slot, source)`, which
// answers false when out of memory.
template <typename Fill>
int queue_with(const char *function, kavo_render *render, const velto_frame *picture,
               int colorspace, int color_range, Fill fill)
{
    if (!render || !render->pictures || !picture)
        return KAVO_E_ARG;
    Source src;
    if (!describe(picture, &src))
        return KAVO_E_ARG;
    kavo_render_pictures *q = render->pictures;
    int slot;
    unsigned generation;
    {
        kavo_mix_guard guard(q->lock);
        slot = q->count + q->filling < kQueue ? free_slot(q) : -1;
        if (slot < 0)
            return KAVO_E_AGAIN;
        q->slots[slot].state = Slot::filling;
        q->filling++;
        generation = q->generation;
    }
    // The slot is this thread's until it is queued: filled without the lock.
    Picture &p = q->slots[slot];
    release_payload(p);
    // The colour first: a move takes the tags' frame along.
    p.colour = picture_colour(colorspace, color_range, src.tags, src.pix_fmt, src.height);
    p.pts = picture->pts;
    bool ok = fill(p, src);
    bool flushed;
    {
        kavo_mix_guard guard(q->lock);
        q->filling--;
        flushed = generation != q->generation;
        if (ok && !flushed) {
            p.state = Slot::queued;
            q->order[(q->head + q->count) % kQueue] = slot;
            q->count++;
        } else {
            p.state = Slot::free;
        }
    }
    if (!ok) {
        velto_logp(0, VELTO_LOG_ERROR, LOG_FILE, function, "can not alloc picture buffer");
        return -1;
    }
    kavo_frame_requests_changed(q->frames);
    return 0;
}

} // namespace

int kavo_render_queue_picture(kavo_render *render, const velto_frame *picture, int colorspace,
                              int color_range)
{
    return queue_with(__func__, render, picture, colorspace, color_range,
                      [](Picture &p, const Source &s) { return copy_in(p, s); });
}

int kavo_render_take_picture(kavo_render *render, velto_frame *picture, int colorspace,
                             int color_range)
{
    return queue_with(__func__, render, picture, colorspace, color_range,
                      [picture](Picture &p, const Source &s) {
                          move_in(p, picture, s);
                          return true;
                      });
}

int kavo_render_flush_pictures(kavo_render *render)
{
    if (!render || !render->pictures)
        return KAVO_E_ARG;
    kavo_render_pictures *q = render->pictures;
    kavo_mix_guard guard(q->lock);
    for (; q->count > 0; q->count--) {
        q->slots[q->order[q->head]].state = Slot::free;
        q->head = (q->head + 1) % kQueue;
    }
    q->generation++; // a picture being copied now is dropped too
    kavo_frame_requests_changed(q->frames);
    return 0;
}

int kavo_render_drop_late_pictures(kavo_render *render, double time)
{
    if (!render || !render->pictures)
        return KAVO_E_ARG;
    kavo_render_pictures *q = render->pictures;
    kavo_mix_guard guard(q->lock);
    int dropped = 0;
    // The oldest picture goes while the one after it is due too: a step
    // would not draw it any more.
    while (q->count > 1 && q->slots[q->order[(q->head + 1) % kQueue]].pts <= time) {
        q->slots[q->order[q->head]].state = Slot::free;
        q->head = (q->head + 1) % kQueue;
        q->count--;
        dropped++;
    }
    // Before a GL thread has initialised the render, nothing could have
    // drawn them: they pass uncounted.
    if (q->counting)
        q->dropped.fetch_add(dropped, std::memory_order_relaxed);
    return dropped;
}

int kavo_render_set_clock(kavo_render *render, kavo_time_sync *clock)
{
    if (!render || !render->pictures)
        return KAVO_E_ARG;
    {
        kavo_mix_guard guard(render->pictures->lock);
        render->pictures->clock = clock;
    }
    kavo_frame_requests_changed(render->pictures->frames);
    return 0;
}

int kavo_render_clock_changed(kavo_render *render)
{
    if (!render || !render->pictures)
        return KAVO_E_ARG;
    kavo_frame_requests_changed(render->pictures->frames);
    return 0;
}

int kavo_render_set_frame_call(kavo_render *render, kavo_frame_call call, void *user)
{
    if (!render || !render->pictures)
        return KAVO_E_ARG;
    return kavo_frame_requests_set_call(render->pictures->frames, call, user);
}

int kavo_render_dropped_pictures(kavo_render *render)
{
    if (!render || !render->pictures)
        return KAVO_E_ARG;
    return render->pictures->dropped.load(std::memory_order_relaxed);
}

int kavo_render_drawn_pictures(kavo_render *render)
{
    if (!render || !render->pictures)
        return KAVO_E_ARG;
    return render->pictures->drawn.load(std::memory_order_relaxed);
}

int kavo_render_set_progress(kavo_render *render, kavo_signal *signal)
{
    if (!render || !render->pictures)
        return KAVO_E_ARG;
    render->pictures->progress.store(signal);
    return 0;
}

double kavo_render_shown_pts(kavo_render *render)
{
    if (!render || !render->pictures)
        return NAN;
    kavo_render_pictures *q = render->pictures;
    kavo_mix_guard guard(q->lock);
    return q->shown >= 0 ? q->slots[q->shown].pts : NAN;
}

namespace {

void setup_texture(GLuint *name)
{
    glGenTextures(1, name);
    glBindTexture(GL_TEXTURE_2D, *name);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void set_attribute(int loc, const float *vertices)
{
    if (loc < 0)
        return; // no program
    glVertexAttribPointer(loc, 2, GL_FLOAT, GL_FALSE, 0, vertices);
    glEnableVertexAttribArray(loc);
}

// A picture's planes as the GL thread loads them.
struct Planes {
    int layout;
    int width, height;   // luma
    int cwidth, cheight; // chroma
    const uint8_t *plane[3];
    Colour colour;
    int row_length[3];   // texels from one row to the next; 0: packed rows
};

// Loads one packed plane into texture `index` on `unit` and points
// `sampler` at it; in place when the texture already has that size.
void load_plane(kavo_render *render, int unit, int index, GLenum gl_format, int w, int h,
                const uint8_t *plane, int sampler)
{
    TextureStorage &storage = render->pictures->textures[index];
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, render->textures[index]);
    if (storage.width == w && storage.height == h && storage.gl_format == gl_format) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, gl_format, GL_UNSIGNED_BYTE, plane);
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, gl_format, w, h, 0, gl_format, GL_UNSIGNED_BYTE, plane);
        storage = {w, h, gl_format};
    }
    glUniform1i(sampler, unit);
}

void load_planes(kavo_render *render, const Planes &p)
{
    kavo_render_pictures *q = render->pictures;
    glUseProgram(render->program);
    glUniformMatrix3fv(q->matrix_loc, 1, GL_FALSE, p.colour.matrix);
    glUniform3fv(q->offset_loc, 1, p.colour.offset);
    // Packed rows of any width: odd chroma widths are not 4-byte aligned.
    GLint alignment = 4, row_length = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (q->long_rows)
        glGetIntegerv(GL_UNPACK_ROW_LENGTH_EXT, &row_length);
    auto load = [&](int i, int unit, int index, GLenum gl_format, int w, int h, int sampler) {
        if (q->long_rows)
            glPixelStorei(GL_UNPACK_ROW_LENGTH_EXT, p.row_length[i]);
        load_plane(render, unit, index, gl_format, w, h, p.plane[i], sampler);
    };
    if (p.layout == 0) {
        glUniform1i(texFormatLoc, 0);
        load(0, 0, 0, GL_LUMINANCE, p.width, p.height, yTexLoc);
        load(1, 1, 1, GL_LUMINANCE, p.cwidth, p.cheight, uTexLoc);
        load(2, 2, 2, GL_LUMINANCE, p.cwidth, p.cheight, vTexLoc);
    } else if (p.layout == 23) {
        glUniform1i(texFormatLoc, 23);
        load(0, 1, 3, GL_LUMINANCE, p.width, p.height, yTexLoc);
        load(1, 2, 0, GL_LUMINANCE_ALPHA, p.cwidth, p.cheight, uvTexLoc);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    if (q->long_rows)
        glPixelStorei(GL_UNPACK_ROW_LENGTH_EXT, row_length);
}

// The single frame, under `lock`: untagged, so coloured by its size.
void load_frame(kavo_render *render)
{
    int w = render->frame_width, h = render->frame_height;
    render->pictures->loaded_width = w;
    render->pictures->loaded_height = h;
    const uint8_t *chroma = render->frame_format == 23 ? render->uv_plane : render->u_plane;
    Planes p = {render->frame_format, w, h, w / 2, h / 2,
                {render->y_plane, chroma, render->v_plane},
                picture_colour(AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, nullptr,
                               render->frame_format, h),
                {0, 0, 0}};
    load_planes(render, p);
}

// How plane `i` loads as it is held: as packed rows (0), as rows longer
// than the plane's width, of this many texels, when the context loads
// those, or not at all (-1: rows short of the picture's, or longer ones
// the context cannot load).
int held_row_length(const kavo_render_pictures *q, const Source &s, int i)
{
    int rows = i == 0 ? s.height : chroma_side(s.height);
    int bytes = row_bytes(s, i);
    if (s.rows[i] < rows)
        return -1;
    if (s.stride[i] == bytes)
        return 0;
    int texel = s.layout == 23 && i == 1 ? 2 : 1;
    return q->long_rows && s.stride[i] % texel == 0 ? s.stride[i] / texel : -1;
}

// Loads a picture from where it is held. Planes the context cannot load as
// they are (GLES 2 without GL_EXT_unpack_subimage loads packed rows only;
// velto's packing of an odd height lacks a chroma row) are packed into the
// slot's own buffers first, on this thread: only pictures that are drawn
// cost a copy. Without a program nothing is drawn, so nothing is loaded.
void load_picture(kavo_render *render, Picture &pic)
{
    if (!render->program)
        return;
    Source s = held(pic);
    bool need[3] = {};
    int length[3] = {};
    for (int i = 0; i < s.planes; i++) {
        length[i] = held_row_length(render->pictures, s, i);
        need[i] = length[i] < 0;
    }
    if (!pack(pic, s, need)) {
        velto_logp(0, VELTO_LOG_ERROR, LOG_FILE, __func__, "can not alloc picture buffer");
        return;
    }
    const uint8_t *plane[3] = {};
    for (int i = 0; i < s.planes; i++) {
        plane[i] = need[i] ? pic.plane[i] : pic.src[i];
        length[i] = std::max(length[i], 0);
    }
    Planes p = {pic.layout, pic.width, pic.height, chroma_side(pic.width),
                chroma_side(pic.height), {plane[0], plane[1], plane[2]}, pic.colour,
                {length[0], length[1], length[2]}};
    load_planes(render, p);
    render->pictures->loaded_width = pic.width;
    render->pictures->loaded_height = pic.height;
}

// Under the queue's lock: takes the latest queued picture due at `time`
// (pts <= time; a pts that is not finite is due at once) out of the queue,
// freeing and counting the earlier due ones; a NaN time takes the next
// picture. The slot taken, or -1.
int take_due(kavo_render_pictures *q, double time)
{
    int chosen = -1;
    while (q->count > 0) {
        int slot = q->order[q->head];
        double pts = q->slots[slot].pts;
        bool due = std::isnan(time) ? chosen < 0 : !std::isfinite(pts) || pts <= time;
        if (!due)
            break;
        q->head = (q->head + 1) % kQueue;
        q->count--;
        if (chosen >= 0) {
            q->slots[chosen].state = Slot::free;
            q->dropped.fetch_add(1, std::memory_order_relaxed);
        }
        q->slots[slot].state = Slot::drawing;
        chosen = slot;
    }
    return chosen;
}

struct Choice {
    int slot = -1;       // picture to load, -1 none
    bool fresh = false;  // newly taken from the queue (not a reload)
    bool on_screen = false; // a queued picture is or will be on screen
};

// The media time that a step by the clock draws: what is heard at the
// step's place on the grid of the steps, and, while the audio runs, half a
// step more. The half step is added to the heard time rather than asked of
// the clock a half step later, because the clock never runs past the end of
// the audio handed out, which a latency of 0 reaches at every hand-off.
double drawing_time(kavo_render_pictures *q)
{
    double at = q->pace.place(static_cast<double>(kavo_time_sync_wall_now()));
    double heard = kavo_time_sync_heard_time(q->clock, static_cast<int64_t>(at));
    q->lookahead = q->pace.half_period() / 1e6;
    if (kavo_time_sync_paused(q->clock) == 0)
        heard += q->lookahead;
    return heard;
}

// Whether a step now would draw a new picture (the frame requests' probe):
// a single frame handed over, or a queued picture due by the rule of a
// step by the clock. When none is, how long until the next queued one is
// due while the clock runs; paused, or with nothing queued, only a change
// can make one due.
bool frame_due(void *owner, int64_t *wait_us)
{
    auto *render = static_cast<kavo_render *>(owner);
    *wait_us = -1;
    if (render->pictures->relayout.load())
        return true; // the picture on screen is to be drawn another way
    pthread_mutex_t *mutex = render_lock(render);
    if (mutex) {
        kavo_mix_guard guard(mutex);
        if (render->frame_ready && render->y_plane)
            return true;
    }
    kavo_render_pictures *q = render->pictures;
    kavo_mix_guard guard(q->lock);
    if (q->count == 0)
        return false;
    double pts = q->slots[q->order[q->head]].pts;
    if (!q->clock || !std::isfinite(pts))
        return true;
    double heard = kavo_time_sync_heard_time(q->clock, kavo_time_sync_wall_now());
    if (kavo_time_sync_paused(q->clock) == 1)
        return pts <= heard;
    double ahead = pts - (heard + q->lookahead);
    if (ahead <= 0.0)
        return true;
    // The heard time runs with the wall clock, but stands at the end of the
    // audio handed out: look again within 0.1 s, and not at once.
    *wait_us = std::clamp<int64_t>(std::llround(ahead * 1e6), 1000, 100000);
    return false;
}

bool make_frame_requests(kavo_render *render)
{
    render->pictures->frames = kavo_frame_requests_alloc(frame_due, render);
    return render->pictures->frames != nullptr;
}

// What the step loads: the picture due now, or the one on screen again on
// a new surface. The clock is read under the lock: see the header.
Choice choose(kavo_render_pictures *q, bool by_clock, double time)
{
    kavo_mix_guard guard(q->lock);
    if (by_clock)
        time = q->clock ? drawing_time(q) : NAN;
    Choice c;
    c.slot = take_due(q, time);
    c.fresh = c.slot >= 0;
    if (c.slot < 0 && q->reupload)
        c.slot = q->shown;
    q->reupload = false;
    c.on_screen = c.slot >= 0 || q->shown >= 0;
    return c;
}

// The loaded picture is on screen now; the one before it is free again.
void now_shown(kavo_render_pictures *q, int slot)
{
    kavo_mix_guard guard(q->lock);
    if (q->shown >= 0 && q->shown != slot)
        q->slots[q->shown].state = Slot::free;
    q->shown = slot;
}

// Texture coordinates of the quad's corners (bottom-left, bottom-right,
// top-left, top-right; t = 0 is the picture's first row) for each
// clockwise quarter turn of the picture.
constexpr float kTurns[4][8] = {
    {0, 1, 1, 1, 0, 0, 1, 0}, // as stored
    {1, 1, 1, 0, 0, 1, 0, 0}, // 90: its left column along the top
    {1, 0, 0, 0, 1, 1, 0, 1}, // 180
    {0, 0, 0, 1, 1, 0, 1, 1}, // 270: its right column along the top
};

// The quad for the picture in the textures: turned upright, with its
// display aspect (its sample aspect ratio), fitted inside the surface
// (the bars stay black), filling it (cropped) or stretched over it.
void place_quad(kavo_render_pictures *q)
{
    int quarter = q->upright.load() ? q->rotation.load() / 90 % 4 : 0;
    double w = double(q->loaded_width) * q->sar_num.load() / q->sar_den.load();
    double h = q->loaded_height;
    if (quarter % 2)
        std::swap(w, h);
    double sx = 1.0, sy = 1.0;
    int scaling = q->scaling.load();
    if (scaling != KAVO_VIDEO_STRETCH && w > 0 && h > 0 && q->surface_width > 0 &&
        q->surface_height > 0) {
        // The picture's aspect over the surface's: above 1 it is wider.
        double rel = (w / h) / (double(q->surface_width) / q->surface_height);
        bool fit = scaling != KAVO_VIDEO_FILL;
        if ((rel > 1.0) == fit)
            sy = 1.0 / rel;
        else
            sx = rel;
    }
    const float x = static_cast<float>(sx), y = static_cast<float>(sy);
    const float corners[8] = {-x, -y, x, -y, -x, y, x, y};
    std::copy(corners, corners + 8, q->positions);
    std::copy(kTurns[quarter], kTurns[quarter] + 8, q->texcoords);
    set_attribute(vertexLoc, q->positions);
    set_attribute(texTCLoc, q->texcoords);
}

// One step: loads what is new and draws. 1 when a new picture was loaded
// (or the one on screen loaded again into a new surface), else 0. Without
// anything new, and with the surface as it was, it draws only when
// `redraw` is set.
int step(kavo_render *render, bool by_clock, double time, bool redraw)
{
    if (!render || !render->pictures)
        return KAVO_E_ARG;
    pthread_mutex_t *mutex = render_lock(render);
    if (!mutex)
        return KAVO_E_ARG;
    bool draw, fresh_frame;
    {
        kavo_mix_guard guard(mutex);
        fresh_frame = render->y_plane && render->frame_ready;
        if (fresh_frame)
            load_frame(render);
        render->frame_ready = 0;
        draw = render->y_plane != nullptr;
    }
    kavo_render_pictures *q = render->pictures;
    Choice c = choose(q, by_clock, time);
    if (c.fresh)
        kavo_signal_notify(q->progress.load()); // room in the queue
    if (c.slot >= 0) {
        // The slot is the GL thread's now: loaded without the lock.
        load_picture(render, q->slots[c.slot]);
        now_shown(q, c.slot);
        if (c.fresh)
            q->drawn.fetch_add(1, std::memory_order_relaxed);
    }
    kavo_frame_requests_drawn(q->frames);
    bool fresh = fresh_frame || c.slot >= 0;
    bool relayout = q->relayout.exchange(false);
    if (!fresh && !redraw && !q->surface_changed && !relayout)
        return 0; // the surface keeps what it shows
    q->surface_changed = false;
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // Without a new picture this draws the last upload again.
    if (draw || c.on_screen) {
        place_quad(q);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    return fresh ? 1 : 0;
}

} // namespace

namespace {

const char *gl_text(GLenum name)
{
    const GLubyte *s = glGetString(name);
    return s ? reinterpret_cast<const char *>(s) : "";
}

// Whether `name` is one of the space-separated words of `list`.
bool has_word(const char *list, const char *name)
{
    size_t n = strlen(name);
    for (const char *p = strstr(list, name); p; p = strstr(p + n, name)) {
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0'))
            return true;
    }
    return false;
}

// Whether the current context loads rows longer than a texture's width
// (GL_UNPACK_ROW_LENGTH): OpenGL ES 3, or 2 with GL_EXT_unpack_subimage.
bool context_loads_long_rows()
{
    return strncmp(gl_text(GL_VERSION), "OpenGL ES 3", 11) == 0 ||
           has_word(gl_text(GL_EXTENSIONS), "GL_EXT_unpack_subimage");
}

} // namespace

int kavo_render_jni_init(kavo_render *render, int width, int height)
{
    if (!render || !render->pictures)
        return KAVO_E_ARG;
    render->program = createProgram(gVertexShader, gFragmentShader);
    GLuint program = render->program;
    vertexLoc = glGetAttribLocation(program, "vpos");
    texTCLoc = glGetAttribLocation(program, "vtt");
    yTexLoc = glGetUniformLocation(program, "tex_y");
    uTexLoc = glGetUniformLocation(program, "tex_u");
    vTexLoc = glGetUniformLocation(program, "tex_v");
    uvTexLoc = glGetUniformLocation(program, "tex_uv");
    texFormatLoc = glGetUniformLocation(program, "tex_format");
    kavo_render_pictures *q = render->pictures;
    q->matrix_loc = glGetUniformLocation(program, "yuv_matrix");
    q->offset_loc = glGetUniformLocation(program, "yuv_offset");
    q->long_rows = context_loads_long_rows();
    glViewport(0, 0, width, height);
    checkGlError("glViewport");
    q->surface_width = width;
    q->surface_height = height;
    for (GLuint &texture : render->textures)
        setup_texture(&texture);
    for (TextureStorage &storage : q->textures)
        storage = TextureStorage{};
    set_attribute(vertexLoc, vertexVertices);
    set_attribute(texTCLoc, textureVertices);
    // A new surface has new, empty textures: show what was on screen again
    // (the queue's picture, the stored single frame) rather than nothing
    // until the next one is due.
    {
        kavo_mix_guard guard(q->lock);
        q->reupload = q->shown >= 0;
        q->surface_changed = true;
        q->counting = true;
    }
    pthread_mutex_t *mutex = render_lock(render);
    if (mutex) {
        kavo_mix_guard guard(mutex);
        if (render->y_plane)
            render->frame_ready = 1;
        return 0;
    }
    mutex = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (!mutex || pthread_mutex_init(mutex, nullptr) != 0) {
        free(mutex);
        velto_logp(0, VELTO_LOG_ERROR, LOG_FILE, __func__, "can not create render lock");
        return -1;
    }
    render->lock.store(mutex, std::memory_order_release);
    return 0;
}

int kavo_render_jni_step(kavo_render *render)
{
    int r = step(render, true, NAN, true);
    return r < 0 ? r : 0;
}

int kavo_render_jni_draw(kavo_render *render, int redraw)
{
    return step(render, true, NAN, redraw != 0);
}

int kavo_render_jni_step_at(kavo_render *render, double time)
{
    int r = step(render, false, time, true);
    return r < 0 ? r : 0;
}

int kavo_render_jni_resize(kavo_render *render, int width, int height)
{
    if (!render)
        return KAVO_E_ARG;
    glViewport(0, 0, width, height);
    if (render->pictures) {
        render->pictures->surface_changed = true;
        render->pictures->surface_width = width;
        render->pictures->surface_height = height;
    }
    return 0;
}

int kavo_render_set_video_display(kavo_render *render, int width, int height, int rotation,
                                  int sar_num, int sar_den)
{
    if (!render || !render->pictures || rotation % 90 != 0)
        return KAVO_E_ARG;
    if (sar_num <= 0 || sar_den <= 0)
        sar_num = sar_den = 1;
    rotation = (rotation % 360 + 360) % 360;
    kavo_render_pictures *q = render->pictures;
    q->rotation.store(rotation);
    q->sar_num.store(sar_num);
    q->sar_den.store(sar_den);
    // The display size: the width stretched by the pixel's aspect, then
    // turned upright.
    int w = width > 0 && height > 0
                ? static_cast<int>(std::lround(double(width) * sar_num / sar_den))
                : 0;
    int h = w > 0 ? height : 0;
    if (rotation % 180)
        std::swap(w, h);
    q->display_width.store(w);
    q->display_height.store(h);
    return 0;
}

int kavo_render_get_video_display(kavo_render *render, int *rotation, int *width, int *height)
{
    if (!render || !render->pictures || !rotation || !width || !height)
        return KAVO_E_ARG;
    kavo_render_pictures *q = render->pictures;
    if (q->display_width.load() <= 0)
        return KAVO_E_NO_ENTRY;
    *rotation = q->rotation.load();
    *width = q->display_width.load();
    *height = q->display_height.load();
    return 0;
}

int kavo_render_set_scaling(kavo_render *render, int scaling)
{
    if (!render || !render->pictures || scaling < KAVO_VIDEO_FIT || scaling > KAVO_VIDEO_STRETCH)
        return KAVO_E_ARG;
    render->pictures->scaling.store(scaling);
    render->pictures->relayout.store(true);
    kavo_frame_requests_changed(render->pictures->frames);
    return 0;
}

int kavo_render_set_upright(kavo_render *render, int upright)
{
    if (!render || !render->pictures)
        return KAVO_E_ARG;
    render->pictures->upright.store(upright ? 1 : 0);
    render->pictures->relayout.store(true);
    kavo_frame_requests_changed(render->pictures->frames);
    return 0;
}

namespace {

// Whether the calling thread has a GL context current. EGL is looked up in
// the process rather than linked: a process that draws has loaded it.
bool gl_context_current()
{
    using get_context_fn = void *(*)();
    static auto get_context =
        reinterpret_cast<get_context_fn>(dlsym(RTLD_DEFAULT, "eglGetCurrentContext"));
    return get_context && get_context() != nullptr;
}

} // namespace

void kavo_render_close(kavo_render *render)
{
    if (!render)
        return;
    // The frame requests look at the frame and the queue: they stop first.
    if (render->pictures)
        kavo_frame_requests_set_call(render->pictures->frames, nullptr, nullptr);
    if (render->lock) {
        mix_lock(render->lock);
        render->frame_ready = 0;
        mix_unlock(render->lock);
        pthread_mutex_destroy(render->lock);
        free(render->lock);
        render->lock = nullptr;
    }
    free(render->y_plane);
    free(render->u_plane);
    free(render->v_plane);
    free(render->uv_plane);
    free_pictures(render->pictures);
    // The GL objects belong to the host's context; deleting them without a
    // current context is undefined, so they are then left to that context.
    if (gl_context_current()) {
        // The quad's arrays live in the render: the context keeps none of
        // its pointers past it.
        set_attribute(vertexLoc, vertexVertices);
        set_attribute(texTCLoc, textureVertices);
        if (render->program)
            glDeleteProgram(render->program);
        for (GLuint texture : render->textures) {
            if (texture)
                glDeleteTextures(1, &texture);
        }
    }
    render->jni = nullptr;
    free(render);
}

void checkGlError(const char *op)
{
    for (GLenum err = glGetError(); err != GL_NO_ERROR; err = glGetError())
        velto_logp(0, VELTO_LOG_ERROR, LOG_FILE, "checkGlError", "afer %s() glerror (0x%x)\n", op, err);
}

unsigned int loadShader(unsigned int type, const char *source)
{
    GLuint shader = glCreateShader(type);
    if (!shader)
        return 0;
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint compiled = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled)
        return shader;
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    if (length <= 0)
        return shader; // no log: the link fails instead
    char *log = static_cast<char *>(malloc(length));
    if (log) {
        glGetShaderInfoLog(shader, length, nullptr, log);
        velto_logp(0, VELTO_LOG_ERROR, LOG_FILE, "loadShader", "could not compile shader %d:\n%s\n",
                   static_cast<int>(type), log);
        free(log);
    }
    glDeleteShader(shader);
    return 0;
}

unsigned int createProgram(const char *vertex_source, const char *fragment_source)
{
    GLuint vertex = loadShader(GL_VERTEX_SHADER, vertex_source);
    if (!vertex)
        return 0;
    GLuint fragment = loadShader(GL_FRAGMENT_SHADER, fragment_source);
    if (!fragment) {
        glDeleteShader(vertex);
        return 0;
    }
    GLuint program = glCreateProgram();
    if (!program) {
        glDeleteShader(vertex);
        glDeleteShader(fragment);
        return 0;
    }
    glAttachShader(program, vertex);
    checkGlError("glAttachShader");
    glAttachShader(program, fragment);
    checkGlError("glAttachShader");
    glLinkProgram(program);
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        glDeleteProgram(program);
        glDeleteShader(vertex);
        glDeleteShader(fragment);
        return 0;
    }
    return program;
}
