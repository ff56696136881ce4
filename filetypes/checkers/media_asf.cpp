#include "filetypes/checkers/media_asf.h"

#include <cstring>

#include "base/bytes.h"

namespace kestrel {

namespace {
// GUIDs in their on-disk byte order (the first three fields little-endian).
const uint8_t kHeaderObject[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                   0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kFilePropertiesObject[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                           0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const uint8_t kStreamPropertiesObject[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                             0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const uint8_t kAudioMedia[16] = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                                 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
const uint8_t kVideoMedia[16] = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                                 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

constexpr uint64_t kHeaderObjectSize = 30;  // GUID, size, object count, two reserved bytes
constexpr uint32_t kMinObjects = 4;
constexpr uint64_t kObjectLook = 40;     // bytes of an object the walk reads
constexpr uint64_t kMinObjectSize = 24;  // GUID and size
constexpr uint64_t kMinPropertiesSize = 40;
constexpr uint64_t kFileSizeField = 40;    // in the file-properties object
constexpr uint64_t kStreamTypeField = 24;  // in a stream-properties object
constexpr uint64_t kMinFileSize = 86;

bool Is(const ByteView& v, uint64_t at, const uint8_t (&guid)[16]) {
    return v.Has(size_t(at), 16) && std::memcmp(v.data() + at, guid, 16) == 0;
}
}  // namespace

CFileAsf::CFileAsf() {
    m_ext = "asf";
    m_desc = "ASF, WMA, WMV: Advanced Streaming Format used for Audio/Video";
    m_maxSize = 2199023255551ull;
    m_signatures.push_back({0, {kHeaderObject, kHeaderObject + 16}});
}

bool CFileAsf::CheckHead(CCheckParameter& p) {
    p.m_pHead = kHeaderObject;
    p.m_headLen = 16;
    if (!MatchSignature(p)) return false;
    ByteView v(p.m_pData, p.m_dataLen);
    if (!v.Has(0, kHeaderObjectSize)) return false;
    const uint64_t header_size = v.U64(16);
    const uint32_t objects = v.U32(24);
    if (header_size < kHeaderObjectSize || objects < kMinObjects) return false;

    const char* ext = nullptr;
    uint64_t file_size = 0;
    uint64_t pos = kHeaderObjectSize;
    for (uint32_t i = 0; i < objects && v.Has(size_t(pos), kObjectLook); ++i) {
        const uint64_t size = v.U64(pos + 16);
        if (size < kMinObjectSize) return false;
        if (Is(v, pos, kFilePropertiesObject)) {
            if (size < kMinPropertiesSize) return false;
            file_size = v.U64(pos + kFileSizeField);
            if (file_size < kMinFileSize) return false;
        } else if (Is(v, pos, kStreamPropertiesObject) && size >= kMinPropertiesSize) {
            // A file with any video stream is a video, whatever order its streams come in.
            if (Is(v, pos + kStreamTypeField, kVideoMedia))
                ext = "wmv";
            else if (Is(v, pos + kStreamTypeField, kAudioMedia) && !ext)
                ext = "wma";
        }
        if (size > v.size() - pos) break;  // the next object lies beyond the examined bytes
        pos += size;
    }
    if (file_size == 0) return false;
    // A header running past the examined bytes (a long one, or one near the window's end) is
    // believed once its file-properties object has been read and the file can hold it.
    if (header_size > v.size() && header_size > file_size) return false;
    if (!SetFileSize(p, file_size)) return false;
    if (ext) p.m_pItem->extension = ext;
    return true;
}

}  // namespace kestrel
