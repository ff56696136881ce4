/*
 * Builds office test files in memory as plain byte vectors. Small little-endian writers either
 * append to a vector or overwrite bytes already there, and everything else is composed from them.
 * The Word builder lays out its two streams and passes them to the compound file builder, which
 * returns the offsets along with the bytes so that a test can damage tables or directory entries
 * afterwards. The PowerPoint and Excel helpers return single records to be joined into a stream,
 * while the zip builder produces a whole package. Sizes are narrowed to the width of their field
 * without a check, so inputs must stay small.
 */
#pragma once
// Hand-made office containers for the cases no office suite writes: compound files with chosen
// sector sizes and damaged tables, Word, PowerPoint and Excel streams built record by record, and
// zip packages with chosen entries and declared sizes.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::office_test {

using Bytes = std::vector<uint8_t>;

// Appends the low 16 bits; higher bits of the argument are dropped.
inline void Le16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void Le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Le64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Overwrites in place, so the four bytes must already exist.
inline void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline void AppendText(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
// ASCII (or Latin-1 bytes) as UTF-16LE.
inline Bytes Utf16(const std::u16string& s) {
    Bytes b;
    for (char16_t c : s) Le16(b, c);
    return b;
}

// The first three are allocation table values: end of a chain, unused sector, and a sector holding
// the table itself. kNone has the same value as kFree but stands for a missing link between
// directory entries.
constexpr uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatMark = 0xFFFFFFFD, kNone = 0xFFFFFFFF;

// A compound file: sectors [streams][directory][allocation table], every stream in the big table.
struct Compound {
    Bytes bytes;
    uint32_t ss = 512;
    uint32_t dir_sector = 0, fat_sector = 0;
    std::vector<uint32_t> starts;  // first sector of each stream
    // The header fills the first sector-sized block, so sector 0 starts one block in; with
    // 512-byte sectors, sector 3 is at 2048.
    uint8_t* Sector(uint32_t n) { return bytes.data() + (size_t(n) + 1) * ss; }
    // Works across table sectors because the builder places them one after another. With 512-byte
    // sectors each holds 128 entries, so entry 130 is the third one in the second table sector.
    void SetFat(uint32_t i, uint32_t v) { Put32(Sector(fat_sector + i / (ss / 4)) + (i % (ss / 4)) * 4, v); }
    uint8_t* Entry(uint32_t id) { return Sector(dir_sector) + size_t(id) * 128; }
};

// The shift is 9 for 512-byte or 12 for 4096-byte sectors. The layout is settled first, since the
// header, chains and directory all refer to sector numbers.
inline Compound BuildCompound(const std::vector<std::pair<std::string, Bytes>>& streams, uint16_t shift = 9) {
    Compound c;
    c.ss = 1u << shift;
    const uint32_t per_fat = c.ss / 4;
    uint32_t sectors = 0;
    for (const auto& s : streams) {
        c.starts.push_back(sectors);
        sectors += uint32_t((s.second.size() + c.ss - 1) / c.ss);
    }
    c.dir_sector = sectors;
    // One extra entry for the root: two streams need 384 bytes and one 512-byte sector, four need
    // 640 bytes and two sectors.
    const uint32_t dir_sectors = uint32_t(((streams.size() + 1) * 128 + c.ss - 1) / c.ss);
    sectors += dir_sectors;
    // The table must also describe its own sectors, so it grows until both fit. With 128 entries
    // per sector, 128 other sectors plus 1 do not fit, but 128 plus 2 fit in 256.
    uint32_t fat = 1;
    while (sectors + fat > fat * per_fat) ++fat;
    c.fat_sector = sectors;
    const uint32_t total = sectors + fat;
    c.bytes.assign(size_t(total + 1) * c.ss, 0);
    uint8_t* h = c.bytes.data();
    const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(h, sig, 8);
    Put16(h + 24, 0x3E);
    Put16(h + 26, shift == 12 ? 4 : 3);
    Put16(h + 28, 0xFFFE);
    Put16(h + 30, shift);
    Put16(h + 32, 6);
    Put32(h + 40, shift == 12 ? dir_sectors : 0);
    Put32(h + 44, fat);
    Put32(h + 48, c.dir_sector);
    Put32(h + 56, 0);  // no stream is small: all go through the big table
    Put32(h + 60, kEnd);
    Put32(h + 68, kEnd);
    // The header has room for 109 table sectors and no further list is written. With 512-byte
    // sectors this covers 109 * 128 = 13952 sectors, about 7 MB.
    for (uint32_t i = 0; i < 109; ++i) Put32(h + 76 + 4 * i, i < fat ? c.fat_sector + i : kFree);
    // Everything starts out free; the chains and table marks below then claim their own sectors.
    for (uint32_t i = 0; i < fat * per_fat; ++i) c.SetFat(i, kFree);
    // Links consecutive sectors: start 5 with 3 sectors gives 5 to 6, 6 to 7, and 7 to the end
    // mark. A count of zero writes nothing.
    auto chain = [&](uint32_t start, uint32_t n) {
        for (uint32_t k = 0; k < n; ++k) c.SetFat(start + k, k + 1 < n ? start + k + 1 : kEnd);
    };
    for (size_t i = 0; i < streams.size(); ++i) {
        const auto& data = streams[i].second;
        std::memcpy(c.Sector(c.starts[i]), data.data(), data.size());
        chain(c.starts[i], uint32_t((data.size() + c.ss - 1) / c.ss));
    }
    chain(c.dir_sector, dir_sectors);
    for (uint32_t k = 0; k < fat; ++k) c.SetFat(c.fat_sector + k, kFatMark);
    // The name field is 64 bytes, so a name may have at most 31 characters and its terminator. The
    // stored length counts bytes with the terminator: "1Table" gives 14.
    auto entry = [&](uint32_t id, const std::string& name, uint8_t type, uint32_t right, uint32_t child, uint32_t start,
                     uint64_t size) {
        uint8_t* e = c.Entry(id);
        for (size_t k = 0; k < name.size(); ++k) Put16(e + 2 * k, uint8_t(name[k]));
        Put16(e + 64, uint32_t(name.size() + 1) * 2);
        e[66] = type;
        Put32(e + 68, kNone);
        Put32(e + 72, right);
        Put32(e + 76, child);
        Put32(e + 116, start);
        Put32(e + 120, uint32_t(size));
        Put32(e + 124, uint32_t(size >> 32));
    };
    // The root points to the first stream and each stream to the next through its right link, so
    // the directory tree is a plain list in the order given.
    entry(0, "Root Entry", 5, kNone, streams.empty() ? kNone : 1, kEnd, 0);
    for (uint32_t i = 0; i < streams.size(); ++i)
        entry(i + 1, streams[i].first, 2, i + 1 < streams.size() ? i + 2 : kNone, kNone, c.starts[i],
              streams[i].second.size());
    return c;
}

// A Word stream pair: pieces of 8-bit (Windows-1252) or UTF-16 text behind a file information block.
struct WordPiece {
    std::string text;  // bytes for an 8-bit piece, ASCII/Latin-1 widened for a UTF-16 piece
    bool compressed;
};

// A negative ccp_text stores the real character count; any other value is written as given, so a
// test can claim a length that differs from the text.
inline Compound BuildWordDocument(const std::vector<WordPiece>& pieces, int64_t ccp_text = -1, uint16_t shift = 9) {
    Bytes wd(0x800, 0);
    Put16(&wd[0], 0xA5EC);
    Put16(&wd[10], 0x0200);  // the table stream is 1Table
    Put16(&wd[32], 14);
    Put16(&wd[62], 22);
    std::vector<uint32_t> cps{0}, fcs;
    for (const WordPiece& p : pieces) {
        if (p.compressed) {
            // An 8-bit piece stores twice its byte offset with bit 30 set. The first piece, at
            // 2048, becomes 0x40001000; a UTF-16 piece there would store plain 2048.
            fcs.push_back(uint32_t(wd.size() * 2) | 0x40000000u);
            AppendText(wd, p.text);
        } else {
            fcs.push_back(uint32_t(wd.size()));
            for (char ch : p.text) Le16(wd, uint8_t(ch));
        }
        // Positions count characters, not bytes, and there is one more than there are pieces: "ab"
        // and "cde" give 0, 2, 5.
        cps.push_back(cps.back() + uint32_t(p.text.size()));
    }
    Bytes table = {0x01, 0x02, 0x00, 0xAA, 0xBB, 0x02};  // one property entry, then the piece table
    // The length covers the positions and the 8-byte piece entries but not itself: two pieces give
    // 3 * 4 + 2 * 8 = 28.
    Le32(table, uint32_t(4 + 4 * cps.size() + 8 * fcs.size() - 4));
    for (uint32_t cp : cps) Le32(table, cp);
    for (uint32_t fc : fcs) {
        Le16(table, 0);
        Le32(table, fc);
        Le16(table, 0);
    }
    Put32(&wd[76], uint32_t(ccp_text >= 0 ? ccp_text : cps.back()));
    Put32(&wd[0x1A2], 0);
    // Written once the table is complete, since it is the size of the whole block, property entry
    // included.
    Put32(&wd[0x1A6], uint32_t(table.size()));
    return BuildCompound({{"WordDocument", wd}, {"1Table", table}}, shift);
}

// PowerPoint records: an atom, or a container (version 0xF) around its children.
inline Bytes PptAtom(uint16_t type, const Bytes& body) {
    Bytes b;
    Le16(b, 0);
    Le16(b, type);
    Le32(b, uint32_t(body.size()));
    Append(b, body);
    return b;
}
// The length covers the children with their own headers, so nested containers are built from the
// inside out.
inline Bytes PptContainer(uint16_t type, const std::vector<Bytes>& children) {
    Bytes body;
    for (const Bytes& c : children) Append(body, c);
    Bytes b;
    Le16(b, 0x0F);
    Le16(b, type);
    Le32(b, uint32_t(body.size()));
    Append(b, body);
    return b;
}
// A slide whose one shape's text box holds `atom`.
inline Bytes PptSlide(const Bytes& atom) {
    return PptContainer(
        0x03EE, {PptContainer(0x040C, {PptContainer(0xF002, {PptContainer(0xF004, {PptContainer(0xF00D, {atom})})})})});
}

// A BIFF8 record.
inline Bytes XlsRecord(uint16_t type, const Bytes& body) {
    Bytes b;
    Le16(b, type);
    Le16(b, uint32_t(body.size()));
    Append(b, body);
    return b;
}
inline Bytes XlsCell(uint16_t row, uint16_t col) {
    Bytes b;
    Le16(b, row);
    Le16(b, col);
    Le16(b, 15);  // format
    return b;
}

// A zip package: entries stored or deflated; `declared` overrides the uncompressed size written.
struct ZipEntry {
    std::string name;
    Bytes data;
    bool deflate = true;
    int64_t declared = -1;
};

// The window size of -15 asks zlib for a bare deflate stream without its own header and checksum,
// as zip entries require. The output has the size deflateBound gives, so one call with Z_FINISH
// completes the stream.
inline Bytes RawDeflate(const Bytes& in) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, uLong(in.size())));
    z.next_in = const_cast<Bytes::value_type*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Each entry's local header and data go straight to the output while its directory record collects
// in a second buffer, which is appended once all entries are written.
inline Bytes BuildZip(const std::vector<ZipEntry>& entries) {
    Bytes out, central;
    for (const ZipEntry& e : entries) {
        const Bytes data = e.deflate ? RawDeflate(e.data) : e.data;
        // Taken over the real uncompressed data even when a different size is declared, so only
        // the size field is untrue.
        const uint32_t crc = uint32_t(crc32(0, e.data.data(), uInt(e.data.size())));
        const uint32_t size = e.declared >= 0 ? uint32_t(e.declared) : uint32_t(e.data.size());
        // Noted before the local header is written, because the directory record must point to
        // that header.
        const uint32_t offset = uint32_t(out.size());
        // Both header kinds share most fields in the same order; the directory form adds a version
        // field in front and the comment, disk, attribute and offset fields behind.
        auto header = [&](Bytes& b, bool central_record) {
            Le32(b, central_record ? 0x02014b50 : 0x04034b50);
            if (central_record) Le16(b, 20);
            Le16(b, 20);
            Le16(b, 0);
            Le16(b, e.deflate ? 8 : 0);
            Le32(b, 0);
            Le32(b, crc);
            Le32(b, uint32_t(data.size()));
            Le32(b, size);
            Le16(b, uint32_t(e.name.size()));
            Le16(b, 0);
            if (central_record) {
                Le16(b, 0);
                Le16(b, 0);
                Le16(b, 0);
                Le32(b, 0);
                Le32(b, offset);
            }
            AppendText(b, e.name);
        };
        header(out, false);
        Append(out, data);
        header(central, true);
    }
    // Noted before the directory is appended, as the end record stores where it begins.
    const uint32_t dir_offset = uint32_t(out.size());
    Append(out, central);
    Le32(out, 0x06054b50);
    Le16(out, 0);
    Le16(out, 0);
    Le16(out, uint32_t(entries.size()));
    Le16(out, uint32_t(entries.size()));
    Le32(out, uint32_t(central.size()));
    Le32(out, dir_offset);
    Le16(out, 0);
    return out;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace kestrel::office_test
