// A read-only FUSE file system with one file, "image": the bytes of a source image, except that
// chosen 512-byte sectors fail with EIO as on a damaged medium. A read stops before the first bad
// sector it touches and fails when that is its first sector, as a disk's reads do.
//
//   faulty_image_fs SOURCE SECTOR[,SECTOR...] MOUNTPOINT [fuse options]
//   faulty_image_fs SOURCE @LISTFILE MOUNTPOINT [fuse options]   (the sectors in a file, comma-separated)
//
// Reads bypass the page cache (direct_io), so each request reaches it with the reader's own offset
// and length and every sector can be failed on its own.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kSector = 512;
const char kName[] = "/image";
int g_source = -1;
uint64_t g_size = 0;
std::set<uint64_t> g_bad;

int GetAttr(const char* path, struct stat* st, struct fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, kName) != 0) return -ENOENT;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = off_t(g_size);
    return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*, enum fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, kName + 1, nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

int Open(const char* path, struct fuse_file_info* fi) {
    if (std::strcmp(path, kName) != 0) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    fi->direct_io = 1;
    return 0;
}

int Read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
    if (std::strcmp(path, kName) != 0) return -ENOENT;
    if (offset < 0) return -EINVAL;
    const uint64_t at = uint64_t(offset);
    if (at >= g_size) return 0;
    uint64_t end = std::min<uint64_t>(g_size, at + size);
    auto bad = g_bad.lower_bound(at / kSector);
    if (bad != g_bad.end() && *bad * kSector < end) {
        if (*bad * kSector <= at) return -EIO;
        end = *bad * kSector;
    }
    const ssize_t n = ::pread(g_source, buf, size_t(end - at), offset);
    return n < 0 ? -errno : int(n);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SOURCE SECTOR[,SECTOR...] MOUNTPOINT [fuse options]\n", argv[0]);
        return 2;
    }
    g_source = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (g_source < 0 || ::fstat(g_source, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    g_size = uint64_t(st.st_size);
    std::stringstream list;
    if (argv[2][0] == '@') {
        std::ifstream f(argv[2] + 1);
        if (!f) {
            std::perror(argv[2] + 1);
            return 1;
        }
        list << f.rdbuf();
    } else {
        list << argv[2];
    }
    for (std::string item; std::getline(list, item, ',');)
        if (!item.empty()) g_bad.insert(std::strtoull(item.c_str(), nullptr, 10));

    fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.read = Read;
    // fuse_main sees: program, mount point, the caller's options, foreground, single-threaded.
    std::vector<char*> args = {argv[0], argv[3]};
    for (int i = 4; i < argc; ++i) args.push_back(argv[i]);
    static char foreground[] = "-f", single[] = "-s";
    args.push_back(foreground);
    args.push_back(single);
    return fuse_main(int(args.size()), args.data(), &ops, nullptr);
}
