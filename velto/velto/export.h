/* Declaration helpers shared by every public header of the library. */
#ifndef VELTO_EXPORT_H
#define VELTO_EXPORT_H

#if defined(_WIN32)
#define VELTO_API __declspec(dllexport)
#else
#define VELTO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define VELTO_BEGIN_DECLS extern "C" {
#define VELTO_END_DECLS }
#else
#define VELTO_BEGIN_DECLS
#define VELTO_END_DECLS
#endif

#endif
