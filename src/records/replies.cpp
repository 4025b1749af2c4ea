/*
 * Ties JSON keys to the addresses of a record's members, so that decoding through a table writes
 * straight into the caller's record. That record has to stay alive and in place for as long as its
 * table is used.
 */
#include "records/replies.h"

namespace monitor::records {

using platform::json::Fields;
using platform::json::Nested;

Fields ReplyFields(Rspon& reply) {
  // The lambda copies this pointer because it leaves with the returned table, after this local is
  // gone.
  Datas* d = &reply.Datas;
  return {
      {"datas", Nested{[d] {
         return Fields{
             {"ipfs_id", &d->IPFS_ID},
             {"hard_ser_num", &d->Hard_Ser_Num},
             {"internet_ip", &d->Internet_Ip},
             {"execute", &d->Execute},
         };
       }}},
  };
}

Fields ReplyFields(VersionResponse& reply) {
  VersionData* d = &reply.Data;
  return {
      {"code", &reply.Code},
      {"data", Nested{[d] {
         return Fields{
             {"soft_type", &d->Soft_Type},
             {"version", &d->Version},
             {"url", &d->Url},
             {"file_md5", &d->File_Md5},
         };
       }}},
      {"message", &reply.Message},
  };
}

Fields ReplyFields(NodeInfoResponse& reply) {
  NodeInfoData* d = &reply.Data;
  return {
      {"data", Nested{[d] {
         return Fields{
             {"address", &d->Address},
             {"default_network_num", &d->Default_Network_Num},
         };
       }}},
  };
}

}  // namespace monitor::records
