#include "filetypes/checkers/media_riff.h"

#include <cstring>

#include "base/bytes.h"
#include "filetypes/check_reader.h"
#include "filetypes/checkers/image_bytes.h"

namespace kestrel {

namespace {
const uint8_t kRiffSig[4] = {'R', 'I', 'F', 'F'};
const uint8_t kRifxSig[4] = {'R', 'I', 'F', 'X'};
constexpr uint64_t kChunkHeader = 8;   // identifier and length
constexpr uint64_t kRiffHeader = 12;   // identifier, length and form type
constexpr uint64_t kNuendoExtra = 12;  // a Cubase/Nuendo project's size field leaves out this much
constexpr uint32_t kFinalBlock = 65536;

bool IsUpper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The form types whose first chunk is the whole file, with the extension they give.
const char* SimpleFormExtension(const ByteView& v) {
    struct Form {
        const char* form;
        const char* ext;
    };
    static const Form kForms[] = {
        {"CDDA", "cda"}, {"cdr6", "cdr"}, {"WAVE", "wav"}, {"RMP3", "wav"},
        {"RMID", "mid"}, {"AGNX", "agn"}, {"MDLX", "mdl"}, {"QLCM", "qcp"},
    };
    for (const Form& f : kForms)
        if (v.Equals(8, f.form)) return f.ext;
    if (v.Equals(8, "CDR")) return "cdr";
    if (v.Equals(8, "IDF LIST")) return "idf";
    return nullptr;
}
}  // namespace

CFileRiff::CFileRiff() {
    m_ext = "riff";
    m_desc = "RIFF audio/video: wav, cdr, avi";
    m_maxSize = 2199023255551ull;
    m_signatures.push_back({0, {kRiffSig, kRiffSig + 4}});
    m_signatures.push_back({0, {kRifxSig, kRifxSig + 4}});
}

bool CFileRiff::CheckHead(CCheckParameter& p) {
    m_streamMode = false;
    ByteView v(p.m_pData, p.m_dataLen);
    p.m_pHead = kRiffSig;
    p.m_headLen = 4;
    if (!MatchSignature(p)) {
        p.m_pHead = kRifxSig;
        if (!MatchSignature(p) || !v.Has(0, kRiffHeader) || !v.Equals(8, "Egg!")) return false;
        p.m_pItem->extension = "aep";
        return SetFileSize(p, uint64_t(Be32(v, 4)) + kChunkHeader);
    }
    if (!v.Has(0, kRiffHeader)) return false;
    const uint8_t* form = v.data() + 8;
    // Form types are in capitals; "cdr6" is the one lower-case form taken.
    const bool form_ok = IsUpper(form[0]) && IsUpper(form[1]) && IsUpper(form[2]) &&
                         (IsUpper(form[3]) || IsDigit(form[3]) || form[3] == ' ');
    if (!form_ok && !v.Equals(8, "cdr6")) return false;
    const uint64_t chunk_end = uint64_t(v.U32(4)) + kChunkHeader;

    if (v.Equals(8, "NUND")) {
        p.m_pItem->extension = "cpr";
        return SetFileSize(p, uint64_t(Be32(v, 4)) + kNuendoExtra);
    }
    if (v.Equals(8, "ACON")) {
        // Like every RIFF file, a cursor is its length field plus the 8 bytes before the form type.
        if (chunk_end < kRiffHeader) return false;
        p.m_pItem->extension = "ani";
        return SetFileSize(p, chunk_end);
    }
    if (v.Equals(8, "AVI ")) {
        p.m_pItem->extension = "avi";
        p.m_calcSize = chunk_end;
        p.m_bForceData = true;
        m_bStructure = true;
        m_bLoop = true;
        // An empty movie list closing the first chunk, and a stream chunk right after it.
        const uint64_t d = chunk_end;
        m_streamMode = d >= kRiffHeader && d + 4 <= v.size() && v.Equals(d - 12, "LIST") && v.U32(d - 8) == 4 &&
                       v.Equals(d - 4, "movi") && v.U8(d + 2) == 'd' && v.U8(d + 3) == 'b';
        return SetFileSize(p, chunk_end);
    }
    if (chunk_end < kRiffHeader) return false;
    const char* ext = SimpleFormExtension(v);
    if (!ext) return false;
    p.m_pItem->extension = ext;
    return SetFileSize(p, chunk_end);
}

int CFileRiff::LoopDataCheck(CCheckParameter& p) {
    const uint8_t* data = nullptr;
    uint64_t len = 0, off = 0;
    if (!CurrentWindow(p, data, len, off)) return kCheckGiveUp;
    const uint64_t seen = off + len;
    p.m_nextOffset = seen;
    uint64_t& pos = p.m_calcSize;
    for (;;) {
        if (pos > m_maxSize) return kCheckGiveUp;  // no file can come of it
        if (pos + kRiffHeader > seen) break;
        uint8_t h[kRiffHeader];
        if (!CopyFileBytes(p, pos, h, sizeof h)) return kCheckComplete;  // unreadable: the chain ends
        ByteView c(h, sizeof h);
        const bool more = m_streamMode ? (h[2] == 'd' && h[3] == 'b') : (c.Equals(0, "RIFF") && c.Equals(8, "AVIX"));
        if (!more) return kCheckComplete;
        pos += uint64_t(c.U32(4)) + kChunkHeader;
    }
    // At the area's end the chain ends with the last chunk read.
    return p.m_pReader->AtEnd() ? kCheckComplete : kCheckContinue;
}

bool CFileRiff::FinalCheck(CCheckParameter& p) {
    CFileItemData* item = p.m_pItem;
    CCheckReader* r = p.m_pReader;
    if (!item || !r) return false;
    if (m_streamMode) {
        // The stream chunks after the first chunk hold the movie: they belong to the file.
        if (p.m_calcSize <= m_maxSize) SetFileSize(p, p.m_calcSize);
        return true;
    }
    // Every chunk up to the walk's end must be a RIFF chunk: read the chain again from the start,
    // a block at a time so that a chain of many small chunks costs one read per block.
    if (m_block.size() != kFinalBlock) m_block.assign(kFinalBlock, 0);
    r->BeginCursor(item->file_pos, m_maxSize);
    uint64_t block_start = 0, block_len = 0, pos = 0;
    while (pos < p.m_calcSize) {
        if (pos < block_start || pos + kRiffHeader > block_start + block_len) {
            if (p.m_pCallBack && p.m_pCallBack->IsStopped()) return false;
            r->m_cursor = int64_t(pos);
            block_start = pos;
            block_len = r->ReadAt(m_block.data(), kFinalBlock);
            if (block_len < kRiffHeader) return false;
        }
        ByteView c(m_block.data() + (pos - block_start), kRiffHeader);
        if (!c.Equals(0, "RIFF")) return false;
        pos += uint64_t(c.U32(4)) + kChunkHeader;
    }
    SetFileSize(p, pos);
    return true;
}

}  // namespace kestrel
