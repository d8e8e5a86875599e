// INI text reader and writer: whitespace-separated tokens into a dictionary, a dictionary into
// section and entry lines, files replaced atomically, and the single-key update of a file.
#include "driver/config/ini.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/string.h"

namespace {

// Stands in for a space inside the parse buffer, so that only the other whitespace ends a token.
constexpr char kSpaceMark = static_cast<char>(0xFF);

bool is_separator(char c) {
    return c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f';
}

// One unit's INI lock.
struct ini_lock {
    std::recursive_mutex lock; // serialises the unit's INI operations; re-entrant for nested stores
};

// The key as the dictionary gets it: at most kIniKeyMax characters, case kept.
std::string_view bounded_key(const char* key) {
    return std::string_view(key, strnlen(key, kIniKeyMax));
}

// Stores one entry token (its space marks already turned back into spaces) under the current
// section. Returns false when the dictionary cannot take it.
bool parse_entry(dictionary* d, std::string_view token, std::string_view section) {
    const auto skip_spaces = [](std::string_view s) {
        const size_t at = s.find_first_not_of(' ');
        return at == std::string_view::npos ? std::string_view() : s.substr(at);
    };
    const auto cut_at_space = [](std::string_view s) { return s.substr(0, s.find(' ')); };
    token = skip_spaces(token);
    const size_t eq = token.find('=');
    const std::string_view key = cut_at_space(token.substr(0, eq));
    const std::string_view value = cut_at_space(skip_spaces(token.substr(eq + 1)));

    char qualified[kIniKeyMax + 1];
    size_t len = 0;
    if (!section.empty()) {
        if (section.size() + 1 + key.size() > kIniKeyMax)
            return true; // a key no attribute has: skipped rather than cut into another one
        std::memcpy(qualified, section.data(), section.size());
        len = section.size();
        qualified[len++] = ':';
    } else if (key.size() > kIniKeyMax) {
        return true;
    }
    std::memcpy(qualified + len, key.data(), key.size());
    qualified[len + key.size()] = '\0';
    const std::string val(value);
    return dictionary_set(d, qualified, val.c_str()) == 0;
}

// Parses `text` (len bytes, NUL-terminated, modified in place) into d. When `cut` is set the text
// is the head of a longer file, so a token running into its end is incomplete and not taken.
void parse_text(dictionary* d, char* text, size_t len, bool cut) {
    len = strnlen(text, len);
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == ' ')
            text[i] = kSpaceMark;
    }
    char section[kIniTokenMax + 1] = "";
    size_t pos = 0;
    while (pos < len) {
        while (pos < len && is_separator(text[pos]))
            ++pos;
        const size_t start = pos;
        while (pos < len && !is_separator(text[pos]))
            ++pos;
        if (pos == start || (cut && pos == len))
            break;
        char token[kIniTokenMax + 1];
        const size_t token_len = std::min(pos - start, kIniTokenMax);
        std::memcpy(token, text + start, token_len);
        token[token_len] = '\0';
        if (std::memchr(token, '=', token_len)) {
            for (size_t i = 0; i < token_len; ++i) {
                if (token[i] == kSpaceMark)
                    token[i] = ' ';
            }
            if (!parse_entry(d, std::string_view(token, token_len), section)) {
                printk(KERN_ERR "iniparser: memory allocation failure\n");
                return;
            }
        } else if (token_len > 2) {
            // Space marks stay: a section name with a space matches nothing.
            std::memcpy(section, token + 1, token_len - 2);
            section[token_len - 2] = '\0';
        }
    }
}

// A name or value as one token of a line: cut at the first character that would end the token or
// the line when read back, so that one entry always stays one line.
std::string_view one_token(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (is_separator(text[i]))
            return text.substr(0, i);
    }
    return text;
}

std::string render(const dictionary* d) {
    std::string text;
    text.reserve(static_cast<size_t>(d->n) * 32);
    std::string_view last_section;
    for (ssize_t i = 0; i < d->size; ++i) {
        if (!d->key[i])
            continue;
        std::string_view key(d->key[i]);
        std::string_view name = key;
        const size_t colon = key.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view section = key.substr(0, colon);
            name = key.substr(colon + 1);
            if (section != last_section) {
                text += '[';
                text += one_token(section);
                text += "]\n";
                last_section = section;
            }
        }
        text += one_token(name);
        text += '=';
        text += one_token(d->val[i] ? d->val[i] : "");
        text += '\n';
    }
    return text;
}

// Writes all of text at the start of f; 0 or -errno (a short write reports the error that ended it).
int write_all(struct file* f, const std::string& text) {
    loff_t pos = 0;
    while (static_cast<size_t>(pos) < text.size()) {
        const ssize_t n = kernel_write(f, text.data() + pos, text.size() - static_cast<size_t>(pos), &pos);
        if (n < 0)
            return static_cast<int>(n);
        if (n == 0)
            return -EIO;
    }
    return 0;
}

// The store's temporary file in the directory of path. One name serves every file: stores are
// serialised by the INI lock, and a name of its own length always fits beside any file name.
std::string temporary_path(std::string_view path) {
    const size_t slash = path.rfind('/');
    std::string tmp(path.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    tmp += kIniStoreTemporary;
    return tmp;
}

// What the store keeps of the file it replaces: owner and permission bits.
struct kept_attributes {
    bool exists = false;
    umode_t mode = kIniStoreMode;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The file at path (not followed further: path is already resolved); 0 or -errno.
int existing_attributes(const char* path, kept_attributes* kept) {
    struct file* f = filp_open(path, O_PATH | O_NOFOLLOW, 0);
    if (IS_ERR(f))
        return PTR_ERR(f) == -ENOENT ? 0 : static_cast<int>(PTR_ERR(f));
    const struct inode* inode = file_inode(f);
    const umode_t mode = inode->i_mode;
    kept->exists = true;
    kept->mode = mode & 07777;
    kept->uid = inode->i_uid;
    kept->gid = inode->i_gid;
    filp_close(f, nullptr);
    return S_ISDIR(mode) ? -EISDIR : 0;
}

// Gives the new file the owner and mode of the one it replaces (0644 for a new one). The owner
// is set first: a change of owner may clear set-id bits that the mode then restores.
int take_attributes(struct file* f, const kept_attributes& kept) {
    const struct inode* inode = file_inode(f);
    if (kept.exists && (inode->i_uid != kept.uid || inode->i_gid != kept.gid)) {
        const int ret = vfs_fchown(f, kept.uid, kept.gid);
        if (ret < 0)
            return ret;
    }
    return vfs_fchmod(f, kept.mode);
}

} // namespace

ini_guard::ini_guard() : m_lock(kernel::current().extension<ini_lock>().lock) {
    m_lock.lock();
}

ini_guard::~ini_guard() {
    m_lock.unlock();
}

dictionary* iniparser_load(const char* path) {
    ini_guard guard;
    struct file* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return nullptr;
    dictionary* d = dictionary_new(kIniDictionarySize);
    if (!d) {
        filp_close(f, nullptr);
        return nullptr;
    }
    const loff_t file_size = i_size_read(file_inode(f));
    const size_t want = static_cast<size_t>(std::min<loff_t>(std::max<loff_t>(file_size, 0), kIniTextMax));
    std::unique_ptr<char[]> text(new char[want + 1]);
    loff_t pos = 0;
    const ssize_t n = kernel_read(f, text.get(), want, &pos);
    filp_close(f, nullptr);
    if (n < 0) {
        dictionary_del(d);
        return nullptr;
    }
    text[n] = '\0';
    const bool cut = static_cast<size_t>(n) == kIniTextMax && file_size > static_cast<loff_t>(kIniTextMax);
    parse_text(d, text.get(), static_cast<size_t>(n), cut);
    return d;
}

dictionary* iniparser_load_string(const char* text) {
    ini_guard guard;
    dictionary* d = dictionary_new(kIniDictionarySize);
    if (!d || !text)
        return d;
    const size_t len = strnlen(text, kIniTextMax);
    std::unique_ptr<char[]> copy(new char[len + 1]);
    std::memcpy(copy.get(), text, len);
    copy[len] = '\0';
    parse_text(d, copy.get(), len, false);
    return d;
}

dictionary* iniparser_load_new(void) {
    return dictionary_new(kIniDictionarySize);
}

int iniparser_store(const dictionary* d, const char* path) {
    if (!d || !path)
        return -EINVAL;
    ini_guard guard;
    // A link is written through: the file it leads to is replaced, the link stays.
    char target[PATH_MAX];
    int ret = kernel_realpath(path, target, sizeof(target));
    if (ret < 0)
        return ret;
    kept_attributes kept;
    ret = existing_attributes(target, &kept);
    if (ret < 0)
        return ret;
    const std::string text = render(d);
    const std::string tmp = temporary_path(target);
    // A temporary file left by a writer that died is replaced, never written through.
    kernel_unlink(tmp.c_str());
    struct file* f = filp_open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (IS_ERR(f))
        return static_cast<int>(PTR_ERR(f));
    ret = write_all(f, text);
    if (ret == 0)
        ret = take_attributes(f, kept);
    if (ret == 0)
        ret = vfs_fsync(f, 0);
    const int closed = filp_close(f, nullptr);
    if (ret == 0)
        ret = closed;
    if (ret == 0)
        ret = kernel_rename(tmp.c_str(), target);
    if (ret < 0)
        kernel_unlink(tmp.c_str());
    return ret;
}

int iniparser_store_cleanup(const char* directory) {
    ini_guard guard;
    const std::string tmp = std::string(directory) + "/" + kIniStoreTemporary;
    const int ret = kernel_unlink(tmp.c_str());
    if (ret == 0)
        printk(KERN_INFO "iniparser: removed the stale %s\n", tmp.c_str());
    return ret == -ENOENT ? 0 : ret;
}

int iniparser_set(dictionary* d, const char* key, const char* val) {
    if (!d || !key)
        return -EINVAL;
    const std::string k(bounded_key(key));
    return dictionary_set(d, k.c_str(), val) == 0 ? 0 : -ENOMEM;
}

const char* iniparser_getstring(const dictionary* d, const char* key, const char* def) {
    if (!d || !key)
        return def;
    const std::string k(bounded_key(key));
    return dictionary_get(d, k.c_str(), def);
}

void iniparser_freedict(dictionary* d) {
    if (d)
        dictionary_del(d);
}

int ini_update_device_key(const char* path, const char* name, const char* value) {
    ini_guard guard;
    dictionary* d = iniparser_load(path);
    if (!d) {
        printk(KERN_ERR "Failed to load INI file: %s\n", path);
        return -EINVAL;
    }
    char key[1024];
    scnprintf(key, sizeof(key), "%s:%s", "Device", name);
    if (iniparser_set(d, key, value) < 0) {
        printk(KERN_ERR "Failed to set '%s' in section '%s' to '%s'\n", name, "Device", value);
        iniparser_freedict(d);
        return -EINVAL;
    }
    const int ret = iniparser_store(d, path);
    iniparser_freedict(d);
    return ret;
}
