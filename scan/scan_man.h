#pragma once
// The scan controller: configured by the window, run on a worker thread, reporting through messages.
// It owns the result store and the three device handles; the recovery writer reads through them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/message_sink.h"
#include "base/progress_channel.h"
#include "records/file_item.h"
#include "records/scan_mode.h"
#include "scan/fs_base.h"
#include "storage/device_reader.h"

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
    void SetScanDrive(const std::string& drive);
    const std::string& ScanDrive() const { return m_drive; }
    void SetRecoveryTarget(const std::string& path);
    void SetPhysicalDisk(bool on, uint32_t disk_number) { m_physicalDisk = on; m_diskNumber = disk_number; }
    bool PhysicalDisk() const { return m_physicalDisk; }
    uint32_t DiskNumber() const { return m_diskNumber; }
    void SetAreaSize(uint64_t bytes) { m_areaSize = bytes; }
    uint64_t AreaSize() const { return m_areaSize; }
    void SetChosenFileSystem(FsCode code) { m_chosenFs = code; }
    char RecoveryTargetDrive() const { return m_recoveryDrive; }
    uint32_t RecoveryTargetDisk() const { return m_recoveryDisk; }

    // --- state read by the window ---
    std::string StatusText() const;
    bool IsScanning() const { return m_scanning.load(); }
    bool IsSaving() const { return m_saving.load(); }
    const std::string& DevicePath() const { return m_devices.path; }
    // File system found in the boot sector of the last scanned device.
    FsCode DetectedFileSystem() const { return m_detectedFs; }
    FileItemMap& Store() { return m_store; }
    const FileItemMap& Store() const { return m_store; }
    void ClearFileItems() { m_store.Clear(); }

    // --- operations, on a worker thread ---
    void Scan();
    void ScanPath(const std::string& path);

    // --- recovery writer (recovery/) ---
    void RecoverCheckedItems(const std::string& output_folder, MessageSink* window);
    void RecoverItem(int64_t index, const std::string& output_folder, MessageSink* window);
    std::string RecoverItemToFolder(const std::string& output_folder, CFileItemData* r, bool checked,
                                    MessageSink* window);
    void LoadPreviewData(int64_t index, MessageSink* window);
    // The record's bytes; empty for a null record or a directory.
    std::vector<uint8_t> ReadItemData(CFileItemData* r);
    std::vector<uint8_t> ReadItemHead(int64_t index);
    void ReadItemHeadInto(CFileItemData* r, uint8_t* buffer, size_t length);
    std::string BuildItemOutputPath(const std::string& folder, const CFileItemData* r) const;

    // --- scan result file (recovery/result_file_controller.cpp) ---
    // The result file of the current scan: disk number, drive text, device fingerprint and mode.
    std::string BuildResultFileName();
    bool ResultFileExists();
    // Writes the result file of the current scan (or `path`), then posts WM_RESULTS_SAVED(a, b).
    void SaveScanResults(bool flag_a, bool flag_b, const std::string& path = "");
    // At the start of a deep or damaged scan: asks the window, loads the earlier results and the
    // scan position, and hands every loaded record to announce.
    void LoadScanResults(const std::function<bool(CFileItemData*)>& announce);
    // Reads any result file into the store and announces its records; posts WM_RESULTS_IMPORTED.
    void ImportScanResults(const std::string& path);
    struct ResultFileOutcome {
        std::string path;
        bool ok = false;     // the file was written, or read as a result file
        size_t records = 0;  // records written or read
    };
    ResultFileOutcome LastSaveOutcome() const;
    ResultFileOutcome LastImportOutcome() const;

    // The progress block that the `wait` helper shows (save, load and resume write into it).
    bool OpenProgressChannel(const std::string& name = kProgressBlockName) { return m_progressChannel.OpenProgressChannel(name); }
    void WriteProgress(int32_t value) { m_progressChannel.WriteProgress(value); }
    void ReleaseProgressChannel() { m_progressChannel.ReleaseProgressChannel(); }

    // Fields the recovery writer and the result file use.
    uint32_t chunk_size = kChunkSize;
    uint32_t sector_size = 512;
    std::string volume_root;
    bool keep_dir = true;
    std::string scan_target;
    // Whether a device scan also lists the recycle bin and other applications' backup folders, as the
    // window shows them beside the found files; kestrel-cli lists the scanned target alone.
    bool list_elsewhere_items = true;
    std::atomic<bool> busy{false};
    bool chk_pending = false;
    std::string chk_extension;
    // A short pause after each recovered record lets a window repaint; front ends without one skip it.
    bool pause_after_record = true;

    DeviceHandle IdentifyHandle() { return m_devices.identify.IsOpen() ? &m_devices.identify : nullptr; }
    // Opens the device's three handles (the recovery writer and tests use it without a scan too).
    bool OpenScanDevice(const std::string& path) { return m_devices.Open(path); }
    void CloseScanDevice() { m_devices.Close(); }

private:
    void SetStatus(const std::string& text);
    void Finish(const std::string& status);
    std::string DeviceForDrive() const;
    void QuickDispatch(FsCode code, uint64_t start_sector, const std::string& filter);
    void FullDispatch(FsCode code);
    void RunDeepScan(FsCode code);
    void RunDamagedScan();
    void RunFat32Scan(uint64_t start_sector, const std::string& filter);
    void RunExfatScan(uint64_t start_sector, const std::string& filter);
    void RunRecycleBinScan();
    void RunBackupFolderScan();
    bool WriteExtent(int fd, const CFileItemData& r, int64_t& output_offset, MessageSink* window);
    bool ReadExtentData(uint8_t* dest, size_t capacity, const CFileItemData& r);

    MessageSink* m_window = nullptr;
    FileItemMap m_store;
    ScanDevices m_devices;
    mutable std::mutex m_statusMutex;
    std::string m_status;
    int32_t m_scanMode = SCAN_QUICK;
    std::string m_modeName;
    bool m_physicalDisk = false;
    std::string m_drive;
    uint64_t m_areaSize = 0;
    char m_recoveryDrive = 0;
    uint32_t m_recoveryDisk = 0xFFFFFFFF;
    uint32_t m_diskNumber = 0xFFFFFFFF;
    std::atomic<bool> m_scanning{false};
    std::atomic<bool> m_saving{false};
    FsCode m_chosenFs = FS_UNKNOWN;
    ProgressChannelSlot m_progressChannel;
    mutable std::mutex m_outcomeMutex;
    ResultFileOutcome m_lastSave, m_lastImport;
    FsCode m_detectedFs = FS_UNKNOWN;
};

}  // namespace kestrel
