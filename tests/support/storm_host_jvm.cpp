/*
 * Lets native tests drive a pair of Java objects over JNI through the StormHost interface. The
 * constructor creates both objects and sets the capacity; later calls read the offer log and
 * counters from render_, and set up, arm, wait on and release core_. Methods that reach into Java
 * open a JavaThread first, since JNI needs an attached thread and the caller may be a plain native
 * one. Lookup failures and the Java exceptions checked for here become test failures.
 */
#include <gtest/gtest.h>

#include "support/jvm.h"
#include "support/storm_host.h"

namespace kavo_test {

namespace {

jmethodID method_of(JNIEnv *env, jobject obj, const char *name, const char *sig)
{
    // The class reference is local and can go at once: the method ID stays valid while the class
    // is loaded, and obj keeps it loaded. A failed lookup gives a null ID, so callers test it
    // before calling.
    jclass cls = env->GetObjectClass(obj);
    jmethodID id = env->GetMethodID(cls, name, sig);
    env->DeleteLocalRef(cls);
    if (java_exception_pending())
        ADD_FAILURE() << "no method " << name << sig;
    return id;
}

class JvmStormHost : public StormHost {
public:
    explicit JvmStormHost(int capacity)
    {
        JavaThread java;
        render_ = java_new("com/brumek/kavo/test/RealTimeRender");
        core_ = java_new("com/brumek/kavo/test/MixingCore");
        if (render_)
            java_set_int_field(render_, "capacity", capacity);
    }
    ~JvmStormHost() override
    {
        // The destructor may run on a different thread from the constructor, so it needs its own
        // JavaThread to delete the references.
        JavaThread java;
        java_delete(render_);
        java_delete(core_);
    }

    JavaVM *vm() override { return java_vm(); }
    jobject render_obj() override { return render_; }
    jobject core_obj() override { return core_; }

    std::vector<Offer> offers() const override
    {
        JavaThread java;
        JNIEnv *env = java.env();
        std::vector<Offer> log;
        jmethodID id = method_of(env, render_, "offerLog", "()[D");
        auto arr = id ? static_cast<jdoubleArray>(env->CallObjectMethod(render_, id)) : nullptr;
        if (java_exception_pending() || !arr) {
            ADD_FAILURE() << "RealTimeRender.offerLog failed";
            return log;
        }
        // The Java log is flat, two doubles per offer: the value, then a flag. For example {12, 1,
        // 15, 0} becomes two offers, the first flagged true and the second false.
        std::vector<double> pairs(size_t(env->GetArrayLength(arr)));
        env->GetDoubleArrayRegion(arr, 0, jsize(pairs.size()), pairs.data());
        env->DeleteLocalRef(arr);
        // Testing i + 1 keeps the read of the flag in range and drops an unpaired last value.
        for (size_t i = 0; i + 1 < pairs.size(); i += 2)
            log.push_back({pairs[i], pairs[i + 1] != 0.0});
        return log;
    }
    size_t offer_count() const override
    {
        JavaThread java;
        return size_t(java_call_int(render_, "offerCount"));
    }
    int offered() const override
    {
        JavaThread java;
        return java_int_field(render_, "offered");
    }
    int taken() const override
    {
        JavaThread java;
        return java_int_field(render_, "taken");
    }

    void set_mix(uint8_t fill, int delay_ms) override
    {
        JavaThread java;
        JNIEnv *env = java.env();
        jclass cls = env->GetObjectClass(core_);
        jfieldID id = env->GetFieldID(cls, "fill", "B");
        env->DeleteLocalRef(cls);
        if (java_exception_pending() || !id) {
            ADD_FAILURE() << "no field MixingCore.fill";
            return;
        }
        // Java bytes are signed, so a fill of 200 is stored as -56 with the same eight bits.
        env->SetByteField(core_, id, jbyte(fill));
        java_set_int_field(core_, "delayMillis", delay_ms);
    }
    int mix_calls() const override
    {
        JavaThread java;
        return java_call_int(core_, "mixCalls");
    }

    void arm_block() override { call_void("arm"); }
    bool wait_blocked(int timeout_ms) override
    {
        JavaThread java;
        JNIEnv *env = java.env();
        jmethodID id = method_of(env, core_, "waitInside", "(J)Z");
        // The cast matters because the argument travels through C varargs: the signature's J takes
        // 64 bits, and a plain int would not match it.
        bool inside = id && env->CallBooleanMethod(core_, id, jlong(timeout_ms));
        if (java_exception_pending())
            ADD_FAILURE() << "MixingCore.waitInside threw";
        return inside;
    }
    bool blocked() const override
    {
        JavaThread java;
        JNIEnv *env = java.env();
        jmethodID id = method_of(env, core_, "inside", "()Z");
        bool inside = id && env->CallBooleanMethod(core_, id);
        if (java_exception_pending())
            ADD_FAILURE() << "MixingCore.inside threw";
        return inside;
    }
    void release() override { call_void("release"); }

private:
    void call_void(const char *name)
    {
        JavaThread java;
        JNIEnv *env = java.env();
        if (jmethodID id = method_of(env, core_, name, "()V"))
            env->CallVoidMethod(core_, id);
        if (java_exception_pending())
            ADD_FAILURE() << "MixingCore." << name << " threw";
    }

    jobject render_ = nullptr; // global references
    jobject core_ = nullptr;
};

} // namespace

std::unique_ptr<StormHost> jvm_storm_host(int capacity)
{
    return std::make_unique<JvmStormHost>(capacity);
}

} // namespace kavo_test
