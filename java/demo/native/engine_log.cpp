// JNI glue of com.brumek.kavo.demo.EngineLog: sends the process's standard
// output, where the engine writes its log lines, to a file, and keeps the
// terminal reachable through a duplicate descriptor.
#include <jni.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

extern "C" JNIEXPORT jint JNICALL Java_com_brumek_kavo_demo_EngineLog_redirectStdout(JNIEnv *env,
                                                                                   jclass,
                                                                                   jstring path)
{
    const char *p = env->GetStringUTFChars(path, nullptr);
    if (!p)
        return -1;
    int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    env->ReleaseStringUTFChars(path, p);
    if (fd < 0)
        return -1;
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    if (saved < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        if (saved >= 0)
            close(saved);
        close(fd);
        return -1;
    }
    close(fd);
    return saved;
}
