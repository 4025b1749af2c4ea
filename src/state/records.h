// The device status record sent in facility updates, and the reply records of the queries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace monitor {

struct SystemVersion {
  std::string CurrentVersion;  // "current_version"
  std::string BackupVersion;   // "backup_version"
};

struct SystemLoad {
  std::string FiveMinutesSystemLoad;     // "five_minutes_system_load"
  std::string TenMinutesSystemLoad;      // "ten_minutes_system_load"
  std::string QuarterMinutesSystemLoad;  // "quarter_minutes_system_load"
};

struct Memory {
  std::int64_t Total = 0;        // "total"
  std::int64_t Used = 0;         // "used"
  std::int64_t UsedPercent = 0;  // "used_percent"
  std::int64_t Used2 = 0;        // "used_2"
};

struct IPFSMemory {
  std::string VmHWM;  // "VmHWM"
  std::string VmRSS;  // "VmRSS"
};

struct IPFSCpu {
  std::string IPFSCpuOccRate;  // "IPFSCpuOccRate"
};

struct DevOps {
  std::string Id;                                 // "_id"
  std::string DeviceSerNum;                       // "device_ser_num"
  std::string IPFSID;                             // "ipfs_id"
  std::string HardSerNum;                         // "hard_ser_num"
  monitor::SystemVersion SystemVersion;           // "system_version"
  std::int64_t VersionStatus = 0;                 // "version_status"
  std::string MonitorVersion;                     // "monitor_version"
  std::string DutyOfficer;                        // "duty_officer"
  std::int64_t Status = 0;                        // "status"
  std::int64_t NetError = 0;                      // "net_error"
  std::int64_t SystemError = 0;                   // "system_error"
  std::int64_t SystemLight = 0;                   // "system_light"
  std::int64_t SshPort = 0;                       // "ssh_port"
  std::int64_t ForceExecute = 0;                  // "force_execute"
  std::string LanIp;                              // "lan_ip"
  std::string InternetIp;                         // "internet_ip"
  monitor::SystemLoad SystemLoad;                 // "system_load"
  monitor::Memory Memory;                         // "memory"
  monitor::IPFSMemory IPFSMemory;                 // "ipfs_memory"
  IPFSCpu IpfsCpu;                                // "ipfs_cpu"
  std::string DeployId;                           // "deploy_id"
  std::int64_t EquipmentTotalCap = 0;             // "equipment_total_cap"
  std::int64_t EquipmentUsedCap = 0;              // "equipment_used_cap"
  std::int64_t Execute = 0;                       // "execute"
  std::string ExecuteCommand;                     // "execute_command"
  std::string ExecuteTime;                        // "execute_time"
  std::string CreatedTime;                        // "created_time"
  std::string UpdatedTime;                        // "updated_time"
  std::vector<std::string> CpuTemperatureList;    // "cpu_temperature_list"
  std::vector<std::string> HdiskTemperatureList;  // "hdisk_temperature_list"
  std::vector<std::string> BoardTemperatureList;  // "board_temperature_list"
};

// The node's ports as the node info update carries them; the port table says which row fills
// which field.
struct NodePorts {
  std::string ssh_port{};
  std::string swarm_port{};
  std::string api_port{};
  std::string gateway_port{};
};

// Reply of the devops-info query.
struct Datas {
  std::string IPFS_ID;       // "ipfs_id"
  std::string Hard_Ser_Num;  // "hard_ser_num"
  std::string Internet_Ip;   // "internet_ip"
  std::int64_t Execute = 0;  // "execute"
};
struct Rspon {
  monitor::Datas Datas;  // "datas"
};

// Reply of the version check.
struct VersionData {
  std::string Soft_Type;  // "soft_type"
  std::string Version;    // "version"
  std::string Url;        // "url"
  std::string File_Md5;   // "file_md5"
};
struct VersionResponse {
  std::int64_t Code = 0;  // "code"
  VersionData Data;       // "data"
  std::string Message;    // "message"
};

// Reply of the node-info query.
struct NodeInfoData {
  std::vector<std::string> Address;      // "address"
  std::int64_t Default_Network_Num = 0;  // "default_network_num"
};
struct NodeInfoResponse {
  NodeInfoData Data;  // "data"
};

}  // namespace monitor
