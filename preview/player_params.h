#pragma once
// The parameter string the preview hands the media player: for each key in a fixed order, the
// separator "[.#.]", the key, "=" and the value.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestrel {

inline constexpr char kPlayerSeparator[] = "[.#.]";

// The keys, in the order they are written.
const std::vector<std::string>& PlayerParamKeys();

// Values come from the disk (names, paths): a separator inside one is broken up, so no value can
// add or replace a key (a name must not choose the file the player opens).
std::string BuildPlayerParams(const std::map<std::string, std::string>& values);
// Key to value; the first occurrence of a key wins, parts without "=" are ignored.
std::map<std::string, std::string> ParsePlayerParams(const std::string& params);

}  // namespace kestrel
