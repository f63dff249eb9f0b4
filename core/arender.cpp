#include "core/arender.h"

#include <GLES2/gl2.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/thread.h"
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
    "precision lowp float;\n"
    "uniform sampler2D tex_y;\n"
    "uniform sampler2D tex_u;\n"
    "uniform sampler2D tex_w;\n"
    "uniform sampler2D tex_v;\n"
    "uniform sampler2D tex_uv;\n"
    "uniform int tex_format;\n"
    "varying vec2 tc;\n"
    "void main(){\n"
    "vec3 yuv;\n"
    "vec3 rgb;\n"
    "yuv.x = texture2D(tex_y,tc).r;\n"
    "if(tex_format == 0){\n"
    "yuv.y = texture2D(tex_u,tc).r-0.5;\n"
    "yuv.z = texture2D(tex_v,tc).r-0.5;}\n"
    "else if(tex_format == 23){\n"
    "yuv.y = texture2D(tex_uv,tc).r-0.5;\n"
    "yuv.z = texture2D(tex_uv,tc).a-0.5;}\n"
    "else{yuv = vec3(1.0,0.0,0.0); }\n"
    "rgb = mat3(1,          1,              1,\n"
    "           0,          -0.39465,       2.03211,\n"
    "           1.13983,    -0.58060,       0) * yuv;\n"
    "//gl_FragColor = vec4(yuv.x,yuv.x,yuv.x, 1);\n"
    "gl_FragColor = vec4(rgb, 1);}";

const float vertexVertices[8] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
const float textureVertices[8] = {0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f};

/* ---- Audio output ------------------------------------------------------- */

kavo_render *kavo_render_alloc(void)
{
    return static_cast<kavo_render *>(calloc(1, sizeof(kavo_render)));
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

// The calling thread's environment for one call into the render object;
// detaches on destruction when it attached.
struct JavaCall {
    JavaVM *vm = nullptr;
    JNIEnv *env = nullptr;
    int attached = 0;
    int error = 0;

    JavaCall(const kavo_render *render, const char *function)
    {
        if (!render || !render->jni || !render->jni->vm || !render->jni->render_obj) {
            error = -255;
            return;
        }
        vm = render->jni->vm;
        error = kavo_jni_get_env(vm, &env, &attached);
        if (error == 0 && !env)
            error = -4095;
        if (error < 0)
            velto_logp(0, 0, LOG_FILE, function, "can not find jni env");
    }
    ~JavaCall() { if (vm) kavo_jni_put_env(vm, attached); }
    JavaCall(const JavaCall &) = delete;
    JavaCall &operator=(const JavaCall &) = delete;
};

} // namespace

int kavo_render_open(kavo_render *render)
{
    JavaCall call(render, __func__);
    if (call.error < 0)
        return call.error;
    JNIEnv *env = call.env;
    jobject obj = render->jni->render_obj;
    jmethodID mid = kavo_jni_find_method(env, obj, "mixOpen", "(IIIII)I", LOG_FILE, __func__);
    if (!mid) {
        velto_logp(0, 0, LOG_FILE, __func__,
                   "can not found int mixOpen(int,int,int,int,int) function");
        return -65535;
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
        return -255;
    JavaCall call(render, __func__);
    if (call.error < 0)
        return call.error;
    JNIEnv *env = call.env;
    jobject obj = render->jni->render_obj;
    jmethodID mid = kavo_jni_find_method(env, obj, "mixUpdateAudio", "([BID)I", LOG_FILE,
                                         __func__);
    if (!mid) {
        velto_logp(0, 0, LOG_FILE, __func__,
                   "can not found int mixUpdateAudio(byte[],int,double) function");
        return -65535;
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
    // A thread that stays attached would pile up local references.
    env->DeleteLocalRef(arr);
    return r;
}

/* ---- Video -------------------------------------------------------------- */

namespace {

pthread_mutex_t *render_lock(kavo_render *render)
{
    return std::atomic_ref<pthread_mutex_t *>(render->lock).load(std::memory_order_acquire);
}

// The render's mutex as a lockable for lock guards.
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

} // namespace

int kavo_render_update_video(kavo_render *render, int reserved, int y_size, int pix_fmt,
                             const uint8_t *data)
{
    (void)reserved;
    if (!render || !data || y_size <= 0)
        return -255;
    pthread_mutex_t *mutex = render_lock(render);
    if (!mutex)
        return 0; // GL is not initialised yet: the frame is dropped
    kavo_mix_guard guard(mutex);
    int w = render->width, h = render->height;
    if (w <= 0 || h <= 0)
        return -255;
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
        velto_logp(0, 0, LOG_FILE, __func__, "can not alloc plane buffer");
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
    return 0;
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

// Loads one packed plane into `texture` on `unit` and points `sampler` at it.
void upload_plane(int unit, GLuint texture, GLenum gl_format, int w, int h,
                  const uint8_t *plane, int sampler)
{
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, gl_format, w, h, 0, gl_format, GL_UNSIGNED_BYTE, plane);
    glUniform1i(sampler, unit);
}

void upload_frame(const kavo_render *render)
{
    int w = render->frame_width, h = render->frame_height;
    glUseProgram(render->program);
    // Packed rows of any width: odd chroma widths are not 4-byte aligned.
    GLint alignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (render->frame_format == 0) {
        glUniform1i(texFormatLoc, 0);
        upload_plane(0, render->textures[0], GL_LUMINANCE, w, h, render->y_plane, yTexLoc);
        upload_plane(1, render->textures[1], GL_LUMINANCE, w / 2, h / 2, render->u_plane,
                     uTexLoc);
        upload_plane(2, render->textures[2], GL_LUMINANCE, w / 2, h / 2, render->v_plane,
                     vTexLoc);
    } else if (render->frame_format == 23) {
        glUniform1i(texFormatLoc, 23);
        upload_plane(1, render->textures[3], GL_LUMINANCE, w, h, render->y_plane, yTexLoc);
        upload_plane(2, render->textures[0], GL_LUMINANCE_ALPHA, w / 2, h / 2,
                     render->uv_plane, uvTexLoc);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
}

} // namespace

int kavo_render_jni_init(kavo_render *render, int width, int height)
{
    if (!render)
        return -255;
    render->program = createProgram(gVertexShader, gFragmentShader);
    GLuint program = render->program;
    vertexLoc = glGetAttribLocation(program, "vpos");
    texTCLoc = glGetAttribLocation(program, "vtt");
    yTexLoc = glGetUniformLocation(program, "tex_y");
    uTexLoc = glGetUniformLocation(program, "tex_u");
    vTexLoc = glGetUniformLocation(program, "tex_v");
    uvTexLoc = glGetUniformLocation(program, "tex_uv");
    texFormatLoc = glGetUniformLocation(program, "tex_format");
    glViewport(0, 0, width, height);
    checkGlError("glViewport");
    for (GLuint &texture : render->textures)
        setup_texture(&texture);
    set_attribute(vertexLoc, vertexVertices);
    set_attribute(texTCLoc, textureVertices);

    pthread_mutex_t *mutex = render_lock(render);
    if (mutex) {
        // A new surface has new, empty textures: show the stored frame
        // again rather than nothing until the next one arrives.
        kavo_mix_guard guard(mutex);
        if (render->y_plane)
            render->frame_ready = 1;
        return 0;
    }
    mutex = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (!mutex || pthread_mutex_init(mutex, nullptr) != 0) {
        free(mutex);
        velto_logp(0, 0, LOG_FILE, __func__, "can not create render lock");
        return -1;
    }
    std::atomic_ref<pthread_mutex_t *>(render->lock).store(mutex, std::memory_order_release);
    return 0;
}

int kavo_render_jni_step(kavo_render *render)
{
    if (!render)
        return -255;
    pthread_mutex_t *mutex = render_lock(render);
    if (!mutex)
        return -255;
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    bool draw;
    {
        kavo_mix_guard guard(mutex);
        if (render->y_plane && render->frame_ready)
            upload_frame(render);
        render->frame_ready = 0;
        draw = render->y_plane != nullptr;
    }
    // Without a new frame this draws the last upload again.
    if (draw)
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    return 0;
}

int kavo_render_jni_resize(kavo_render *render, int width, int height)
{
    if (!render)
        return -255;
    glViewport(0, 0, width, height);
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
    // The GL objects belong to the host's context; deleting them without a
    // current context is undefined, so they are then left to that context.
    if (gl_context_current()) {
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
        velto_logp(0, 0, LOG_FILE, "checkGlError", "afer %s() glerror (0x%x)\n", op, err);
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
        velto_logp(0, 0, LOG_FILE, "loadShader", "could not compile shader %d:\n%s\n",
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
