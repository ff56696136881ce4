/*
 * Suggests, checks and creates the place a recovery run writes to. CheckExportPath stops at the
 * first failed check and returns its reason; on success it returns the normalized folder, which
 * MakeRunFolder can take as export_folder. The scanned-device check comes before any folder is
 * made, while the access and space checks need the folder to exist.
 */
#include "recovery/export_folder.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/format_utils.h"
#include "recovery/output_path.h"
#include "storage/target_guard.h"

namespace kestrel {

std::string DefaultExportPath() {
    std::string home;
    // A relative HOME is passed over like an unset one, since the result would depend on the
    // current directory.
    if (const char* h = std::getenv("HOME"); h && *h == '/') home = h;
    if (home.empty())
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') home = pw->pw_dir;
    if (home.empty()) home = "/tmp";
    return NormalizeOutputFolder(home) + kExportProductFolder;
}

int64_t FreeMiBFor(const std::string& folder) {
    struct statvfs st {};
    if (folder.empty() || statvfs(folder.c_str(), &st) != 0) return -1;
    const unsigned long long unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    // Rounds down: 1000 free blocks of 4096 bytes are 4096000 bytes, which gives 3 MiB.
    return int64_t((unsigned long long)st.f_bavail * unit / 1048576ULL);
}

ExportCheck CheckExportPath(const std::string& path, const std::string& scanned, int64_t bytes_needed) {
    ExportCheck c;
    if (path.empty()) {
        c.refusal = ExportRefusal::kEmpty;
        return c;
    }
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
    if (ec || absolute.empty()) {
        c.refusal = ExportRefusal::kInvalid;
        c.why = ec.message();
        return c;
    }
    // Before anything is created: even an empty folder written onto the scanned device may land on
    // clusters of a lost file.
    if (!scanned.empty() && OutputIsOnTarget(absolute, scanned, &c.why)) {
        c.refusal = ExportRefusal::kOnScannedDevice;
        return c;
    }
    if (!CreateDirectories(absolute)) {
        c.refusal = ExportRefusal::kInvalid;
        c.why = std::strerror(errno);
        return c;
    }
    // A folder that exists but takes no new file (read-only mount, no write right) is no export folder.
    if (access(absolute.c_str(), W_OK | X_OK) != 0) {
        c.refusal = ExportRefusal::kInvalid;
        c.why = std::strerror(errno);
        return c;
    }
    const int64_t free_mib = FreeMiBFor(absolute);
    // Unknown space (-1) passes, and a negative need counts as 0. With 100 MiB free, a need of
    // 104857600 bytes leaves exactly 0 and is refused; one byte less passes.
    if (free_mib >= 0 && double(free_mib) - double(bytes_needed > 0 ? bytes_needed : 0) / 1048576.0 <= 0.0) {
        c.refusal = ExportRefusal::kNoSpace;
        c.why = std::to_string(free_mib) + " MiB free";
        return c;
    }
    c.folder = NormalizeOutputFolder(absolute);
    return c;
}

std::string MakeRunFolder(const std::string& export_folder, std::time_t now, int* err) {
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string created;
    int e = 0;
    const int fd = CreateOutputFolder(export_folder, {kExportProductFolder}, stamp, &created, &e);
    if (fd < 0) {
        // EIO steps in when no errno was reported, so a failure never comes with *err at 0.
        if (err) *err = e ? e : EIO;
        return "";
    }
    // The descriptor only shows that the folder was made; the caller gets its path.
    close(fd);
    return NormalizeOutputFolder(created);
}

}  // namespace kestrel
