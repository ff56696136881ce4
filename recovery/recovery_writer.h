#pragma once
// The recovery writer: turns the scan controller's records back into files, and loads a record's
// bytes for the preview and the result views. It reads through the controller's identify handle.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/message_sink.h"
#include "records/file_item.h"
#include "scan/deep/content_name.h"
#include "scan/scan_man.h"

namespace kestrel {

// Extents up to this many allocated bytes are read with one read; larger ones in chunks.
constexpr int64_t kSmallExtentLimit = 52428800;
// The largest record ReadItemData loads into memory; sizes come from the disk and are untrusted.
constexpr int64_t kMaxItemDataBytes = int64_t(1) << 30;

// WM_RECOVERY_DONE of a preview load carries, in its first parameter, the address of a heap
// std::vector<uint8_t> holding the bytes (0 when there are none) and, in its second, their count.
// The receiver takes ownership with this call.
inline std::unique_ptr<std::vector<uint8_t>> TakePreviewBuffer(intptr_t wparam) {
    return std::unique_ptr<std::vector<uint8_t>>(reinterpret_cast<std::vector<uint8_t>*>(wparam));
}

// Settings of a recovery run; the front end keeps them between runs.
struct RecoveryOptions {
    bool keep_dir = true;            // rebuild the volume's folders below the output folder
    bool pause_after_record = true;  // a short pause after each record lets a window repaint
    uint32_t chunk_size = kChunkSize;
};

class RecoveryWriter : public ItemReader {
public:
    explicit RecoveryWriter(CScanMan& scan, RecoveryOptions options = {}) : m_scan(scan), m_options(options) {}

    // Each ends with WM_RECOVERY_DONE to the window; progress is in RecoveryState.
    void RecoverCheckedItems(const std::string& output_folder, MessageSink* window);
    void RecoverItem(int64_t index, const std::string& output_folder, MessageSink* window);
    // Writes one record below output_folder; the path of the file made ("" when none, also when a
    // stop request cut it short: the unfinished file is removed).
    std::string RecoverItemToFolder(const std::string& output_folder, CFileItemData* r, bool checked,
                                    MessageSink* window);
    // Posts WM_RECOVERY_DONE with the record's bytes (TakePreviewBuffer).
    void LoadPreviewData(int64_t index, MessageSink* window);
    // The record's bytes; empty for a null record or a directory.
    std::vector<uint8_t> ReadItemData(CFileItemData* r) override;
    std::vector<uint8_t> ReadItemHead(int64_t index);
    void ReadItemHeadInto(CFileItemData* r, uint8_t* buffer, size_t length) override;
    std::string BuildItemOutputPath(const std::string& folder, const CFileItemData* r) const;

private:
    bool WriteExtent(int fd, const CFileItemData& r, int64_t& output_offset, MessageSink* window);
    bool ReadExtentData(uint8_t* dest, size_t capacity, const CFileItemData& r);
    // Recovers one record, then copies a CHK file under the type its content shows.
    void RecoverOne(const std::string& output_folder, CFileItemData* r, MessageSink* window);

    CScanMan& m_scan;
    RecoveryOptions m_options;
    // A CHK file's type comes from the first extent bytes that match a known signature.
    bool m_chkPending = false;
    std::string m_chkExtension;
    // The stop request ended the record being written before its end.
    bool m_stoppedMidFile = false;
};

}  // namespace kestrel
