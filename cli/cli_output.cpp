#include "cli/cli_output.h"

#include <cstdio>
#include <sstream>

#include "app/format_utils.h"

namespace kestrel::cli {

std::string JsonEscape(const std::string& s) {
    bool plain = true;
    for (unsigned char c : s) plain = plain && c >= 0x20 && c != 0x7F && c != '"' && c != '\\';
    if (plain) return s;
    std::string out;
    out.reserve(s.size() + 2);
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
    }
    return out;
}

namespace {
struct JsonObject {
    std::string text = "{";
    void Key(const char* k) {
        if (text.size() > 1) text += ',';
        text += '"';
        text += k;
        text += "\":";
    }
    void Str(const char* k, const std::string& v) { Key(k); text += '"' + JsonEscape(v) + '"'; }
    void Num(const char* k, long long v) { Key(k); text += std::to_string(v); }
    void UNum(const char* k, unsigned long long v) { Key(k); text += std::to_string(v); }
    std::string Done() { return text + "}"; }
};
}  // namespace

std::string RecordJson(const CFileItemData& r) {
    JsonObject o;
    o.Str("file_name", r.file_name);
    o.Str("file_path", r.file_path);
    o.Str("extension", r.extension.empty() ? ExtensionOf(r.file_name) : r.extension);
    o.Str("create_time", r.create_time);
    o.Str("modify_time", r.modify_time);
    o.Str("access_time", r.access_time);
    o.Num("is_delete", r.is_delete);
    o.Num("is_dir", r.is_dir);
    o.Num("is_sys_hide", r.is_sys_hide);
    o.Num("is_esident", r.is_esident);
    o.Num("index_", r.index_);
    o.Num("parent_index", r.parent_index);
    o.UNum("attrib", r.attrib);
    o.Num("file_size", r.file_size);
    o.Num("file_alloc_ize", r.file_alloc_ize);
    o.Num("file_pos", r.file_pos);
    o.Num("mft_pos", r.mft_pos);
    o.UNum("child_count", r.child_count);
    o.UNum("child_del_count", r.child_del_count);
    return o.Done();
}

std::string RecordTableHeader() {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%10s %3s %14s %-19s  %s", "INDEX", "DEL", "SIZE", "MODIFIED", "PATH");
    return buf;
}

std::string RecordTableRow(const CFileItemData& r, const std::string& volume_root) {
    char buf[256];
    std::string size = r.is_dir ? "<dir>" : std::to_string(r.file_size);
    std::snprintf(buf, sizeof buf, "%10d %3s %14s %-19s  ", r.index_, r.is_delete ? "D" : "-", size.c_str(),
                  r.modify_time.str().c_str());
    if (r.index_ == ROOT_INDEX && r.file_path.empty()) return std::string(buf) + volume_root;
    return std::string(buf) + r.file_path.str() + r.file_name + (r.is_dir ? "\\" : "");
}

std::string VolumeJson(const VolumeInfo& v) {
    JsonObject o;
    o.Str("letter", v.letter);
    o.Str("device", v.device_path);
    o.Str("mount_point", v.mount_point);
    o.Str("file_system", v.fs_name);
    o.Str("label", v.label);
    o.Str("type", v.type_text);
    o.UNum("total_bytes", v.total_bytes);
    o.UNum("free_bytes", v.total_free_bytes);
    o.UNum("disk_number", v.disk_number);
    o.Num("usb", v.is_usb);
    o.Num("ssd", v.is_solid_state);
    o.Num("system", v.is_system_drive);
    o.Num("image", v.is_image);
    return o.Done();
}

std::string DiskJson(const DiskInfo& d) {
    JsonObject o;
    o.Str("disk", d.name);
    o.UNum("number", d.number);
    o.Str("device", d.device_path);
    o.Str("product", d.product_text);
    o.UNum("size", d.size);
    std::string letters;
    for (const auto& l : d.letters) letters += l;
    o.Str("letters", letters);
    o.Num("usb", d.is_usb);
    o.Num("ssd", d.is_solid_state);
    o.Num("system", d.is_system_disk);
    o.Num("image", d.is_image);
    return o.Done();
}

std::string DevicesTable(const std::vector<VolumeInfo>& volumes, const std::vector<DiskInfo>& disks) {
    std::ostringstream out;
    char buf[512];
    std::snprintf(buf, sizeof buf, "%-3s %-20s %-20s %-7s %-16s %10s  %s\n", "VOL", "DEVICE", "MOUNT", "FS", "LABEL",
                  "SIZE", "FLAGS");
    out << buf;
    for (const auto& v : volumes) {
        std::string flags;
        if (v.is_usb) flags += "usb ";
        if (v.is_solid_state) flags += "ssd ";
        if (v.is_system_drive) flags += "system ";
        if (v.is_image) flags += "image ";
        std::snprintf(buf, sizeof buf, "%-3s %-20s %-20s %-7s %-16s %10s  %s\n", (v.letter + ":").c_str(),
                      v.device_path.c_str(), v.mount_point.empty() ? "-" : v.mount_point.c_str(),
                      v.fs_name.empty() ? "-" : v.fs_name.c_str(), v.label.empty() ? "-" : v.label.c_str(),
                      FormatFileSize(v.total_bytes).c_str(), flags.c_str());
        out << buf;
    }
    out << "\n";
    std::snprintf(buf, sizeof buf, "%-16s %-20s %-8s %10s  %-24s %s\n", "DISK", "DEVICE", "VOLUMES", "SIZE", "PRODUCT",
                  "FLAGS");
    out << buf;
    for (const auto& d : disks) {
        std::string letters, flags;
        for (const auto& l : d.letters) letters += l;
        if (d.is_usb) flags += "usb ";
        if (d.is_solid_state) flags += "ssd ";
        if (d.is_system_disk) flags += "system ";
        if (d.is_image) flags += "image ";
        std::snprintf(buf, sizeof buf, "%-16s %-20s %-8s %10s  %-24s %s\n", d.name.c_str(), d.device_path.c_str(),
                      letters.empty() ? "-" : letters.c_str(), FormatFileSize(d.size).c_str(),
                      d.product_text.empty() ? "-" : d.product_text.c_str(), flags.c_str());
        out << buf;
    }
    return out.str();
}

}  // namespace kestrel::cli
