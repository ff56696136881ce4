#include "recovery/recovery_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <thread>

#include "base/format_utils.h"
#include "base/log.h"
#include "base/messages.h"
#include "base/text.h"
#include "recovery/chk_rename.h"
#include "recovery/elsewhere_copy.h"
#include "recovery/output_path.h"
#include "recovery/recovery_state.h"
#include "scan/ntfs/ntfs_record.h"

namespace kestrel {
namespace {

// An NTFS file record: two 512-byte sectors, each ending in the update sequence number on disk.
constexpr size_t kRecordImageSize = 1024;

// Sees the bytes of each extent as they are read (the type detection of CHK files).
using ContentProbe = std::function<void(const uint8_t*, size_t)>;

void Post(MessageSink* window, uint32_t id, intptr_t wparam = 0, intptr_t lparam = 0) {
    if (window) window->Post(id, wparam, lparam);
}

void PostProgress(MessageSink* window) { Post(window, WM_RECOVERY_PROGRESS); }

std::string ErrorText(int e) { return std::to_string(e) + "(" + std::strerror(e) + ")"; }

uint64_t NonNegative(int64_t v) { return v > 0 ? uint64_t(v) : 0; }

int64_t RoundUp(int64_t length, uint32_t unit) {
    if (unit == 0) unit = kSectorSize;
    int64_t rest = length % int64_t(unit);
    if (rest == 0) return length;
    int64_t pad = int64_t(unit) - rest;
    return length > std::numeric_limits<int64_t>::max() - pad ? length : length + pad;
}

// Whether an extent is read with one read. Sizes come from the disk: only an extent whose size fits
// its allocation, and that allocation the small limit, gets one buffer of its whole size.
bool IsSmallExtent(const CFileItemData& r) {
    return r.file_size <= 0 || (r.file_alloc_ize <= kSmallExtentLimit && r.file_size <= r.file_alloc_ize);
}

// 0 when all n bytes reached the file at offset, else the errno of the failing write.
int WriteAllAt(int fd, const uint8_t* p, size_t n, int64_t offset) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, off_t(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return ENOSPC;
        p += w;
        n -= size_t(w);
        offset += w;
    }
    return 0;
}

// One read of the device; a read that brings nothing (wholly past the device end) counts as failed.
bool ReadDevice(DeviceHandle h, int64_t offset, uint32_t length, uint8_t* dest) {
    uint32_t got = 0;
    return offset >= 0 && ReadDiskBytes(h, uint64_t(offset), length, dest, &got) && got > 0;
}

// Reads an extent's bytes carefully: unreadable sectors come back as zeros and are logged with their
// numbers and counted for the file. False only when nothing at all could be read.
bool ReadExtentBytes(DeviceHandle h, const CFileItemData& r, int64_t offset, uint32_t length, uint8_t* dest) {
    if (offset < 0) {
        std::memset(dest, 0, length);
        return false;
    }
    std::vector<BadSectorRange> bad;
    const uint64_t missing = ReadCarefully(h, uint64_t(offset), length, dest, &bad);
    if (missing == 0) return true;
    RecoveryState& st = GetRecoveryState();
    for (const BadSectorRange& b : bad) {
        st.bad_sectors += b.count;
        uint64_t expected = UINT64_MAX;
        st.file_first_bad.compare_exchange_strong(expected, b.first);
        WriteLogLine("", "[E]",
                     "unreadable sectors " + std::to_string(b.first) + " to " + std::to_string(b.first + b.count - 1) +
                         " (" + std::to_string(b.count) + ") written as zeros, fileName=" + PrintableName(r.file_name));
    }
    return missing < length;
}

// The value of a resident record: the record image read at mft_pos, fixed up, and the part of it
// from file_pos on, clamped to the image.
struct ResidentData {
    uint8_t image[kRecordImageSize] = {};
    size_t offset = 0;
    size_t length = 0;
    bool read_ok = false;
    bool in_bounds = false;  // the whole value lies inside the image
};

void ReadResident(DeviceHandle h, const CFileItemData& r, ResidentData& d) {
    d.read_ok = r.mft_pos > 0 && ReadDevice(h, r.mft_pos, kRecordImageSize, d.image);
    if (!d.read_ok) return;
    // A torn record (a sector end without the update sequence number) is still the best copy there
    // is: its value is used, and the log says so.
    if (!ntfs::ApplyFixup(d.image))
        WriteLogLine("", "[E]",
                     "file record torn at " + std::to_string(r.mft_pos) + ", fileName=" + PrintableName(r.file_name));
    int64_t shift = 0;
    if (__builtin_sub_overflow(r.file_pos, r.mft_pos, &shift) || shift < 0 || shift >= int64_t(kRecordImageSize))
        return;
    d.offset = size_t(shift);
    uint64_t room = kRecordImageSize - d.offset;
    uint64_t want = NonNegative(r.file_size);
    d.length = size_t(std::min(want, room));
    d.in_bounds = want <= room;
}

void LogReadFailure(const CFileItemData& r, const char* what) {
    WriteLogLine("", "[E]",
                 std::string(what) + ", fileName=" + PrintableName(r.file_name) + " pos=" + std::to_string(r.file_pos) +
                     " size=" + std::to_string(r.file_size) + " mft_pos=" + std::to_string(r.mft_pos));
}

void RecordWriteFailure(const std::string& text, const CFileItemData& r, int e) {
    std::string info = text + ", fileName=" + PrintableName(r.file_name) + " _err=" + ErrorText(e);
    GetRecoveryState().SetLastInfo(info);
    LogMessage("", "[E]", info, kLogError);
}

bool WriteResident(DeviceHandle h, int fd, const CFileItemData& r, int64_t& output_offset, MessageSink* window,
                   const ContentProbe& probe) {
    RecoveryState& st = GetRecoveryState();
    ResidentData d;
    ReadResident(h, r, d);
    bool ok = d.read_ok && d.in_bounds;
    if (!d.read_ok)
        LogReadFailure(r, "ReadDiskBytes of file record failed");
    else if (!d.in_bounds)
        LogReadFailure(r, "resident data lies outside its file record");
    if (d.read_ok && d.length > 0) {
        probe(d.image + d.offset, d.length);
        if (int e = WriteAllAt(fd, d.image + d.offset, d.length, output_offset)) {
            RecordWriteFailure("WriteFile ntfs min file failed", r, e);
            ok = false;
        }
        output_offset += int64_t(d.length);
    }
    st.AddDone(int64_t(NonNegative(r.file_size)));
    PostProgress(window);
    return ok;
}

bool WriteSmall(DeviceHandle h, int fd, const CFileItemData& r, int64_t& output_offset, MessageSink* window,
                const ContentProbe& probe) {
    if (r.file_size <= 0) return true;
    RecoveryState& st = GetRecoveryState();
    const uint32_t n = uint32_t(r.file_size);  // at most kSmallExtentLimit here
    // Nothing of a file lies past the device's end: only what the device holds is written.
    uint32_t on_device = n;
    if (h && h->Size() && uint64_t(r.file_pos) + n > h->Size())
        on_device = uint64_t(r.file_pos) < h->Size() ? uint32_t(h->Size() - uint64_t(r.file_pos)) : 0;
    bool ok = false;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[n]());
    if (!buf) {
        LogReadFailure(r, "no memory for the extent");
    } else {
        // Unreadable sectors are zeros in their place (counted for the file); the rest is the disk's.
        ReadExtentBytes(h, r, r.file_pos, on_device, buf.get());
        probe(buf.get(), on_device);
        if (int e = WriteAllAt(fd, buf.get(), on_device, output_offset))
            RecordWriteFailure("ReadDiskBytes more FileSystem min file failed", r, e);
        else if (on_device < n)
            LogReadFailure(r, "extent runs past the device's end");
        else
            ok = true;
    }
    // A failed extent still takes its place, so later extents land at their own offsets.
    st.AddDone(n);
    PostProgress(window);
    output_offset += n;
    return ok;
}

// Sets *stopped when the stop request ends the copy before the extent's end.
bool WriteChunked(DeviceHandle h, int fd, const CFileItemData& r, int64_t& output_offset, uint32_t chunk_size,
                  MessageSink* window, const ContentProbe& probe, bool* stopped) {
    RecoveryState& st = GetRecoveryState();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (r.file_pos < 0 || r.file_size > kMax - r.file_pos || r.file_size > kMax - output_offset) {
        LogReadFailure(r, "extent outside any device");
        return false;
    }
    const uint32_t chunk = chunk_size ? chunk_size : kChunkSize;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[chunk]);
    if (!buf) {
        LogReadFailure(r, "no memory for the copy buffer");
        return false;
    }
    bool ok = true;
    int64_t remaining = r.file_size;
    int64_t device_offset = r.file_pos;
    const int64_t device_end = h && h->Size() ? int64_t(std::min<uint64_t>(h->Size(), uint64_t(kMax))) : kMax;
    while (remaining > 0 && !st.stop_requested) {
        // Nothing of a file lies past the device's end: a size that says otherwise was damaged, and
        // the file keeps what the device holds.
        if (device_offset >= device_end) {
            LogReadFailure(r, "extent runs past the device's end");
            return false;
        }
        const uint32_t len = uint32_t(std::min<int64_t>({int64_t(chunk), remaining, device_end - device_offset}));
        // Unreadable sectors are zeros in their place (counted for the file): the rest of the chunk
        // and the chunks after it are still the disk's.
        ReadExtentBytes(h, r, device_offset, len, buf.get());
        probe(buf.get(), len);
        if (int e = WriteAllAt(fd, buf.get(), len, output_offset)) {
            RecordWriteFailure("GetRecoveryMapping failed, WriteFile file failed", r, e);
            ok = false;
        }
        st.AddDone(len);
        PostProgress(window);
        output_offset += len;
        device_offset += len;
        remaining -= len;
        if (!ok) break;
    }
    if (ok && remaining > 0 && stopped) *stopped = true;
    return ok;
}

// Recycle-bin entries and backup copies still exist as files: their own scanners copy them out. The
// scanners are made when first needed and live for one run.
class ElsewhereCopier {
public:
    ElsewhereCopier(FileItemMap* store, MessageSink* window) : m_store(store), m_window(window) {}

    void Copy(const std::string& folder, const CFileItemData& r) {
        if (r.parent_index == RECYCLE_ROOT_INDEX) {
            if (!m_recycle) m_recycle = std::make_unique<FsRecyclebin>(m_store, m_window);
            RestoreTrashEntry(*m_recycle, folder, r.index_, m_window);
        } else {
            if (!m_backup) m_backup = std::make_unique<FsThirdRecovery>(m_store, m_window);
            CopyBackupItem(*m_backup, folder, r.index_, m_window);
        }
        // The scanners count the file; the bytes are counted here, for the whole item.
        GetRecoveryState().AddDone(int64_t(NonNegative(r.file_size)));
        PostProgress(m_window);
    }

private:
    FileItemMap* m_store;
    MessageSink* m_window;
    std::unique_ptr<FsRecyclebin> m_recycle;
    std::unique_ptr<FsThirdRecovery> m_backup;
};

// The checked records, gathered first: restoring may file the recycle-bin root into the store, which
// must not happen while the store is being walked.
std::vector<CFileItemData*> CheckedRecords(const FileItemMap& store) {
    std::vector<CFileItemData*> out;
    for (const auto& entry : store)
        if (entry.second && entry.second->is_checked) out.push_back(entry.second);
    return out;
}

bool IsElsewhereItem(const CFileItemData& r) { return r.parent_index == RECYCLE_ROOT_INDEX || r.is_backup_item; }

}  // namespace

bool RecoveryWriter::WriteExtent(int fd, const CFileItemData& r, int64_t& output_offset, MessageSink* window) {
    std::lock_guard<std::mutex> lock(ItemReadLock());
    DeviceHandle h = m_scan.IdentifyHandle();
    const ContentProbe probe = [this](const uint8_t* p, size_t n) {
        if (m_chkPending && m_chkExtension.empty()) m_chkExtension = DetectContentExtension(p, n);
    };
    bool ok;
    if (r.is_esident && r.mft_pos != 0)
        ok = WriteResident(h, fd, r, output_offset, window, probe);
    else if (IsSmallExtent(r))
        ok = WriteSmall(h, fd, r, output_offset, window, probe);
    else
        ok = WriteChunked(h, fd, r, output_offset, m_options.chunk_size, window, probe, &m_stoppedMidFile);
    std::string info = GetRecoveryState().LastInfo();
    if (!info.empty())
        WriteLogLine("", "[E]",
                     "[Recovery File:]\"" + PrintableName(r.file_name) + "\" [Size:]" +
                         FormatFileSize(NonNegative(r.file_size)) + " [Info:]" + info);
    return ok;
}

std::string RecoveryWriter::RecoverItemToFolder(const std::string& output_folder, CFileItemData* r, bool checked,
                                                MessageSink* window) {
    if (!r || r->is_dir || !checked) return "";
    RecoveryState& st = GetRecoveryState();
    st.SetCurrentName(r->file_name);
    PostProgress(window);

    const std::string folder = NormalizeOutputFolder(output_folder);
    const std::vector<std::string> subfolders =
        m_options.keep_dir ? VolumeSubfolders(r->file_path.str(), m_scan.VolumeRoot()) : std::vector<std::string>();
    const std::string name = SanitizePathComponent(r->file_name);
    std::string target = folder;
    for (const std::string& dir : subfolders) target += dir + "/";
    target += name;

    std::string created;
    int err = 0;
    int fd = CreateOutputFile(folder, subfolders, name, &created, &err);
    if (fd < 0) {
        const std::string flat = folder + name;
        WriteLogLine("", "[E]",
                     "create file failed, fileName=" + PrintableName(target) + " _err=" + ErrorText(err) +
                         ", try create file, filename=" + PrintableName(flat));
        fd = CreateOutputFile(folder, {}, name, &created, &err);
        if (fd < 0) {
            WriteLogLine("", "[E]", "create file failed, fileName=" + PrintableName(target) + "_err=" + ErrorText(err));
            st.failed_files++;
        }
    }
    const uint64_t bad_before = st.bad_sectors.load();
    st.file_first_bad = UINT64_MAX;
    m_stoppedMidFile = false;
    if (fd >= 0) {
        // The copy under the detected type joins with the content detection; the flag is kept for it.
        m_chkPending = IsChkName(created);
        if (!r->data_runs.empty()) {
            // Each run has its own place in the file, so a failed run leaves a gap, not a shift.
            int64_t run_start = 0;
            for (const DataRun& run : r->data_runs) {
                if (run.length == 0) continue;
                if (st.stop_requested) {
                    m_stoppedMidFile = true;
                    break;
                }
                if (run.length < 0 || run.offset < 0) {
                    WriteLogLine("", "[E]",
                                 "invalid data run skipped, fileName=" + PrintableName(r->file_name) +
                                     " offset=" + std::to_string(run.offset) + " length=" + std::to_string(run.length));
                    st.failed_files++;
                    if (run.length > 0) run_start += run.length;
                    continue;
                }
                std::unique_ptr<CFileItemData> extent = r->Copy();
                extent->file_pos = run.offset;
                extent->file_size = run.length;
                extent->file_alloc_ize = RoundUp(run.length, m_scan.SectorSize());
                int64_t at = run_start;
                if (!WriteExtent(fd, *extent, at, window)) st.failed_files++;
                if (run.length > std::numeric_limits<int64_t>::max() - run_start) break;
                run_start += run.length;
            }
        } else if (r->file_size > 0) {
            int64_t at = 0;
            if (!WriteExtent(fd, *r, at, window)) st.failed_files++;
        }
        ::close(fd);
        if (m_stoppedMidFile) {
            // A file cut short by Stop would look whole by its name: it goes, and the run says so.
            ::unlink(created.c_str());
            WriteLogLine("", "[E]", "recovery stopped, the unfinished file removed: " + PrintableName(created));
            st.SetLastInfo("stopped: " + PrintableName(created) + " was not finished and was removed");
            PostProgress(window);
            return "";
        }
        if (const uint64_t bad = st.bad_sectors.load() - bad_before) {
            const std::string note = PrintableName(created.empty() ? r->file_name : created) + ": " +
                                     std::to_string(bad) + " unreadable sector" + (bad == 1 ? "" : "s") +
                                     " from sector " + std::to_string(st.file_first_bad.load()) + " written as zeros";
            st.partial_files++;
            st.AddPartialNote(note);
            st.SetLastInfo("partly recovered: " + note);
        }
    }
    st.done_files++;
    if (m_options.pause_after_record)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // lets the window repaint
    PostProgress(window);
    return created;
}

void RecoveryWriter::RecoverOne(const std::string& output_folder, CFileItemData* r, MessageSink* window) {
    m_chkPending = false;
    m_chkExtension.clear();
    const std::string path = RecoverItemToFolder(output_folder, r, true, window);
    if (m_chkPending && !path.empty()) CopyAsDetectedType(path, m_chkExtension);
}

void RecoveryWriter::RecoverCheckedItems(const std::string& output_folder, MessageSink* window) {
    RecoveryState& st = GetRecoveryState();
    ElsewhereCopier elsewhere(&m_scan.Store(), window);
    st.ResetRun();
    // After a scan of the recycle bin alone there is no device: each ticked entry is restored from
    // the bin, in index order, as RecoverItem restores one.
    if (m_scan.ScannedRecycleBinAlone()) {
        std::vector<CFileItemData*> entries = CheckedRecords(m_scan.Store());
        std::sort(entries.begin(), entries.end(),
                  [](const CFileItemData* a, const CFileItemData* b) { return a->index_ < b->index_; });
        for (CFileItemData* r : entries) {
            if (st.stop_requested) break;
            if (r->parent_index == RECYCLE_ROOT_INDEX) elsewhere.Copy(output_folder, *r);
        }
        Post(window, WM_RECOVERY_DONE);
        return;
    }
    if (m_scan.IdentifyHandle()) {
        for (CFileItemData* r : CheckedRecords(m_scan.Store())) {
            if (st.stop_requested) break;
            if (IsElsewhereItem(*r))
                elsewhere.Copy(output_folder, *r);
            else
                RecoverOne(output_folder, r, window);
        }
    }
    Post(window, WM_RECOVERY_DONE);
}

void RecoveryWriter::RecoverItem(int64_t index, const std::string& output_folder, MessageSink* window) {
    RecoveryState& st = GetRecoveryState();
    ElsewhereCopier elsewhere(&m_scan.Store(), window);
    if (m_scan.ScannedRecycleBinAlone()) {
        if (CFileItemData* r = m_scan.Store().Find(index); r && r->parent_index == RECYCLE_ROOT_INDEX)
            elsewhere.Copy(output_folder, *r);
        Post(window, WM_RECOVERY_DONE);
        return;
    }
    st.ResetRun();
    if (m_scan.IdentifyHandle()) {
        if (CFileItemData* r = m_scan.Store().Find(index)) {
            st.total_bytes = r->file_size;
            if (IsElsewhereItem(*r))
                elsewhere.Copy(output_folder, *r);
            else
                RecoverOne(output_folder, r, window);
        }
    }
    Post(window, WM_RECOVERY_DONE);
}

std::string RecoveryWriter::BuildItemOutputPath(const std::string& folder, const CFileItemData* r) const {
    if (!r || r->is_dir) return "";
    if (r->is_backup_item) {
        std::string below = NormalizeOutputFolder(folder);
        if (below.empty()) return "";
        if (m_options.keep_dir)
            for (const std::string& dir : VolumeSubfolders(r->file_path.str(), m_scan.VolumeRoot())) below += dir + "/";
        return BackupOutputName(below, *r);
    }
    return BuildHostOutputPath(folder, r->file_path.str(), m_scan.VolumeRoot(), r->file_name, m_options.keep_dir);
}

bool RecoveryWriter::ReadExtentData(uint8_t* dest, size_t capacity, const CFileItemData& r) {
    std::lock_guard<std::mutex> lock(ItemReadLock());
    DeviceHandle h = m_scan.IdentifyHandle();
    if (!dest || !h) return false;
    if (r.is_esident && r.mft_pos != 0) {
        ResidentData d;
        ReadResident(h, r, d);
        if (d.read_ok) std::memcpy(dest, d.image + d.offset, std::min(d.length, capacity));
        return d.read_ok && d.in_bounds;
    }
    if (r.file_size <= 0) return true;
    if (r.file_pos < 0) return false;
    const size_t n = size_t(std::min<uint64_t>(uint64_t(r.file_size), capacity));
    if (n == 0) return true;
    const uint32_t chunk = m_options.chunk_size ? m_options.chunk_size : kChunkSize;
    if (IsSmallExtent(r) && n <= size_t(kSmallExtentLimit)) return ReadDevice(h, r.file_pos, uint32_t(n), dest);
    for (size_t done = 0; done < n;) {
        if (GetRecoveryState().stop_requested) break;
        const uint32_t len = uint32_t(std::min<size_t>(chunk, n - done));
        if (!ReadDevice(h, r.file_pos + int64_t(done), len, dest + done)) return false;
        done += len;
    }
    return true;
}

std::vector<uint8_t> RecoveryWriter::ReadItemData(CFileItemData* r) {
    if (!r || r->is_dir) return {};
    const int64_t length = std::max<int64_t>(int64_t(kRecordImageSize), r->file_alloc_ize);
    if (length > kMaxItemDataBytes) {
        WriteLogLine("", "[E]",
                     "ReadItemData refused, fileName=" + PrintableName(r->file_name) +
                         " size=" + std::to_string(length) + " is above the in-memory limit");
        return {};
    }
    std::vector<uint8_t> buf;
    try {
        buf.assign(size_t(length), 0);
    } catch (const std::bad_alloc&) {
        WriteLogLine("", "[E]", "ReadItemData out of memory, fileName=" + PrintableName(r->file_name));
        return {};
    }
    // A thumbnail or preview that cannot be read is no failed recovery: the run's counts stay as
    // they are, and the log says what was missing.
    bool complete = true;
    if (!r->data_runs.empty()) {
        size_t cursor = 0;
        for (const DataRun& run : r->data_runs) {
            if (run.length < 1) {
                if (run.length < 0) complete = false;
                continue;
            }
            if (cursor >= buf.size()) break;
            if (run.offset < 0) {
                complete = false;
            } else {
                std::unique_ptr<CFileItemData> extent = r->Copy();
                extent->file_pos = run.offset;
                extent->file_size = run.length;
                extent->file_alloc_ize = RoundUp(run.length, m_scan.SectorSize());
                if (!ReadExtentData(buf.data() + cursor, buf.size() - cursor, *extent)) complete = false;
            }
            const uint64_t step = uint64_t(RoundUp(run.length, m_scan.SectorSize()));
            cursor = step >= buf.size() - cursor ? buf.size() : cursor + size_t(step);
        }
    } else if (!ReadExtentData(buf.data(), buf.size(), *r)) {
        complete = false;
    }
    if (!complete) WriteLogLine("", "[E]", "ReadItemData incomplete, fileName=" + PrintableName(r->file_name));
    return buf;
}

void RecoveryWriter::LoadPreviewData(int64_t index, MessageSink* window) {
    RecoveryState& st = GetRecoveryState();
    st.ResetRun();
    if (!m_scan.IdentifyHandle()) {
        Post(window, WM_RECOVERY_DONE, 0, 0);
        return;
    }
    CFileItemData* r = m_scan.Store().Find(index);
    std::unique_ptr<std::vector<uint8_t>> data;
    // A record that is gone still gets its answer: the preview waits for it.
    if (!r) {
        Post(window, WM_RECOVERY_DONE, 0, 0);
        return;
    }
    if (r->is_backup_item && r->parent_index != RECYCLE_ROOT_INDEX) {
        // A backup copy is read from its own file; a recycle-bin entry has nothing to show.
        std::vector<uint8_t> bytes = ReadBackupFile(*r, size_t(kMaxItemDataBytes), VolumePathMap::FromHost());
        if (!bytes.empty()) data = std::make_unique<std::vector<uint8_t>>(std::move(bytes));
    } else if (!IsElsewhereItem(*r)) {
        std::vector<uint8_t> bytes = ReadItemData(r);
        if (!bytes.empty()) data = std::make_unique<std::vector<uint8_t>>(std::move(bytes));
    }
    const intptr_t length = data ? intptr_t(data->size()) : 0;
    if (window) window->Post(WM_RECOVERY_DONE, reinterpret_cast<intptr_t>(data.release()), length);
}

void RecoveryWriter::ReadItemHeadInto(CFileItemData* r, uint8_t* buffer, size_t length) {
    if (!buffer) return;
    std::memset(buffer, 0, length);
    if (!r || length == 0) return;
    std::lock_guard<std::mutex> lock(ItemReadLock());
    DeviceHandle h = m_scan.IdentifyHandle();
    if (!h) return;
    if (r->is_esident && r->mft_pos != 0) {
        ResidentData d;
        ReadResident(h, *r, d);
        if (d.read_ok) std::memcpy(buffer, d.image + d.offset, std::min(d.length, length));
        return;
    }
    const uint32_t want = uint32_t(std::min<uint64_t>(length, uint64_t(kMaxItemDataBytes)));
    ReadDevice(h, r->file_pos, want, buffer);
}

std::vector<uint8_t> RecoveryWriter::ReadItemHead(int64_t index) {
    CFileItemData* r = m_scan.Store().Find(index);
    if (!r) return {};
    std::vector<uint8_t> head(kSectorSize, 0);
    if (r->is_backup_item && r->parent_index != RECYCLE_ROOT_INDEX) {
        std::vector<uint8_t> bytes = ReadBackupFile(*r, head.size(), VolumePathMap::FromHost());
        std::copy(bytes.begin(), bytes.end(), head.begin());
        return head;
    }
    // A recycle-bin entry lies on no scanned device: reading at its position would show another file.
    if (IsElsewhereItem(*r)) return head;
    ReadItemHeadInto(r, head.data(), head.size());
    const uint64_t size = NonNegative(r->file_size);
    if (size < head.size()) std::fill(head.begin() + ptrdiff_t(size), head.end(), 0);
    return head;
}

}  // namespace kestrel
