/* Public C interface of liborvengine_zodure: numbered message texts, their
 * translation and customisation, UTF-8 conversions and the UTF-8 wrappers
 * over the POSIX file and directory calls. */
#ifndef ZODURE_ZODURE_H
#define ZODURE_ZODURE_H

#include <dirent.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#if defined(ZODURE_BUILDING)
#define ZODURE_API __attribute__((visibility("default")))
#else
#define ZODURE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Message tables. Texts belong to the library's translation cache and stay
 * valid until UnLoadTranslator. */
ZODURE_API const char* getMessage(int32_t id);
ZODURE_API const char* getScriptError(int32_t id);
ZODURE_API const char* getSmartAttrName(int32_t id);
ZODURE_API const char* getDosMenuItemText(uint32_t index);
ZODURE_API int32_t getDosMenuItemID(uint32_t index);
ZODURE_API uint32_t getDosMenuItemByID(int32_t id);

/* Translation and customisation. */
ZODURE_API int32_t LoadTranslator(const char* lang);
ZODURE_API int32_t LoadTranslatorEx(const char* messagesQm, const char* vozdQm);
ZODURE_API int32_t UnLoadTranslator(void);
ZODURE_API const char* getTranslationForStaticString(const char* text);
ZODURE_API const char* getTranslation(const char* text);
ZODURE_API int32_t LoadCustomStrings(const char* settingsPath);
ZODURE_API int32_t UnLoadCustomStrings(void);
ZODURE_API const char* getResLang(void);

/* UTF-8 measuring and conversion. Capacities count destination units; a null
 * destination only measures; -1 means an invalid source. */
ZODURE_API int32_t utf8len(const char* s, size_t available);
ZODURE_API int64_t utf8stoutf16s(uint16_t* dst, const char* src, size_t capacity);
ZODURE_API int64_t utf16stoutf8s(char* dst, const uint16_t* src, size_t capacity);
ZODURE_API int64_t utf8stombs(char* dst, const char* src, size_t capacity);
ZODURE_API int64_t mbstoutf8s(char* dst, const char* src, size_t capacity);
ZODURE_API int64_t utf8stodoss(char* dst, const char* src, size_t capacity);
ZODURE_API int64_t dosstoutf8s(char* dst, const char* src, size_t capacity);

ZODURE_API int32_t utf8snprintf(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
ZODURE_API int32_t utf8vsnprintf(char* buf, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

/* File and directory calls by UTF-8 path. */
ZODURE_API int32_t utf8_access(const char* path, int mode);
ZODURE_API int64_t utf8_open(const char* path, int flags, ...);
ZODURE_API int64_t utf8_creat(const char* path, mode_t mode);
ZODURE_API int64_t utf8_read(int64_t fd, void* buf, size_t count);
ZODURE_API int64_t utf8_write(int64_t fd, const void* data, size_t count);
ZODURE_API int64_t utf8_lseek64(int64_t fd, int64_t offset, int whence);
ZODURE_API int32_t utf8_close(int64_t fd);
ZODURE_API int32_t utf8_unlink(const char* path);
ZODURE_API int32_t utf8_rename(const char* oldPath, const char* newPath);
ZODURE_API int32_t utf8_remove(const char* path);
ZODURE_API int32_t utf8_truncate64(const char* path, int64_t length);
ZODURE_API int32_t utf8_mkdir(const char* path, mode_t mode);
ZODURE_API int32_t utf8_rmdir(const char* path);
ZODURE_API int32_t utf8_chdir(const char* path);
ZODURE_API char* utf8_getcwd(char* buf, size_t size);
ZODURE_API DIR* utf8_opendir(const char* path);
ZODURE_API struct dirent* utf8_readdir(DIR* dir);
ZODURE_API void utf8_rewinddir(DIR* dir);
ZODURE_API int32_t utf8_closedir(DIR* dir);

#ifdef __cplusplus
}
#endif

#endif /* ZODURE_ZODURE_H */
