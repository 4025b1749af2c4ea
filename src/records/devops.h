// The facility update: the device status record sent in one of three fixed templates.
#pragma once

#include <string>
#include <string_view>

#include "state/records.h"

namespace monitor::records {

// The body for this record and serial number (template A, B or C).
std::string FacilityBody(std::string_view device_ser_num, const DevOps& data);

// Copies the record, sends it from a background task of its own, returns at once.
void UpdateDevOps(std::string device_ser_num, const DevOps& data);

}  // namespace monitor::records
