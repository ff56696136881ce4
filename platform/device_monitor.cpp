/*
 * Turns block device changes into batches of arrivals and removals and delivers them on one worker
 * thread. Events come from udev's netlink monitor when that can be set up, otherwise from
 * rereading a partitions file and comparing it with the previous reading. The thread calls the
 * source's Wait in short slices, so the stop flag is seen between calls, and passes non-empty
 * batches to the handler. A slow handler therefore delays both the next Wait and the join in the
 * destructor.
 */
#include "platform/device_monitor.h"

#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/log.h"

namespace kestrel {

std::map<std::string, uint64_t> ParsePartitions(const std::string& text) {
    std::map<std::string, uint64_t> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        unsigned long major = 0, minor = 0;
        unsigned long long blocks = 0;
        // extra is there to catch a fifth field, which disqualifies the line.
        std::string name, extra;
        // The header ("major minor #blocks name") and the blank line under it fail the numbers.
        if (!(fields >> major >> minor >> blocks >> name) || (fields >> extra)) continue;
        out[name] = blocks;
    }
    return out;
}

std::vector<DeviceEvent> DiffPartitions(const std::map<std::string, uint64_t>& before,
                                        const std::map<std::string, uint64_t>& after) {
    std::vector<DeviceEvent> out;
    for (const auto& [name, blocks] : before) {
        auto it = after.find(name);
        // A changed size is reported here and again in the second loop: sdb going from 0 to 1000
        // blocks gives a removal, then an arrival.
        if (it == after.end() || it->second != blocks) out.push_back({DeviceChange::kRemoval, name});
    }
    for (const auto& [name, blocks] : after) {
        auto it = before.find(name);
        if (it == before.end() || it->second != blocks) out.push_back({DeviceChange::kArrival, name});
    }
    return out;
}

PartitionsPollSource::PartitionsPollSource(std::string path, std::chrono::milliseconds interval)
    : m_path(std::move(path)), m_interval(interval) {
    m_last = Read();
    m_next = std::chrono::steady_clock::now() + m_interval;
}

std::map<std::string, uint64_t> PartitionsPollSource::Read() const {
    std::ifstream in(m_path);
    std::stringstream text;
    text << in.rdbuf();
    return ParsePartitions(text.str());
}

std::vector<DeviceEvent> PartitionsPollSource::Wait(std::chrono::milliseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    if (now < m_next) {
        // The sleep ends at the timeout even if the read is not due yet, so with a 1 s interval
        // and 200 ms slices several calls return empty before the file is read again.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(m_next - now, timeout));
        if (std::chrono::steady_clock::now() < m_next) return {};
    }
    // Counted from now rather than from the missed due time, so a late call is not followed by a
    // burst of catch-up reads.
    m_next = std::chrono::steady_clock::now() + m_interval;
    std::map<std::string, uint64_t> now_listed = Read();
    std::vector<DeviceEvent> events = DiffPartitions(m_last, now_listed);
    m_last = std::move(now_listed);
    return events;
}

namespace {

// Owns one reference to the udev context and one to the monitor, and drops both when destroyed.
class UdevSource : public DeviceEventSource {
public:
    UdevSource(udev* u, udev_monitor* m) : m_udev(u), m_monitor(m) {}
    ~UdevSource() override {
        udev_monitor_unref(m_monitor);
        udev_unref(m_udev);
    }
    const char* Kind() const override { return "udev"; }

    std::vector<DeviceEvent> Wait(std::chrono::milliseconds timeout) override {
        std::vector<DeviceEvent> out;
        pollfd p{udev_monitor_get_fd(m_monitor), POLLIN, 0};
        // A timeout and a failed or interrupted poll look the same to the caller: an empty batch.
        if (poll(&p, 1, int(timeout.count())) <= 0) return out;
        // Everything queued now, as one batch.
        while (udev_device* d = udev_monitor_receive_device(m_monitor)) {
            const char* action = udev_device_get_action(d);
            const char* name = udev_device_get_sysname(d);
            const std::string a = action ? action : "";
            // A change counts as an arrival, so a name can arrive twice with no removal between.
            // Actions other than these three are dropped.
            if (name && (a == "add" || a == "change"))
                out.push_back({DeviceChange::kArrival, name});
            else if (name && a == "remove")
                out.push_back({DeviceChange::kRemoval, name});
            udev_device_unref(d);
            // A poll with zero timeout asks whether another event is waiting, so the loop ends
            // once the queue is drained.
            pollfd again{udev_monitor_get_fd(m_monitor), POLLIN, 0};
            if (poll(&again, 1, 0) <= 0) break;
        }
        return out;
    }

private:
    udev* m_udev;
    udev_monitor* m_monitor;
};

}  // namespace

std::unique_ptr<DeviceEventSource> MakeUdevSource() {
    // Without the udev daemon its monitor stays silent: the poll must take over.
    if (access("/run/udev/control", F_OK) != 0) return nullptr;
    udev* u = udev_new();
    if (!u) return nullptr;
    udev_monitor* m = udev_monitor_new_from_netlink(u, "udev");
    // The filter is set before receiving is enabled, so other subsystems' events do not get
    // queued. The null devtype lets whole disks and partitions through alike.
    if (!m || udev_monitor_filter_add_match_subsystem_devtype(m, "block", nullptr) < 0 ||
        udev_monitor_enable_receiving(m) < 0) {
        if (m) udev_monitor_unref(m);
        udev_unref(u);
        return nullptr;
    }
    return std::make_unique<UdevSource>(u, m);
}

std::unique_ptr<DeviceEventSource> MakeHostDeviceSource() {
    if (auto udev = MakeUdevSource()) return udev;
    return std::make_unique<PartitionsPollSource>();
}

DeviceMonitor::DeviceMonitor(std::unique_ptr<DeviceEventSource> source, Handler handler)
    : m_source(std::move(source)), m_handler(std::move(handler)) {
    if (!m_source) return;
    WriteLogLine("", "[I]", std::string("Device monitor: ") + m_source->Kind());
    // Started last, when the source, the handler and the stop flag it uses are all in place.
    m_thread = std::thread([this] {
        while (!m_stop.load()) {
            std::vector<DeviceEvent> events = m_source->Wait(kSlice);
            // The flag is checked again because a stop may have come during Wait; that batch is
            // then dropped.
            if (!events.empty() && !m_stop.load()) m_handler(events);
        }
    });
}

DeviceMonitor::~DeviceMonitor() {
    m_stop = true;
    // Without a source no thread was started, and there is nothing to join.
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace kestrel
