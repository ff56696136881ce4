#pragma once
// The kinds of scan. Their numbers are stored in result files and the settings file, so they are fixed.
#include <cstdint>

namespace kestrel {

enum ScanMode : int32_t {
    SCAN_QUICK = 0,
    SCAN_DAMAGED = 1,
    SCAN_DEEP = 2,
    SCAN_FORMAT = 3,
    SCAN_DELETED = 4,
    SCAN_RECYCLE = 5,
    SCAN_EXTERNAL = 6,
    SCAN_CHK = 7,
};

// The mode's name text; nullptr for a number outside the table.
inline const char* ScanModeName(int32_t mode) {
    static const char* const kNames[] = {"快速扫描",   "损坏扫描",         "深度扫描",     "格式化扫描",
                                         "误删除扫描", "误清空回收站扫描", "外接设备扫描", "chk文件扫描"};
    return mode >= 0 && mode < 8 ? kNames[mode] : nullptr;
}

// Damaged and deep scans announce every record as it is found and may resume from a result file.
inline bool AnnouncesEachItem(int32_t mode) { return mode == SCAN_DAMAGED || mode == SCAN_DEEP; }

}  // namespace kestrel
