/*
 * Access: what a source or an output may reach. A source or output names
 * a URL that users typed or that came from a playlist or a web page, so
 * each one opens only the protocols on its list (FFmpeg's protocol names,
 * comma-separated), the protocols nested in it included ("crypto+http:"
 * needs crypto and http), and a source only the containers on its
 * container list when one is given (FFmpeg's demuxer names).
 *
 * Two rules hold whatever the list says:
 * - A source whose URL is remote (anything but a local path, a file: URL
 *   or a host's descriptor) reaches no local file, descriptor or socket
 *   through what it names: a remote playlist's entries, a remote concat
 *   list's parts. Local protocols are taken off its list.
 * - A local path that leads to a descriptor of the app (/proc/self/fd/N,
 *   /dev/fd/N, /dev/stdin, or a link to one of them) is the app's own
 *   standard input, output or open files, as pipe:N is: it is allowed only
 *   when "pipe" is on the list.
 *
 * Usable from C.
 */
#ifndef VELTO_ACCESS_H
#define VELTO_ACCESS_H

#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

/* What a source may open by default: local files, HTTP and HTTPS with what
 * they need underneath (TCP, TLS, a proxy's tunnel, the decryption of HLS
 * segments), and the engine's own descriptor input ("fd:N", a descriptor
 * that the host hands in). */
#define VELTO_SOURCE_PROTOCOLS "file,http,https,tcp,tls,crypto,httpproxy,fd"
/* What a source's own URL may name with the default list: the protocols
 * underneath (a raw socket, an encrypted segment) are for what HTTP and a
 * playlist open, not for the URL a user typed. A host's own list applies
 * whole, to the URL too. */
#define VELTO_SOURCE_DIRECT_PROTOCOLS "file,http,https,fd"
/* What an output may open by default: local files and descriptors. */
#define VELTO_OUTPUT_PROTOCOLS "file,fd"

/* Longest list accepted, in bytes without the terminating NUL. */
#define VELTO_ACCESS_LIST_MAX 1024

/* Internal: 1 when `list` is a usable list: one or more names of letters, digits,
 * '_' and '-', separated by single commas, at most VELTO_ACCESS_LIST_MAX
 * bytes; else 0. */
int velto_access_list_ok(const char *list);

/* Internal: 1 when `name` is on `list`, else 0. */
int velto_access_allows(const char *list, const char *name);

/* Internal: whether `url` may be opened with `list`: 0, or KAVO_E_NOT_ALLOWED
 * with a text for a person in `why` (`size` bytes) that names what was
 * refused, e.g. "protocol 'concat' is not allowed (allowed:
 * file,http,...)". */
int velto_access_check(const char *url, const char *list, char *why, int size);

/* Internal: 1 when `url` names something local: a path, a file: URL, a
 * host's descriptor ("fd:N"), pipe:N or a unix socket, or wraps or joins
 * only such (crypto:, concat:, subfile:). */
int velto_access_is_local(const char *url);

/* Internal: `list` without `name`, into `out` (`size` bytes; cut to fit). */
void velto_access_without(const char *list, const char *name, char *out, int size);

/* Internal: `list` without the local protocols (file, fd, pipe, unix), for
 * what a remote source names, into `out` (`size` bytes; cut to fit). */
void velto_access_remote_list(const char *list, char *out, int size);

VELTO_END_DECLS

#endif
