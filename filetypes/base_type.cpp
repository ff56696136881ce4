#include "filetypes/base_type.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "filetypes/check_reader.h"
#include "records/scan_state.h"

namespace kestrel {

int32_t TickCountMs() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return int32_t(uint32_t(uint64_t(ms)));
}

bool CDeepCheckCallBack::IsStopped() { return GetScanState().stop.load(std::memory_order_relaxed); }

void CDeepCheckCallBack::WaitIfPaused() {
    const ScanState& s = GetScanState();
    while (s.pause.load(std::memory_order_relaxed) && !s.stop.load(std::memory_order_relaxed))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void CCheckParameter::Clear() {
    m_pType = nullptr;
    m_pHead = nullptr;
    m_headLen = 0;
    m_pFoot = nullptr;
    m_footLen = 0;
    m_pData = nullptr;
    m_dataLen = 0;
    m_count = 0;
    m_calcSize = 0;
    m_nextOffset = 0;
    m_headOffset = 0;
    m_bForceData = false;
    m_bSkipFile = false;
    // m_sectorPos and m_coveredEnd belong to the sweep, which sets them for every candidate.
}

CBaseType::CBaseType() { ResetTiming(); }
CBaseType::~CBaseType() = default;

void CBaseType::ResetTiming() {
    m_headTick = m_headTime = 0;
    m_dataTick = m_dataTime = 0;
}

bool CBaseType::CheckHead(CCheckParameter&) { return false; }

bool CBaseType::GetFooter(CCheckParameter& p) {
    p.m_pFoot = nullptr;
    p.m_footLen = 0;
    return false;
}

bool CBaseType::CheckStructure(CCheckParameter&) { return false; }
int CBaseType::LoopDataCheck(CCheckParameter&) { return kCheckContinue; }
bool CBaseType::FinalCheck(CCheckParameter&) { return true; }

bool CBaseType::MatchSignature(CCheckParameter& p) {
    if (!p.m_pItem || !p.m_pData || !p.m_pHead) return false;
    if (p.m_dataLen < p.m_headOffset || p.m_dataLen - p.m_headOffset < p.m_headLen) return false;
    if (std::memcmp(p.m_pData + p.m_headOffset, p.m_pHead, p.m_headLen) != 0) return false;
    p.m_pItem->extension = m_ext;
    return true;
}

bool CBaseType::MatchFooter(CCheckParameter& p) {
    if (!p.m_pItem || !p.m_pReader || !p.m_pFoot || p.m_footLen == 0 || !p.m_pData) return false;
    if (p.m_dataLen < p.m_footLen) return false;
    if (std::memcmp(p.m_pData, p.m_pFoot, p.m_footLen) != 0) return false;
    SetSizeFromFooter(p);
    return true;
}

uint64_t CBaseType::SetSizeFromFooter(CCheckParameter& p) {
    uint64_t size = p.m_count + p.m_footLen;
    SetFileSize(p, size);
    return size;
}

bool CBaseType::SetFileSize(CCheckParameter& p, uint64_t size) {
    // The second bound keeps the rounding inside the item's signed 64-bit fields.
    if (!p.m_pItem || size > m_maxSize || size > uint64_t(INT64_MAX) - 2 * kCheckSectorSize) return false;
    // The allocation keeps the whole sectors the file occupies; the size is the file's own length,
    // since what follows its last byte on a used disk is old data or the next file.
    p.m_pItem->file_alloc_ize = int64_t((size / kCheckSectorSize + 1) * kCheckSectorSize);
    p.m_pItem->file_size = int64_t(size);
    return true;
}

int CBaseType::FindFooter(CCheckParameter& p) {
    const uint8_t* data = nullptr;
    uint64_t len = 0, file_off = 0;
    if (!p.m_pFoot || p.m_footLen == 0 || !CurrentWindow(p, data, len, file_off)) return kCheckGiveUp;
    const uint8_t first = p.m_pFoot[0];

    // A footer that began in the last bytes of the previous window: compared here, where its
    // remaining bytes have arrived, before any position of this window (first occurrence wins).
    if (file_off > 0 && p.m_footLen > 1) {
        constexpr size_t kLook = 256;  // bytes of this window shown to MatchFooter after the tail part
        uint8_t joined[kCheckTailLength + kLook];
        uint64_t back = std::min<uint64_t>({p.m_footLen - 1, kCheckTailLength, file_off});
        for (uint64_t k = back; k >= 1; --k) {
            size_t n = size_t(k + std::min<uint64_t>(len, kLook));
            int64_t at = p.m_pItem->file_pos + int64_t(file_off - k);
            if (!p.m_pReader->CopyAbsolute(at, joined, n) || joined[0] != first) continue;
            p.m_pData = joined;
            p.m_dataLen = uint32_t(n);
            p.m_count = file_off - k;
            if (MatchFooter(p)) return kCheckComplete;
        }
    }

    // Positions whose first byte differs from the footer's cannot match; memchr skips them.
    uint64_t i = 0;
    while (i < len) {
        const void* hit = std::memchr(data + i, first, size_t(len - i));
        uint64_t next = hit ? uint64_t(static_cast<const uint8_t*>(hit) - data) : len;
        if (file_off + next > m_maxSize) {
            p.m_count = file_off + next;
            return kCheckGiveUp;
        }
        if (!hit) break;
        p.m_pData = data + next;
        p.m_dataLen = uint32_t(len - next);
        p.m_count = file_off + next;
        if (MatchFooter(p)) return kCheckComplete;
        i = next + 1;
    }
    p.m_count = file_off + len;
    return kCheckContinue;
}

bool CBaseType::CurrentWindow(const CCheckParameter& p, const uint8_t*& data, uint64_t& length, uint64_t& file_offset) {
    const CCheckReader* r = p.m_pReader;
    if (!r || !r->m_ok || !p.m_pItem || !r->Window()) return false;
    if (r->m_windowStart < p.m_pItem->file_pos) return false;
    data = r->Window();
    length = r->WindowBytes();
    file_offset = uint64_t(r->m_windowStart - p.m_pItem->file_pos);
    return true;
}

bool CBaseType::CopyFileBytes(const CCheckParameter& p, uint64_t at, void* out, size_t n) {
    if (!p.m_pReader || !p.m_pItem || at > uint64_t(INT64_MAX) - uint64_t(p.m_pItem->file_pos)) return false;
    return p.m_pReader->CopyAbsolute(p.m_pItem->file_pos + int64_t(at), out, n);
}

CBaseType::Fetch CBaseType::FetchFileBytes(const CCheckParameter& p, const uint8_t* data, uint64_t len,
                                           uint64_t file_off, uint64_t at, void* out, size_t n) {
    if (at > UINT64_MAX - n || at + n > file_off + len) return Fetch::kLater;
    if (at >= file_off) {
        std::memcpy(out, data + (at - file_off), n);
        return Fetch::kHere;
    }
    return CopyFileBytes(p, at, out, n) ? Fetch::kHere : Fetch::kLost;
}

}  // namespace kestrel
