// The queries run on their caller's task and read their replies with the JSON reader.
#include "records/queries.h"

#include "platform/json.h"
#include "records/replies.h"
#include "state/state.h"
#include "wire/alarm.h"
#include "wire/light_requests.h"
#include "wire/request.h"

namespace monitor::records {

std::optional<Rspon> GetQuiementInfo(const std::string& device_ser_num) {
  wire::Reply reply = wire::Send(wire::Endpoint::DevopsInfo, device_ser_num, std::nullopt);
  if (!reply.ok() || reply.status != 200) return std::nullopt;

  // The three cycle tasks query at once: each decodes on top of the others under Resp's lock
  // and leaves with its own copy.
  platform::Result<> decoded;
  Rspon copy = Resp.With([&](Rspon& resp) {
    decoded = platform::json::Decode(reply.body, ReplyFields(resp));
    return resp;
  });
  if (!decoded.ok())
    wire::Report("json unmash err", reply.body_error ? *reply.body_error : *decoded.error, device_ser_num,
                 "json erroe");
  return copy;
}

VersionInfo CheckVersion(const std::string& Soft_Type) {
  wire::Reply reply = wire::Send(wire::Endpoint::VersionCheck, Soft_Type, std::nullopt);
  if (!reply.built()) {
    wire::SetNetworkLight(1);
    wire::SetSystemLight(0, 2);
    return {};
  }
  VersionResponse version;
  if (reply.ok() && reply.status == 200) {
    // A cut or malformed body is not reported: what decoded is used.
    platform::json::Decode(reply.body, ReplyFields(version));
    if (version.Code == 200)
      return {version.Data.File_Md5, version.Data.Version, version.Data.Url, version.Data.Soft_Type};
  }
  return {version.Data.File_Md5, "", "", ""};
}

std::pair<std::int64_t, std::vector<std::string>> GetIpCount(const std::string& peer_id) {
  wire::Reply reply = wire::Send(wire::Endpoint::NodeInfoQuery, peer_id, std::string());
  if (!reply.ok() || reply.status != 200) return {-1, {}};
  NodeInfoResponse info;
  platform::json::Decode(reply.body, ReplyFields(info));
  return {info.Data.Default_Network_Num, std::move(info.Data.Address)};
}

}  // namespace monitor::records
