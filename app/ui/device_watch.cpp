/*
 * Passes device changes from the monitor's thread to this object's thread and looks devices up in
 * the disk catalogue. For each batch the monitor's handler notes whether anything was removed or
 * arrived and posts that to the object, which then emits the signals. The lookups stand apart from
 * the class and ask the shared DiskMan on each call.
 */
#include "app/ui/device_watch.h"

#include <QMetaObject>
#include <algorithm>

#include "storage/disk_man.h"

namespace kestrel::ui {

CDeviceWatch::CDeviceWatch(std::unique_ptr<DeviceEventSource> source, QObject* parent) : QObject(parent) {
    if (!source) return;
    m_monitor = std::make_unique<DeviceMonitor>(std::move(source), [this](const std::vector<DeviceEvent>& events) {
        auto has = [&](DeviceChange c) {
            return std::any_of(events.begin(), events.end(), [c](const DeviceEvent& e) { return e.change == c; });
        };
        // Only these two flags go into the queued call, which runs later and must not refer to the
        // batch.
        const bool gone = has(DeviceChange::kRemoval), came = has(DeviceChange::kArrival);
        // Queued to this object: dropped if the window is gone before the event is handled.
        QMetaObject::invokeMethod(
            this,
            [this, gone, came] {
                if (gone) emit removed();
                if (came) emit arrived();
            },
            Qt::QueuedConnection);
    });
}

// The monitor's thread must end before the object its handler posts to.
CDeviceWatch::~CDeviceWatch() { m_monitor.reset(); }

bool DeviceListed(const std::string& device) {
    // Without this, an entry that has no device path would match an empty argument.
    if (device.empty()) return false;
    DiskMan& dm = DiskMan::Instance();
    for (const VolumeInfo& v : dm.Volumes())
        if (v.device_path == device) return true;
    for (const auto& [number, d] : dm.Disks())
        if (d.device_path == device) return true;
    return false;
}

std::string DeviceOfFolder(const std::string& folder) {
    if (folder.empty()) return "";
    DiskMan& dm = DiskMan::Instance();
    const std::string letter = dm.LetterForHostPath(folder);
    return letter.empty() ? "" : dm.DevicePathForLetter(letter);
}

}  // namespace kestrel::ui
