/*
 * Gathers the monitors through EnumDisplayMonitors, which calls addMonitor for each one while
 * screens() waits; the LPARAM carries the address of its local list.
 */
#include "plugins/native.h"

#include <windows.h>

namespace {

BOOL CALLBACK addMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data)
{
    auto& list = *reinterpret_cast<std::vector<plugins::native::Screen>*>(data);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    // TRUE continues the enumeration, so one unreadable monitor does not hide the rest.
    if (!GetMonitorInfoW(monitor, &info))
        return TRUE;
    const RECT& bounds = info.rcMonitor;
    // The index is the list's size before the push, so it has no gaps.
    list.push_back({static_cast<int>(list.size()), static_cast<int>(bounds.left), static_cast<int>(bounds.top),
                    static_cast<int>(bounds.right - bounds.left), static_cast<int>(bounds.bottom - bounds.top),
                    qmGetDpiForMonitor(monitor)});
    return TRUE;
}

} // namespace

std::vector<plugins::native::Screen> plugins::native::screens()
{
    std::vector<Screen> list;
    EnumDisplayMonitors(nullptr, nullptr, &addMonitor, reinterpret_cast<LPARAM>(&list));
    return list;
}
