// The test bus inside a test's Wine prefix: simulated boards presented to Wine's own device
// manager by a bus driver of ours (bin/winbus of the Windows build). The prefix's wineserver
// is kept alive for the test, since the driver's boards live only as long as it runs.
#pragma once

#include "child_process.h"
#include "wine_sandbox.h"

#include <string>
#include <vector>

class wine_bus {
public:
    explicit wine_bus(const wine_sandbox& wine) : wine_(wine) {}
    // Installs the bus; with fill_gaps, also the cfgmgr32 gap-filler for the four programs (and
    // the Windows stand-in Loader) and the test's own programs in also. "" when ready, else
    // the reason.
    std::string install(bool fill_gaps, const std::vector<std::string>& also = {});
    // qtbusctl with args: plug SOCKET ..., unplug SOCKET, send SOCKET HEX, received SOCKET,
    // events, wait SOCKET app|bootloader|absent [MS].
    child_result ctl(const std::vector<std::string>& args) const;
    bool ok(const std::vector<std::string>& args) const { return ctl(args).exit_status == 0; }

private:
    const wine_sandbox& wine_;
    std::string dir_;
};
