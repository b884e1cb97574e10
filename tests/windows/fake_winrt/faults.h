#pragma once
// The fault switches, read from control.txt in the report folder
// (report.h). The file is read again whenever it changes, so a test can
// switch faults on and off, and drop the link, at moments of its choosing.
// One switch a line; "#" starts a comment. Operation names: adapter
// (GetDefaultAsync), device (FromBluetoothAddressAsync), session
// (FromDeviceIdAsync), services (the service query by UUID), all-services
// (the full service discovery), characteristics (the characteristic query),
// write (a value written to a characteristic), cccd (the client
// configuration descriptor written).
//   no-adapter              GetDefaultAsync yields no adapter
//   no-device               FromBluetoothAddressAsync yields no device
//   services=<status>       service queries answer the status (unreachable,
//                           protocol-error, access-denied) with no service
//   cccd=<status>           descriptor writes answer the status
//   fail=<op>[:<hresult>]   the operation ends in Error with the HRESULT
//                           (hexadecimal; 80004005 when left out)
//   refuse=<op>[:<hresult>] the method itself answers the HRESULT
//   hang=<op>               the operation never completes (until cancelled)
//   early                   every operation is complete before it is returned
//   silent                  the strap takes the start command but sends no ECG
//   latency=<ms>            time an operation takes (10 ms unless set)
//   drop=<n>                raising n drops the strap's link once: its
//                           connection status turns Disconnected, with the
//                           event, and the ECG stops
#include <windows.h>

#include <map>
#include <set>
#include <string>

namespace fakewinrt {

struct Faults {
    bool noAdapter = false;
    bool noDevice = false;
    bool early = false;
    bool silent = false;
    INT32 servicesStatus = 0;
    INT32 cccdStatus = 0;
    int latencyMs = 10;
    long dropGeneration = 0;
    std::map<std::string, HRESULT> fail;
    std::map<std::string, HRESULT> refuse;
    std::set<std::string> hang;
};

Faults currentFaults();

}  // namespace fakewinrt
