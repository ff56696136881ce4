/*
 * Holds the behaviour of one recovered-file record and of the map that owns such records by index.
 * A record is filled by its creator, and the extension is worked out from its name on first
 * request and then kept in the record. Attribute words and position text are built anew on each
 * call. The map takes over the raw pointers put into it and frees them in Clear, which MoveTo also
 * runs on its target before handing records over.
 */
#include "scan/file_item.h"

#include <cstdio>

#include "app/format_utils.h"
#include "app/text.h"
#include "scan/scan_state.h"

namespace kestrel {

// Copies field by field, so a field added to the record must be added here too or copies will
// carry its default. The copy keeps the same index_ and parent_index.
std::unique_ptr<CFileItemData> CFileItemData::Copy() const {
    auto c = std::make_unique<CFileItemData>();
    c->file_name = file_name;
    c->extension = extension;
    c->file_path = file_path;
    c->create_time = create_time;
    c->modify_time = modify_time;
    c->access_time = access_time;
    c->create_time_value = create_time_value;
    c->modify_time_value = modify_time_value;
    c->index_ = index_;
    c->parent_index = parent_index;
    c->attrib = attrib;
    c->is_checked = is_checked;
    c->in_tree = in_tree;
    c->is_sys_hide = is_sys_hide;
    c->is_delete = is_delete;
    c->is_dir = is_dir;
    c->is_esident = is_esident;
    c->is_backup_item = is_backup_item;
    c->is_wps_backup = is_wps_backup;
    c->is_qm_backup = is_qm_backup;
    c->file_size = file_size;
    c->file_alloc_ize = file_alloc_ize;
    c->file_pos = file_pos;
    c->mft_pos = mft_pos;
    c->extra_text = extra_text;
    c->shell_item = shell_item;
    return c;
}

// Sets the text and its parsed value together; writing create_time alone would leave
// create_time_value stale.
void CFileItemData::SetCreateTime(const std::string& text) {
    create_time = text;
    create_time_value = ParseDateTime(text);
}

void CFileItemData::SetModifyTime(const std::string& text) {
    modify_time = text;
    modify_time_value = ParseDateTime(text);
}

std::string ExtensionOf(std::string_view name) {
    size_t pos = name.rfind('.');
    size_t len = 1;
    // Without a dot, the text after the last backslash counts, then the text after the last "//":
    // "a\b" gives "b". A name ending in a dot gives an empty result.
    if (pos == std::string_view::npos) pos = name.rfind('\\');
    if (pos == std::string_view::npos) {
        pos = name.rfind("//");
        len = 2;
    }
    if (pos == std::string_view::npos) return "";
    return AsciiLower(name.substr(pos + len));
}

const std::string& CFileItemData::GetExtension() {
    // Empty means not worked out yet, so a name without an extension is searched again on each
    // call.
    if (extension.empty()) extension = ExtensionOf(file_name);
    return extension;
}

std::string BackupDisplayExtension(const CFileItemData& r) {
    std::string ext = ExtensionOf(r.file_name);
    if (r.is_qm_backup) {
        // "a.docx.qmqm" is cut to "a.docx" and gives "docx"; without that suffix the last two
        // characters go, so "a.docxqm" also gives "docx".
        size_t qm = r.file_name.rfind(".qmqm");
        if (qm != std::string::npos)
            ext = ExtensionOf(std::string_view(r.file_name).substr(0, qm));
        else
            ext = ext.size() >= 2 ? ext.substr(0, ext.size() - 2) : std::string();
    } else if (r.is_wps_backup) {
        const std::string& n = r.file_name;
        if (ext == "wps") {
            // The longer form is tested first because ".doc" is also found inside ".docx".
            if (n.find(".docx") != std::string::npos) ext = "docx";
            else if (n.find(".doc") != std::string::npos) ext = "doc";
        } else if (ext == "et") {
            if (n.find(".xlsx") != std::string::npos) ext = "xlsx";
            else if (n.find(".xls") != std::string::npos) ext = "xls";
        }
    }
    return ext;
}

const std::string& CFileItemData::GetDisplayExtension() {
    if (!is_backup_item) return GetExtension();
    if (extension.empty()) extension = BackupDisplayExtension(*this);
    return extension;
}

std::string CFileItemData::GetPositionText() const {
    char buf[32];
    // Sixteen hex digits and the terminator are the most a 64-bit value needs, so 32 bytes
    // suffice.
    std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)file_pos);
    return buf;
}

std::string NtfsAttributeText(uint32_t attrib) {
    static const struct { uint32_t bit; const char* word; } kTable[] = {
        {0x1, "只读"}, {0x2, "隐藏"}, {0x4, "系统"}, {0x10, "目录"}, {0x20, "存档"},
        {0x4000, "设备"}, {0x80, "常规"}, {0x100, "临时"}, {0x200, "稀疏"}, {0x400, "重解析"},
        {0x800, "压缩"}, {0x1000, "脱机"}, {0x2000, "未编入索引"}, {0x10000000, "目录"},
        {0x20000000, "索引视图"},
    };
    std::string text;
    uint32_t left = attrib;
    // Each round emits the first table word whose bit is still set, clears that bit and starts
    // over, so 0x21 gives "只读 存档 ". Bits without a table entry stay in left, and the round limit
    // ends the loop; 19 rounds cover the 15 entries.
    for (int round = 0; round < 19 && left; ++round) {
        for (const auto& e : kTable) {
            if (left & e.bit) {
                text += e.word;
                text += ' ';
                left &= ~e.bit;
                break;
            }
        }
    }
    return text;
}

std::string FatAttributeText(uint32_t attrib) {
    // Only the low byte counts, and words follow table order: 0x21 gives "存档 只读 ".
    uint32_t a = attrib & 0xFF;
    if (a == 0) return "读/写 ";
    static const struct { uint32_t bit; const char* word; } kTable[] = {
        {0x10, "目录"}, {0x20, "存档"}, {0x1, "只读"}, {0x2, "隐藏"}, {0x4, "系统"}, {0x8, "卷标"},
    };
    std::string text;
    for (const auto& e : kTable) {
        if (a & e.bit) {
            text += e.word;
            text += ' ';
        }
    }
    return text;
}

std::string CFileItemData::GetAttributeText() const {
    return GetScanState().fat_display.load(std::memory_order_relaxed) ? FatAttributeText(attrib)
                                                                      : NtfsAttributeText(attrib);
}

void FileItemMap::Put(int64_t index, CFileItemData* r) {
    auto [it, inserted] = m_map.try_emplace(index, r);
    // A replaced record is kept until Clear, so pointers to it handed out earlier stay valid.
    // Putting the same pointer again at its index changes nothing, which avoids a double delete.
    if (!inserted && it->second != r) {
        m_displaced.push_back(it->second);
        it->second = r;
    }
}

void FileItemMap::Clear() {
    for (auto& [key, r] : m_map) delete r;
    for (CFileItemData* r : m_displaced) delete r;
    m_displaced.clear();
    // Swapping with a fresh map gives back the old table's memory, which clear() could keep.
    Map empty;
    m_map.swap(empty);
    m_map.rehash(8);
}

void FileItemMap::MoveTo(FileItemMap& out) {
    // The target's own records are deleted first, so out must be a different map. The moved
    // records keep their addresses.
    out.Clear();
    out.m_map.swap(m_map);
    out.m_displaced.swap(m_displaced);
    m_map.rehash(8);
}

}  // namespace kestrel
