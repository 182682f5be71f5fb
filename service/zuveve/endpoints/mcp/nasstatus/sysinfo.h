// The answer of get_system_info: model, firmware, processor, memory, disks,
// network, fans, power supplies and uptime of the NAS.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nasstatus {

struct SystemModelInfo {
  std::string ModelName, InternalModelName, Platform, DisplayModelName, SerialNumber, Hostname;
};
struct SystemFirmwareInfo {
  std::string Name, Version, BuildTime, Build, Patch, BiosVersion, Timezone;
};
struct SystemTempInfo {
  // Whole degrees, with each unit stored on its own. The golden test has 45 beside 113 for the
  // processor and 38 beside 100 for the system, where 38 * 1.8 + 32 = 100.4 has lost its fraction.
  int64_t Celsius = 0, Fahrenheit = 0, WarnTemp = 0, ErrorTemp = 0;
};
struct SystemCoreUsage {
  // Usage is text and goes out as text: in the golden answer a core shows "7.50" without a unit,
  // while SystemCPUInfo::Usage shows "12.5 %".
  std::string CoreID, Usage, RealCoreID;
};
struct SystemCPUDetailUsage {
  std::string UserUsage, SystemUsage, OtherUsage, IowaitUsage;
};
struct SystemCPUInfo {
  std::string Model;
  int64_t Cores = 0, Threads = 0;
  std::string Usage;
  SystemTempInfo Temperature;
  std::vector<SystemCoreUsage> CoreUsages;  // null when empty
  SystemCPUDetailUsage DetailedUsage;
  std::string BurstFrequency;
  bool HyperThreading = false;
};
struct SystemMemSlot {
  std::string SlotID;
  int64_t SizeMB = 0;
  std::string Manufacturer;
  bool Valid = false;
  std::string ChannelID;
};
struct SystemSwapPartition {
  int64_t Type = 0;
  int64_t TotalMB = 0, UsageMB = 0;
  std::string Description;
};
struct SystemSwapInfo {
  int64_t TotalMB = 0, UsedMB = 0, FreeMB = 0;
  std::vector<SystemSwapPartition> SwapPartitions;  // null when empty
};
struct SystemMemoryInfo {
  // Cache and buffers are not further parts of the total: in the golden answer 3906 used and 4070
  // free already make 7976.
  int64_t TotalMB = 0, UsedMB = 0, FreeMB = 0, CacheMB = 0, ZfsCacheMB = 0, BufferMB = 0;
  std::vector<SystemMemSlot> Slots;  // null when empty
  SystemSwapInfo Swap;
};
struct SystemDiskInfo {
  int64_t ID = 0;
  bool Installed = false;
  int64_t TemperatureCelsius = 0;
  bool IsSSD = false, TempAlert = false;
};
struct SystemStorageInfo {
  std::vector<SystemDiskInfo> Disks, SSDs, M2s;  // null when empty
  // The counts are values of their own, not the sizes of the lists above: the golden answer has
  // total_disks 4 beside two disks, one SSD and a null M.2 list.
  int64_t TotalDisks = 0, HddCount = 0, SsdCount = 0, M2DiskCount = 0;
};
struct SystemIPv6Info {
  bool Enabled = false;
  std::string Address;
};
struct SystemNetworkInterface {
  // Not the position in the list, since numbers can be skipped: the golden answer holds interfaces
  // 1 and 3.
  int64_t Index = 0;
  std::string Name, DisplayName, IPAddress, Netmask, MacAddress;
  bool Status = false;
  int64_t MaxSpeedMbps = 0;
  std::string UsageType;
  int64_t RxPackets = 0, TxPackets = 0, ErrorPackets = 0;
  SystemIPv6Info IPv6Info;
};
struct SystemNetworkInfo {
  int64_t InterfaceCount = 0;
  std::vector<SystemNetworkInterface> Interfaces;  // null when empty
  std::vector<std::string> DNSServers;             // null when empty
  int64_t BondingCount = 0;
  bool IPv6Enabled = false;
};
struct SystemFanInfo {
  int64_t FanID = 0, SpeedRPM = 0;
  std::string Status;
  bool Failed = false;
};
struct SystemPowerInfo {
  int64_t PowerID = 0;
  std::string Status;
  int64_t Temperature = 0;
  std::string FanStatus;
};
struct SystemStatusInfo {
  // 93784000000000 stands for 93784 seconds, that is 1 day, 2 hours, 3 minutes and 4 seconds.
  int64_t Uptime = 0;  // nanoseconds
  std::vector<SystemFanInfo> Fans;  // null when empty
  SystemTempInfo SystemTemp;
  std::vector<SystemPowerInfo> PowerStatus;
};

// The golden test compares the whole JSON text, and an ordered_json keeps the order of insertion,
// so the order in which ToJSON writes these sections is part of the answer.
struct SystemInfoResponse {
  SystemModelInfo Model;
  SystemFirmwareInfo Firmware;
  SystemCPUInfo CPU;
  SystemMemoryInfo Memory;
  SystemStorageInfo Storage;
  SystemNetworkInfo Network;
  SystemStatusInfo System;
};

// Every key always written; an empty list as null.
nlohmann::ordered_json ToJSON(const SystemInfoResponse& r);

}  // namespace nasstatus
