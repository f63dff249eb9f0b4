/*
 * Gives native tests one real Java VM per process, helpers that reach into Java objects through
 * JNI, and a FakeVM with scripted answers. The helpers get their environment from java_env, which
 * creates the VM on first use and attaches the calling thread if needed. They look members up by
 * name on each call, turn Java exceptions into test failures, and hand objects back as global
 * references that the caller releases with java_delete. JavaThread and on_native_thread serve
 * tests that care whether a thread is attached.
 */
#include "support/jvm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace kavo_test {

namespace {

JavaVM *create_vm()
{
    std::string class_path = std::string("-Djava.class.path=") + KAVO_JAVA_TEST_CLASSES;
    // The first option points into class_path, so that string must live until JNI_CreateJavaVM
    // returns. -Xrs makes the VM leave signals such as SIGINT and SIGTERM to the process.
    JavaVMOption options[] = {
        {const_cast<char *>(class_path.c_str()), nullptr},
        // The library must not misuse JNI: the checked mode aborts on a
        // call made with an exception pending or with a bad reference.
        {const_cast<char *>("-Xcheck:jni"), nullptr},
        {const_cast<char *>("-Xrs"), nullptr},
        {const_cast<char *>("-Xmx64m"), nullptr},
    };
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_6;
    args.nOptions = sizeof(options) / sizeof(options[0]);
    args.options = options;
    // An option the VM does not know makes creation fail instead of being skipped silently.
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM *vm = nullptr;
    JNIEnv *env = nullptr;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void **>(&env), &args) != JNI_OK)
        return nullptr;
    return vm;
}

// Clears the exception because most JNI calls are not allowed while one is pending. ADD_FAILURE
// does not stop the test, so callers must still cope with a null result.
void fail_on_exception(JNIEnv *env, const std::string &what)
{
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        ADD_FAILURE() << "Java exception in " << what;
    }
}

// A missing field raises NoSuchFieldError and gives a null ID, so the failure is already recorded
// when a caller sees null. Deleting a local reference is allowed while that exception is pending.
jfieldID field(JNIEnv *env, jobject obj, const char *name, const char *sig)
{
    jclass cls = env->GetObjectClass(obj);
    jfieldID id = env->GetFieldID(cls, name, sig);
    env->DeleteLocalRef(cls);
    fail_on_exception(env, name);
    return id;
}

// A global reference in place of a local one (NULL stays NULL).
jobject globalize(JNIEnv *env, jobject local)
{
    // The global reference is made before the local one goes, so the object stays reachable
    // throughout.
    jobject global = local ? env->NewGlobalRef(local) : nullptr;
    env->DeleteLocalRef(local);
    return global;
}

// Calls a static method that answers an object, as a global reference.
jobject call_static_object(const char *class_name, const char *name, const char *sig,
                           jobject arg)
{
    JNIEnv *env = java_env();
    jclass cls = env->FindClass(class_name);
    fail_on_exception(env, class_name);
    jmethodID id = cls ? env->GetStaticMethodID(cls, name, sig) : nullptr;
    fail_on_exception(env, name);
    // The arg is passed even when the signature takes no parameters, as for currentThread; JNI
    // reads only as many arguments as the signature names. If the call throws, globalize sees NULL
    // and the check below reports it.
    jobject result = id ? globalize(env, env->CallStaticObjectMethod(cls, id, arg)) : nullptr;
    fail_on_exception(env, name);
    env->DeleteLocalRef(cls);
    return result;
}

jmethodID method(JNIEnv *env, jobject obj, const char *name, const char *sig)
{
    jclass cls = env->GetObjectClass(obj);
    jmethodID id = env->GetMethodID(cls, name, sig);
    env->DeleteLocalRef(cls);
    fail_on_exception(env, name);
    return id;
}

} // namespace

// The static is initialised once even when several threads arrive together, and later calls return
// the same VM. Without a VM no helper can work, so failure ends the process.
JavaVM *java_vm()
{
    static JavaVM *vm = create_vm();
    if (!vm) {
        fprintf(stderr, "cannot create the Java VM\n");
        abort();
    }
    return vm;
}

// Nothing here detaches the thread again. A native thread that will end should hold a JavaThread
// first, because JNI requires an attached thread to detach before it exits.
JNIEnv *java_env()
{
    JavaVM *vm = java_vm();
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) == JNI_OK)
        return env;
    if (vm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr) != JNI_OK)
        return nullptr;
    return env;
}

// Only asks, so it leaves an existing VM's attachments alone. If this call is the one that creates
// the VM, the answer is true, because creation attaches the caller.
bool java_attached()
{
    JNIEnv *env = nullptr;
    return java_vm()->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) == JNI_OK;
}

void on_native_thread(const std::function<void()> &fn)
{
    // Creates the VM on the calling thread first. Otherwise the first JNI helper used inside fn
    // would create it there, and the new thread would be attached from then on.
    java_vm();
    std::thread(fn).join();
}

JavaThread::JavaThread()
{
    JavaVM *vm = java_vm();
    // With attached_ left false, the destructor keeps an attachment made earlier, so JavaThread
    // objects can be nested and only the one that attached will detach.
    if (vm->GetEnv(reinterpret_cast<void **>(&env_), JNI_VERSION_1_6) == JNI_OK)
        return;
    attached_ = vm->AttachCurrentThread(reinterpret_cast<void **>(&env_), nullptr) == JNI_OK;
}

// DetachCurrentThread acts on the calling thread, so the object must be destroyed on the thread
// that built it.
JavaThread::~JavaThread()
{
    if (attached_)
        java_vm()->DetachCurrentThread();
}

jobject java_new(const char *class_name)
{
    JNIEnv *env = java_env();
    jclass cls = env->FindClass(class_name);
    fail_on_exception(env, class_name);
    if (!cls)
        return nullptr;
    jmethodID ctor = env->GetMethodID(cls, "<init>", "()V");
    fail_on_exception(env, class_name);
    // NewObject returns NULL when the constructor throws; the exception is reported next, and
    // EXPECT_NE then marks the missing object too.
    jobject global = ctor ? globalize(env, env->NewObject(cls, ctor)) : nullptr;
    fail_on_exception(env, class_name);
    env->DeleteLocalRef(cls);
    EXPECT_NE(global, nullptr) << class_name;
    return global;
}

void java_delete(jobject global_ref)
{
    if (global_ref)
        java_env()->DeleteGlobalRef(global_ref);
}

int java_int_field(jobject obj, const char *name)
{
    JNIEnv *env = java_env();
    jfieldID id = field(env, obj, name, "I");
    // A missing field gives -1 and a test failure, while a field that really holds -1 gives the
    // same number without one.
    return id ? env->GetIntField(obj, id) : -1;
}

void java_set_int_field(jobject obj, const char *name, int value)
{
    JNIEnv *env = java_env();
    if (jfieldID id = field(env, obj, name, "I"))
        env->SetIntField(obj, id, value);
}

void java_set_bool_field(jobject obj, const char *name, bool value)
{
    JNIEnv *env = java_env();
    if (jfieldID id = field(env, obj, name, "Z"))
        env->SetBooleanField(obj, id, value ? JNI_TRUE : JNI_FALSE);
}

jobject java_object_field(jobject obj, const char *name, const char *sig)
{
    JNIEnv *env = java_env();
    jfieldID id = field(env, obj, name, sig);
    if (!id)
        return nullptr;
    // A null field gives NULL without a test failure, unlike a field that does not exist.
    return globalize(env, env->GetObjectField(obj, id));
}

void java_clear_object_field(jobject obj, const char *name, const char *sig)
{
    JNIEnv *env = java_env();
    if (jfieldID id = field(env, obj, name, sig))
        env->SetObjectField(obj, id, nullptr);
}

double java_double_field(jobject obj, const char *name)
{
    JNIEnv *env = java_env();
    jfieldID id = field(env, obj, name, "D");
    return id ? env->GetDoubleField(obj, id) : -1.0;
}

std::vector<unsigned char> java_bytes_field(jobject obj, const char *name)
{
    JNIEnv *env = java_env();
    std::vector<unsigned char> bytes;
    jfieldID id = field(env, obj, name, "[B");
    if (!id)
        return bytes;
    auto arr = static_cast<jbyteArray>(env->GetObjectField(obj, id));
    if (!arr)
        return bytes;
    bytes.resize(env->GetArrayLength(arr));
    env->GetByteArrayRegion(arr, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<jbyte *>(bytes.data()));
    // A native thread has no returning Java frame to free its local references, so they would pile
    // up until it detaches.
    env->DeleteLocalRef(arr);
    return bytes;
}

std::string java_call_string(jobject obj, const char *name)
{
    JNIEnv *env = java_env();
    jmethodID id = method(env, obj, name, "()Ljava/lang/String;");
    if (!id)
        return {};
    auto str = static_cast<jstring>(env->CallObjectMethod(obj, id));
    // Any exception has to be cleared before the string functions below may be called.
    fail_on_exception(env, name);
    if (!str)
        return {};
    const char *chars = env->GetStringUTFChars(str, nullptr);
    std::string result(chars);
    env->ReleaseStringUTFChars(str, chars);
    env->DeleteLocalRef(str);
    return result;
}

int java_call_int(jobject obj, const char *name)
{
    JNIEnv *env = java_env();
    jmethodID id = method(env, obj, name, "()I");
    int r = id ? env->CallIntMethod(obj, id) : -1;
    fail_on_exception(env, name);
    return r;
}

bool java_call_bool(jobject obj, const char *name, const char *sig, jobject arg)
{
    JNIEnv *env = java_env();
    jmethodID id = method(env, obj, name, sig);
    // A failed lookup answers false without calling. The signature must take a single object and
    // return a boolean.
    bool r = id && env->CallBooleanMethod(obj, id, arg);
    fail_on_exception(env, name);
    return r;
}

jobject java_current_thread()
{
    return call_static_object("java/lang/Thread", "currentThread", "()Ljava/lang/Thread;",
                              nullptr);
}

bool java_is_global_ref(jobject ref)
{
    return ref && java_env()->GetObjectRefType(ref) == JNIGlobalRefType;
}

// The global reference holds the WeakReference, not obj, so watching does not keep obj alive.
jobject java_watch(jobject obj)
{
    return call_static_object("com/brumek/kavo/test/Refs", "watch",
                              "(Ljava/lang/Object;)Ljava/lang/ref/WeakReference;", obj);
}

bool java_collected(jobject watch)
{
    JNIEnv *env = java_env();
    jclass cls = env->FindClass("com/brumek/kavo/test/Refs");
    fail_on_exception(env, "Refs");
    jmethodID id = env->GetStaticMethodID(cls, "collected", "(Ljava/lang/ref/WeakReference;)Z");
    bool r = env->CallStaticBooleanMethod(cls, id, watch);
    fail_on_exception(env, "Refs.collected");
    env->DeleteLocalRef(cls);
    return r;
}

// Unlike fail_on_exception, this records no failure, so a test can check for an exception it
// expects. Clearing it lets later JNI calls go ahead.
bool java_exception_pending()
{
    JNIEnv *env = java_env();
    if (!env->ExceptionCheck())
        return false;
    env->ExceptionClear();
    return true;
}

/* ---- FakeVM ------------------------------------------------------------- */

FakeVM::FakeVM() : holder_{}, table_{}
{
    // JavaVM is a struct holding a pointer to a function table, so calls through vm() land in
    // these functions. Both ways of attaching share one counter. The holder points back into this
    // object, which therefore must not move.
    table_.GetEnv = &FakeVM::get_env;
    table_.AttachCurrentThread = &FakeVM::attach;
    table_.AttachCurrentThreadAsDaemon = &FakeVM::attach;
    table_.DetachCurrentThread = &FakeVM::detach;
    table_.DestroyJavaVM = &FakeVM::refuse;
    holder_.vm.functions = &table_;
    holder_.owner = this;
}

FakeVM *FakeVM::self(JavaVM *vm)
{
    return reinterpret_cast<Holder *>(vm)->owner;
}

// The environment is handed out only with JNI_OK. With the default settings a caller finds its
// thread detached and then fails to attach it.
jint FakeVM::get_env(JavaVM *vm, void **env, jint)
{
    FakeVM *f = self(vm);
    f->get_env_calls++;
    *env = f->get_env_result == JNI_OK ? f->env : nullptr;
    return f->get_env_result;
}

jint FakeVM::attach(JavaVM *vm, void **env, void *)
{
    FakeVM *f = self(vm);
    f->attach_calls++;
    *env = f->attach_result == JNI_OK ? f->env : nullptr;
    return f->attach_result;
}

jint FakeVM::detach(JavaVM *vm)
{
    self(vm)->detach_calls++;
    return JNI_OK;
}

jint FakeVM::refuse(JavaVM *)
{
    return JNI_ERR;
}

} // namespace kavo_test

/* ---- Sanitizer defaults for binaries that run the VM ---------------------- */

#if defined(__SANITIZE_ADDRESS__)
// The VM handles SIGSEGV itself (implicit null checks, safepoint polls), and
// its own start-up allocations live as long as the process.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options()
{
    return "handle_segv=0:allow_user_segv_handler=1";
}

// A leak is hidden when its allocation stack has a frame in libjvm.so; one without such a frame is
// still reported.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions()
{
    return "leak:libjvm.so\n";
}
#endif
