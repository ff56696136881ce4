/*
 * Keeps string values in an INI file laid out as registry keys and values. For reading, Open
 * parses the whole file and merges the sections of one key into a map, which answers ReadString
 * until Close or the next Open; later changes to the file are not seen. For writing, the file is
 * parsed into sections, changed in memory and replaced as a whole. KeyId decides on both paths
 * whether two key spellings mean the same key.
 */
#include "app/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "base/format_utils.h"
#include "base/text.h"

namespace kestrel {
namespace {

// The real store holds a handful of lines; anything larger is not ours and is not read.
constexpr size_t kMaxStoreBytes = 1 << 20;

struct Entry {
    std::string name, value;
};
struct Section {
    std::string key;  // as written, "HKEY_LOCAL_MACHINE\Software\Kestrel_PC"
    std::vector<Entry> entries;
};

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// "Software\Kestrel_PC\" and "software\kestrel_pc" name the same key.
std::string KeyId(std::string_view key) {
    // The order matters: outer blanks go first, since they would hide a trailing backslash from
    // the loop.
    key = Trim(key);
    while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
    return AsciiLower(key);
}

std::string FullKey(const std::string& subkey) { return std::string(kRegistryRootKey) + "\\" + subkey; }

// Reads the whole store; nullopt when it cannot be read or is implausibly large.
std::optional<std::string> ReadStore(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting when the path is a pipe; the regular-file test below
    // then turns it down.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    // Size and kind are taken from the open descriptor, so they describe the very file that is
    // read.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= kMaxStoreBytes) {
        std::string buf(size_t(st.st_size), '\0');
        size_t got = 0;
        while (got < buf.size()) {
            // read may return less than was asked for, hence the loop; a signal's interruption is
            // simply retried.
            ssize_t n = read(fd, buf.data() + got, buf.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        buf.resize(got);
        text = std::move(buf);
    }
    close(fd);
    return text;
}

std::vector<Section> ParseStore(std::string_view text) {
    std::vector<Section> sections;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        // Without a final line break eol is npos, and substr then takes the rest of the text as
        // the last line.
        std::string_view line = Trim(text.substr(0, eol));
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() == ']') sections.push_back({std::string(line.substr(1, line.size() - 2)), {}});
            continue;
        }
        // The first '=' splits the line, so a value may contain more of them: "a=b=c" is the name
        // "a" with the value "b=c".
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || sections.empty()) continue;  // values before any key belong nowhere
        std::string_view name = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        // One pair of quotes is removed after trimming, so the blanks inside the quotes survive.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (!name.empty()) sections.back().entries.push_back({std::string(name), std::string(value)});
    }
    return sections;
}

// Tells which values ParseStore would change if they were written bare: those with outer blanks,
// which Trim drops, and those starting with a quote, which could lose a pair. The value "a" with
// its quotes is written as ""a"" and reads back with one pair.
bool NeedsQuotes(const std::string& value) {
    if (value.empty()) return false;
    char f = value.front(), b = value.back();
    return f == ' ' || f == '\t' || b == ' ' || b == '\t' || f == '"';
}

// A line break inside a text would end its line in the file, and the rest would be parsed as a
// line of its own.
bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

std::string RegistryFilePath() {
    const char* path = std::getenv(kRegistryPathVariable);
    return path && *path ? path : kDefaultRegistryPath;
}

Registry::Registry() = default;

Registry::~Registry() { Close(); }

bool Registry::Open(const std::string& subkey) {
    // Dropping the old key first means that a failed Open leaves no values of the previous key
    // behind.
    Close();
    std::optional<std::string> text = ReadStore(RegistryFilePath());
    if (!text || subkey.empty()) return false;
    std::string want = KeyId(FullKey(subkey));
    bool found = false;
    // Later sections and later lines win, as a later write would.
    for (const Section& s : ParseStore(*text)) {
        if (KeyId(s.key) != want) continue;
        found = true;
        for (const Entry& e : s.entries) m_values[AsciiLower(e.name)] = e.value;
    }
    // Also set for a key without values: Open then succeeds and ReadString finds nothing.
    if (found) m_openedKey = FullKey(subkey);
    return found;
}

std::string Registry::ReadString(const std::string& name) const {
    if (m_openedKey.empty()) return "";
    auto it = m_values.find(AsciiLower(name));
    return it == m_values.end() ? "" : it->second;
}

void Registry::Close() {
    m_openedKey.clear();
    m_values.clear();
}

std::string ReadRegistryString(const std::string& subkey, const std::string& name) {
    if (subkey.empty() || name.empty()) return "";
    Registry reg;
    // The result can be ignored: after a failed Open no key is set and ReadString returns an empty
    // string.
    reg.Open(subkey);
    return reg.ReadString(name);
}

namespace {

// The store's sections; an absent store is an empty one. False when it exists but cannot be read:
// a store we could not read is never replaced by a shorter one.
bool LoadSections(const std::string& path, std::vector<Section>* sections) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return true;
    std::optional<std::string> text = ReadStore(path);
    if (!text) return false;
    *sections = ParseStore(*text);
    return true;
}

// Replaces the store's file in one rename, so a reader never sees half a file.
bool SaveSections(const std::string& path, const std::vector<Section>& sections) {
    std::string out;
    for (const Section& s : sections) {
        out += "[" + s.key + "]\n";
        for (const Entry& e : s.entries)
            out += e.name + "=" + (NeedsQuotes(e.value) ? "\"" + e.value + "\"" : e.value) + "\n";
    }
    size_t slash = path.rfind('/');
    // A slash at position 0 means the root folder, which needs no creating.
    if (slash != std::string::npos && slash > 0) CreateDirectories(path.substr(0, slash));
    // The temporary file lies in the same folder because rename cannot cross file systems; the
    // process id keeps two programs from sharing it.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    // A short write counts as failure, so a truncated file does not replace the store.
    bool ok = write(fd, out.data(), out.size()) == ssize_t(out.size());
    // Flushed before the rename, so that the store's name does not come to point at data not yet
    // on disk. The call stands left of "&& ok" so that it runs whatever happened before, as does
    // close.
    ok = (fsync(fd) == 0) && ok;
    ok = (close(fd) == 0) && ok;
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

}  // namespace

bool WriteRegistryString(const std::string& subkey, const std::string& name, const std::string& value) {
    // These texts would not come back as written: a ']' could end the key early, a '=' in the name
    // would move the split into value text, and outer blanks would be trimmed away.
    if (subkey.empty() || Trim(name).empty() || HasLineBreak(subkey) || HasLineBreak(name) || HasLineBreak(value) ||
        subkey.find(']') != std::string::npos || name.find('=') != std::string::npos || Trim(name) != name)
        return false;
    const std::string path = RegistryFilePath();
    std::vector<Section> sections;
    if (!LoadSections(path, &sections)) return false;
    const std::string want = KeyId(FullKey(subkey));
    Section* target = nullptr;
    // Takes the last section of the key, since that is the one whose values win in Open.
    for (Section& s : sections)
        if (KeyId(s.key) == want) target = &s;
    if (!target) {
        sections.push_back({FullKey(subkey), {}});
        // Taken after the push_back, which may have moved the sections in memory.
        target = &sections.back();
    }
    bool set = false;
    // Runs on after a match, so a name listed twice in the section gets the new value in both
    // places.
    for (Entry& e : target->entries)
        if (AsciiLower(e.name) == AsciiLower(name)) {
            e.value = value;
            set = true;
        }
    if (!set) target->entries.push_back({name, value});
    return SaveSections(path, sections);
}

bool DeleteRegistryValue(const std::string& subkey, const std::string& name) {
    if (subkey.empty() || name.empty()) return false;
    const std::string path = RegistryFilePath();
    std::vector<Section> sections;
    if (!LoadSections(path, &sections)) return false;
    const std::string want = KeyId(FullKey(subkey));
    bool removed = false;
    // Every section of the key: a value written twice must not come back from an older line.
    for (Section& s : sections) {
        if (KeyId(s.key) != want) continue;
        size_t before = s.entries.size();
        std::erase_if(s.entries, [&](const Entry& e) { return AsciiLower(e.name) == AsciiLower(name); });
        removed = removed || s.entries.size() != before;
    }
    // With nothing removed the file is left untouched and the call still succeeds.
    return !removed || SaveSections(path, sections);
}

}  // namespace kestrel
