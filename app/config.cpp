#include "app/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>

#include <json/json.h>

#include "base/log.h"
#include "base/text.h"

namespace kestrel {
namespace {

// A hand-edited file nests a level or two; a deep one is hostile and must not recurse the parser far.
constexpr int kMaxJsonDepth = 64;

// UTF-8 to UTF-16LE code units; a malformed sequence becomes U+FFFD.
std::string Utf8ToUtf16le(const std::string& s) {
    std::string out;
    out.reserve(s.size() * 2);
    auto unit = [&out](uint32_t u) {
        out += char(u & 0xFF);
        out += char(u >> 8);
    };
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = uint8_t(s[i]);
        uint32_t cp = 0xFFFD;
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len != 0 && i + len <= s.size();
        if (ok) {
            cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
            for (size_t k = 1; k < len && ok; ++k) {
                uint8_t cc = uint8_t(s[i + k]);
                ok = (cc >> 6) == 2;
                cp = (cp << 6) | (cc & 0x3F);
            }
            static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) {
            unit(0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
        i += len;
    }
    return out;
}

// Reads a regular file of at most `limit` bytes; false for anything else (a folder, a pipe that
// would block, a device, a huge file) or on a read error.
bool ReadSmallFile(const std::string& path, size_t limit, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= limit;
    if (ok) {
        out.assign(size_t(st.st_size), '\0');
        size_t got = 0;
        while (got < out.size()) {
            ssize_t n = read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            got += size_t(n);
        }
        out.resize(got);
    }
    close(fd);
    return ok;
}

}  // namespace

std::string CConfig::Serialize() const {
    Json::Value root(Json::objectValue);
    try {
        root["UserID"] = m_userID;
        root["OutPut"] = m_outPut;
        root["KeepDir"] = m_keepDir;
        root["ShowIndex"] = m_showIndex;
        root["DeepTiming"] = m_deepTiming;
        root["LogType"] = m_logType;
        root["ShowSys"] = m_showSys;
        root["ShowCloseBox"] = m_showCloseBox;
        root["LoginWay"] = m_loginWay;
    } catch (const std::exception&) {
        LogError("Write json config error!");  // what was built is still written
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The file's fixed layout is the styled writer's: three-space indent, " : ", keys in byte order.
    Json::StyledWriter writer;
    std::string text = writer.write(root);
#pragma GCC diagnostic pop
    return std::string("\xFF\xFE", 2) + Utf8ToUtf16le(text);
}

bool CConfig::Parse(const std::string& bytes) {
    // The byte-order mark is skipped whatever it holds; the rest must be whole UTF-16 units.
    if (bytes.size() < 2 || bytes.size() > kMaxConfigBytes || bytes.size() % 2 != 0) return false;
    std::string text = Utf16leToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
    try {
        Json::CharReaderBuilder builder;
        builder["stackLimit"] = kMaxJsonDepth;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value parsed;
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors) || !parsed.isObject())
            return false;
        const Json::Value& root = parsed;
        // Read into a copy so a value of the wrong type leaves every setting as it was. An absent key
        // reads as false, 0 or empty: the first-start defaults do not apply to it.
        CConfig next = *this;
        next.m_userID = root["UserID"].asString();
        next.m_outPut = root["OutPut"].asString();
        next.m_keepDir = root["KeepDir"].asBool();
        next.m_showIndex = root["ShowIndex"].asBool();
        next.m_deepTiming = root["DeepTiming"].asBool();
        next.m_logType = root["LogType"].asInt();
        next.m_showSys = root["ShowSys"].asBool();
        next.m_showCloseBox = root["ShowCloseBox"].asBool();
        next.m_loginWay = root["LoginWay"].asInt();
        *this = std::move(next);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CConfig::Load() {
    struct stat st {};
    if (stat(m_path.c_str(), &st) != 0 && errno == ENOENT) {
        Save();
        return false;
    }
    std::string bytes;
    if (!ReadSmallFile(m_path, kMaxConfigBytes, bytes) || !Parse(bytes)) {
        LogError("Read json config error!");
        return false;
    }
    return true;
}

bool CConfig::Save() const {
    std::string bytes = Serialize();
    // Written beside the file and renamed over it: a crash or a second copy saving at the same time
    // leaves the old settings or the new ones, never a cut-off file.
    const std::string temp = m_path + ".tmp" + std::to_string(getpid());
    // Only a regular file is replaced; a pipe or a device in its place is left alone.
    struct stat st {};
    if (stat(m_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        LogError("Save config failed!");
        return false;
    }
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0;
    if (ok) {
        size_t put = 0;
        while (ok && put < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + put, bytes.size() - put);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) put += size_t(n);
        }
        ok = (close(fd) == 0) && ok;
        ok = ok && rename(temp.c_str(), m_path.c_str()) == 0;
        if (!ok) unlink(temp.c_str());
    }
    if (!ok) LogError("Save config failed!");
    return ok;
}

int LogLevelIndexOf(int32_t value) {
    for (size_t i = 0; i < std::size(kLogLevelTable); ++i)
        if (kLogLevelTable[i].value == value) return int(i);
    return 0;
}

int32_t LogLevelValueAt(int index) {
    if (index < 0 || size_t(index) >= std::size(kLogLevelTable)) return 1;
    return kLogLevelTable[size_t(index)].value;
}

}  // namespace kestrel
