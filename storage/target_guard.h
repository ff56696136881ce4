#pragma once
// Refuses a recovery output folder that lies on what is being scanned: writing there could overwrite
// the very data being recovered. "On" covers the same block device, a partition of a scanned whole
// disk, a mount of the scanned image file, and loop devices backed by that file.
#include <string>

namespace kestrel {

// True when writing below `output_folder` would write into `target` (a block device or image file);
// `why` then names the mount or device involved.
bool OutputIsOnTarget(const std::string& output_folder, const std::string& target, std::string* why);

}  // namespace kestrel
