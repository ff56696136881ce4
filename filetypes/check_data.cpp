/*
 * Settles the size of a candidate by reading on from its start when the header alone was not
 * enough. RunDataCheck wraps the work: it saves the reader's window, stamps m_dataTick, runs
 * CheckData and then FinalCheck, and restores the window. CheckData relies on that stamp, because
 * its budget test measures from m_dataTick.
 */
#include "filetypes/check_data.h"

#include "filetypes/check_reader.h"

namespace kestrel {

// Adds the running check's elapsed time to m_dataTime, the total of the earlier ones. Unsigned
// subtraction survives a tick wrap: from 0xFFFFFF00 to 0x00000100 is 512 ms, and with 59600 ms
// already used the sum 60112 exceeds 60000.
bool DataCheckBudgetSpent(const CBaseType& t) {
    uint32_t spent = uint32_t(TickCountMs()) - uint32_t(t.m_dataTick) + uint32_t(t.m_dataTime);
    return spent > uint32_t(kDataCheckBudgetMs);
}

bool CBaseType::CheckData(CCheckParameter& p) {
    bool footer = GetFooter(p);
    if (!m_bStructure && !footer && !m_bLoop) return false;
    CCheckReader* reader = p.m_pReader;
    if (!reader || !p.m_pItem || !reader->m_ok) return false;
    p.m_count = 0;
    const int64_t file_pos = p.m_pItem->file_pos;
    if (file_pos < 0 || file_pos >= reader->m_end) return false;

    if (m_bStructure) {
        reader->SeekTo(file_pos);
        reader->BeginCursor(file_pos, m_maxSize);
        if (CheckStructure(p)) return true;
        if (!m_bLoop && !footer) return false;
    }

    // Starts again from the file start, since a failed structure walk settles nothing for the loop
    // or footer search.
    if (!reader->SeekRead(file_pos)) return false;
    for (;;) {
        if (p.m_pCallBack) {
            p.m_pCallBack->WaitIfPaused();
            if (p.m_pCallBack->IsStopped()) return false;
        }
        if (DataCheckBudgetSpent(*this)) return false;
        // No size above m_maxSize can be accepted, so a walk that has gone that far is over.
        if (uint64_t(reader->m_windowStart - file_pos) > m_maxSize) return false;
        if (m_bLoop) {
            int r = LoopDataCheck(p);
            if (r == kCheckComplete) return true;
            if (r == kCheckGiveUp) return false;
        }
        if (footer) {
            int r = FindFooter(p);
            if (r == kCheckComplete) return true;
            if (r == kCheckGiveUp) return false;
        }
        // The window that reaches the area end has been examined too: a file that ends on the
        // last sectors of a disk is still found.
        if (reader->AtEnd()) return false;
        reader->ReadNext();
    }
}

void ClearScratchItem(CFileItemData& item) {
    item.file_size = 0;
    item.file_alloc_ize = 0;
    item.extension.clear();
    item.file_name.clear();
    item.create_time = "";
    item.modify_time = "";
    item.access_time = "";
    item.create_time_value = 0;
    item.modify_time_value = 0;
}

bool RunDataCheck(CBaseType& owner, CCheckParameter& p) {
    if (!p.m_pItem) return false;
    if (p.m_pItem->file_size != 0 && !p.m_bForceData) return true;
    CCheckReader* reader = p.m_pReader;
    if (!reader || !reader->m_ok) return false;
    reader->SaveWindow();
    bool ok = false;
    if (owner.m_bEnable) {
        owner.m_dataTick = TickCountMs();
        ok = owner.CheckData(p);
        if (ok) {
            reader->BeginCursor(p.m_pItem->file_pos, owner.m_maxSize);
            ok = owner.FinalCheck(p);
        }
        // Failed checks are charged too, so a checker that keeps rejecting candidates still runs
        // out of budget.
        owner.m_dataTime += int32_t(uint32_t(TickCountMs()) - uint32_t(owner.m_dataTick));
    }
    reader->RestoreWindow();
    return ok;
}

}  // namespace kestrel
