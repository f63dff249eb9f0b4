/* A Java VM and environment made of plain C++: a render object whose
 * mixOpen and mixUpdateAudio, and a core object whose mixDataCall,
 * nativeMsg and nativeClose call the handlers below. It also keeps count of
 * what a real VM hides: the attaches and detaches of each thread, the calls
 * made from a thread attached for the call alone, and the local references
 * each thread holds at once.
 * Native tests run on the real JVM; this fake stands in only where that VM
 * cannot serve:
 *   - tests/core/core_threads_test.cpp runs the threading storms of
 *     core_threads_storms.h on it (through storm_host_fake.cpp), since
 *     ThreadSanitizer cannot run a JVM (the same storms run on the real VM
 *     in core_threads_jvm_test.cpp), and counts each worker's attaches and
 *     local references, which the real VM does not show;
 *   - scripts/bench/pause_bench.cpp measures the player's own CPU and
 *     latency, without a JVM's threads in the figures.
 * No gtest in here: benchmarks link it too. */
#ifndef KAVO_TEST_FAKE_JAVA_H
#define KAVO_TEST_FAKE_JAVA_H

#include <jni.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kavo_test {

class FakeJava {
public:
    // How one thread used the VM.
    struct ThreadUse {
        int attaches = 0;
        int detaches = 0;
        int calls = 0;          // Call*Method calls made
        int calls_detached = 0; // ... of them while attached for a single call
        int max_local_refs = 0; // local references held at once, at most
        bool attached = false;  // attached now
        std::string name;       // as given to AttachCurrentThread
    };

    FakeJava();
    ~FakeJava();
    FakeJava(const FakeJava &) = delete;
    FakeJava &operator=(const FakeJava &) = delete;

    JavaVM *vm() { return &vm_.vm; }
    jobject render_obj() { return reinterpret_cast<jobject>(&render_); }
    jobject core_obj() { return reinterpret_cast<jobject>(&core_); }

    // The host's answers, called on the player's threads; set them before
    // the player starts. By default every block is taken, mixDataCall
    // answers 0 and mixOpen 0.
    std::function<int(const uint8_t *pcm, int size, double pts)> on_audio;
    std::function<int(const char *name, uint8_t *buffer, int len)> on_mix_data;
    std::function<void(const std::string &message)> on_message;
    std::function<void()> on_close;
    int open_result = 0;

    // The use of the thread `id` (pthread_self() of that thread); a thread
    // that never touched the VM has an empty record.
    ThreadUse use_of(pthread_t id) const;
    // Attaches over every thread so far.
    int attaches() const;

private:
    struct Object {
        int kind;
    };
    struct VmHolder {
        JavaVM vm; // first: the JavaVM pointer is the holder's
        FakeJava *owner;
    };
    struct EnvHolder {
        JNIEnv env; // first: the JNIEnv pointer is the holder's
        FakeJava *owner;
    };
    static FakeJava *of(JavaVM *vm);
    static FakeJava *of(JNIEnv *env);
    ThreadUse &mine(); // under lock_
    void count_call();
    void note_refs(int held);

    // The JNI functions the player uses.
    static jint get_env(JavaVM *vm, void **env, jint version);
    static jint attach(JavaVM *vm, void **env, void *args);
    static jint detach(JavaVM *vm);
    static jint destroy(JavaVM *vm);
    static jclass get_object_class(JNIEnv *env, jobject obj);
    static jmethodID get_method_id(JNIEnv *env, jclass cls, const char *name, const char *sig);
    static jint call_int(JNIEnv *env, jobject obj, jmethodID mid, va_list args);
    static void call_void(JNIEnv *env, jobject obj, jmethodID mid, va_list args);
    static jthrowable exception_occurred(JNIEnv *env);
    static jboolean exception_check(JNIEnv *env);
    static void exception_clear(JNIEnv *env);
    static jobject new_global_ref(JNIEnv *env, jobject obj);
    static void delete_global_ref(JNIEnv *env, jobject obj);
    static void delete_local_ref(JNIEnv *env, jobject obj);
    static jint push_local_frame(JNIEnv *env, jint capacity);
    static jobject pop_local_frame(JNIEnv *env, jobject result);
    static jbyteArray new_byte_array(JNIEnv *env, jsize len);
    static void set_byte_array_region(JNIEnv *env, jbyteArray arr, jsize start, jsize len,
                                      const jbyte *buf);
    static void get_byte_array_region(JNIEnv *env, jbyteArray arr, jsize start, jsize len,
                                      jbyte *buf);
    static jstring new_string_utf(JNIEnv *env, const char *utf);
    static jint ensure_local_capacity(JNIEnv *env, jint capacity);

    VmHolder vm_;
    EnvHolder env_;
    JNIInvokeInterface_ invoke_{};
    JNINativeInterface_ native_{};
    Object render_{1};
    Object core_{2};
    mutable std::mutex lock_;              // guards threads_
    std::map<pthread_t, ThreadUse> threads_;
};

// The audio output of a FakeJava render object: a buffer of `capacity`
// blocks that plays in real time and refuses a block while it is full, as
// a device's output does (capacity 0: every block is taken at once). Each
// offer is logged with the steady-clock time it came.
class FakeOutput {
public:
    struct Offer {
        double pts;      // the block's time, seconds
        int64_t at_us;   // steady_clock microseconds of the offer
        bool taken;
    };
    FakeOutput(FakeJava &java, int capacity, double block_seconds = 1024.0 / 44100.0);
    FakeOutput(const FakeOutput &) = delete;
    FakeOutput &operator=(const FakeOutput &) = delete;

    std::vector<Offer> offers() const;
    int offered() const { return offered_.load(); }
    int taken() const { return taken_.load(); }
    // Refuses every block while set.
    void set_refuse(bool refuse) { refuse_.store(refuse); }
    static int64_t now_us();

private:
    int offer(double pts);

    int capacity_;
    int64_t block_us_;
    std::atomic<int> offered_{0};
    std::atomic<int> taken_{0};
    std::atomic<bool> refuse_{false};
    mutable std::mutex lock_;   // guards the two below
    std::vector<Offer> log_;
    int64_t plays_until_ = 0;   // when the buffer will have played out
};

} // namespace kavo_test

#endif
