#pragma once
// The contract between the deep-scan sweep and the file-type checkers.
//
// A checker is a long-lived singleton: it keeps the state of the candidate under test in its own
// members, so one sweep runs its checks strictly one after another on the scan thread. The sweep
// drives one candidate through CheckHead, then (when no size is known yet, or m_bForceData is set)
// CheckData and FinalCheck. Sizes always pass through the size rule of SetFileSize.
//
// A sweep over a CCheckReader uses the pieces like this (per non-empty sector d of the window):
//   ClearScratchItem(item); p.m_pData = window + m; p.m_dataLen = window length - m;
//   if (CBaseType* owner = index.FindOwner(p)) {          // signature_index.h, registry order
//       item.file_pos = d;
//       bool ok = RunDataCheck(*owner, p);                // check_data.h; restores the window
//       if (ok && item.file_size > 0) { ...file the find...; if (p.m_bSkipFile) resume = ... }
//   }
//   p.Clear();
// and moves on with reader.ReadNext() until reader.AtEnd() after examining that last window.
#include <cstdint>
#include <string>
#include <vector>

#include "records/file_item.h"

namespace kestrel {

class CBaseType;
class CCheckReader;

// Answers of LoopDataCheck and FindFooter.
constexpr int kCheckContinue = 1;  // need the next window
constexpr int kCheckComplete = 2;  // the file's size is settled
constexpr int kCheckGiveUp = 3;    // not a file after all

// Largest size any checker accepts unless it sets its own: 2 TiB - 1.
constexpr uint64_t kDefaultMaxSize = 0x1FFFFFFFFFFull;
// Each checker may spend this many milliseconds in data checks per sweep, over all its candidates.
constexpr int64_t kDataCheckBudgetMs = 60000;
// Sizes are stored raised to whole sectors of this many bytes.
constexpr uint64_t kCheckSectorSize = 512;

// Milliseconds of a monotonic clock, wrapping like a 32-bit tick count; differences stay right
// across the wrap when taken in unsigned 32-bit arithmetic.
int32_t TickCountMs();

// Pause and stop as a long check sees them. The base answers "not stopped" and never waits.
class CCheckCallBack {
public:
    virtual ~CCheckCallBack() = default;
    virtual bool IsStopped() { return false; }
    virtual void WaitIfPaused() {}
};

// The deep scan's callback: the scan controller's stop and pause flags (GetScanState()).
class CDeepCheckCallBack : public CCheckCallBack {
public:
    bool IsStopped() override;
    void WaitIfPaused() override;  // sleeps in 1 ms steps while paused and not stopped
};

// One candidate's parameters, reused for every candidate of a sweep.
class CCheckParameter {
public:
    virtual ~CCheckParameter() = default;

    // Clears every member except m_pItem, m_pReader and m_pCallBack (between candidates).
    void Clear();

    CBaseType* m_pType = nullptr;       // checker that accepted the candidate
    CFileItemData* m_pItem = nullptr;   // scratch record the checker fills
    CCheckReader* m_pReader = nullptr;  // the sweep's reader
    CCheckCallBack* m_pCallBack = nullptr;
    const uint8_t* m_pHead = nullptr;  // signature to compare (set by CheckHead)
    uint32_t m_headLen = 0;
    const uint8_t* m_pFoot = nullptr;  // footer (set by GetFooter)
    uint32_t m_footLen = 0;
    const uint8_t* m_pData = nullptr;  // current position inside the reader's window
    uint32_t m_dataLen = 0;            // bytes from m_pData to the window end
    uint64_t m_count = 0;              // bytes passed by FindFooter since the file start
    uint64_t m_calcSize = 0;           // size worked out during a walk
    uint64_t m_nextOffset = 0;         // file offset of the next element LoopDataCheck parses
    uint16_t m_headOffset = 0;         // offset of the signature inside the candidate sector
    bool m_bForceData = false;         // run the data check although CheckHead set a size
    bool m_bSkipFile = false;          // no checker runs again before the file's last sector
    // Set by the sweep for every candidate and kept by Clear: the candidate sector's offset, and the
    // end of the furthest file found so far (checkers that go by content alone stay out of it).
    int64_t m_sectorPos = 0;
    int64_t m_coveredEnd = 0;
};

// A signature a checker's CheckHead requires: `bytes` at `offset` of the candidate sector. The
// dispatch index (signature_index.h) offers a sector only to checkers one of whose signatures can
// match there; a checker with no signatures is offered every sector.
struct CheckerSignature {
    uint16_t offset = 0;
    std::vector<uint8_t> bytes;
};

class CBaseType {
public:
    CBaseType();
    virtual ~CBaseType();
    CBaseType(const CBaseType&) = delete;
    CBaseType& operator=(const CBaseType&) = delete;

    // The ten virtual operations, in this order.
    virtual bool CheckHead(CCheckParameter& p);
    virtual bool GetFooter(CCheckParameter& p);
    virtual bool CheckStructure(CCheckParameter& p);
    virtual int LoopDataCheck(CCheckParameter& p);
    virtual int FindFooter(CCheckParameter& p);
    virtual bool FinalCheck(CCheckParameter& p);
    virtual bool MatchSignature(CCheckParameter& p);
    // May accept only where the footer's bytes (m_pFoot, m_footLen) stand at m_pData: FindFooter
    // offers no position whose first byte differs from the footer's.
    virtual bool MatchFooter(CCheckParameter& p);
    virtual uint64_t SetSizeFromFooter(CCheckParameter& p);
    // A checker without signatures is offered every sector: this cheap look at the sector's first
    // bytes (at least 16 are there) spares the header check of sectors it can never accept.
    virtual bool MayBegin(const uint8_t* data, size_t length) const {
        (void)data;
        (void)length;
        return true;
    }

    // The data-check driver: true when the candidate's size is settled (defined in check_data.cpp).
    bool CheckData(CCheckParameter& p);
    // The size rule: accepted when size <= m_maxSize; the item then gets file_size = size and
    // file_alloc_ize = (size / 512 + 1) * 512. A refused size leaves the item untouched.
    bool SetFileSize(CCheckParameter& p, uint64_t size);
    // Zeroes the four timing members (at construction and at the start of every sweep).
    void ResetTiming();

    std::string m_ext;   // primary extension, lower case, no dot
    std::string m_desc;  // description for logs
    uint64_t m_maxSize = kDefaultMaxSize;
    bool m_bEnable = true;
    bool m_bStructure = false;  // data check begins with CheckStructure
    bool m_bLoop = false;       // data check calls LoopDataCheck per window
    int32_t m_headTick = 0, m_headTime = 0;
    int32_t m_dataTick = 0, m_dataTime = 0;

    // Dispatch descriptor: every way CheckHead can accept begins with one of these (empty: any
    // sector may be accepted, so the checker is offered every sector).
    std::vector<CheckerSignature> m_signatures;

protected:
    // Helpers for checkers.
    // The valid bytes of the reader's current window and the file offset (from the item's file_pos)
    // of its first byte; false when the window does not lie at or after the file start.
    static bool CurrentWindow(const CCheckParameter& p, const uint8_t*& data, uint64_t& length, uint64_t& file_offset);
    // Copies n bytes at file offset `at` from the current window, or from the tail of the previous
    // window that the reader keeps when the element straddles the two. False when not all there.
    static bool CopyFileBytes(const CCheckParameter& p, uint64_t at, void* out, size_t n);

    // For structure walks over the windows: n bytes at file offset `at` of the current window
    // (data, len, file_off as CurrentWindow gives them) or of the kept tail before it.
    enum class Fetch { kHere, kLater, kLost };  // copied / not arrived yet / gone (a gap, or too far back)
    static Fetch FetchFileBytes(const CCheckParameter& p, const uint8_t* data, uint64_t len, uint64_t file_off,
                                uint64_t at, void* out, size_t n);
};

}  // namespace kestrel
