/*
 * Joins key and value pairs into one string and takes such a string apart again, both around
 * kPlayerSeparator. Writing follows the fixed key list and puts an empty value for a missing key;
 * reading accepts whatever keys it finds.
 */
#include "preview/player_params.h"

#include <cstring>

namespace kestrel {

const std::vector<std::string>& PlayerParamKeys() {
    static const std::vector<std::string> keys = {
        "file_alloc_size_", "file_path_name_", "file_path_", "file_name_", "file_icon_",
        "file_info_",       "title_text_",     "offset_",    "data_",      "text_"};
    return keys;
}

std::string BuildPlayerParams(const std::map<std::string, std::string>& values) {
    std::string out;
    for (const std::string& key : PlayerParamKeys()) {
        auto it = values.find(key);
        std::string value = it == values.end() ? std::string() : it->second;
        // The replacement is one character longer and no longer matches, so searching again from
        // the same place ends.
        for (size_t at = value.find(kPlayerSeparator); at != std::string::npos; at = value.find(kPlayerSeparator, at))
            value.replace(at, std::strlen(kPlayerSeparator), "[.# .]");
        out += kPlayerSeparator + key + "=" + value;
    }
    return out;
}

std::map<std::string, std::string> ParsePlayerParams(const std::string& params) {
    std::map<std::string, std::string> out;
    const size_t sep = std::strlen(kPlayerSeparator);
    size_t at = params.find(kPlayerSeparator);
    while (at != std::string::npos) {
        const size_t start = at + sep;
        const size_t next = params.find(kPlayerSeparator, start);
        const std::string part = params.substr(start, next == std::string::npos ? std::string::npos : next - start);
        const size_t eq = part.find('=');
        // Only the first "=" splits: "title_text_=a=b" gives the value "a=b".
        if (eq != std::string::npos) out.emplace(part.substr(0, eq), part.substr(eq + 1));
        at = next;
    }
    return out;
}

}  // namespace kestrel
