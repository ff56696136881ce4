#include "filetypes/text/zip_package.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <memory>

namespace kestrel {

namespace {

// What entries may inflate to: generous for real documents (their XML parts compress well under
// 64:1), bounded for a bomb.
constexpr uint64_t kBudgetPerInputByte = 64;
constexpr uint64_t kMinBudget = 8ull << 20;
constexpr uint64_t kMaxBudget = 512ull << 20;
constexpr size_t kInflateChunk = 64 * 1024;
// The smallest central-directory record; bounds the entry walk of a damaged directory.
constexpr uint64_t kCentralRecordBytes = 46;

}  // namespace

// The low-level file functions minizip reads through: the package's CFileBase source.
struct ZipMemoryIo {
    static voidpf Open(voidpf opaque, const void*, int) { return opaque; }
    static uLong Read(voidpf, voidpf stream, void* buf, uLong size) {
        return uLong(static_cast<CZipFile*>(stream)->Read(buf, size));
    }
    static uLong Write(voidpf, voidpf, const void*, uLong) { return 0; }
    static ZPOS64_T Tell(voidpf, voidpf stream) { return static_cast<CZipFile*>(stream)->Tell(); }
    static long Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
        auto* z = static_cast<CZipFile*>(stream);
        uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? z->Tell() : z->Size();
        if (origin != ZLIB_FILEFUNC_SEEK_SET && origin != ZLIB_FILEFUNC_SEEK_CUR && origin != ZLIB_FILEFUNC_SEEK_END)
            return -1;
        if (offset > UINT64_MAX - base) return -1;
        z->Seek(base + offset);
        return 0;
    }
    static int Close(voidpf, voidpf) { return 0; }
    static int Error(voidpf, voidpf) { return 0; }
};

std::string ZipEntryKey(const std::string& stored_name) {
    std::string key = stored_name;
    std::replace(key.begin(), key.end(), '/', '\\');
    return key;
}

CZipFile::~CZipFile() { CloseArchive(); }

void CZipFile::CloseArchive() {
    if (m_unz) unzClose(static_cast<unzFile>(m_unz));
    m_unz = nullptr;
    m_index.clear();
    m_budget = 0;
}

bool CZipFile::OpenMemory(const uint8_t* data, size_t length) {
    CloseArchive();
    if (!data || length < kMinPackageBytes) return false;
    SetMemory(data, length);
    return OpenArchive();
}

bool CZipFile::OpenPath(const std::string& path) {
    CloseArchive();
    if (!OpenFile(path) || Size() < kMinPackageBytes) return false;
    return OpenArchive();
}

bool CZipFile::OpenArchive() {
    zlib_filefunc64_def io{};
    io.zopen64_file = &ZipMemoryIo::Open;
    io.zread_file = &ZipMemoryIo::Read;
    io.zwrite_file = &ZipMemoryIo::Write;
    io.ztell64_file = &ZipMemoryIo::Tell;
    io.zseek64_file = &ZipMemoryIo::Seek;
    io.zclose_file = &ZipMemoryIo::Close;
    io.zerror_file = &ZipMemoryIo::Error;
    io.opaque = this;
    Seek(0);
    unzFile unz = unzOpen2_64("package", &io);
    if (!unz) return false;
    m_unz = unz;
    m_budget = std::clamp(Size() * kBudgetPerInputByte, kMinBudget, kMaxBudget);
    // One walk of the central directory: later look-ups by name cost nothing, so asking for many
    // numbered parts stays linear.
    const uint64_t max_entries = Size() / kCentralRecordBytes + 1;
    uint64_t walked = 0;
    std::string name;
    for (int rc = unzGoToFirstFile(unz); rc == UNZ_OK && walked < max_entries; rc = unzGoToNextFile(unz), ++walked) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(unz, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
        name.assign(size_t(info.size_filename) + 1, '\0');
        if (unzGetCurrentFileInfo64(unz, &info, name.data(), uLong(name.size()), nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        name.resize(size_t(info.size_filename));
        unz64_file_pos pos{};
        if (unzGetFilePos64(unz, &pos) != UNZ_OK) break;
        m_index.emplace(ZipEntryKey(name), Position{pos.pos_in_zip_directory, pos.num_of_file});
    }
    return true;
}

bool CZipFile::HasEntry(const std::string& name) const { return m_index.count(name) != 0; }

std::optional<std::vector<uint8_t>> CZipFile::ExtractEntry(const std::string& name) {
    return ExtractEntryHead(name, SIZE_MAX, nullptr);
}

std::optional<std::vector<uint8_t>> CZipFile::ExtractEntryHead(const std::string& name, size_t max_bytes, bool* whole) {
    if (whole) *whole = false;
    auto it = m_index.find(name);
    if (!m_unz || it == m_index.end()) return std::nullopt;
    unzFile unz = static_cast<unzFile>(m_unz);
    unz64_file_pos pos{it->second.directory_offset, it->second.entry_number};
    if (unzGoToFilePos64(unz, &pos) != UNZ_OK) return std::nullopt;
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(unz, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return std::nullopt;
    // The declared size bounds what the inflater delivers; one beyond the budget is not started.
    if (info.uncompressed_size > m_budget) return std::nullopt;
    if (unzOpenCurrentFile(unz) != UNZ_OK) return std::nullopt;
    std::vector<uint8_t> out;
    // Room for what the entry declares (already within the budget): a part of megabytes is then not
    // copied again each time it grows. A lying declaration only costs the budget it was checked against.
    out.reserve(size_t(std::min<uint64_t>(info.uncompressed_size, max_bytes)));
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[kInflateChunk]);
    bool ok = true, complete = false;
    while (out.size() < max_bytes) {
        const size_t want = std::min(kInflateChunk, max_bytes - out.size());
        int n = unzReadCurrentFile(unz, chunk.get(), unsigned(want));
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            complete = true;
            break;
        }
        out.insert(out.end(), chunk.get(), chunk.get() + n);
        if (out.size() > m_budget) {
            ok = false;
            break;
        }
    }
    // A part that filled the head exactly may still end there.
    if (ok && !complete) {
        uint8_t probe;
        complete = unzReadCurrentFile(unz, &probe, 1) == 0;
    }
    // A checksum mismatch is not fatal: a recovered package's text is still worth showing.
    unzCloseCurrentFile(unz);
    if (!ok) {
        m_budget = 0;
        return std::nullopt;
    }
    m_budget -= out.size();
    if (whole) *whole = complete;
    return out;
}

}  // namespace kestrel
