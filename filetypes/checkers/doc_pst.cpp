#include "filetypes/checkers/doc_pst.h"

#include "base/bytes.h"

namespace kestrel {

namespace {
const uint8_t kPst[4] = {'!', 'B', 'D', 'N'};
const uint8_t kDbx[4] = {0xCF, 0xAD, 0x12, 0xFE};
// {8DCBCB9C-7513-11D2-9158-00C04F7956A4} as stored.
const uint8_t kWab[16] = {0x9C, 0xCB, 0xCB, 0x8D, 0x13, 0x75, 0xD2, 0x11,
                          0x91, 0x58, 0x00, 0xC0, 0x4F, 0x79, 0x56, 0xA4};
constexpr size_t kOffPstVersion = 10;   // u16: 14 or 15 for the 32-bit (ANSI) layout
constexpr size_t kOffAnsiEof = 168;     // u32 end of file in the ANSI root
constexpr size_t kOffUnicodeEof = 184;  // u64 end of file in the Unicode root
constexpr uint64_t kMinAnsiLength = 461;
constexpr uint64_t kMinUnicodeLength = 513;
constexpr size_t kOffDbxLength = 124;
constexpr uint64_t kMinDbxLength = 128;
}  // namespace

CFilePst::CFilePst() {
    m_ext = "pst";
    m_desc = "Outlook (pst/wab/dbx)";
    m_maxSize = 1073741824;
    m_signatures.push_back({0, {kPst, kPst + 4}});
    m_signatures.push_back({0, {kDbx, kDbx + 4}});
    m_signatures.push_back({0, {kWab, kWab + 16}});
}

bool CFilePst::CheckHead(CCheckParameter& p) {
    const ByteView v(p.m_pData, p.m_dataLen);
    p.m_pHead = kPst;
    p.m_headLen = 4;
    if (MatchSignature(p)) {
        const uint16_t version = v.U16(kOffPstVersion);
        const bool ansi = version == 14 || version == 15;
        const uint64_t length = ansi ? v.U32(kOffAnsiEof) : v.U64(kOffUnicodeEof);
        if (v.failed() || length < (ansi ? kMinAnsiLength : kMinUnicodeLength)) return false;
        return SetFileSize(p, length);
    }
    p.m_pHead = kDbx;
    if (MatchSignature(p)) {
        p.m_pItem->extension = "dbx";
        const uint64_t length = v.U32(kOffDbxLength);
        if (v.failed() || length < kMinDbxLength) return false;
        return SetFileSize(p, length);
    }
    p.m_pHead = kWab;
    p.m_headLen = 16;
    if (!MatchSignature(p)) return false;
    // An address book carries no length this checker knows: the sector is claimed, no file results.
    p.m_pItem->extension = "wab";
    return true;
}

}  // namespace kestrel
