/*
 * Assembles NTFS structures byte by byte in memory, so decoders can be tested without a disk
 * image. A RecordBuilder starts with a filled-in header; the attribute calls turn their arguments
 * into bytes and pass them to Raw, which appends them at m_next, so attributes lie in the order of
 * the calls. Build finishes a copy, so the builder itself stays unprotected and can be extended
 * and built again. RecycleInfo and BootSector stand apart and return whole buffers.
 */
#pragma once
// Hand-made NTFS structures for the tests and the fuzzer: 1024-byte file records with the attributes
// the scanner reads, boot sectors and tiny volumes.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace kestrel::ntfs_test {

using Bytes = std::vector<uint8_t>;

// UTF-8 to UTF-16LE bytes (no terminator).
inline Bytes Utf16(std::string_view s) {
    Bytes out;
    auto put = [&](uint32_t u) {
        out.push_back(uint8_t(u));
        out.push_back(uint8_t(u >> 8));
    };
    // i moves on by the sequence length n inside the body. Example: E6 8A A5 gives 6, then 0x18A,
    // then 0x62A5, which is one unit.
    for (size_t i = 0; i < s.size();) {
        uint8_t c = uint8_t(s[i]);
        uint32_t cp;
        int n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if (c < 0xE0) {
            cp = c & 0x1F;
            n = 2;
        } else if (c < 0xF0) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        // The bound on i + k keeps a sequence cut off by the end of the string from reading past
        // it.
        for (int k = 1; k < n && i + k < s.size(); ++k) cp = cp << 6 | (uint8_t(s[i + k]) & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            // Code points above the 16-bit range become a surrogate pair: 0x1F600 leaves 0xF600,
            // hence 0xD83D and 0xDE00.
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

// 2020-01-02 03:04:05 UTC as a FILETIME.
constexpr uint64_t kSampleFileTime = (1577934245ULL + 11644473600ULL) * 10000000ULL;

struct FileNameAttr {
    std::string name;
    // Record number alone; FileName() adds the sequence number in the top 16 bits. 5 is the root
    // directory.
    uint32_t parent = 5;
    uint8_t name_space = 1;  // 1 Win32, 2 DOS, 3 Win32 and DOS
    uint32_t flags = 0x20;
    // These two sizes go into the $FILE_NAME value and are independent of what a $DATA attribute
    // states.
    uint64_t allocated = 0;
    uint64_t real = 0;
    uint64_t created = kSampleFileTime;
    uint64_t modified = kSampleFileTime;
    uint64_t accessed = kSampleFileTime;
};

class RecordBuilder {
public:
    // The update sequence takes bytes 48 to 53: three 16-bit words, the number itself and one
    // saved word per sector. The first attribute therefore starts at 56, the next multiple of 8.
    explicit RecordBuilder(uint32_t number, bool in_use = true, uint16_t usn = 1) : m_usn(usn) {
        m_b.fill(0);
        std::memcpy(m_b.data(), "FILE", 4);
        PutLe16(&m_b[4], 48);
        PutLe16(&m_b[6], 3);
        PutLe16(&m_b[20], 56);
        PutLe16(&m_b[22], in_use ? 1 : 0);
        PutLe32(&m_b[44], number);
    }

    // Moves both the header's pointer and the write position, so call it before adding attributes.
    // An offset below 54 would let Build() overwrite the attribute with the update sequence.
    RecordBuilder& FirstAttribute(uint16_t offset) {
        PutLe16(&m_b[20], offset);
        m_next = offset;
        return *this;
    }

    RecordBuilder& StandardInfo() { return Resident(0x10, Bytes(0x48, 0)); }

    RecordBuilder& FileName(const FileNameAttr& f) {
        Bytes name = Utf16(f.name);
        Bytes v(66, 0);
        PutLe64(&v[0], f.parent | (uint64_t(1) << 48));
        PutLe64(&v[8], f.created);
        PutLe64(&v[16], f.modified);
        PutLe64(&v[24], f.modified);
        PutLe64(&v[32], f.accessed);
        PutLe64(&v[40], f.allocated);
        PutLe64(&v[48], f.real);
        PutLe32(&v[56], f.flags);
        // The length is counted in UTF-16 units and has one byte, so 255 units is the most it can
        // state.
        v[64] = uint8_t(name.size() / 2);
        v[65] = f.name_space;
        v.insert(v.end(), name.begin(), name.end());
        return Resident(0x30, v);
    }

    // A resident attribute at the current position; returns the builder with Last() set to it.
    RecordBuilder& Resident(uint32_t type, const Bytes& value, uint16_t value_offset = 0x18) {
        // The stated length is rounded up to 8: a 300-byte value at 0x18 needs 324 bytes and gets
        // 328. value_offset must be at least 0x18, or the value would overwrite the header fields.
        size_t len = Align8(value_offset + value.size());
        Bytes a(len, 0);
        PutLe32(&a[0], type);
        PutLe32(&a[4], uint32_t(len));
        PutLe16(&a[10], value_offset);
        PutLe32(&a[16], uint32_t(value.size()));
        PutLe16(&a[20], value_offset);
        std::memcpy(&a[value_offset], value.data(), value.size());
        return Raw(a);
    }

    RecordBuilder& NonResident(uint32_t type, const Bytes& runs, uint64_t allocated, uint64_t real) {
        // The extra byte leaves a zero after the runs, so the list is terminated even when the
        // caller gives no end marker.
        size_t len = Align8(0x40 + runs.size() + 1);
        Bytes a(len, 0);
        PutLe32(&a[0], type);
        PutLe32(&a[4], uint32_t(len));
        a[8] = 1;
        PutLe16(&a[10], 0x40);
        PutLe16(&a[32], 0x40);
        PutLe64(&a[40], allocated);
        PutLe64(&a[48], real);
        PutLe64(&a[56], real);
        std::memcpy(&a[0x40], runs.data(), runs.size());
        return Raw(a);
    }

    // Fills the gap up to `offset` with an $OBJECT_ID attribute, which the walks pass over.
    RecordBuilder& PadTo(size_t offset) {
        // Nothing happens if the position is already reached. A gap under 8 bytes is widened to 8
        // to hold type and length, so the next attribute then starts beyond `offset`.
        if (offset > m_next) {
            Bytes a(offset - m_next < 8 ? 8 : offset - m_next, 0);
            PutLe32(&a[0], 0x40);
            PutLe32(&a[4], uint32_t(a.size()));
            Raw(a);
        }
        return *this;
    }

    RecordBuilder& Raw(const Bytes& attr) {
        // Bytes past the record end are dropped while the attribute's stated length stays whole,
        // which lets a test make an attribute that claims more than the record holds.
        m_last = m_next;
        for (size_t i = 0; i < attr.size() && m_next < m_b.size(); ++i) m_b[m_next++] = attr[i];
        return *this;
    }

    size_t Last() const { return m_last; }
    size_t Next() const { return m_next; }

    // The record as it lies on disk: end marker written, sector ends protected by the update sequence.
    std::array<uint8_t, 1024> Build() const {
        std::array<uint8_t, 1024> b = m_b;
        // Written before the sector ends are saved, since the marker may cover them: at 1020 it
        // spans bytes 1020 to 1023. With fewer than 4 bytes left there is no marker.
        if (m_next + 4 <= b.size()) PutLe32(&b[m_next], 0xFFFFFFFF);
        PutLe16(&b[48], m_usn);
        for (int i = 0; i < 2; ++i) {
            size_t end = size_t(i + 1) * 512 - 2;
            // The original bytes at 510 and 1022 must be saved to 50 and 52 before the update
            // sequence number replaces them.
            b[50 + 2 * i] = b[end];
            b[51 + 2 * i] = b[end + 1];
            PutLe16(&b[end], m_usn);
        }
        return b;
    }

private:
    static size_t Align8(size_t n) { return (n + 7) & ~size_t(7); }
    std::array<uint8_t, 1024> m_b;
    size_t m_next = 56;
    size_t m_last = 56;
    uint16_t m_usn;
};

// A recycle bin "$I" file naming `path` (version 1 or 2).
inline Bytes RecycleInfo(int version, std::string_view path) {
    Bytes text = Utf16(path);
    // Version 1 has a 24-byte header and a fixed path field of 520 bytes; version 2 has 28 bytes,
    // the last four counting the path's units with the terminator, so "C:\a.txt" states 9.
    Bytes v(version == 1 ? 24 : 28, 0);
    v[0] = uint8_t(version);
    PutLe64(&v[8], 1234);
    PutLe64(&v[16], kSampleFileTime);
    if (version == 2) PutLe32(&v[24], uint32_t(text.size() / 2 + 1));
    v.insert(v.end(), text.begin(), text.end());
    v.push_back(0);
    v.push_back(0);
    if (version == 1) v.resize(24 + 520, 0);
    return v;
}

// A 512-byte NTFS boot sector.
inline std::array<uint8_t, 512> BootSector(uint16_t bytes_per_sector, uint8_t sectors_per_cluster,
                                           uint64_t total_sectors, uint64_t mft_cluster) {
    // Fields not set here stay zero. The values are stored unchecked, so tests can pass impossible
    // sizes.
    std::array<uint8_t, 512> b{};
    const uint8_t head[] = {0xEB, 0x52, 0x90, 'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
    std::memcpy(b.data(), head, sizeof head);
    PutLe16(&b[11], bytes_per_sector);
    b[13] = sectors_per_cluster;
    PutLe64(&b[40], total_sectors);
    PutLe64(&b[48], mft_cluster);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

}  // namespace kestrel::ntfs_test
