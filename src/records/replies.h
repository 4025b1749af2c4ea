// How the reply records of the queries are read: each record's fields under their JSON keys.
#pragma once

#include "platform/json.h"
#include "state/records.h"

namespace monitor::records {

platform::json::Fields ReplyFields(Rspon& reply);
platform::json::Fields ReplyFields(VersionResponse& reply);
platform::json::Fields ReplyFields(NodeInfoResponse& reply);

}  // namespace monitor::records
