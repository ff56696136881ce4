#pragma once
// The device monitor's events on the window thread: a batch with an arrival emits arrived(), one with
// a removal emits removed() (a batch with both emits both, removal first).
#include <QObject>
#include <memory>
#include <string>

#include "platform/device_monitor.h"

namespace kestrel::ui {

class CDeviceWatch : public QObject {
    Q_OBJECT
public:
    // A null source watches nothing.
    explicit CDeviceWatch(std::unique_ptr<DeviceEventSource> source, QObject* parent = nullptr);
    ~CDeviceWatch() override;

signals:
    void arrived();
    void removed();

private:
    std::unique_ptr<DeviceMonitor> m_monitor;
};

// Whether the catalogue still lists a volume or disk read from this host device or image.
bool DeviceListed(const std::string& device);
// The device holding a host folder (its volume's), "" when the catalogue does not know it.
std::string DeviceOfFolder(const std::string& folder);

}  // namespace kestrel::ui
