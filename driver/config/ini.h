// INI text reader and writer over iniparser's dictionary (the library's hashed table only; reading
// and writing the text are ours), the single-key update of a file, and the lock that keeps the
// unit's INI operations apart.
//
// Text as read: tokens are separated by newline, carriage return, tab, vertical tab and form feed
// (a space belongs to its token). A token with "=" is an entry "key=value" (leading spaces of both
// skipped, both cut at their first space), stored as "SECTION:key", or as "key" before the first
// section; any other token of 3 or more characters names the section between its first and last
// character ("[AIN1]" gives AIN1); shorter ones are ignored. No comments, quoting or continuation
// lines. Only the first 65536 bytes of a file and the first 256 characters of a token count; an
// entry whose qualified key would pass 255 characters is skipped.
//
// Text as written: the entries in dictionary order (first insertion), a "[SECTION]" line whenever
// the section changes, then "name=value" lines; no blank lines, no spaces around "=".
#pragma once

#include <dictionary.h>

#include <cstddef>
#include <mutex>

#include "kernel/types.h"

// Bytes of a file that are parsed, and the longest token and qualified key.
inline constexpr size_t kIniTextMax = 65536;
inline constexpr size_t kIniTokenMax = 256;
inline constexpr size_t kIniKeyMax = 255;
// Initial capacity of a dictionary (it doubles when full).
inline constexpr size_t kIniDictionarySize = 128;

// A dictionary of the file's text; null when the file cannot be opened or read. A file whose read
// ends early (truncated under the reader) gives the entries of what was read; of a file longer
// than 65536 bytes only the complete tokens of its first 65536 bytes are taken.
dictionary* iniparser_load(const char* path);
// A dictionary of the NUL-terminated text (its first 65536 characters); null without memory.
dictionary* iniparser_load_string(const char* text);
// An empty dictionary; null without memory.
dictionary* iniparser_load_new(void);
// The store's temporary file, beside the file it replaces, and the mode of a file it creates.
inline constexpr const char* kIniStoreTemporary = ".ini-store.tmp";
inline constexpr umode_t kIniStoreMode = 0644;

// Writes the dictionary's text to path, replacing the file atomically: the text goes to the
// temporary file beside it, takes the replaced file's owner and mode (0644 for a new file), is
// flushed to the storage, then renamed over it. A path that is a symbolic link is written
// through: the file it leads to is replaced and the link kept; a link that leads out of the unit
// root is refused (-EXDEV) and nothing is written. Any failure leaves the old file as it was and
// removes the temporary one. 0 or -errno.
int iniparser_store(const dictionary* d, const char* path);
// Removes a temporary file of the store left in directory by a writer that died (its own name
// only); 0 or -errno.
int iniparser_store_cleanup(const char* directory);

// Key handling: the key (at most 255 characters are used) keeps its case. set: 0, -EINVAL for no
// dictionary or key, -ENOMEM when the dictionary cannot take it.
int iniparser_set(dictionary* d, const char* key, const char* val);
const char* iniparser_getstring(const dictionary* d, const char* key, const char* def);
void iniparser_freedict(dictionary* d);

// Single-key update of a file: loads path, sets "Device:<name>" to value and stores the file back
// (atomically, as iniparser_store), all under the INI lock, so two updates of one file never lose
// each other's key. A file that cannot be loaded is logged "Failed to load INI file: %s\n", a key
// that cannot be set "Failed to set '%s' in section '%s' to '%s'\n" (error level); both give
// -EINVAL and leave the file untouched. Otherwise the store's result: 0, or -errno with the old
// file left whole. Never call it with adc_state::lock held: a configuration load holds the INI
// lock while its handlers take adc_state::lock.
int ini_update_device_key(const char* path, const char* name, const char* value);

// Keeps the INI operations of the current unit apart (parse, store, load and store of a whole
// configuration, access by name, profiles, single-key updates). Re-entrant: a load may nest a
// store on the same thread (TransferMode saving the offline profile during a load).
class ini_guard {
public:
    ini_guard();
    ~ini_guard();
    ini_guard(const ini_guard&) = delete;
    ini_guard& operator=(const ini_guard&) = delete;

private:
    std::recursive_mutex& m_lock;
};
