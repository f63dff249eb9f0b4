/* Access: the protocol and container lists of sources and outputs
 * (access.h). */
#include "velto/velto/access.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/avstring.h>
}

#include "velto/velto/results.h"

namespace {

constexpr const char *kLocal[] = {"file", "fd", "pipe", "unix"};
// Protocols that open the URL written after "name:" or "name+".
constexpr const char *kWrapping[] = {"crypto", "cache", "async", "hls"};
constexpr int kMaxDepth = 4;   // nestings followed
constexpr int kMaxLinks = 40;  // links followed, as the kernel does

bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
}

bool is_descriptor(const char *url)
{
    return strncmp(url, "fd:", 3) == 0;
}

// The protocol that opens `url`: FFmpeg's own choice, or the scheme it
// does not know, for the message ("fd" for a host's descriptor).
std::string protocol_of(const char *url)
{
    if (is_descriptor(url))
        return "fd";
    if (const char *name = avio_find_protocol_name(url))
        return name;
    size_t n = strspn(url, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
    std::string scheme(url, n);
    size_t plus = scheme.find('+');
    return url[n] == ':' ? scheme.substr(0, plus) : "file";
}

// The URL a wrapping protocol opens, or NULL.
const char *wrapped_url(const char *url, const std::string &protocol)
{
    for (const char *w : kWrapping) {
        if (protocol != w)
            continue;
        size_t n = protocol.size();
        if (strncmp(url, w, n) == 0 && (url[n] == '+' || url[n] == ':'))
            return url + n + 1;
    }
    return nullptr;
}

// The path of a local URL: what follows "file:", or the URL itself.
const char *path_of(const char *url)
{
    return av_strstart(url, "file:", nullptr) ? url + 5 : url;
}

std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether a directory, as the kernel resolves it, lists a process's
// descriptors: /proc/P/fd, /proc/P/task/T/fd, /proc/P/map_files
// (/proc/self and /dev/fd resolve to the first).
bool descriptor_dir(const std::string &dir)
{
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real))
        return false;
    std::string r(real);
    if (r.rfind("/proc/", 0) != 0)
        return false;
    std::string last = r.substr(r.rfind('/') + 1);
    return last == "fd" || last == "map_files";
}

// Whether `path` leads to a descriptor of the app, through any links.
bool descriptor_path(std::string path)
{
    for (int i = 0; i < kMaxLinks; i++) {
        std::string dir = parent_of(path);
        if (descriptor_dir(dir))
            return true;
        char target[PATH_MAX];
        ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
        if (n < 0)
            return false; // no link (or nothing there): the path is what it says
        target[n] = '\0';
        path = target[0] == '/' ? std::string(target) : dir + "/" + target;
    }
    return true; // a loop of links is no path to open
}

int refuse(char *why, int size, const char *format, const std::string &what, const char *list)
{
    if (why && size > 0)
        snprintf(why, size_t(size), format, what.c_str(), list);
    return KAVO_E_NOT_ALLOWED;
}

int check(const char *url, const char *list, char *why, int size, int depth)
{
    // What FFmpeg has no protocol for it refuses itself ("Protocol not found").
    if (!is_descriptor(url) && !avio_find_protocol_name(url))
        return 0;
    std::string protocol = protocol_of(url);
    if (!velto_access_allows(list, protocol.c_str()))
        return refuse(why, size, "protocol '%s' is not allowed (allowed: %s)", protocol, list);
    if (protocol == "file" && !velto_access_allows(list, "pipe") && descriptor_path(path_of(url)))
        return refuse(why, size, "'%s' leads to a descriptor of the app, allowed only with 'pipe'"
                                 " on the list (allowed: %s)", path_of(url), list);
    const char *inner = wrapped_url(url, protocol);
    if (!inner)
        return 0;
    if (depth >= kMaxDepth)
        return refuse(why, size, "'%s' nests too deep (allowed: %s)", url, list);
    return check(inner, list, why, size, depth + 1);
}

} // namespace

int velto_access_list_ok(const char *list)
{
    if (!list || !*list || strlen(list) > VELTO_ACCESS_LIST_MAX)
        return 0;
    bool in_name = false;
    for (const char *p = list; *p; p++) {
        if (*p == ',' && in_name)
            in_name = false;
        else if (name_char(*p))
            in_name = true;
        else
            return 0;
    }
    return in_name ? 1 : 0;
}

int velto_access_allows(const char *list, const char *name)
{
    if (!list || !name || !*name)
        return 0;
    size_t n = strlen(name);
    for (const char *p = list; *p;) {
        const char *end = strchr(p, ',');
        size_t len = end ? size_t(end - p) : strlen(p);
        if (len == n && strncmp(p, name, n) == 0)
            return 1;
        p += len + (end ? 1 : 0);
    }
    return 0;
}

int velto_access_check(const char *url, const char *list, char *why, int size)
{
    if (why && size > 0)
        why[0] = '\0';
    if (!url)
        return KAVO_E_ARG;
    return check(url, list ? list : "", why, size, 0);
}

namespace {

// The parts a composite names: "concat:a|b", "subfile,,start,S,end,E,,:u",
// "concatf:list"; empty for any other URL.
std::vector<std::string> parts_of(const char *url, const std::string &protocol)
{
    std::vector<std::string> parts;
    const char *rest = nullptr;
    if (protocol == "concat" && av_strstart(url, "concat:", &rest)) {
        for (const char *p = rest;; p++) {
            const char *bar = strchr(p, '|');
            parts.emplace_back(p, bar ? size_t(bar - p) : strlen(p));
            if (!bar)
                break;
            p = bar;
        }
    } else if (protocol == "subfile" && (rest = strstr(url, ",,:"))) {
        parts.emplace_back(rest + 3);
    } else if (protocol == "concatf" && av_strstart(url, "concatf:", &rest)) {
        parts.emplace_back(rest);
    }
    return parts;
}

bool local(const char *url, int depth)
{
    std::string protocol = protocol_of(url);
    for (const char *l : kLocal) {
        if (protocol == l)
            return true;
    }
    if (depth >= kMaxDepth)
        return false;
    if (const char *inner = wrapped_url(url, protocol))
        return local(inner, depth + 1);
    std::vector<std::string> parts = parts_of(url, protocol);
    for (const std::string &p : parts) {
        if (!local(p.c_str(), depth + 1))
            return false;
    }
    return !parts.empty();
}

} // namespace

int velto_access_is_local(const char *url)
{
    return url && local(url, 0) ? 1 : 0;
}

namespace {

// The names of `list` that `drop` does not refuse, comma-separated.
template <typename Drop>
std::string kept_names(const char *list, Drop drop)
{
    std::string kept;
    for (const char *p = list ? list : ""; *p;) {
        const char *end = strchr(p, ',');
        std::string name(p, end ? size_t(end - p) : strlen(p));
        if (!name.empty() && !drop(name))
            kept += (kept.empty() ? "" : ",") + name;
        p += name.size() + (end ? 1 : 0);
    }
    return kept;
}

} // namespace

void velto_access_without(const char *list, const char *name, char *out, int size)
{
    if (!out || size <= 0)
        return;
    std::string kept = kept_names(list, [name](const std::string &n) { return n == name; });
    snprintf(out, size_t(size), "%s", kept.c_str());
}

void velto_access_remote_list(const char *list, char *out, int size)
{
    if (!out || size <= 0)
        return;
    std::string kept = kept_names(list, [](const std::string &n) {
        for (const char *l : kLocal) {
            if (n == l)
                return true;
        }
        return false;
    });
    snprintf(out, size_t(size), "%s", kept.c_str());
}
