/*
 * Imitates enough of a JVM for native code to run against it without Java. The JNI function tables
 * point at static functions, which recover their FakeJava from the VM or environment pointer and
 * pass method calls on to its callbacks. Local references and frames live in thread-local state,
 * while per-thread usage counts sit in a shared map under a lock. A thread attaches, looks up a
 * class and then a method id, and makes calls whose arguments are its own local references.
 * FakeOutput plugs into the audio callback and paces blocks like a device with a limited queue.
 */
#include "support/fake_java.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace kavo_test {

namespace {

// The render and core objects must begin with an int holding their kind, because kind_of reads it
// straight from the pointer.
enum Kind { kRender = 1, kCore = 2, kClass = 3, kBytes = 4, kString = 5 };

// A local reference: a class, a byte array or a string.
struct LocalRef {
    explicit LocalRef(int k) : kind(k) {}
    int kind;
    int target = 0;             // kClass: the kind of the object it is the class of
    std::vector<uint8_t> bytes; // kBytes
    std::string text;           // kString
};

// The methods of the two objects, as method ids.
enum Method { kNone, kMixOpen, kMixUpdateAudio, kMixDataCall, kNativeMsg, kNativeClose };

struct MethodName {
    int kind;
    const char *name;
    const char *sig;
    Method method;
};

// Lookup needs the object kind, name and signature to match exactly. Each signature also fixes the
// order and types in which call_int and call_void read their arguments: "([BID)I" is a byte array,
// an int and a double.
const MethodName kMethods[] = {
    {kRender, "mixOpen", "(IIIII)I", kMixOpen},
    {kRender, "mixUpdateAudio", "([BID)I", kMixUpdateAudio},
    {kCore, "mixDataCall", "(Ljava/lang/String;[BI)I", kMixDataCall},
    {kCore, "nativeMsg", "(Ljava/lang/String;)V", kNativeMsg},
    {kCore, "nativeClose", "()V", kNativeClose},
};

// The calling thread's side: which VM it is attached to and the local
// references it holds, with the frames pushed over them.
struct ThreadState {
    // The thread owns the objects in `refs`. Each entry of `frames` is the length `refs` had when
    // that frame was pushed. Whatever is left is freed when the thread exits.
    void *attached_to = nullptr;
    std::vector<LocalRef *> refs;
    std::vector<size_t> frames;

    ~ThreadState() { release(0); }
    void release(size_t keep)
    {
        while (refs.size() > keep) {
            delete refs.back();
            refs.pop_back();
        }
    }
};

thread_local ThreadState here;

// Only compares the pointer with this thread's list and never dereferences it, so null, a deleted
// reference or one belonging to another thread yields null.
LocalRef *as_local(jobject obj)
{
    auto *ref = reinterpret_cast<LocalRef *>(obj);
    return std::find(here.refs.begin(), here.refs.end(), ref) != here.refs.end() ? ref : nullptr;
}

int kind_of(jobject obj)
{
    LocalRef *ref = as_local(obj);
    if (ref)
        return ref->kind;
    return obj ? reinterpret_cast<int *>(obj)[0] : 0;
}

// A method id is just the enum value cast to a pointer, so kNone coincides with a null id.
Method method_of(jmethodID mid)
{
    return static_cast<Method>(reinterpret_cast<intptr_t>(mid));
}

} // namespace

FakeJava::FakeJava()
{
    // Both attach variants share one function, as daemon status makes no difference here.
    invoke_.GetEnv = &FakeJava::get_env;
    invoke_.AttachCurrentThread = &FakeJava::attach;
    invoke_.AttachCurrentThreadAsDaemon = &FakeJava::attach;
    invoke_.DetachCurrentThread = &FakeJava::detach;
    invoke_.DestroyJavaVM = &FakeJava::destroy;
    vm_.vm.functions = &invoke_;
    vm_.owner = this;

    native_.GetObjectClass = &FakeJava::get_object_class;
    native_.GetMethodID = &FakeJava::get_method_id;
    // The C++ wrappers in jni.h forward CallIntMethod and CallVoidMethod to these va_list entries,
    // so the variadic forms need no function of their own.
    native_.CallIntMethodV = &FakeJava::call_int;
    native_.CallVoidMethodV = &FakeJava::call_void;
    native_.ExceptionOccurred = &FakeJava::exception_occurred;
    native_.ExceptionCheck = &FakeJava::exception_check;
    native_.ExceptionClear = &FakeJava::exception_clear;
    native_.NewGlobalRef = &FakeJava::new_global_ref;
    native_.DeleteGlobalRef = &FakeJava::delete_global_ref;
    native_.DeleteLocalRef = &FakeJava::delete_local_ref;
    native_.PushLocalFrame = &FakeJava::push_local_frame;
    native_.PopLocalFrame = &FakeJava::pop_local_frame;
    native_.NewByteArray = &FakeJava::new_byte_array;
    native_.SetByteArrayRegion = &FakeJava::set_byte_array_region;
    native_.GetByteArrayRegion = &FakeJava::get_byte_array_region;
    native_.NewStringUTF = &FakeJava::new_string_utf;
    native_.EnsureLocalCapacity = &FakeJava::ensure_local_capacity;
    env_.env.functions = &native_;
    env_.owner = this;
}

FakeJava::~FakeJava() = default;

FakeJava::ThreadUse FakeJava::use_of(pthread_t id) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = threads_.find(id);
    return it == threads_.end() ? ThreadUse{} : it->second;
}

// Sums over every thread seen, including those that have since detached, because detaching keeps
// the map entry.
int FakeJava::attaches() const
{
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (const auto &t : threads_)
        n += t.second.attaches;
    return n;
}

FakeJava *FakeJava::of(JavaVM *vm)
{
    // The cast relies on the JNI structure being the first member of its holder, so both share one
    // address. The same holds for the environment below.
    return reinterpret_cast<VmHolder *>(vm)->owner;
}

FakeJava *FakeJava::of(JNIEnv *env)
{
    return reinterpret_cast<EnvHolder *>(env)->owner;
}

// Creates the calling thread's entry on first use. The caller must hold lock_, since this may
// insert into the shared map.
FakeJava::ThreadUse &FakeJava::mine()
{
    return threads_[pthread_self()];
}

void FakeJava::count_call()
{
    std::lock_guard<std::mutex> guard(lock_);
    mine().calls++;
}

// Keeps the highest number of local references the thread has held at once, which shows leaks in
// long-running native loops.
void FakeJava::note_refs(int held)
{
    std::lock_guard<std::mutex> guard(lock_);
    ThreadUse &u = mine();
    u.max_local_refs = std::max(u.max_local_refs, held);
}

jint FakeJava::get_env(JavaVM *vm, void **env, jint)
{
    FakeJava *f = of(vm);
    if (here.attached_to != f) {
        *env = nullptr;
        return JNI_EDETACHED;
    }
    *env = &f->env_.env;
    return JNI_OK;
}

jint FakeJava::attach(JavaVM *vm, void **env, void *args)
{
    FakeJava *f = of(vm);
    *env = &f->env_.env;
    // Attaching again is a successful no-op, as in JNI, so `attaches` counts only real
    // transitions. All threads share one environment pointer; what differs between them is kept in
    // `here`.
    if (here.attached_to == f)
        return JNI_OK;
    here.attached_to = f;
    std::lock_guard<std::mutex> guard(f->lock_);
    ThreadUse &u = f->mine();
    u.attaches++;
    u.attached = true;
    auto *a = static_cast<JavaVMAttachArgs *>(args);
    if (a && a->name)
        u.name = a->name;
    return JNI_OK;
}

jint FakeJava::detach(JavaVM *vm)
{
    FakeJava *f = of(vm);
    if (here.attached_to != f)
        return JNI_EDETACHED;
    // The VM frees what the thread still holds.
    here.attached_to = nullptr;
    here.release(0);
    // The marks are lengths of the list just emptied, so they must go with it.
    here.frames.clear();
    std::lock_guard<std::mutex> guard(f->lock_);
    ThreadUse &u = f->mine();
    u.detaches++;
    u.attached = false;
    return JNI_OK;
}

jint FakeJava::destroy(JavaVM *)
{
    return JNI_ERR;
}

namespace {

// Hands ownership of `ref` to the calling thread, which frees it on delete, frame pop, detach or
// exit.
jobject new_local(LocalRef *ref)
{
    here.refs.push_back(ref);
    return reinterpret_cast<jobject>(ref);
}

} // namespace

jclass FakeJava::get_object_class(JNIEnv *env, jobject obj)
{
    int kind = kind_of(obj);
    if (kind != kRender && kind != kCore)
        return nullptr;
    auto *ref = new LocalRef(kClass);
    ref->target = kind;
    jobject cls = new_local(ref);
    of(env)->note_refs(int(here.refs.size()));
    return static_cast<jclass>(cls);
}

jmethodID FakeJava::get_method_id(JNIEnv *, jclass cls, const char *name, const char *sig)
{
    LocalRef *ref = as_local(cls);
    if (!ref || ref->kind != kClass)
        return nullptr;
    for (const MethodName &m : kMethods) {
        if (m.kind == ref->target && strcmp(m.name, name) == 0 && strcmp(m.sig, sig) == 0)
            return reinterpret_cast<jmethodID>(static_cast<intptr_t>(m.method));
    }
    return nullptr;
}

// Handlers run on the calling thread after count_call has released lock_, so they may query the
// usage counters without deadlocking. An array or string argument counts only if it is a live
// local reference of this thread; a stale audio array returns -1 without reaching on_audio.
jint FakeJava::call_int(JNIEnv *env, jobject, jmethodID mid, va_list args)
{
    FakeJava *f = of(env);
    f->count_call();
    switch (method_of(mid)) {
    case kMixOpen:
        return f->open_result;
    case kMixUpdateAudio: {
        LocalRef *arr = as_local(va_arg(args, jobject));
        jint len = va_arg(args, jint);
        jdouble pts = va_arg(args, jdouble);
        if (!arr)
            return -1;
        return f->on_audio ? f->on_audio(arr->bytes.data(), len, pts) : 0;
    }
    case kMixDataCall: {
        LocalRef *name = as_local(va_arg(args, jobject));
        LocalRef *arr = as_local(va_arg(args, jobject));
        jint len = va_arg(args, jint);
        if (!name || !arr || !f->on_mix_data)
            return 0;
        return f->on_mix_data(name->text.c_str(), arr->bytes.data(), len);
    }
    default:
        return 0;
    }
}

void FakeJava::call_void(JNIEnv *env, jobject, jmethodID mid, va_list args)
{
    FakeJava *f = of(env);
    f->count_call();
    if (method_of(mid) == kNativeMsg) {
        LocalRef *text = as_local(va_arg(args, jobject));
        if (f->on_message)
            f->on_message(text ? text->text : "");
    } else if (method_of(mid) == kNativeClose && f->on_close) {
        f->on_close();
    }
}

// No Java exception is ever pending: failures show up only as return values, and clearing has
// nothing to do.
jthrowable FakeJava::exception_occurred(JNIEnv *)
{
    return nullptr;
}

jboolean FakeJava::exception_check(JNIEnv *)
{
    return JNI_FALSE;
}

void FakeJava::exception_clear(JNIEnv *)
{
}

// A global reference is the object's own pointer, so deleting one frees nothing. Classes, arrays
// and strings give null, because their storage ends with the thread's local references.
jobject FakeJava::new_global_ref(JNIEnv *, jobject obj)
{
    int kind = kind_of(obj);
    return kind == kRender || kind == kCore ? obj : nullptr;
}

void FakeJava::delete_global_ref(JNIEnv *, jobject)
{
}

// Unknown references are ignored. Marks are lowered to the new length: with three references and a
// mark of 3, deleting one makes it 2. Otherwise the next reference created would sit below the old
// mark and survive the frame's pop.
void FakeJava::delete_local_ref(JNIEnv *, jobject obj)
{
    auto it = std::find(here.refs.begin(), here.refs.end(), reinterpret_cast<LocalRef *>(obj));
    if (it == here.refs.end())
        return;
    delete *it;
    here.refs.erase(it);
    // A frame's mark never points past what is left.
    for (size_t &mark : here.frames)
        mark = std::min(mark, here.refs.size());
}

jint FakeJava::push_local_frame(JNIEnv *, jint)
{
    here.frames.push_back(here.refs.size());
    return 0;
}

// Frees what was created since the matching push: with two references held, a push and three more,
// the pop goes back to two. The result argument is ignored, so no reference is carried out of the
// frame.
jobject FakeJava::pop_local_frame(JNIEnv *, jobject)
{
    if (here.frames.empty())
        return nullptr;
    here.release(here.frames.back());
    here.frames.pop_back();
    return nullptr;
}

jbyteArray FakeJava::new_byte_array(JNIEnv *env, jsize len)
{
    auto *ref = new LocalRef(kBytes);
    ref->bytes.assign(size_t(len), 0);
    jobject arr = new_local(ref);
    of(env)->note_refs(int(here.refs.size()));
    return static_cast<jbyteArray>(arr);
}

void FakeJava::set_byte_array_region(JNIEnv *, jbyteArray arr, jsize start, jsize len,
                                     const jbyte *buf)
{
    LocalRef *ref = as_local(arr);
    // A range past the end copies nothing and raises no exception: start 10 with length 7 does not
    // fit in 16 bytes.
    if (ref && start >= 0 && size_t(start) + size_t(len) <= ref->bytes.size())
        memcpy(ref->bytes.data() + start, buf, size_t(len));
}

void FakeJava::get_byte_array_region(JNIEnv *, jbyteArray arr, jsize start, jsize len,
                                     jbyte *buf)
{
    LocalRef *ref = as_local(arr);
    if (ref && start >= 0 && size_t(start) + size_t(len) <= ref->bytes.size())
        memcpy(buf, ref->bytes.data() + start, size_t(len));
}

jstring FakeJava::new_string_utf(JNIEnv *env, const char *utf)
{
    auto *ref = new LocalRef(kString);
    ref->text = utf ? utf : "";
    jobject s = new_local(ref);
    of(env)->note_refs(int(here.refs.size()));
    return static_cast<jstring>(s);
}

jint FakeJava::ensure_local_capacity(JNIEnv *, jint)
{
    return 0;
}

FakeOutput::FakeOutput(FakeJava &java, int capacity, double block_seconds)
    : capacity_(capacity), block_us_(int64_t(block_seconds * 1e6))
{
    // The handler captures this object, so it must not run after the object is gone. It replaces
    // any handler set earlier.
    java.on_audio = [this](const uint8_t *, int, double pts) { return offer(pts); };
}

std::vector<FakeOutput::Offer> FakeOutput::offers() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

// The steady clock keeps pacing unaffected by changes to the system time.
int64_t FakeOutput::now_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// plays_until_ is when the accepted blocks would finish playing. With capacity 2 and 20 ms blocks,
// offers at time 0 bring it to 20 and then 40 ms; a third would need 60 and is refused until 20 ms
// have passed. Capacity 0 means no limit, though refuse_ still applies. Returns 0 for taken and 1
// for refused.
int FakeOutput::offer(double pts)
{
    int64_t now = now_us();
    std::lock_guard<std::mutex> guard(lock_);
    // After an idle gap the queue restarts from now, so lost time does not let extra blocks in.
    plays_until_ = std::max(plays_until_, now);
    bool take = !refuse_.load() &&
                (capacity_ == 0 || plays_until_ + block_us_ <= now + capacity_ * block_us_);
    if (take)
        plays_until_ += block_us_;
    log_.push_back({pts, now, take});
    offered_++;
    if (take)
        taken_++;
    return take ? 0 : 1;
}

} // namespace kavo_test
