/*
 * Drives a scan from the chosen target to a finished message. Scan opens a volume or a whole disk
 * and picks a file system scanner by scan mode and detected file system, while ScanPath does a
 * quick scan narrowed to one folder, or lists the recycle bin alone. The scanners are short-lived
 * locals that all write into the one m_store and read through m_devices, so the device has to be
 * open and the store cleared before one starts. Progress, resume position and the FAT display flag
 * travel through the global ScanState. The dispatch methods end in Finish, which publishes the
 * status and tells the window.
 */
#include "scan/scan_man.h"

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/messages.h"
#include "records/scan_state.h"
#include "scan/backup/fs_third_recovery.h"
#include "scan/damage/fs_damage.h"
#include "scan/deep/fs_deep.h"
#include "scan/exfat/fs_exfat.h"
#include "scan/fat/fs_fat.h"
#include "scan/ntfs/fs_ntfs.h"
#include "scan/recycle/fs_recyclebin.h"
#include "scan/recycle/volume_paths.h"
#include "storage/disk_man.h"

namespace kestrel {

// The mutex is a function-local static, so it is built on first use, and concurrent first callers
// still get the same one.
std::mutex& ItemReadLock() {
    static std::mutex m;
    return m;
}

CScanMan::CScanMan(MessageSink* window) : m_window(window) {}

CScanMan::~CScanMan() { CloseScanDevice(); }

// The mode is kept here and copied to the global ScanState. A mode for which ScanModeName gives
// null leaves the previous m_modeName standing.
void CScanMan::SetScanMode(int32_t mode) {
    m_scanMode = mode;
    GetScanState().scan_mode = mode;
    if (const char* name = ScanModeName(mode)) m_modeName = name;
}

// Returns a copy taken under the lock, because the worker thread may replace m_status while the
// window reads it.
std::string CScanMan::StatusText() const {
    std::lock_guard<std::mutex> lock(m_statusMutex);
    return m_status;
}

void CScanMan::SetStatus(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_statusMutex);
    m_status = text;
}

// The status is stored and m_scanning cleared before the message is posted, so a window that
// reacts at once already sees the final text and a stopped scan.
void CScanMan::Finish(const std::string& status) {
    if (std::string faults = ReadFaults::Instance().Describe(); !faults.empty())
        LogError("read as zeros: " + faults + " of " + m_devices.path);
    SetStatus(status);
    m_scanning = false;
    if (m_window) m_window->Post(WM_SCAN_FINISHED, 0, 0);
}

// Without a loader this does nothing, and the scan goes by whatever progress and position
// ScanState already holds.
void CScanMan::LoadEarlierResults(const std::function<bool(CFileItemData*)>& announce) {
    if (m_resumeLoader) m_resumeLoader(announce);
}

void CScanMan::Scan() {
    // A path left from an earlier ScanPath("Recycle") would keep ScannedRecycleBinAlone() true and
    // make this device scan list the bin even with m_listElsewhere off.
    m_pathTarget.clear();
    if (!m_target.whole_disk && m_target.letter.empty()) {
        LogError("Not set scan drives!");
        Finish("磁盘打开失败!");
        return;
    }
    const std::string path = m_target.device;
    if (path.empty()) {
        LogError("Can not open drives! -> " + m_target.Name());
        Finish("无法打开分区：" + m_target.Name());
        return;
    }
    LogMessage("", "[E]", "Scan -> " + path, kLogInfo);
    LogMessage("", "[E]", "Scan Path: " + path, kLogInfo);
    if (!OpenScanDevice(path)) {
        // The error text is taken before anything is logged, since later library calls may
        // overwrite errno.
        std::string why = std::strerror(errno);
        LogError("Can not open drives! -> " + path + " (" + why + ")");
        Finish("无法打开分区：" + path);
        return;
    }
    // Clearing waits until the device is open, so a scan that cannot start leaves the earlier
    // records in the store.
    ClearFileItems();
    m_volumeRoot.clear();
    ReadFaults::Instance().Reset();  // this scan's unreadable sectors are reported at its end
    m_devices.identify.Seek(0);
    FsCode code = DetectFileSystem(&m_devices.identify);
    // The backup boot sector is tried for a single volume only; a whole disk with no recognised
    // file system at its start keeps FS_UNKNOWN.
    if (code == FS_UNKNOWN && !m_target.whole_disk) code = DetectFileSystemFromBackup(&m_devices.identify);
    m_detectedFs = code;
    if (m_target.whole_disk) {
        // A whole disk is where lost partitions are looked for: the damaged mode sweeps it too.
        if (m_scanMode == SCAN_DAMAGED)
            RunDamagedScan();
        else
            RunDeepScan(code);
        return;
    }
    switch (m_scanMode) {
        case SCAN_QUICK:
        case SCAN_DELETED:
        case SCAN_RECYCLE:
        case SCAN_EXTERNAL:
        case SCAN_CHK:
            // Only the first character of the letter is used, so "E" and "E:" both give the root
            // "E:\".
            m_volumeRoot = m_target.letter.substr(0, 1) + ":\\";
            if (IsFatCode(code))
                FullDispatch(code);
            else
                QuickDispatch(code, 0, "");
            break;
        case SCAN_DAMAGED: RunDamagedScan(); break;
        case SCAN_DEEP: RunDeepScan(code); break;
        case SCAN_FORMAT:
            m_volumeRoot = m_target.letter.substr(0, 1) + ":\\";
            // A file system chosen by the user wins over the detected one: with NTFS chosen on a
            // volume now detected as exFAT, the NTFS scanner runs. FS_UNKNOWN as the choice means
            // the detected code is used.
            FullDispatch(m_chosenFs != FS_UNKNOWN && m_chosenFs != code ? m_chosenFs : code);
            break;
        default: break;
    }
}

// The recycle bin and backup passes sit inside the branches, so a code that matches none of them
// adds no records and goes straight to Finish.
void CScanMan::QuickDispatch(FsCode code, uint64_t start_sector, const std::string& filter) {
    m_scanning = true;
    ScanState& s = GetScanState();
    if (IsNtfsCode(code)) {
        RunRecycleBinScan();
        RunBackupFolderScan();
        FsNtfs ntfs(&m_store, m_window);
        ntfs.SetVolumeRoot(m_volumeRoot);
        s.fat_display = false;
        ntfs.QuickScan(&m_devices.scan, start_sector, filter);
        m_sectorSize = ntfs.BytesPerSector();
    } else if (code == FS_EXFAT) {
        RunRecycleBinScan();
        RunBackupFolderScan();
        s.fat_display = false;
        RunExfatScan(start_sector, filter);
    } else if (IsFatCode(code)) {
        // A FAT volume reached here (a folder's volume) is scanned in full: the window expects its
        // files, not only the recycle-bin and backup records.
        RunRecycleBinScan();
        RunBackupFolderScan();
        s.fat_display = true;
        RunFat32Scan(start_sector, filter);
    }
    Finish("");
}

void CScanMan::RunFat32Scan(uint64_t start_sector, const std::string& filter) {
    FsFat fat(&m_store, m_window);
    fat.SetVolumeRoot(m_volumeRoot);
    fat.Scan(&m_devices.scan, start_sector, filter);
    // The scanner is destroyed on return, so its sector size is copied out here for SectorSize().
    m_sectorSize = fat.BytesPerSector();
}

void CScanMan::RunExfatScan(uint64_t start_sector, const std::string& filter) {
    FsExfat exfat(&m_store, m_window);
    exfat.SetVolumeRoot(m_volumeRoot);
    exfat.Scan(&m_devices.scan, start_sector, filter);
    m_sectorSize = exfat.BytesPerSector();
}

// Unlike QuickDispatch, the recycle bin and backup passes run before the code is looked at, so an
// unrecognised file system still gets those records.
void CScanMan::FullDispatch(FsCode code) {
    m_scanning = true;
    RunRecycleBinScan();
    RunBackupFolderScan();
    ScanState& s = GetScanState();
    if (IsNtfsCode(code)) {
        FsNtfs ntfs(&m_store, m_window);
        ntfs.SetVolumeRoot(m_volumeRoot);
        s.fat_display = false;
        ntfs.FormatScan(&m_devices.scan, &m_devices.aux, 0, "");
        m_sectorSize = ntfs.BytesPerSector();
    } else if (IsFatCode(code)) {
        s.fat_display = true;
        RunFat32Scan(0, "");
    } else if (code == FS_EXFAT) {
        RunExfatScan(0, "");
    }
    Finish("");
}

// An area size of 0 skips both the earlier results and the sweep, leaving just the recycle bin and
// backup passes.
void CScanMan::RunDeepScan(FsCode code) {
    m_scanning = true;
    RunRecycleBinScan();
    RunBackupFolderScan();
    if (m_target.area_size != 0) {
        FsDeep deep(&m_store, m_window);
        deep.SetNotifyEachItem(true);
        deep.SetTarget(code, m_target.area_size);
        deep.SetWholeDisk(m_target.whole_disk);
        // Earlier results of the device come back first; a stopped scan then goes on from its window.
        LoadEarlierResults([&deep](CFileItemData* r) { return deep.AddStoredItem(r); });
        // Progress and position are read only after the loader has run, because it may restore
        // both. A progress of 10000 skips the sweep, and the loaded records stand as the result.
        if (GetScanState().progress.load() != 10000)
            deep.Scan(&m_devices.scan, GetScanState().sector_position.load(), "");
    }
    Finish("");
}

void CScanMan::RunDamagedScan() {
    m_scanning = true;
    if (!m_target.whole_disk && !m_target.letter.empty()) m_volumeRoot = m_target.letter.substr(0, 1) + ":\\";
    FsDamage damage(&m_store, m_window, m_target.area_size);
    damage.SetVolumeRoot(m_volumeRoot);
    LoadEarlierResults([&damage](CFileItemData* r) { return damage.AddStoredItem(r); });
    if (GetScanState().progress.load() != 10000) {
        RunRecycleBinScan();
        RunBackupFolderScan();
        ScanState& s = GetScanState();
        // The sweep gets one callback per file system family. FoundBootSector and FreeIndexBase
        // are called when the callback runs, not when it is created, so they reflect what the
        // sweep has found and stored by then.
        auto ntfs = [this, &s, &damage](uint64_t start, const std::string& filter) {
            s.fat_display = false;
            FsNtfs scanner(&m_store, m_window);
            scanner.SetVolumeRoot(m_volumeRoot);
            scanner.SetBackupBootSector(damage.FoundBootSector());
            // Record numbers are the keys of an NTFS scan: behind another volume's records they are
            // moved above every key the store holds.
            scanner.SetIndexBase(FsNtfs::FreeIndexBase(m_store));
            scanner.QuickScan(&m_devices.scan, start, filter);
            m_sectorSize = scanner.BytesPerSector();
            return true;
        };
        auto fat32 = [this, &s](uint64_t start, const std::string& filter) {
            s.fat_display = true;
            RunFat32Scan(start, filter);
            return true;
        };
        auto exfat = [this, &s](uint64_t start, const std::string& filter) {
            s.fat_display = false;
            uint32_t keep = m_sectorSize;  // the exFAT scan leaves the controller's sector size alone
            RunExfatScan(start, filter);
            m_sectorSize = keep;
            return true;
        };
        damage.Sweep(&m_devices.scan, fat32, ntfs, exfat);
    }
    Finish("");
}

// The recycle bin and other applications' backup folders hold files that still exist; they are
// listed beside the found files in every mode but the damaged-partition scan.
void CScanMan::RunRecycleBinScan() {
    // With m_listElsewhere off the bin is still listed when it is itself the target, as after
    // ScanPath("Recycle"); otherwise that scan would come back empty.
    if (m_scanMode == SCAN_DAMAGED || (!m_listElsewhere && !ScannedRecycleBinAlone())) return;
    FsRecyclebin recycle(&m_store, m_window);
    recycle.ScanRecycleBin();
}

void CScanMan::RunBackupFolderScan() {
    if (m_scanMode == SCAN_DAMAGED || !m_listElsewhere) return;
    FsThirdRecovery backup(&m_store, m_window);
    backup.ScanBackupFolders();
}

void CScanMan::ScanPath(const std::string& path) {
    m_pathTarget = path;
    ReadFaults::Instance().Reset();  // this scan's unreadable sectors are reported at its end
    // The recycle bin target needs no device of its own, so this branch never touches m_devices.
    if (ScannedRecycleBinAlone()) {
        ClearFileItems();
        m_scanning = true;
        RunRecycleBinScan();
        Finish("");
        return;
    }
    // The folder's volume is the one mounted where the folder lies (a host path), or the letter a
    // volume path ("E:\\dir") names; never the path's first character.
    const bool lettered = path.size() >= 2 && path[1] == ':';
    const std::string letter = lettered ? path.substr(0, 1) : DiskMan::Instance().LetterForHostPath(path);
    if (letter.empty()) {
        LogError("No listed volume holds the folder -> " + path);
        Finish("无法扫描该文件夹：它不在可扫描的分区上（" + path + "）");
        return;
    }
    std::string device = DiskMan::Instance().DevicePathForLetter(letter);
    if (device.empty() || !OpenScanDevice(device)) {
        LogError("Can not open drives! -> " + (device.empty() ? letter + ":" : device));
        Finish(path + "磁盘打开失败!");
        return;
    }
    uint8_t sector[kSectorSize];
    // Only the sector at offset 0 is classified here, with no try at a backup as in Scan. If it
    // cannot be read, ClassifyBootSector gets zeros.
    ReadAtZeroFilled(&m_devices.identify, 0, sector, sizeof sector);
    FsCode code = ClassifyBootSector(sector);
    m_detectedFs = code;
    m_volumeRoot = letter + ":\\";
    ClearFileItems();
    // The filter has to be in the drive-letter form, because record paths start with m_volumeRoot.
    // If "/media/usb" is volume E, "/media/usb/a" is passed on as "E:\a".
    QuickDispatch(code, 0, lettered ? path : VolumePathMap::FromHost().ToVolumePath(path));
}

}  // namespace kestrel
