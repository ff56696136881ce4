// The audio and video checkers: files made by ffmpeg and hand-made files are found at their sectors
// with their extension and size and recovered whole; near-misses are refused; hostile headers give
// nothing or a bounded find, without crash or hang.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "checker_sweep.h"
#include "filetypes/checkers/media_asf.h"
#include "filetypes/checkers/media_flv.h"
#include "filetypes/checkers/media_mkv.h"
#include "filetypes/checkers/media_mov.h"
#include "filetypes/checkers/media_mp3.h"
#include "filetypes/checkers/media_riff.h"
#include "filetypes/checkers/media_swf.h"

using namespace kestrel;
using namespace kestrel::testing;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The seven checkers in their registry order, with the sweep's index over them.
struct MediaCheckers {
    // The checkers are plain members and the list below holds their addresses, so a copy of this
    // struct would still point into the one it was copied from. Keep it where it was made.
    CFileMp3 mp3;
    CFileRiff riff;
    CFileSwf swf;
    CFileFlv flv;
    CFileAsf asf;
    CFileMkv mkv;
    CFileMov mov;
    std::vector<CBaseType*> list{&mp3, &riff, &swf, &flv, &asf, &mkv, &mov};
    SignatureIndex index;
    // The constructor body runs after the seven checkers and the list are built, so the index is
    // made over finished objects.
    MediaCheckers() { index.Build(std::span<CBaseType* const>(list)); }
    // Compares with the extension stored in the checker itself, not with the one a check writes
    // into an item. A find may carry an extension that no checker has as its own. Then the result
    // is null and the callers fall back on kDefaultMaxSize.
    CBaseType* ByExt(const std::string& ext) {
        for (CBaseType* c : list)
            if (c->m_ext == ext) return c;
        return nullptr;
    }
};

// `more` must not be `b` itself, since a vector may not insert a range of its own elements.
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// Stops at the first zero byte of the text, so a zero that belongs to a format has to be pushed on
// its own, as ApeTag does after its key.
void Append(Bytes& b, const char* text) { b.insert(b.end(), text, text + std::strlen(text)); }
// Lowest byte first: 0x01020304 becomes 04 03 02 01.
void Le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Le64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Highest byte first: 0x01020304 becomes 01 02 03 04.
void Be32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
void Be64(Bytes& b, uint64_t v) {
    for (int i = 7; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
// The generator comes by reference, so successive calls go on with its sequence and do not repeat
// the same sectors.
void RandomSectors(Bytes& disk, std::mt19937& rng, size_t n) {
    for (size_t i = 0; i < n * 512; ++i) disk.push_back(uint8_t(rng()));
}

// `file` at sector `sector` of a disk of random bytes, zeros from its end to the next sector boundary
// and one zero sector after it (the slack a file system leaves), then random bytes again.
Bytes Plant(const Bytes& file, size_t sector = 3, uint32_t seed = 1) {
    // A fixed seed gives the same disk on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    Bytes disk;
    // Puts the file at byte `sector` * 512, with the default at 1536. FindAlone and the tests look
    // it up at that very position.
    RandomSectors(disk, rng, sector);
    Append(disk, file);
    // Rounds up to a sector, then adds one. A file of 1,000 bytes at sector 3 ends at 2536, the
    // rounding takes that to 3072 and the zero sector to 3584. A file that already ends on a
    // boundary still gets its full zero sector.
    disk.resize((disk.size() + 511) / 512 * 512 + 512, 0);
    RandomSectors(disk, rng, 8);
    return disk;
}

// Builds a new set of checkers for each call, so nothing a checker may keep from one sweep reaches
// the next. Finds at other positions are passed over without complaint; a test that cares about
// them has to sweep by itself.
std::optional<Found> FindAt(const Bytes& disk, int64_t pos) {
    MediaCheckers set;
    for (const Found& f : SweepMemory(disk, set.index))
        if (f.pos == pos) return f;
    return std::nullopt;
}

// The position repeats Plant's default sector, so the two must change together.
std::optional<Found> FindAlone(const Bytes& file) { return FindAt(Plant(file), 3 * 512); }

// The bytes a recovery of `f` writes, up to the file's true length, are the file.
::testing::AssertionResult RecoversWhole(const Bytes& disk, const Found& f, const Bytes& file) {
    // Only a size that is too small fails here. A larger one passes, because a find may take in
    // some of the slack after the file; tests that want the exact size compare it themselves.
    if (f.size < int64_t(file.size()))
        return ::testing::AssertionFailure() << "size " << f.size << " < " << file.size();
    // Reads file.size() bytes of the disk from the find's position on, so the disk has to hold the
    // whole of `file` there.
    if (!std::equal(file.begin(), file.end(), disk.begin() + f.pos))
        return ::testing::AssertionFailure() << "bytes differ";
    return ::testing::AssertionSuccess();
}

// Whether the header check of `checker` accepts `head` as the sweep offers it (a window's worth).
bool HeadAccepts(CBaseType& checker, const Bytes& head) {
    // A head shorter than the window is followed by zeros, and a longer one is cut to the window.
    // A checker that looks past the end of a short head therefore meets zeros, not the end of its
    // data.
    Bytes window(kCheckWindowLength, 0);
    std::copy(head.begin(), head.begin() + std::min(head.size(), window.size()), window.begin());
    CFileItemData item;
    CCheckParameter p;
    p.m_pItem = &item;
    p.m_pData = window.data();
    // The full window is declared, padding included, so these cases do not cover a header that
    // runs into the end of the data.
    p.m_dataLen = uint32_t(window.size());
    return TryCheckHead(checker, p);
}

// A file that can't be opened gives an empty vector and no error; the size check in the ffmpeg
// tests would show it.
Bytes ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// ---- hand-made files ----

// `count` MPEG frames with the header bytes h1 h2 h3 after 0xFF, filled with a byte that is no sync.
Bytes Mp3Frames(int count, uint8_t h1 = 0xFB, uint8_t h2 = 0x90, uint8_t h3 = 0x64) {
    const uint8_t h[4] = {0xFF, h1, h2, h3};
    // Takes the length from the checker's own table, so the frames lie where the checker expects
    // them. The default header gives 417 bytes, which is why a near-miss case below patches the
    // second frame at offset 417.
    const uint32_t length = CFileMp3::FrameLength(h);
    const uint32_t n = length ? length : 384;  // layer I, which the checker does not measure
    Bytes b;
    for (int i = 0; i < count; ++i) {
        b.insert(b.end(), h, h + 4);
        // The four header bytes are already in, so only n - 4 more are added. Forty default frames
        // make 40 * 417 = 16,680 bytes.
        b.resize(b.size() + n - 4, 0x55);
    }
    return b;
}

// `total` counts the ten header bytes. It must be at least 14 to leave room for the frame name
// written at offset 10, and its body must stay below 2^28 to fit the size field.
Bytes Id3Tag(uint8_t version, uint32_t total, uint8_t flags = 0) {
    Bytes b = {'I', 'D', '3', version, 0, flags};
    uint32_t body = total - 10;
    // The size is stored seven bits to a byte with the top bit clear, so it can't look like an
    // MPEG sync. A total of 4,096 has a body of 4,086, written as 00 00 1F 76.
    for (int shift = 21; shift >= 0; shift -= 7) b.push_back(uint8_t((body >> shift) & 0x7F));
    b.resize(total, 0);
    std::memcpy(b.data() + 10, "TIT2", 4);
    return b;
}

Bytes Id3v1() {
    Bytes b;
    Append(b, "TAGKestrel test tone");
    // An ID3v1 tag is 128 bytes long and sits at the very end of a file, so the tests append it
    // last.
    b.resize(128, 0);
    // The last byte is the genre; 255 stands for none.
    b[127] = 0xFF;
    return b;
}

Bytes ApeTag(size_t extra = 0) {
    // `extra` lengthens the value, and the size fields below are computed from it, so the tag
    // stays consistent at each length.
    const std::string value = "Kestrel" + std::string(extra, 'k');
    Bytes items;
    Le32(items, uint32_t(value.size()));
    Le32(items, 0);
    // An item is the value's length, its flags, the key with a closing zero, and the value. With
    // no extra that is 4 + 4 + 5 + 1 + 7 = 21 bytes.
    Append(items, "Title");
    items.push_back(0);
    Append(items, value.c_str());
    auto header = [&](uint32_t flags) {
        Bytes h;
        Append(h, "APETAGEX");
        Le32(h, 2000);
        // The header itself is not counted. For 21 bytes of items the field says 53, while the
        // whole tag is 32 + 21 + 32 = 85 bytes. The field lies at offset 12, where the hostile
        // test overwrites it.
        Le32(h, uint32_t(items.size() + 32));  // items and footer
        Le32(h, 1);
        Le32(h, flags);
        h.resize(32, 0);
        return h;
    };
    // Header and footer differ only in their flags: bit 29 marks the header, and bit 31 says in
    // both that the tag has one.
    Bytes b = header(0xA0000000u);
    Append(b, items);
    Append(b, header(0x80000000u));
    return b;
}

Bytes Lyrics3v2(size_t extra = 0) {
    Bytes b;
    Append(b,
           "LYRICSBEGININD00002"
           "10LYR00011Hello there");
    // The filler goes inside the block, ahead of its closing mark, so the mark stays the last
    // thing in the block.
    b.resize(b.size() + extra, '.');
    Append(b, "000044LYRICS200");
    return b;
}

// This older form has no size field. Its end is known only by the closing mark, so a checker has
// to search for it; the hostile test leaves that mark out.
Bytes Lyrics3v1(size_t extra = 0) {
    Bytes b;
    Append(b, "LYRICSBEGIN[00:01]Hello there\r\n[00:02]and goodbye");
    b.resize(b.size() + extra, '.');
    Append(b, "LYRICSEND");
    return b;
}

// One music program's trailer block: the picture-record form (four blanks) or the marked form,
// closed by the maker's name or by an ID3v1 tag.
Bytes TrailerBlock(bool marked, bool brava, uint32_t picture = 100) {
    // `c` is where the picture record starts: at once in the plain form, after a block of 256
    // bytes in the marked one. The offsets below all count from it.
    const uint32_t c = marked ? 256 : 0;
    Bytes b;
    if (marked) {
        Append(b, "18273645");
        b.resize(c, 0);
    }
    Append(b, "    ");
    // The picture's length follows the four blanks. In the plain form it lies at offset 4, where
    // the hostile test writes its 4 GiB.
    Le32(b, picture);
    b.resize(c + 8 + picture, 0x33);
    b.insert(b.end(), 4, 0);
    Append(b, "18273645");
    b.insert(b.end(), 2, 0);
    // `e` is 280 bytes past the end of the picture, and the closing part starts 7,936 bytes after
    // that. In the plain form with a picture of 100 bytes, `e` is 388 and the closing part starts
    // at 8324.
    const size_t e = c + 8 + picture + 280;
    b.resize(e + 7936, 0x20);
    if (brava) {
        Append(b, "Brava Software Inc.");
        // The name is padded with blanks to 48 bytes, which gives 8,372 bytes for the plain form
        // with a picture of 100. The other ending adds the 128 bytes of an ID3v1 tag.
        b.resize(e + 7936 + 48, 0x20);
    } else {
        Append(b, Id3v1());
    }
    return b;
}

// `body` leaves out the form type, while the size field counts it and the file has eight bytes
// more than the field says. A body of 996 gives a field of 1,000 and a file of 1,008 bytes.
Bytes Riff(const char* id, const char* form, uint32_t body, bool big_endian = false, uint8_t fill = 0x41) {
    Bytes b;
    Append(b, id);
    // Only the size field changes its byte order; the caller picks the matching id.
    if (big_endian)
        Be32(b, body + 4);
    else
        Le32(b, body + 4);  // the form type and the body
    Append(b, form);
    // Sets the total length whatever the form's length was. A form of eight letters such as "IDF
    // LIST" takes up the first four bytes of the body, so such a call needs a body of at least
    // four.
    b.resize(12 + body, fill);
    return b;
}

// The result is eight bytes longer than `body`, whether that is odd or even; no pad byte is added.
Bytes Chunk(const char* id, const Bytes& body) {
    Bytes b;
    Append(b, id);
    Le32(b, uint32_t(body.size()));
    Append(b, body);
    return b;
}

// An AVI whose first chunk holds the headers and a movie list, with OpenDML extension chunks after it.
Bytes AviWithExtensions(int extensions, size_t extra = 0) {
    Bytes hdrl;
    Append(hdrl, "hdrl");
    Append(hdrl, Chunk("avih", Bytes(56, 0)));
    Bytes movi;
    Append(movi, "movi");
    // `extra` grows the frame data of the first chunk, and the sizes of the chunks around it
    // follow because each is built from its finished content.
    Append(movi, Chunk("00db", Bytes(3000 + extra, 0x11)));
    Bytes body;
    Append(body, "AVI ");
    Append(body, Chunk("LIST", hdrl));
    Append(body, Chunk("LIST", movi));
    // `body` begins with the form type, so the outer size counts it as RIFF requires.
    Bytes b = Chunk("RIFF", body);
    for (int i = 0; i < extensions; ++i) {
        Bytes x;
        Append(x, "AVIX");
        // The list has to be complete before it is wrapped, as Chunk takes its size from the body.
        // One extension comes to 70,032 bytes: 70,000 of data and 32 of nested headers.
        Append(x, Chunk("LIST", [] {
                   Bytes m;
                   Append(m, "movi");
                   Append(m, Chunk("00db", Bytes(70000, 0x22)));
                   return m;
               }()));
        Append(b, Chunk("RIFF", x));
    }
    return b;
}

// An AVI whose first chunk ends with an empty movie list; the stream chunks follow it.
Bytes AviStream(int frames, size_t extra = 0) {
    // The list holds its type and nothing else. It has to stay the last thing in the first chunk,
    // since that makes "movi" the chunk's last four bytes, which one test overwrites.
    Bytes movi;
    Append(movi, "movi");
    Bytes hdrl;
    Append(hdrl, "hdrl");
    // Here `extra` goes into the main header, because the movie list must stay empty.
    Append(hdrl, Chunk("avih", Bytes(56 + extra, 0)));
    Bytes body;
    Append(body, "AVI ");
    Append(body, Chunk("LIST", hdrl));
    Append(body, Chunk("LIST", movi));
    Bytes b = Chunk("RIFF", body);
    // These chunks come after the end that the RIFF size gives. That size covers the first 100
    // bytes (with no extra), and each frame adds 908 more, so the checker can reach them only by
    // walking on.
    for (int i = 0; i < frames; ++i) Append(b, Chunk("00db", Bytes(900, 0x44)));
    return b;
}

// Bits written most significant first.
struct BitWriter {
    Bytes out;
    // Starts as if a byte had just been filled, so the first bit written opens a new one.
    int used = 8;
    void Put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (used == 8) {
                out.push_back(0);
                used = 0;
            }
            // Bits left unwritten in the last byte stay zero, which pads the output to a whole
            // byte. Put(15, 5) leaves 0x78, with the next bit due at 0x04.
            if ((v >> i) & 1) out.back() |= uint8_t(0x80 >> used);
            ++used;
        }
    }
};

// The part of a Flash movie after its 8-byte header: stage, frame rate and count, and a few tags.
Bytes SwfBody(int32_t xmin, int32_t xmax, int32_t ymin, int32_t ymax, size_t padding = 1500) {
    BitWriter w;
    // The width of each rectangle field. The fields are signed, so 15 bits hold -16,384 to 16,383,
    // enough for the stages used here. A wider stage would be cut by the mask below without
    // notice.
    const int n = 15;
    w.Put(n, 5);
    // The mask keeps the two's complement within the field: -8,000 becomes 24,768, whose top bit
    // is set and so reads back as negative. Five bits and four fields make 65 bits, or nine bytes.
    for (int32_t v : {xmin, xmax, ymin, ymax}) w.Put(uint32_t(v) & ((1u << n) - 1), n);
    Bytes b = w.out;
    b.insert(b.end(), {0x00, 0x0C, 0x01, 0x00});        // 12 frames a second, one frame
    b.insert(b.end(), {0x43, 0x02, 0xFF, 0xFF, 0xFF});  // SetBackgroundColor white
    // DefineBinaryData (tag 87, long form) to give the movie some weight.
    b.insert(b.end(), {0xFF, 0x15});
    // The long form's 32-bit length also counts the character id of two bytes and the four
    // reserved bytes that follow: 1,506 for the default padding.
    Le32(b, uint32_t(padding + 6));
    b.insert(b.end(), {0x01, 0x00, 0, 0, 0, 0});
    b.resize(b.size() + padding, 0x5A);
    b.insert(b.end(), {0x40, 0x00, 0x00, 0x00});  // ShowFrame, End
    return b;
}

Bytes Fws(uint8_t version, const Bytes& body) {
    Bytes b = {'F', 'W', 'S', version};
    // The length field counts the eight header bytes. The default body has 1,534 bytes, so the
    // field and the file both come to 1,542.
    Le32(b, uint32_t(8 + body.size()));
    Append(b, body);
    return b;
}

// The checksum that closes a zlib stream. The first sum starts at 1, so empty data gives 1, and
// the second must add the first after it has taken in the new byte.
uint32_t Adler32(const Bytes& d) {
    uint32_t a = 1, s = 0;
    for (uint8_t c : d) {
        a = (a + c) % 65521;
        s = (s + a) % 65521;
    }
    return (s << 16) | a;
}

// A compressed Flash movie whose zlib stream holds the body in one stored block.
Bytes Cws(uint8_t version, const Bytes& body) {
    Bytes b = {'C', 'W', 'S', version};
    // The field holds the length of the plain movie. The compressed file is 11 bytes longer, as a
    // stored block saves nothing and the zlib framing is added.
    Le32(b, uint32_t(8 + body.size()));
    // The two zlib header bytes, then a byte that marks the last block and its type as stored. The
    // first one, at offset 8, is what the "not deflate" case changes.
    b.insert(b.end(), {0x78, 0x01, 0x01});
    // A stored block has a 16-bit length, so `body` may have at most 65,535 bytes. Its complement
    // follows the length as a check.
    const uint16_t n = uint16_t(body.size());
    b.insert(b.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
    Append(b, body);
    // The checksum is the one number here written highest byte first.
    Be32(b, Adler32(body));
    return b;
}

Bytes FlvTag(uint8_t type, uint32_t size, uint8_t fill) {
    // The size has 24 bits, so it must stay below 16 MiB. A size of 70,000 is written as 01 11 70.
    // The timestamp and stream id after it stay zero, which makes a header of 11 bytes.
    Bytes t = {type, uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), 0, 0, 0, 0, 0, 0, 0};
    t.resize(11 + size, fill);
    return t;
}

Bytes Flv(const std::vector<std::pair<uint8_t, uint32_t>>& tags) {
    Bytes b = {'F', 'L', 'V', 1, 0x05, 0, 0, 0, 9};
    // Each tag is followed by its length, and the first one is preceded by a length of zero, so
    // the file holds 13 bytes before its first tag.
    Be32(b, 0);
    for (auto [type, size] : tags) {
        Append(b, FlvTag(type, size, uint8_t(0x10 + type)));
        // Counts the tag's header as well: 311 for a tag with 300 bytes of data.
        Be32(b, size + 11);
    }
    return b;
}

// ASF objects.
const uint8_t kAsfHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kAsfFileProps[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                   0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const uint8_t kAsfStreamProps[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                     0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const uint8_t kAsfAudio[16] = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                               0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
const uint8_t kAsfVideo[16] = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                               0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
const uint8_t kAsfPadding[16] = {0x74, 0xD4, 0x06, 0x18, 0xDF, 0xCA, 0x09, 0x45,
                                 0xA4, 0xBA, 0x9A, 0xAB, 0xCB, 0x96, 0xAA, 0xE8};
const uint8_t kAsfData[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                              0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

Bytes AsfObject(const uint8_t (&guid)[16], const Bytes& body) {
    Bytes b(guid, guid + 16);
    // The size of an object includes its GUID and the size field itself: a body of 80 bytes gives
    // 104.
    Le64(b, 24 + body.size());
    Append(b, body);
    return b;
}

// An ASF file: file properties, one stream per entry of `streams`, a padding object of `padding`
// bytes, and a data object of `payload` bytes; the file size field says its length unless given.
Bytes Asf(const std::vector<const uint8_t*>& streams, size_t padding, size_t payload,
          std::optional<uint64_t> file_size = std::nullopt) {
    Bytes objects;
    size_t props_at = 0;
    {
        Bytes body(80, 0);  // file id, file size at 16 of the body, dates, counts, flags, sizes
        // File properties come first, so this is 0. The near-miss cases rely on it when they patch
        // the object at offset 30 and the file size at offset 70.
        props_at = objects.size();
        Append(objects, AsfObject(kAsfFileProps, body));
    }
    for (const uint8_t* type : streams) {
        // A stream's type is the GUID at the start of its body, so the entries of `streams` decide
        // whether the file counts as audio or video.
        Bytes body(type, type + 16);
        body.resize(54, 0);
        Append(objects, AsfObject(kAsfStreamProps, body));
    }
    Append(objects, AsfObject(kAsfPadding, Bytes(padding, 0)));
    Bytes b(kAsfHeader, kAsfHeader + 16);
    // The header's own 30 bytes are a GUID of 16, a size of 8, a count of 4 and two single bytes.
    // The hostile test overwrites the size at offset 16 and the count at 24.
    Le64(b, 30 + objects.size());
    // The two extra objects are the file properties and the padding.
    Le32(b, uint32_t(2 + streams.size()));
    b.push_back(1);
    b.push_back(2);
    Append(b, objects);
    Bytes data(26, 0);
    data.resize(26 + payload, 0x77);
    Append(b, AsfObject(kAsfData, data));
    // The length is known only now that the data object is in place, so the field is filled in
    // last. A given file size of 0 is used as it is, because the optional then holds a value.
    const uint64_t size = file_size.value_or(b.size());
    // The field lies 40 bytes into the properties object: 24 of object header and 16 of file id.
    for (int i = 0; i < 8; ++i) b[30 + props_at + 40 + i] = uint8_t(size >> (8 * i));
    return b;
}

// EBML: an element with a one-byte size (or the given size bytes), and a Matroska file.
Bytes Ebml(std::initializer_list<uint8_t> id, const Bytes& body) {
    Bytes b(id);
    // One byte holds a marker bit and seven bits of size. The body may have at most 126 bytes,
    // since a size of 127 would set all bits and mean unknown.
    b.push_back(uint8_t(0x80 | body.size()));
    Append(b, body);
    return b;
}

// A Matroska file; its segment size is written in 8 bytes, or in `size_bytes` when given (all
// value bits set: unknown).
Bytes Mkv(const char* doc_type, size_t payload, bool unknown_size = false, int size_bytes = 8) {
    Bytes header;
    Append(header, Ebml({0x42, 0x86}, {1}));
    Append(header, Ebml({0x42, 0xF7}, {1}));
    Append(header, Ebml({0x42, 0x82}, Bytes(doc_type, doc_type + std::strlen(doc_type))));
    Append(header, Ebml({0x42, 0x87}, {4}));
    Bytes b = {0x1A, 0x45, 0xDF, 0xA3, uint8_t(0x80 | header.size())};
    Append(b, header);
    b.insert(b.end(), {0x18, 0x53, 0x80, 0x67});
    // With n size bytes there are 7 * n value bits. An unknown size in one byte comes out as FF,
    // in eight bytes as 01 and seven times FF.
    const uint64_t value = unknown_size ? (uint64_t(1) << (7 * size_bytes)) - 1 : payload;
    // The position of the first set bit tells how many bytes the size has. For a payload of 3,000
    // (0x0BB8) in two bytes the marker is 0x40, giving 4B B8. The payload has to fit the value
    // bits, or it would spill into the marker.
    b.push_back(uint8_t((0x80 >> (size_bytes - 1)) | (value >> (8 * (size_bytes - 1)))));
    for (int i = size_bytes - 2; i >= 0; --i) b.push_back(uint8_t(value >> (8 * i)));
    b.resize(b.size() + payload, 0x66);
    return b;
}

Bytes Atom(const char* type, size_t body, uint8_t fill = 0) {
    Bytes b;
    // An atom's size includes its header of eight bytes, so an empty atom says 8.
    Be32(b, uint32_t(8 + body));
    Append(b, type);
    b.resize(8 + body, fill);
    return b;
}

// Only the header of an atom that claims `size` bytes.
Bytes AtomHead(const char* type, uint32_t size) {
    // Lets a test claim a size that the bytes behind it don't bear out, and build nested atoms one
    // header at a time.
    Bytes b;
    Be32(b, size);
    Append(b, type);
    return b;
}

// `size` is the whole atom and must be at least 12, so that the brand fits at offset 8. The rest
// of the atom is zeros.
Bytes Ftyp(const char* brand, size_t size = 20) {
    Bytes b = Atom("ftyp", size - 8);
    std::memcpy(b.data() + 8, brand, 4);
    return b;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) Append(b, p);
    return b;
}

// The file make(extra) with the extra bytes that bring its length to a whole number of sectors, so
// that a size short by even one byte shows as one sector less.
template <class Make>
Bytes Aligned(Make make) {
    // `make` runs twice, so it has to give the same file each time and grow by exactly one byte
    // for each extra one. A base of 1,000 bytes asks for 24 more; a base of 1,024 asks for none.
    const size_t base = make(size_t(0)).size();
    return make((512 - base % 512) % 512);
}

// ---- real files ----

class FfmpegFiles : public ::testing::Test {
protected:
    // `ext` is what the checker is expected to name the file, which need not be the ending of
    // `file`: tone.m4a is expected as m4p, and both.asf as wmv.
    struct Sample {
        const char* file;
        const char* ext;
        const char* args;
    };
    static const std::vector<Sample>& Samples() {
        static const std::string tone = "-f lavfi -i sine=frequency=440:duration=3 ";
        static const std::string clip = "-f lavfi -i testsrc=size=160x120:rate=10:duration=2 ";
        static const std::vector<std::string> args = {
            tone + "-c:a libmp3lame -metadata title=Kestrel -write_id3v1 1",
            tone + "-c:a libmp3lame -id3v2_version 0 -write_xing 0",
            tone + "-c:a libmp3lame -id3v2_version 0",
            tone + "-c:a libmp3lame -ar 22050 -id3v2_version 0 -write_xing 0",
            tone,
            clip + "-c:v mpeg4",
            clip + tone + "-c:v flv1 -c:a libmp3lame -ar 44100",
            tone + "-c:a wmav2",
            clip + "-c:v wmv2",
            clip + tone + "-c:v msmpeg4 -c:a wmav2",
            clip + "-c:v mpeg4",
            tone + "-c:a libopus",
            clip + "-c:v mpeg4",
            clip + "-c:v mpeg4",
            clip + "-c:v h263 -s 176x144",
            clip + "-c:v h263 -s 176x144 -f 3g2",
            tone + "-c:a aac",
            "-f lavfi -i testsrc=size=64x48 -frames:v 1 -c:v jpeg2000 -update 1",
            clip + "-c:v flv1 -f swf",
        };
        // Takes the arguments by index, so a new entry must go into the same place in both lists.
        // The pointers stay valid because `args` is static and constant.
        static const std::vector<Sample> samples = {
            {"id3.mp3", "mp3", args[0].c_str()},   {"frames.mp3", "mp3", args[1].c_str()},
            {"xing.mp3", "mp3", args[2].c_str()},  {"mpeg2.mp3", "mp3", args[3].c_str()},
            {"tone.wav", "wav", args[4].c_str()},  {"clip.avi", "avi", args[5].c_str()},
            {"clip.flv", "flv", args[6].c_str()},  {"tone.wma", "wma", args[7].c_str()},
            {"clip.wmv", "wmv", args[8].c_str()},  {"both.asf", "wmv", args[9].c_str()},
            {"clip.mkv", "mkv", args[10].c_str()}, {"tone.webm", "webm", args[11].c_str()},
            {"clip.mp4", "mp4", args[12].c_str()}, {"clip.mov", "mov", args[13].c_str()},
            {"clip.3gp", "3gp", args[14].c_str()}, {"clip.3g2", "3g2", args[15].c_str()},
            {"tone.m4a", "m4p", args[16].c_str()}, {"pic.jp2", "jp2", args[17].c_str()},
            {"clip.swf", "swf", args[18].c_str()},
        };
        return samples;
    }
    static void SetUpTestSuite() {
        // Returns with s_ready false and s_failed empty, which SetUp takes as a reason to skip and
        // not as a failure.
        if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) return;
        s_dir = fs::temp_directory_path() / ("kestrel_media_" + std::to_string(getpid()));
        fs::create_directories(s_dir);
        for (const Sample& s : Samples()) {
            // ffmpeg is kept from reading the test's input, and the sample's name is taken
            // relative to the new folder.
            std::string cmd = "cd '" + s_dir.string() + "' && ffmpeg -nostdin -hide_banner -loglevel error -y " +
                              s.args + " '" + s.file + "' 2>/dev/null";
            if (std::system(cmd.c_str()) != 0) {
                // The first sample that can't be made ends the setup. Its name turns each test of
                // the suite into a failure, so an ffmpeg without one of the encoders is not passed
                // over.
                s_failed = s.file;
                return;
            }
            // Filled in the order of Samples(), so one index serves both.
            s_files.push_back(ReadFile(s_dir / s.file));
        }
        s_ready = true;
    }
    static void TearDownTestSuite() {
        // With the error code, a failed removal is ignored and doesn't throw out of the teardown.
        std::error_code ec;
        if (!s_dir.empty()) fs::remove_all(s_dir, ec);
    }
    void SetUp() override {
        // The order matters: the skip is for a missing ffmpeg alone, and the assertion after it
        // catches a sample that could not be made.
        if (!s_ready && s_failed.empty()) GTEST_SKIP() << "ffmpeg is needed to make the sample media files";
        ASSERT_TRUE(s_ready) << "ffmpeg could not make " << s_failed;
    }
    // Static, because the files are made once for the suite while each test gets its own fixture
    // object.
    static inline fs::path s_dir;
    static inline bool s_ready = false;
    static inline std::string s_failed;
    static inline std::vector<Bytes> s_files;
};

// Each file alone, at a sector inside a window and at the last sector of a window (where the
// header check sees only 512 bytes of it).
TEST_F(FfmpegFiles, EachFileIsFoundWithItsExtensionAndSize) {
    const size_t window_sectors = kCheckWindowLength / 512;
    for (size_t i = 0; i < Samples().size(); ++i) {
        const Bytes& file = s_files[i];
        // The second position below puts just the first 512 bytes in one window, so a shorter file
        // would not test that split.
        ASSERT_GT(file.size(), 512u) << Samples()[i].file;
        for (size_t sector : {size_t(3), window_sectors - 1}) {
            // Another seed for each file gives it different surroundings.
            Bytes disk = Plant(file, sector, uint32_t(i + 1));
            auto found = FindAt(disk, int64_t(sector * 512));
            ASSERT_TRUE(found.has_value()) << Samples()[i].file << " at sector " << sector;
            EXPECT_EQ(found->ext, Samples()[i].ext) << Samples()[i].file;
            EXPECT_EQ(found->size, int64_t(file.size())) << Samples()[i].file << " of " << file.size() << " bytes";
            EXPECT_TRUE(RecoversWhole(disk, *found, file)) << Samples()[i].file;
        }
    }
}

// Every file planted at its sector among random and zero sectors, all found in one sweep.
TEST_F(FfmpegFiles, CarvingADiskYieldsEveryPlantedFile) {
    std::mt19937 rng(7);
    Bytes disk;
    std::vector<size_t> at;
    for (const Bytes& file : s_files) {
        // Between 1 and 150 random sectors, then up to two zero sectors. Both are whole sectors,
        // so the position noted next is on a sector boundary.
        RandomSectors(disk, rng, 1 + rng() % 150);
        disk.resize(disk.size() + 512 * (rng() % 3), 0);
        at.push_back(disk.size());
        Append(disk, file);
        disk.resize((disk.size() + 511) / 512 * 512 + 512, 0);
    }
    RandomSectors(disk, rng, 100);
    MediaCheckers set;
    const std::vector<Found> found = SweepMemory(disk, set.index);
    for (size_t i = 0; i < s_files.size(); ++i) {
        // Position, extension and size must all match for a planted file to count as found.
        // Further finds in the random sectors don't fail the test.
        Found want{int64_t(at[i]), Samples()[i].ext, int64_t(s_files[i].size())};
        auto it = std::find(found.begin(), found.end(), want);
        // Stops the test here, since the next line would otherwise use the end iterator.
        ASSERT_NE(it, found.end()) << Samples()[i].file << " at " << at[i];
        EXPECT_TRUE(RecoversWhole(disk, *it, s_files[i])) << Samples()[i].file;
    }
}

// A file whose last bytes are the last bytes of the scanned area is found whole.
TEST_F(FfmpegFiles, FilesEndingAtTheAreaEndAreFound) {
    for (size_t i = 0; i < Samples().size(); ++i) {
        std::mt19937 rng{uint32_t(i)};
        Bytes disk;
        RandomSectors(disk, rng, 5);
        // No padding follows, so the file's last byte is also the disk's last one, and any read
        // beyond the file would leave the area.
        Append(disk, s_files[i]);
        auto found = FindAt(disk, 5 * 512);
        ASSERT_TRUE(found.has_value()) << Samples()[i].file;
        EXPECT_EQ(found->size, int64_t(s_files[i].size())) << Samples()[i].file;
    }
}

// Corrupted and cut copies of the real files: no crash, no hang, nothing larger than its checker
// allows.
TEST_F(FfmpegFiles, CorruptedHeadersNeverOverreach) {
    MediaCheckers set;
    std::mt19937 rng(11);
    for (size_t i = 0; i < s_files.size(); ++i) {
        for (int round = 0; round < 40; ++round) {
            // Each round damages a new copy, so the changes don't pile up.
            Bytes file = s_files[i];
            const size_t head = std::min<size_t>(file.size(), 1024);
            // Changes one to eight bytes among the first 1,024; the same byte may be hit twice.
            for (int k = 0; k < 1 + round % 8; ++k) file[rng() % head] = uint8_t(rng());
            // Every fifth round also cuts the damaged copy to fewer bytes than the header range,
            // possibly to none.
            if (round % 5 == 4) file.resize(rng() % head);  // cut inside the header
            for (const Found& f : SweepMemory(Plant(file, 1 + round % 3, uint32_t(round)), set.index)) {
                CBaseType* owner = set.ByExt(f.ext);
                const uint64_t max = owner ? owner->m_maxSize : kDefaultMaxSize;
                // A size may exceed the limit by the rounding to whole sectors. A limit of 1,000
                // allows 1,024, and one of 1,024 allows 1,536.
                EXPECT_LE(uint64_t(f.size), (max / 512 + 1) * 512) << Samples()[i].file << " round " << round;
            }
        }
    }
}

// ---- hand-made files ----

TEST(MediaCheckers, HandMadeFilesGetTheirSizes) {
    const Bytes frames = Mp3Frames(40);
    // Zeros lie between the tag and the first frame, so the checker has to look beyond the end of
    // the tag to find the audio.
    const Bytes mp3_id3 = Aligned([&](size_t x) {
        return Join({Id3Tag(3, 4096), Bytes(1000 + x, 0), frames, Id3v1()});
    });
    const Bytes mp3_id3_footer = Aligned([&](size_t x) {
        // The flag 0x10 announces a footer. The tag's size field does not count those ten bytes,
        // so the first frame lies ten bytes later than the size alone would put it.
        Bytes tag = Id3Tag(4, uint32_t(2000 + x), 0x10);
        Bytes footer(tag.begin(), tag.begin() + 10);  // the header repeated as "3DI"
        footer[0] = '3';
        footer[1] = 'D';
        footer[2] = 'I';
        return Join({tag, footer, frames});
    });
    const Bytes mp3_tags = Aligned([&](size_t x) { return Join({frames, ApeTag(), Lyrics3v2(x), Id3v1()}); });
    const Bytes mp3_lyrics1 = Aligned([&](size_t x) { return Join({frames, Lyrics3v1(x), Id3v1()}); });
    const Bytes mp3_trailer = Aligned([&](size_t x) {
        return Join({frames, TrailerBlock(false, true, uint32_t(100 + x))});
    });
    const Bytes mp3_trailer_tag = Aligned([&](size_t x) {
        return Join({frames, TrailerBlock(true, false, uint32_t(100 + x))});
    });
    const Bytes mp3_mpeg2 = Mp3Frames(64, 0xF3, 0x84, 0x64);                  // 24,000 Hz, 64 kbit/s
    const Bytes mp3_layer2 = Join({frames, Mp3Frames(5, 0xFD, 0x94, 0x64)});  // layer II goes on
    const Bytes avix = Aligned([](size_t x) { return AviWithExtensions(2, x); });
    const Bytes avi_stream = Aligned([](size_t x) { return AviStream(100, x); });
    Bytes avi_not_movi = AviStream(10);
    // Without frames the file is just the first RIFF chunk, 100 bytes long, so its length is also
    // the offset where the stream chunks begin.
    const size_t avi_not_movi_first = AviStream(0).size();
    // Overwrites the type of the empty last list. The chunks after it then no longer belong to the
    // file, and the expected size is that of the first chunk alone.
    std::memcpy(avi_not_movi.data() + avi_not_movi_first - 4, "rec ", 4);
    const Bytes ani = Riff("RIFF", "ACON", 500);  // 512 bytes: the chunk header counts
    const Bytes fws = Fws(10, SwfBody(0, 11000, 0, 8000));
    const Bytes cws_body = SwfBody(0, 11000, 0, 8000, 1700);
    const Bytes flv = Aligned([](size_t x) {
        return Flv({{18, 300}, {9, 5000}, {8, 400}, {9, 70000}, {8, uint32_t(700 + x)}});
    });
    const Bytes asf_big_header = Asf({kAsfAudio, kAsfVideo}, 70000, 30000);
    const Bytes webm = Aligned([](size_t x) { return Mkv("webm", 20000 + x); });
    const Bytes ebml = Aligned([](size_t x) { return Mkv("quux", 3000 + x); });
    const Bytes mkv_short_size = Aligned([](size_t x) { return Mkv("matroska", 3000 + x, false, 2); });
    const Bytes moov_first = Aligned([](size_t x) { return Join({Atom("moov", 900), Atom("mdat", 40000 + x, 0x12)}); });
    const Bytes pnot = Aligned([](size_t x) {
        return Join({Atom("pnot", 12), Atom("PICT", 3000 + x, 0x21), Atom("moov", 500)});
    });
    // "wide" is a bare header of eight bytes, the one size the checker accepts for it, as a
    // near-miss case shows.
    const Bytes qt = Aligned([](size_t x) {
        return Join({Ftyp("qt  "), Atom("wide", 0), Atom("mdat", 20000 + x, 0x13), Atom("moov", 700)});
    });
    const Bytes qt64 = Aligned([](size_t x) {
        Bytes mdat64;
        // A 32-bit size of 1 says that the real size follows the type in 64 bits, which makes the
        // header 16 bytes long. The size counts those too.
        Be32(mdat64, 1);
        Append(mdat64, "mdat");
        Be64(mdat64, 16 + 30000 + x);
        mdat64.resize(16 + 30000 + x, 0x14);
        return Join({Ftyp("mp42"), mdat64, Atom("moov", 600)});
    });
    const Bytes other_brand = Aligned([](size_t x) {
        return Join({Ftyp("avc1"), Atom("mdat", 9000 + x, 0x15), Atom("moov", 300)});
    });
    // `size`: the length the checker settles on, before the size rule raises it to whole sectors.
    struct Case {
        const char* name;
        Bytes file;
        const char* ext;
        uint64_t size;
    };
    const Case cases[] = {
        {"ID3v2.3 of 4,096 bytes, some 1,000 zeros, frames, ID3v1", mp3_id3, "mp3", mp3_id3.size()},
        {"ID3v2.4 with a footer", mp3_id3_footer, "mp3", mp3_id3_footer.size()},
        {"frames, APE tag, Lyrics3 v2, ID3v1", mp3_tags, "mp3", mp3_tags.size()},
        {"frames, Lyrics3 v1, ID3v1", mp3_lyrics1, "mp3", mp3_lyrics1.size()},
        {"trailer block closed by its maker's name", mp3_trailer, "mp3", mp3_trailer.size()},
        {"marked trailer block closed by ID3v1", mp3_trailer_tag, "mp3", mp3_trailer_tag.size()},
        {"MPEG-2 layer III frames", mp3_mpeg2, "mp3", mp3_mpeg2.size()},
        {"layer II frames after layer III", mp3_layer2, "mp3", mp3_layer2.size()},
        {"layer I frames end the walk", Join({frames, Mp3Frames(5, 0xFF, 0x90, 0x64)}), "mp3", frames.size()},
        {"WAVE whose size field says 1,000 bytes", Riff("RIFF", "WAVE", 996), "wav", 1008},
        {"AVI with two OpenDML chunks", avix, "avi", avix.size()},
        {"AVI with stream chunks after an empty movie list", avi_stream, "avi", avi_stream.size()},
        {"AVI whose empty last list is not a movie list", avi_not_movi, "avi", avi_not_movi_first},
        {"animated cursor", ani, "ani", ani.size()},
        {"CorelDRAW 6", Riff("RIFF", "cdr6", 3000), "cdr", 3012},
        {"CorelDRAW X", Riff("RIFF", "CDRA", 3000), "cdr", 3012},
        {"MIDI", Riff("RIFF", "RMID", 800), "mid", 812},
        {"Cubase project", Riff("RIFF", "NUND", 2000, true), "cpr", 2016},
        {"After Effects project", Riff("RIFX", "Egg!", 5000, true), "aep", 5012},
        {"Flash movie", fws, "swf", fws.size()},
        {"compressed Flash movie (length of the plain movie)", Cws(10, cws_body), "swf", 8 + cws_body.size()},
        {"Flash video", flv, "flv", flv.size()},
        {"ASF whose header is longer than the window", asf_big_header, "wmv", asf_big_header.size()},
        {"WebM", webm, "webm", webm.size()},
        {"EBML of another document type", ebml, "ebml", ebml.size()},
        {"Matroska with a 2-byte segment size", mkv_short_size, "mkv", mkv_short_size.size()},
        {"QuickTime, movie atom first", moov_first, "mov", moov_first.size()},
        {"QuickTime preview first", pnot, "mov", pnot.size()},
        {"QuickTime brand", qt, "mov", qt.size()},
        {"mdat with a 64-bit size", qt64, "mp4", qt64.size()},
        {"brand that names no extension, accepted at mdat", other_brand, "mov", other_brand.size()},
        {"unknown atom after moov ends the file", Join({qt, Atom("junk", 5000, 0x99)}), "mov", qt.size()},
    };
    // The position is where Plant puts a file by default.
    for (const Case& c : cases) {
        Bytes disk = Plant(c.file);
        auto found = FindAt(disk, 3 * 512);
        ASSERT_TRUE(found.has_value()) << c.name;
        EXPECT_EQ(found->ext, c.ext) << c.name;
        EXPECT_EQ(found->size, int64_t(c.size)) << c.name;
        // Whatever of the file lies within the recovered size comes back unchanged.
        const size_t kept = std::min<size_t>(c.file.size(), size_t(found->size));
        // The expected size can be smaller than the planted file, as with the junk atom, or larger
        // than it, so only the shared part is compared.
        EXPECT_TRUE(RecoversWhole(disk, *found, Bytes(c.file.begin(), c.file.begin() + kept))) << c.name;
    }
}

TEST(MediaCheckers, FilesThatGiveNothing) {
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"Matroska of unknown segment size", Mkv("matroska", 5000, true)},
        {"Matroska of unknown segment size in one byte", Mkv("matroska", 5000, true, 1)},
        {"FLV with unknown flags",
         [] {
             Bytes b = Flv({{9, 300}});
             // Byte 4 holds the audio and video flags, which Flv writes as 5.
             b[4] = 0x07;
             return b;
         }()},
        {"FLV with a header size of 8",
         [] {
             Bytes b = Flv({{9, 300}});
             // Byte 8 is the lowest byte of the header size, which Flv writes as 9.
             b[8] = 8;
             return b;
         }()},
        {"ASF whose file size is 0", Asf({kAsfAudio, kAsfAudio}, 100, 1000, 0)},
    };
    // A find anywhere else on the disk would not be noticed here, as FindAlone looks at the file's
    // own position only.
    for (const Case& c : cases) EXPECT_FALSE(FindAlone(c.file).has_value()) << c.name;

    // An ID3 tag with nothing but zeros after it up to the area's end has no audio.
    std::mt19937 rng(5);
    Bytes disk;
    RandomSectors(disk, rng, 3);
    Append(disk, Id3Tag(3, 600));
    // The zeros run to the end of the area, so a search for the first frame has to stop there.
    disk.resize(disk.size() + 200000, 0);
    MediaCheckers set;
    // The whole sweep must be empty, so the random sectors in front may give no find either; the
    // fixed seed keeps that repeatable.
    EXPECT_TRUE(SweepMemory(disk, set.index).empty());
}

TEST(MediaCheckers, HeaderNearMissesAreRefused) {
    MediaCheckers set;
    // Takes the file by value, so each case patches its own copy of the shared base. The patched
    // bytes must lie inside it, as nothing is checked here.
    auto with = [](Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
        for (uint8_t v : bytes) b[at++] = v;
        return b;
    };
    const Bytes frames = Mp3Frames(4);
    const Bytes id3 = Join({Id3Tag(3, 100), frames});
    const Bytes wav = Riff("RIFF", "WAVE", 992);
    const Bytes fws = Fws(10, SwfBody(0, 11000, 0, 8000));
    const Bytes cws = Cws(10, SwfBody(0, 11000, 0, 8000));
    const Bytes flv = Flv({{9, 300}});
    const Bytes asf = Asf({kAsfAudio, kAsfVideo}, 100, 1000);
    const Bytes mkv = Mkv("matroska", 1000);
    const Bytes mp4 = Join({Ftyp("isom"), Atom("mdat", 100)});
    Bytes xml_mdat;
    // Bytes 4 to 7 read "mdat", just where an atom has its type, and the text before them would be
    // its size. The type alone must not be enough for the checker.
    Append(xml_mdat, "der.mdat\" anim=\"1\" />");
    xml_mdat.resize(64, ' ');
    struct Case {
        CBaseType* checker;
        const char* what;
        Bytes head;
        bool accepted;
    };
    const Case cases[] = {
        {&set.mp3, "ID3v2.3", id3, true},
        {&set.mp3, "ID3 version 5", with(id3, 3, {5}), false},
        {&set.mp3, "ID3 revision 1", with(id3, 4, {1}), false},
        {&set.mp3, "four frames", frames, true},
        {&set.mp3, "one frame, then no sync", Join({Mp3Frames(1), Bytes(600, 0x55)}), false},
        {&set.mp3, "free bit rate", with(frames, 2, {0x04}), false},
        {&set.mp3, "bad bit rate", with(frames, 2, {0xF4}), false},
        {&set.mp3, "reserved sampling rate", with(frames, 2, {0x9C}), false},
        {&set.mp3, "second frame of layer I", with(frames, 417, {0xFF, 0xFF}), false},
        {&set.mp3, "frames with CRC (FF FA)", with(frames, 1, {0xFA}), false},
        {&set.riff, "WAVE", wav, true},
        {&set.riff, "form in lower case", with(wav, 8, {'w'}), false},
        {&set.riff, "unknown form", with(wav, 8, {'A', 'B', 'C', 'D'}), false},
        {&set.riff, "chunk of 11 bytes", with(wav, 4, {3, 0, 0, 0}), false},
        {&set.riff, "RIFX without Egg!", Riff("RIFX", "WAVE", 100, true), false},
        {&set.riff, "animated cursor of 12 bytes", Riff("RIFF", "ACON", 0), true},
        {&set.riff, "animated cursor of 11 bytes", with(Riff("RIFF", "ACON", 0), 4, {3}), false},
        {&set.swf, "FWS", fws, true},
        {&set.swf, "CWS", cws, true},
        {&set.swf, "CWS version 5", with(cws, 3, {5}), false},
        {&set.swf, "CWS version 21", with(cws, 3, {21}), false},
        {&set.swf, "CWS not deflate", with(cws, 8, {0x79}), false},
        {&set.swf, "CWS length 8", with(cws, 4, {8, 0, 0, 0}), false},
        {&set.swf, "FWS version 2", with(fws, 3, {2}), false},
        {&set.swf, "FWS length 8", with(fws, 4, {8, 0, 0, 0}), false},
        {&set.swf, "FWS rectangle field of one bit", with(fws, 8, {0x08}), false},
        {&set.swf, "FWS stage not at x = 0", Fws(10, SwfBody(20, 11000, 0, 8000)), false},
        {&set.swf, "FWS stage not at y = 0", Fws(10, SwfBody(0, 11000, 20, 8000)), false},
        {&set.swf, "FWS empty stage", Fws(10, SwfBody(0, 0, 0, 8000)), false},
        {&set.swf, "FWS negative height", Fws(10, SwfBody(0, 11000, 0, -8000)), false},
        {&set.flv, "FLV", flv, true},
        {&set.flv, "FLV with unknown flags is still owned", with(flv, 4, {0x08}), true},
        {&set.flv, "FLV version 2", with(flv, 3, {2}), false},
        {&set.asf, "ASF", asf, true},
        {&set.asf, "header size 29", with(asf, 16, {29, 0}), false},
        {&set.asf, "three header objects", with(asf, 24, {3}), false},
        {&set.asf, "object size 23", with(asf, 30 + 16, {23, 0}), false},
        {&set.asf, "file size 85", with(asf, 30 + 40, {85, 0, 0, 0, 0, 0, 0, 0}), false},
        {&set.asf, "no file-properties object", with(asf, 30, {0xA2}), false},
        {&set.mkv, "Matroska", mkv, true},
        {&set.mkv, "no segment after the header", with(mkv, 5 + (mkv[4] & 0x7F), {0x18, 0x53, 0x80, 0x68}), false},
        {&set.mkv, "empty document type", Mkv("", 100), false},
        {&set.mkv, "document type not text", with(mkv, 5 + 8 + 3, {0x01}), false},
        {&set.mkv, "header size without a length marker", with(mkv, 4, {0x00}), false},
        {&set.mov, "ftyp isom", mp4, true},
        {&set.mov, "ftyp of 16 bytes", Join({Ftyp("isom", 16), Atom("mdat", 100)}), false},
        {&set.mov, "ftyp of 260 bytes", Join({Ftyp("isom", 260), Atom("mdat", 100)}), false},
        {&set.mov, "ftyp of 22 bytes", Join({Ftyp("isom", 22), Atom("mdat", 100)}), false},
        {&set.mov, "pnot of 24 bytes", Join({Atom("pnot", 16), Atom("moov", 100)}), false},
        {&set.mov, "wide of 16 bytes", Join({Atom("wide", 8), Atom("mdat", 100)}), false},
        {&set.mov, "moov above 16 MiB", AtomHead("moov", 16777217), false},
        {&set.mov, "atom of 4 bytes", with(mp4, 0, {0, 0, 0, 4}), false},
        {&set.mov, "mdat in XML text", xml_mdat, false},
        {&set.mov, "no deciding atom within 1,008 bytes", Join({Atom("skip", 1100), Atom("mdat", 100)}), false},
    };
    // The accepted rows are the unpatched bases for the most part. They show that a refusal comes
    // from the patch and not from a base the checker would refuse anyway.
    for (const Case& c : cases)
        EXPECT_EQ(HeadAccepts(*c.checker, c.head), c.accepted) << c.checker->m_ext << ": " << c.what;
}

TEST(MediaCheckers, ExtensionsFromTheHeader) {
    MediaCheckers set;
    struct Case {
        CBaseType* checker;
        Bytes head;
        const char* ext;
    };
    const Case cases[] = {
        {&set.riff, Riff("RIFF", "CDDA", 40), "cda"},
        {&set.riff, Riff("RIFF", "CDR9", 40), "cdr"},
        {&set.riff, Riff("RIFF", "RMP3", 40), "wav"},
        {&set.riff, Riff("RIFF", "IDF LIST", 40), "idf"},
        {&set.riff, Riff("RIFF", "AGNX", 40), "agn"},
        {&set.riff, Riff("RIFF", "MDLX", 40), "mdl"},
        {&set.riff, Riff("RIFF", "QLCM", 40), "qcp"},
        {&set.mov, Join({Ftyp("mp41"), Atom("mdat", 9)}), "mp4"},
        {&set.mov, Join({Ftyp("M4B "), Atom("mdat", 9)}), "mp4"},
        {&set.mov, Join({Ftyp("M4P "), Atom("mdat", 9)}), "mp4"},
        {&set.mov, Join({Ftyp("mmp4"), Atom("mdat", 9)}), "mp4"},
        {&set.mov, Join({Ftyp("M4A "), Atom("mdat", 9)}), "m4p"},
        {&set.mov, Join({Ftyp("3gp6"), Atom("mdat", 9)}), "3gp"},
        {&set.mov, Join({Ftyp("3g2b"), Atom("mdat", 9)}), "3g2"},
        {&set.asf, Asf({kAsfAudio, kAsfAudio}, 10, 10), "wma"},
        {&set.asf, Asf({kAsfVideo, kAsfAudio}, 10, 10), "wmv"},
        {&set.asf, Asf({kAsfAudio, kAsfVideo}, 10, 10), "wmv"},
    };
    for (const Case& c : cases) {
        Bytes window(kCheckWindowLength, 0);
        // Copies the whole head without a limit, so each head in the table has to be shorter than
        // the window.
        std::copy(c.head.begin(), c.head.end(), window.begin());
        // HeadAccepts is no use here because it drops its item, and the extension is what the
        // checker writes into it.
        CFileItemData item;
        CCheckParameter p;
        p.m_pItem = &item;
        p.m_pData = window.data();
        p.m_dataLen = uint32_t(window.size());
        ASSERT_TRUE(TryCheckHead(*c.checker, p)) << c.ext;
        EXPECT_EQ(item.extension, c.ext);
    }
}

// Hostile headers: huge declared sizes, zero-size elements that would loop for ever, deep nesting,
// and every header cut short at the area's end. Each sweep ends; a find is bounded by its checker's
// largest size, and the cases that promise more than a disk holds give exactly what is listed.
TEST(MediaCheckers, HostileInputEndsWithNothingOrABoundedFind) {
    auto be32 = [](uint32_t v) {
        Bytes b;
        Be32(b, v);
        return b;
    };
    auto le32 = [](uint32_t v) {
        Bytes b;
        Le32(b, v);
        return b;
    };
    const Bytes frames = Mp3Frames(10);
    // The four size bytes are at their largest, 7F each, which makes 2^28 - 1 bytes.
    Bytes id3_huge = {'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
    Bytes ape_huge = ApeTag();
    // Only the size in the tag's header is damaged; the footer keeps the right one.
    for (int i = 0; i < 4; ++i) ape_huge[12 + i] = 0xFF;
    Bytes trailer_huge = TrailerBlock(false, true);
    for (int i = 0; i < 4; ++i) trailer_huge[4 + i] = 0xFF;
    Bytes lyrics_open;
    Append(lyrics_open, "LYRICSBEGIN");
    lyrics_open.resize(9000, 'x');
    Bytes wav_huge = Riff("RIFF", "WAVE", 100);
    for (int i = 0; i < 4; ++i) wav_huge[4 + i] = 0xFF;
    // The second chunk has a size of 0, too small even for its form type. The walk still has to
    // move on by the eight header bytes, so 112 + 8 is expected.
    Bytes riff_zero = Join({Riff("RIFF", "AVI ", 100), Bytes{'R', 'I', 'F', 'F'}, le32(0), Bytes{'A', 'V', 'I', 'X'}});
    Bytes avix_chain = Riff("RIFF", "AVI ", 100);
    // Each of these is 12 bytes long, so the chain needs 5,000 steps for 60,000 bytes. It tests
    // that many small steps still end.
    for (int i = 0; i < 5000; ++i) Append(avix_chain, Riff("RIFF", "AVIX", 0));
    Bytes db_chain = AviStream(0);
    // Chunks without data advance the walk by eight bytes each: 100 + 20,000 * 8 = 160,100.
    for (int i = 0; i < 20000; ++i) Append(db_chain, Chunk("00db", {}));
    Bytes swf_huge = Fws(10, SwfBody(0, 11000, 0, 8000));
    for (int i = 0; i < 4; ++i) swf_huge[4 + i] = 0xFF;
    Bytes flv_huge = {'F', 'L', 'V', 1, 5, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes flv_tag_huge = Flv({});
    Append(flv_tag_huge, {9, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0});  // a tag of 16 MiB, cut short
    flv_tag_huge.resize(2000, 1);
    const Bytes flv_one = Aligned([](size_t x) { return Flv({{9, uint32_t(300 + x)}}); });
    // The tag without data must end the file, so the expected size is that of flv_one, without the
    // 11 bytes of the empty tag.
    Bytes flv_zero = Join({flv_one, FlvTag(9, 0, 0)});
    Bytes asf_huge = Asf({kAsfAudio, kAsfVideo}, 10, 10, ~uint64_t(0) - 500);
    Bytes asf_max = Asf({kAsfAudio, kAsfVideo}, 10, 10);
    for (int i = 0; i < 8; ++i) asf_max[16 + i] = 0xFF;  // header size
    for (int i = 0; i < 4; ++i) asf_max[24 + i] = 0xFF;  // object count
    Bytes mkv_huge = Mkv("matroska", 0);
    // With no payload the segment size is the last eight bytes of the file, so it can be cut off
    // and replaced. The new value is one less than the pattern for unknown, so it counts as a
    // real, huge size.
    mkv_huge.resize(mkv_huge.size() - 8);
    Append(mkv_huge, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});
    Bytes mkv_voids = {0x1A, 0x45, 0xDF, 0xA3, 0x4F, 0xA0};  // a header of 2,000 empty elements
    // Each element is an id and a size of 0, two bytes in all, which agrees with the 4,000 the
    // header declares in 4F A0.
    for (int i = 0; i < 2000; ++i) mkv_voids.insert(mkv_voids.end(), {0xEC, 0x80});
    Append(mkv_voids, {0x18, 0x53, 0x80, 0x67, 0x88});
    // A walk that added a size of 0 would stay at the same atom for ever. Only the 20 bytes of the
    // first atom are expected.
    const Bytes zero_atom = Join({Ftyp("isom"), be32(0), Bytes{'m', 'd', 'a', 't'}});
    const Bytes zero_64 = Join({Ftyp("isom"), be32(1), Bytes{'m', 'd', 'a', 't'}, Bytes(8, 0)});
    // Added to position 20, a size of 2^64 - 1 wraps round to 19, which would send an unguarded
    // walk backwards.
    const Bytes huge_64 = Join({Ftyp("isom"), be32(1), Bytes{'f', 'r', 'e', 'e'}, Bytes(8, 0xFF), Atom("moov", 100)});
    Bytes free_chain = Ftyp("isom");
    for (int i = 0; i < 20000; ++i) Append(free_chain, Atom("free", 0));
    Bytes nested_moov;  // a thousand atoms, each holding the next
    // Each atom claims the headers inside it and the 100 bytes at the end, so all of them end at
    // the same byte. The outermost says 8 * 1000 + 100 = 8,100, the length of the file.
    for (int i = 0; i < 1000; ++i) Append(nested_moov, AtomHead("moov", uint32_t(8 * (1000 - i) + 100)));
    nested_moov.resize(nested_moov.size() + 100, 0x31);

    // Negative, so it can't be taken for a size that is expected of a find.
    constexpr int64_t kNothing = -1;
    // `size`: what the sweep settles on at the file's own sector, before rounding, or kNothing.
    struct Case {
        const char* name;
        Bytes file;
        int64_t size;
    };
    const std::vector<Case> cases = {
        {"ID3 tag of 256 MiB", Join({id3_huge, frames}), kNothing},
        {"APE tag of 4 GiB", Join({frames, ape_huge}), kNothing},
        {"trailer block with a picture of 4 GiB", Join({frames, trailer_huge}), int64_t(frames.size())},
        {"Lyrics3 without its end", Join({frames, lyrics_open}), int64_t(frames.size())},
        {"RIFF of 4 GiB", wav_huge, int64_t(0xFFFFFFFFull + 8)},
        {"AVI followed by an empty RIFF chunk", riff_zero, 112 + 8},
        {"AVI with 5,000 empty extension chunks", avix_chain, int64_t(avix_chain.size())},
        {"AVI stream of 20,000 empty chunks", db_chain, int64_t(db_chain.size())},
        {"SWF of 4 GiB", swf_huge, int64_t(0xFFFFFFFFull)},
        {"FLV header of 4 GiB", flv_huge, kNothing},
        {"FLV tag of 16 MiB cut short", flv_tag_huge, int64_t(9 + 4 + 11 + 0xFFFFFF)},
        {"FLV tag without data", flv_zero, int64_t(flv_one.size())},
        {"ASF file size near 2^64", asf_huge, kNothing},
        {"ASF header size and object count at their maximum", asf_max, kNothing},
        {"Matroska segment near 2^56", mkv_huge, kNothing},
        {"Matroska header of 2,000 empty elements", mkv_voids, kNothing},
        {"atom of size 0", zero_atom, 20},
        {"64-bit atom size 0", zero_64, 20},
        {"64-bit atom size 2^64 - 1", huge_64, kNothing},
        {"20,000 empty free atoms", free_chain, int64_t(free_chain.size())},
        {"a thousand nested moov atoms", nested_moov, int64_t(nested_moov.size())},
    };
    MediaCheckers set;
    for (const Case& c : cases) {
        // Many of these files are far shorter than they claim, so a checker that follows a claimed
        // size soon leaves the disk.
        Bytes disk = Plant(c.file);
        auto found = FindAt(disk, 3 * 512);
        // Three outcomes are kept apart, so that a missing find is reported by name and an empty
        // optional is not read.
        if (c.size == kNothing)
            EXPECT_FALSE(found.has_value()) << c.name;
        else if (!found)
            ADD_FAILURE() << c.name << ": nothing found";
        else
            EXPECT_EQ(found->size, int64_t(uint64_t(c.size))) << c.name;
        // Checks each find of the sweep, not just the one at the file's sector, since a hostile
        // file may also give finds further on.
        for (const Found& f : SweepMemory(disk, set.index)) {
            CBaseType* owner = set.ByExt(f.ext);
            const uint64_t max = owner ? owner->m_maxSize : kDefaultMaxSize;
            EXPECT_LE(uint64_t(f.size), (max / 512 + 1) * 512) << c.name;
        }
        // Cut short at the very end of the area.
        for (size_t cut : {size_t(3), size_t(9), size_t(17), size_t(33), size_t(100), size_t(1000)}) {
            std::mt19937 rng{uint32_t(cut)};
            Bytes short_disk;
            RandomSectors(short_disk, rng, 2);
            // The cut may be longer than the file, so it is limited to the file's length. Nothing
            // follows it, which leaves the checkers with a header that breaks off at the end of
            // the area.
            short_disk.insert(short_disk.end(), c.file.begin(), c.file.begin() + std::min(cut, c.file.size()));
            // Whether a cut file is found at all is left open; only the size of what is found has
            // a limit.
            for (const Found& f : SweepMemory(short_disk, set.index)) {
                CBaseType* owner = set.ByExt(f.ext);
                const uint64_t max = owner ? owner->m_maxSize : kDefaultMaxSize;
                EXPECT_LE(uint64_t(f.size), (max / 512 + 1) * 512) << c.name << " cut at " << cut;
            }
        }
    }
}

}  // namespace
