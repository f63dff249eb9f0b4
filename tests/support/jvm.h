/* A Java VM for the native tests, and a fake VM for failures a real one won't
 * produce. */
#ifndef KAVO_TEST_JVM_H
#define KAVO_TEST_JVM_H

#include <jni.h>

#include <functional>
#include <string>
#include <vector>

namespace kavo_test {

// The process's VM, created on first use with the Java test classes on its
// class path. The creating thread stays attached.
JavaVM *java_vm();

// The calling thread's environment; attaches the thread for good when it is
// not attached yet.
JNIEnv *java_env();

// Whether the calling thread is attached to the VM.
bool java_attached();

// Runs `fn` on a new native thread (not attached to the VM) and joins it.
void on_native_thread(const std::function<void()> &fn);

// Attaches the calling thread while it lives, unless it already is.
class JavaThread {
public:
    JavaThread();
    ~JavaThread();
    JavaThread(const JavaThread &) = delete;
    JavaThread &operator=(const JavaThread &) = delete;
    JNIEnv *env() const { return env_; }

private:
    JNIEnv *env_ = nullptr;
    bool attached_ = false;
};

// A new instance of a class with a public no-argument constructor, as a
// global reference ("com/brumek/kavo/test/RecordingRender"). Fails the test
// and returns NULL when it cannot be made.
jobject java_new(const char *class_name);
void java_delete(jobject global_ref);

// Field and method access on test objects; a Java exception fails the test.
int java_int_field(jobject obj, const char *name);
void java_set_int_field(jobject obj, const char *name, int value);
void java_set_bool_field(jobject obj, const char *name, bool value);
// An object field as a global reference (NULL when null), or set to null.
jobject java_object_field(jobject obj, const char *name, const char *sig);
void java_clear_object_field(jobject obj, const char *name, const char *sig);
double java_double_field(jobject obj, const char *name);
std::vector<unsigned char> java_bytes_field(jobject obj, const char *name);
std::string java_call_string(jobject obj, const char *method); // "()Ljava/lang/String;"
int java_call_int(jobject obj, const char *method);           // "()I"
bool java_call_bool(jobject obj, const char *method, const char *sig, jobject arg);

// The Java thread object of the calling thread (a global reference).
jobject java_current_thread();

// Whether `ref` is a global reference.
bool java_is_global_ref(jobject ref);

// A weak watch on obj's object (a global reference), and whether that object
// has been collected: native code no longer holds it through any reference.
jobject java_watch(jobject obj);
bool java_collected(jobject watch);

// Whether an exception is pending on the calling thread (it is cleared).
bool java_exception_pending();

// A JavaVM whose invocation functions answer as told and count their calls.
class FakeVM {
public:
    FakeVM();
    FakeVM(const FakeVM &) = delete;
    FakeVM &operator=(const FakeVM &) = delete;
    JavaVM *vm() { return &holder_.vm; }

    int get_env_result = JNI_EDETACHED; // GetEnv's answer
    JNIEnv *env = nullptr;              // what GetEnv and a successful attach give
    int attach_result = JNI_ERR;        // AttachCurrentThread's answer
    int get_env_calls = 0;
    int attach_calls = 0;
    int detach_calls = 0;

private:
    static FakeVM *self(JavaVM *vm);
    static jint get_env(JavaVM *vm, void **env, jint version);
    static jint attach(JavaVM *vm, void **env, void *args);
    static jint detach(JavaVM *vm);
    static jint refuse(JavaVM *vm);
    struct Holder {
        JavaVM vm; // first: a JavaVM pointer is a Holder pointer
        FakeVM *owner;
    };
    Holder holder_;
    JNIInvokeInterface_ table_;
};

} // namespace kavo_test

#endif
