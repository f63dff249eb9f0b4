// JNI glue of com.brumek.kavo.demo.EngineLog: sends one of the process's
// output descriptors, where the engine and FFmpeg write their log lines, to
// a file, and keeps what it pointed to reachable through a duplicate.
#include <jni.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

extern "C" JNIEXPORT jint JNICALL Java_com_brumek_kavo_demo_EngineLog_redirect(JNIEnv *env, jclass,
                                                                             jint target,
                                                                             jstring path)
{
    const char *p = env->GetStringUTFChars(path, nullptr);
    if (!p)
        return -1;
    int fd = open(p, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    env->ReleaseStringUTFChars(path, p);
    if (fd < 0)
        return -1;
    fflush(nullptr);
    int saved = dup(target);
    if (saved < 0 || dup2(fd, target) < 0) {
        if (saved >= 0)
            close(saved);
        close(fd);
        return -1;
    }
    close(fd);
    return saved;
}

// Writes bytes to a descriptor, all of them unless it fails; 0 or -1.
extern "C" JNIEXPORT jint JNICALL Java_com_brumek_kavo_demo_EngineLog_write(JNIEnv *env, jclass,
                                                                          jint fd, jbyteArray bytes,
                                                                          jint offset, jint length)
{
    jbyte *b = env->GetByteArrayElements(bytes, nullptr);
    if (!b)
        return -1;
    int r = 0;
    for (jint done = 0; done < length;) {
        ssize_t n = ::write(fd, b + offset + done, static_cast<size_t>(length - done));
        if (n < 0) {
            r = -1;
            break;
        }
        done += static_cast<jint>(n);
    }
    env->ReleaseByteArrayElements(bytes, b, JNI_ABORT);
    return r;
}
