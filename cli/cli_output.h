#pragma once
// How kestrel-cli prints records and devices: a readable table, or JSON Lines.
#include <string>
#include <vector>

#include "records/file_item.h"
#include "storage/disk_man.h"

namespace kestrel::cli {

std::string JsonEscape(const std::string& s);
// One JSON object with the record's field names as keys (flags as 0/1).
std::string RecordJson(const CFileItemData& r);
// The same object appended to `out`: a listing of a large volume writes hundreds of thousands of
// them, so nothing is built apart and copied.
void AppendRecordJson(std::string& out, const CFileItemData& r);
std::string RecordTableHeader();
// The root record has no parent path of its own: it shows as the volume root.
std::string RecordTableRow(const CFileItemData& r, const std::string& volume_root);

std::string VolumeJson(const VolumeInfo& v);
std::string DiskJson(const DiskInfo& d);
std::string DevicesTable(const std::vector<VolumeInfo>& volumes, const std::vector<DiskInfo>& disks);

}  // namespace kestrel::cli
