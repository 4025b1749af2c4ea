// The device's commands, in one place. Paths are built at call time under Settings::root.
#pragma once

#include <string>

namespace monitor::runner::commands {

inline constexpr const char* kShell = "/bin/bash";
inline constexpr const char* kShellOnPath = "bash";

std::string ToolDir();      // root + "/opt/tool/"
std::string DownloadDir();  // root + "/opt/storage/download/"
std::string IpfsBinary();   // root + "/usr/bin/ipfs"

std::string DeviceIdLine();                   // 1
std::string HardDiskIdLine(bool k7m);         // 2
std::string CpuTempLine();                    // 3
std::string HddTempLine();                    // 4
std::string BoardTempLine();                  // 5
std::string SystemVersionLine();              // 6
std::string LocalIpLine(int n);               // 7, n from 1 to 6
std::string TotalCapLine(bool k7m);           // 8
std::string UsedCapLine(bool k7m);            // 9
std::string TotalMemoryLine();                // 10
std::string UsedMemoryLine();                 // 11
std::string CanUsedMemoryLine();              // 12
inline constexpr const char* kPing = "ping";  // 13, direct
inline constexpr const char* kCat = "cat";    // 14, direct
inline constexpr const char* kLoadAvgPath = "/proc/loadavg";
std::string IpfsDaemonListingLine();                                         // 16
std::string IpfsStatusLine(const std::string& pid, const std::string& key);  // 17
inline constexpr const char* kManageLine = "manage -clr -s";                 // 18
inline constexpr const char* kRebootLine = "reboot";                         // 19
std::string GpioLine(const std::string& led, int state);                     // 20: led "--sys" or "--net"
std::string SwarmConnectLine();                                              // 21
inline constexpr const char* kIpfs = "ipfs";                                 // 22, direct
std::string UpdateScript();        // 23, run by /bin/bash as a script
std::string IptablesInitLine();    // 24
std::string FlushCnipLine();       // 25
std::string IpsetAddScript();      // 26, run by /bin/bash as a script
std::string IptablesAcceptLine();  // 27

}  // namespace monitor::runner::commands
