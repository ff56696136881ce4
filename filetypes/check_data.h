#pragma once
// Running a candidate's data check for the sweep, with the sweep's window saved around it.
#include "filetypes/base_type.h"

namespace kestrel {

// After a candidate is accepted: when the item has no size yet or m_bForceData is set,
// saves the reader's window, runs CheckData and (when that settles the size) FinalCheck of the
// owning checker while it is enabled, adds the elapsed milliseconds to its m_dataTime and puts the
// sweep's window back. Returns ok: true when no data check was needed or when both checks passed.
bool RunDataCheck(CBaseType& owner, CCheckParameter& p);

// True when the checker's data check has used up its time budget (a walk polls it as it goes).
bool DataCheckBudgetSpent(const CBaseType& t);

// Empties the scratch item for the next sector or checker: sizes, extension, name and times.
void ClearScratchItem(CFileItemData& item);

}  // namespace kestrel
