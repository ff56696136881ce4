#pragma once
// On-disk NTFS structures the scanner reads: the 1024-byte file record, attribute headers, the
// $FILE_NAME value and the recycle bin's "$I" file (the boot sector is storage/boot_ntfs.h). Only
// byte arrays live here; every multi-byte field is little-endian and read through Get(), so any
// alignment is safe.
#include <cstddef>
#include <cstdint>

#include "base/le_struct.h"
#include "storage/boot_ntfs.h"

namespace kestrel::ntfs {

constexpr size_t kFileRecordSize = 1024;
// The fix-up stride: the update sequence protects the last two bytes of each 512-byte sector.
constexpr size_t kFixupStride = 512;

struct FileRecordHeader {
    uint8_t signature[4];    // 0, "FILE"
    le16 usa_offset;         // 4 (not read: the array is taken at 48)
    le16 usa_count;          // 6
    le64 log_sequence;       // 8
    le16 sequence;           // 16
    le16 link_count;         // 18
    le16 first_attribute;    // 20
    le16 flags;              // 22, bit 0 in use
    le32 used_size;          // 24
    le32 allocated_size;     // 28
    le64 base_record;        // 32
    le16 next_attribute_id;  // 40
    le16 reserved;           // 42
    le32 record_number;      // 44
    le16 update_sequence;    // 48, the value every protected sector end must hold
    le16 update_array[2];    // 50, the saved sector ends of a 1024-byte record
    uint8_t pad[2];          // 54; attributes of record 0 begin at 56
};
static_assert(sizeof(FileRecordHeader) == 56);
static_assert(offsetof(FileRecordHeader, first_attribute) == 20);
static_assert(offsetof(FileRecordHeader, flags) == 22);
static_assert(offsetof(FileRecordHeader, record_number) == 44);
static_assert(offsetof(FileRecordHeader, update_sequence) == 48);
static_assert(offsetof(FileRecordHeader, update_array) == 50);

constexpr uint16_t kRecordInUse = 0x0001;
// Where ReadMftDataRuns starts its walk in record 0 (the table's own record).
constexpr size_t kMftRecordFirstAttribute = 56;

// Attribute types the walk distinguishes.
enum AttrType : uint32_t {
    kAttrStandardInformation = 0x10,
    kAttrAttributeList = 0x20,
    kAttrFileName = 0x30,
    kAttrObjectId = 0x40,
    kAttrSecurityDescriptor = 0x50,
    kAttrVolumeName = 0x60,
    kAttrVolumeInformation = 0x70,
    kAttrData = 0x80,
    kAttrEnd = 0xFFFFFFFF,
};

// Total lengths are taken modulo the record size: a length can never carry the walk out of it.
constexpr uint32_t kAttrLengthMask = 0x3FF;

// The first 64 bytes of an attribute; the resident and non-resident forms share the first 16.
struct AttributeHeader {
    le32 type;             // 0
    le32 length;           // 4
    uint8_t non_resident;  // 8
    uint8_t name_length;   // 9
    le16 name_offset;      // 10
    le16 flags;            // 12
    le16 attribute_id;     // 14
    // resident form
    le32 value_length;  // 16
    le16 value_offset;  // 20
    uint8_t indexed;    // 22
    uint8_t pad1;       // 23
    // non-resident form (its first VCN overlaps the resident fields above)
    le64 last_vcn;          // 24
    le16 runlist_offset;    // 32
    le16 compression_unit;  // 34
    uint8_t pad2[4];        // 36
    le64 allocated_size;    // 40
    le64 real_size;         // 48
    le64 initialized_size;  // 56
};
static_assert(sizeof(AttributeHeader) == 64);
static_assert(offsetof(AttributeHeader, non_resident) == 8);
static_assert(offsetof(AttributeHeader, name_offset) == 10);
static_assert(offsetof(AttributeHeader, value_length) == 16);
static_assert(offsetof(AttributeHeader, value_offset) == 20);
static_assert(offsetof(AttributeHeader, runlist_offset) == 32);
static_assert(offsetof(AttributeHeader, allocated_size) == 40);
static_assert(offsetof(AttributeHeader, real_size) == 48);

// The fixed part of a $FILE_NAME value; the UTF-16 name follows at 66.
struct FileNameValue {
    le64 parent_reference;    // 0, record number in the low 48 bits
    le64 creation_time;       // 8
    le64 modification_time;   // 16
    le64 record_change_time;  // 24
    le64 access_time;         // 32
    le64 allocated_size;      // 40
    le64 real_size;           // 48
    le32 flags;               // 56
    le32 reparse;             // 60
    uint8_t name_length;      // 64, in UTF-16 units
    uint8_t name_space;       // 65
};
static_assert(sizeof(FileNameValue) == 66);
static_assert(offsetof(FileNameValue, creation_time) == 8);
static_assert(offsetof(FileNameValue, access_time) == 32);
static_assert(offsetof(FileNameValue, flags) == 56);
static_assert(offsetof(FileNameValue, name_length) == 64);
static_assert(offsetof(FileNameValue, name_space) == 65);

constexpr size_t kFileNameChars = sizeof(FileNameValue);
constexpr uint8_t kNameSpaceDos = 2;
constexpr uint32_t kFileNameDirectory = 0x10000000;
constexpr uint32_t kFileNameHidden = 0x2;
constexpr uint32_t kFileNameSystem = 0x4;

// The recycle bin's "$I" file: the deleted file's former path, at 24 (version 1, fixed 260 units) or
// at 28 after a 32-bit length (version 2).
constexpr size_t kRecycleInfoV1Path = 24;
constexpr size_t kRecycleInfoV2Path = 28;
// At most this many bytes of an "$I" file are read for its path.
constexpr size_t kRecycleInfoMaxBytes = 1024;

}  // namespace kestrel::ntfs
