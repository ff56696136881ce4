#pragma once
// The scan controller: configured by the window, run on a worker thread, reporting through messages.
// It owns the result store and the three device handles; the recovery writer (recovery/) and the
// result files read through them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/message_sink.h"
#include "records/file_item.h"
#include "records/scan_mode.h"
#include "scan/fs_base.h"
#include "storage/device_reader.h"
#include "storage/scan_target.h"

namespace kestrel {

// The process-wide lock that serialises device reads of record data (recovery, preview, thumbnails).
std::mutex& ItemReadLock();

class CScanMan {
public:
    explicit CScanMan(MessageSink* window = nullptr);
    ~CScanMan();
    CScanMan(const CScanMan&) = delete;
    CScanMan& operator=(const CScanMan&) = delete;

    void SetWindow(MessageSink* window) { m_window = window; }
    MessageSink* Window() const { return m_window; }

    // --- configuration, on the window thread before starting ---
    void SetScanMode(int32_t mode);
    int32_t GetScanMode() const { return m_scanMode; }
    const std::string& ModeName() const { return m_modeName; }
    void SetTarget(ScanTarget target) { m_target = std::move(target); }
    const ScanTarget& Target() const { return m_target; }
    void SetChosenFileSystem(FsCode code) { m_chosenFs = code; }
    // Whether a device scan also lists the recycle bin and other applications' backup folders, as the
    // window shows them beside the found files; kestrel-cli lists the scanned target alone.
    void SetListElsewhereItems(bool on) { m_listElsewhere = on; }
    // Earlier results of the device (a result file): a deep or damaged scan hands the loader the
    // announcer of its records before it starts, and goes on from the position the loader restores.
    using ResumeLoader = std::function<void(const std::function<bool(CFileItemData*)>& announce)>;
    void SetResumeLoader(ResumeLoader loader) { m_resumeLoader = std::move(loader); }

    // --- state read by the window, the recovery writer and the result files ---
    std::string StatusText() const;
    void SetStatus(const std::string& text);
    bool IsScanning() const { return m_scanning.load(); }
    const std::string& DevicePath() const { return m_devices.path; }
    // File system found in the boot sector of the last scanned device.
    FsCode DetectedFileSystem() const { return m_detectedFs; }
    FileItemMap& Store() { return m_store; }
    const FileItemMap& Store() const { return m_store; }
    void ClearFileItems() { m_store.Clear(); }
    // The root the records' paths start with ("X:\\"); set by each scan, and by an import.
    const std::string& VolumeRoot() const { return m_volumeRoot; }
    void SetVolumeRoot(const std::string& root) { m_volumeRoot = root; }
    // Sector size of the file system last scanned (data runs are rounded to it).
    uint32_t SectorSize() const { return m_sectorSize; }
    // The folder ScanPath was given ("Recycle": the recycle bin alone); empty after a device scan.
    const std::string& PathTarget() const { return m_pathTarget; }
    bool ScannedRecycleBinAlone() const { return m_pathTarget == kRecycleTarget; }
    // Records loaded some other way (a test, an import) may be given the path they came from.
    void SetPathTarget(const std::string& path) { m_pathTarget = path; }
    static constexpr const char* kRecycleTarget = "Recycle";

    // --- operations, on a worker thread ---
    void Scan();
    void ScanPath(const std::string& path);

    // The identify handle the recovery writer and the result files read through (under ItemReadLock).
    DeviceHandle IdentifyHandle() { return m_devices.identify.IsOpen() ? &m_devices.identify : nullptr; }
    // Opens the device's three handles (the recovery writer and tests use it without a scan too).
    bool OpenScanDevice(const std::string& path) { return m_devices.Open(path); }
    void CloseScanDevice() { m_devices.Close(); }

private:
    void Finish(const std::string& status);
    void LoadEarlierResults(const std::function<bool(CFileItemData*)>& announce);
    void QuickDispatch(FsCode code, uint64_t start_sector, const std::string& filter);
    void FullDispatch(FsCode code);
    void RunDeepScan(FsCode code);
    void RunDamagedScan();
    void RunFat32Scan(uint64_t start_sector, const std::string& filter);
    void RunExfatScan(uint64_t start_sector, const std::string& filter);
    void RunRecycleBinScan();
    void RunBackupFolderScan();

    MessageSink* m_window = nullptr;
    FileItemMap m_store;
    ScanDevices m_devices;
    mutable std::mutex m_statusMutex;
    std::string m_status;
    int32_t m_scanMode = SCAN_QUICK;
    std::string m_modeName;
    ScanTarget m_target;
    std::string m_pathTarget;
    std::string m_volumeRoot;
    uint32_t m_sectorSize = kSectorSize;
    bool m_listElsewhere = true;
    std::atomic<bool> m_scanning{false};
    FsCode m_chosenFs = FS_UNKNOWN;
    FsCode m_detectedFs = FS_UNKNOWN;
    ResumeLoader m_resumeLoader;
};

}  // namespace kestrel
