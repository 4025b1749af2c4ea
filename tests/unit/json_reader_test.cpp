/*
 * Checks how JSON replies are decoded into records that already hold values. A test binds a
 * record's members to key names as Fields, passes them to Decode with the reply, then compares the
 * record, printed as text, and the error. Two kinds of failure are told apart: a value of the
 * wrong type is passed over while the fields around it are still taken, whereas malformed or too
 * deeply nested JSON leaves the record untouched. The later tests cover name matching, lists of
 * records and the limits on depth and list entries.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json.h"
#include "records/replies.h"
#include "state/records.h"

namespace monitor {
namespace {

using platform::json::Decode;
using platform::json::Fields;
using platform::json::NestedList;
using Error = std::optional<std::string>;

// A comma follows each entry, so an empty list, [], differs from a list holding one empty text,
// ["",].
std::string Show(const std::vector<std::string>& list) {
  std::string out = "[";
  for (const auto& e : list) out += "\"" + e + "\",";
  return out + "]";
}
std::string Show(const Rspon& r) {
  std::ostringstream out;
  out << r.Datas.IPFS_ID << "|" << r.Datas.Hard_Ser_Num << "|" << r.Datas.Internet_Ip << "|"
      << r.Datas.Execute;
  return out.str();
}
std::string Show(const VersionResponse& r) {
  std::ostringstream out;
  out << r.Code << "|" << r.Data.Soft_Type << "|" << r.Data.Version << "|" << r.Data.Url << "|"
      << r.Data.File_Md5 << "|" << r.Message;
  return out.str();
}
// Uses the list overload above, which must be declared before this point to be found.
std::string Show(const NodeInfoResponse& r) {
  return Show(r.Data.Address) + "|" + std::to_string(r.Data.Default_Network_Num);
}

template <class Record>
struct Case {
  const char* reply;
  Record want;
  Error error;
};

// Decodes each reply into a copy of start and checks the record and the error text whole.
template <class Record>
void Check(const Record& start, const std::vector<Case<Record>>& cases) {
  // The record is compared even when an error is expected, since a wrong type in one field must
  // not stop the others from being filled. A fresh copy for each row keeps one reply's values out
  // of the next.
  for (const auto& c : cases) {
    Record got = start;
    Error error = Decode(c.reply, records::ReplyFields(got)).error;
    EXPECT_EQ(Show(got), Show(c.want)) << c.reply;
    EXPECT_EQ(error, c.error) << c.reply;
  }
}

Rspon Devops(std::string id, std::string hard, std::string ip, std::int64_t execute) {
  Rspon r;
  // Filled by position, so the order must follow the members of Datas; swapping two of the texts
  // would still compile.
  r.Datas = {std::move(id), std::move(hard), std::move(ip), execute};
  return r;
}

TEST(JsonReader, DevopsRepliesFillOnTopOfEarlierValues) {
  // Nonempty starting values show the difference between a field left alone and one that was
  // cleared: null, a missing key and a wrong type must all keep 7 and "QmOld".
  const auto old = Devops("QmOld", "HD-old", "192.0.2.1", 7);
  // The common start of the integer errors; each row adds what was found instead. The path in
  // quotes uses the field names as bound, in lower case, whatever the reply's spelling.
  const std::string integer_text = "cannot decode key \"datas.execute\": expected an integer, got ";
  // An error does not end the decoding: with "datas" first as an array and then as an object, the
  // array is reported and the object still sets execute to 2. Malformed text is different: the
  // reply that lacks its last brace is 40 characters long, so the fault is found at column 41, and
  // the "QmNew" and 2 before it are not stored.
  Check<Rspon>(
      old,
      {
          {"{}", old, std::nullopt},
          {" {\"datas\":{\"execute\":3}} \n", Devops("QmOld", "HD-old", "192.0.2.1", 3), std::nullopt},
          {R"({"DATAS":{"IPFS_ID":"QmNew","Hard_Ser_Num":"H2","INTERNET_IP":"198.51.100.2","Execute":1}})",
           Devops("QmNew", "H2", "198.51.100.2", 1), std::nullopt},
          // A quoted number leaves the integer and still takes the texts around it.
          {R"({"datas":{"ipfs_id":"QmNew","execute":"3","hard_ser_num":"H2"}})",
           Devops("QmNew", "H2", "192.0.2.1", 7), integer_text + "a text"},
          {R"({"datas":{"execute":1.5,"internet_ip":"203.0.113.9"}})",
           Devops("QmOld", "HD-old", "203.0.113.9", 7),
           integer_text + "a number with a fraction or an exponent (1.5)"},
          {R"({"datas":{"execute":1e2}})", old,
           integer_text + "a number with a fraction or an exponent (1e2)"},
          {R"({"datas":{"execute":3.0}})", old,
           integer_text + "a number with a fraction or an exponent (3.0)"},
          {R"({"datas":{"execute":9223372036854775807}})", Devops("QmOld", "HD-old", "192.0.2.1", INT64_MAX),
           std::nullopt},
          {R"({"datas":{"execute":-9223372036854775808}})", Devops("QmOld", "HD-old", "192.0.2.1", INT64_MIN),
           std::nullopt},
          {R"({"datas":{"execute":9223372036854775808}})", old,
           integer_text + "an integer out of the signed 64-bit range (9223372036854775808)"},
          {R"({"datas":{"execute":-9223372036854775809}})", old,
           integer_text + "an integer out of the signed 64-bit range (-9223372036854775809)"},
          {R"({"datas":{"execute":184467440737095516160000000000000000000000000000}})", old,
           integer_text +
               "an integer out of the signed 64-bit range (1844674407370955161600000000000000000000...)"},
          {R"({"datas":{"execute":true}})", old, integer_text + "true or false"},
          // Document order: a later duplicate wins, whatever its case; a repeated record merges.
          {R"({"datas":{"execute":1,"EXECUTE":4}})", Devops("QmOld", "HD-old", "192.0.2.1", 4), std::nullopt},
          {R"({"datas":{"EXECUTE":5,"execute":4}})", Devops("QmOld", "HD-old", "192.0.2.1", 4), std::nullopt},
          {R"({"datas":{"ipfs_id":"A"},"Datas":{"execute":2}})", Devops("A", "HD-old", "192.0.2.1", 2),
           std::nullopt},
          {R"({"datas":{"ipfs_id":null,"execute":null}})", old, std::nullopt},
          {R"({"datas":null})", old, std::nullopt},
          {R"({"datas":5})", old, "cannot decode key \"datas\": expected an object, got a number"},
          {R"({"datas":["x"],"datas":{"execute":2}})", Devops("QmOld", "HD-old", "192.0.2.1", 2),
           "cannot decode key \"datas\": expected an object, got an array"},
          {R"({"datas":{"ipfs_id":{"x":[1,{"ipfs_id":"no"}]},"hard_ser_num":"H2"}})",
           Devops("QmOld", "H2", "192.0.2.1", 7),
           "cannot decode key \"datas.ipfs_id\": expected a text, got an object"},
          // The first error is the one reported.
          {R"({"datas":{"ipfs_id":12,"execute":"x","hard_ser_num":"H2"}})",
           Devops("QmOld", "H2", "192.0.2.1", 7),
           "cannot decode key \"datas.ipfs_id\": expected a text, got a number"},
          {R"({"other":{"datas":{"ipfs_id":"no"}},"list":[{"datas":1}],"datas":{"extra":[[1],2],"ipfs_id":"QmNew"}})",
           Devops("QmNew", "HD-old", "192.0.2.1", 7), std::nullopt},
          // Not JSON: nothing changes, even the fields before the fault.
          {R"({"datas":{"ipfs_id":"QmNew","execute":2})", old,
           "invalid JSON: parse error at line 1, column 41: syntax error while parsing object - unexpected "
           "end of "
           "input; expected '}'"},
          {R"({"datas":{"ipfs_id":"QmNew"}} x)", old,
           "invalid JSON: parse error at line 1, column 31: syntax error while parsing value - invalid "
           "literal; last "
           "read: '\"QmNew\"}} x'; expected end of input"},
          {"", old,
           "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end "
           "of "
           "input; expected '[', '{', or a literal"},
          {"<html>502 Bad Gateway</html>", old,
           "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - invalid "
           "literal; last "
           "read: '<'"},
          // The top level: null is nothing; anything else but an object changes nothing and is an error.
          {"null", old, std::nullopt},
          {R"([{"datas":{"execute":1}}])", old,
           "cannot decode the reply: expected an object at the top level, got an array"},
          {R"("datas")", old, "cannot decode the reply: expected an object at the top level, got a text"},
          {"42", old, "cannot decode the reply: expected an object at the top level, got a number"},
      });
}

TEST(JsonReader, VersionRepliesMatchKeysWithoutCase) {
  VersionResponse full;
  full.Code = 200;
  full.Data = {"", "1.2", "", "abc"};
  full.Message = "ok";
  // Expected from a reply with both "data" and "Data": the second object adds its url and keeps
  // the version set by the first.
  VersionResponse merged;
  merged.Data.Version = "1";
  merged.Data.Url = "u";
  // Code keeps its default here, because a quoted "200" is not taken as an integer, yet the
  // checksum after it is stored.
  VersionResponse quoted;
  quoted.Data.File_Md5 = "m";
  // The record type is spelled out because it cannot be deduced from the empty braces, which stand
  // for a default record.
  Check<VersionResponse>({}, {
                                 {R"({"CODE":200,"Data":{"FILE_MD5":"abc","Version":"1.2"},"Message":"ok"})",
                                  full, std::nullopt},
                                 {R"({"data":{"version":"1"},"Data":{"url":"u"}})", merged, std::nullopt},
                                 {R"({"code":"200","data":{"file_md5":"m"}})", quoted,
                                  "cannot decode key \"code\": expected an integer, got a text"},
                             });
}

TEST(JsonReader, AnArrayReplacesTheListAndABadOneLeavesIt) {
  NodeInfoResponse old;
  old.Data = {{"old1", "old2"}, 9};
  auto with = [](std::vector<std::string> list, std::int64_t n) {
    NodeInfoResponse r;
    r.Data = {std::move(list), n};
    return r;
  };
  // A list is replaced as a whole or not at all: ["a",1,"b"] fails at index 1 and leaves old1 and
  // old2, not a list cut off after "a", while the number beside it still becomes 2. Null in place
  // of the list changes nothing, but null as an entry becomes an empty text, so later entries keep
  // their positions.
  Check<NodeInfoResponse>(
      old, {
               {R"({"data":{"address":["a"]}})", with({"a"}, 9), std::nullopt},
               {R"({"data":{"address":[],"default_network_num":-1}})", with({}, -1), std::nullopt},
               {R"({"data":{"address":null}})", old, std::nullopt},
               {R"({"data":{"address":["a",null]}})", with({"a", ""}, 9), std::nullopt},
               {R"({"data":{"address":"a","default_network_num":2}})", with({"old1", "old2"}, 2),
                "cannot decode key \"data.address\": expected an array of texts, got a text"},
               {R"({"data":{"address":["a",1,"b"],"default_network_num":2}})", with({"old1", "old2"}, 2),
                "cannot decode key \"data.address[1]\": expected a text, got a number"},
               {R"({"data":{"address":["a",["b"]]}})", old,
                "cannot decode key \"data.address[1]\": expected a text, got an array"},
               {R"({"data":{"address":{"0":"a"}}})", old,
                "cannot decode key \"data.address\": expected an array of texts, got an object"},
           });
}

// A record list and two fields whose names differ only in case.
struct Item {
  std::vector<std::string> ip_list;
  std::string name;
};
struct Sample {
  std::string name;
  std::string Name;
  std::vector<Item> items;
};
// The result points into s and its callbacks capture s by reference, so s must outlive the
// decoding. For a list of records, the first callback sets the number of entries and the second
// gives the fields of entry i.
Fields SampleFields(Sample& s) {
  return {
      {"name", &s.name},
      {"Name", &s.Name},
      {"items", NestedList{[&s](std::size_t n) { s.items.resize(n); },
                           [&s](std::size_t i) {
                             // Resizing the vector can move its entries, so these addresses are
                             // taken when the callback runs and hold only until the next resize.
                             // Entry i must exist by then.
                             return Fields{{"ip_list", &s.items[i].ip_list}, {"name", &s.items[i].name}};
                           }}},
  };
}
std::string ShowSample(const Sample& s) {
  std::string out = s.name + "|" + s.Name + "|";
  for (const auto& item : s.items) out.append("{").append(Show(item.ip_list)).append(item.name).append("}");
  return out;
}

TEST(JsonReader, ExactNameFirstAndListsOfRecords) {
  struct SampleCase {
    const char* reply;
    const char* want;
    Error error;
  };
  // "Name" goes to the member bound under exactly that name, while "NAME" fits neither spelling
  // and falls to the first field that matches without case, giving "a|B". In the list with a 7 and
  // a null, both still take up an entry, left empty, so the record after them lands at index 3 and
  // the error can name items[1].
  const SampleCase cases[] = {
      {R"({"Name":"B","NAME":"a"})", "a|B|{[\"x\",]}", std::nullopt},
      {R"({"items":[{"ip_list":["1.1.1.1","2.2.2.2"]},{"IP_LIST":["3.3.3.3"],"Name":"n"}]})",
       "old||{[\"1.1.1.1\",\"2.2.2.2\",]}{[\"3.3.3.3\",]n}", std::nullopt},
      {R"({"items":[]})", "old||", std::nullopt},
      // Arrays skipped before the list must not shift the entry counts.
      {R"({"junk":[[1,2],[3],{"x":[4,5,6]}],"items":[{"ip_list":[]},{"ip_list":["z"]}]})",
       "old||{[]}{[\"z\",]}", std::nullopt},
      {R"({"items":[{"ip_list":["a"]},7,null,{"name":"n"}]})", "old||{[\"a\",]}{[]}{[]}{[]n}",
       "cannot decode key \"items[1]\": expected an object, got a number"},
      {R"({"items":{"ip_list":["a"]},"name":"m"})", "m||{[\"x\",]}",
       "cannot decode key \"items\": expected an array of objects, got an object"},
  };
  for (const auto& c : cases) {
    Sample s;
    s.name = "old";
    // One old entry makes replacement visible: "x" must vanish when a new array arrives, even an
    // empty one, and stay when "items" is missing or is not an array.
    s.items = {Item{{"x"}, ""}};
    Error error = Decode(c.reply, SampleFields(s)).error;
    EXPECT_EQ(ShowSample(s), c.want) << c.reply;
    EXPECT_EQ(error, c.error) << c.reply;
  }
}

// Nesting deeper than 128 levels is refused whole, as a decode error that changes nothing: so
// neither pass keeps more than a little state per level. (Before the limit, 100 000 levels
// were read and passed over; such a reply is now refused instead.)
TEST(JsonReader, DeepNestingIsRefusedAndHugeRepliesAreRead) {
  constexpr std::size_t kDepth = 100000;
  const auto old = Devops("QmOld", "HD-old", "192.0.2.1", 7);
  const Error too_deep = "invalid JSON: nested deeper than 128 levels";

  Rspon r = old;
  // The outermost value is an array, which would be an error of its own, but the depth is what
  // gets reported.
  EXPECT_EQ(Decode(std::string(kDepth, '[') + std::string(kDepth, ']'), records::ReplyFields(r)).error,
            too_deep);
  EXPECT_EQ(Show(r), Show(old));

  // Deep values under an unknown key and under a field: refused, though the keys come first.
  std::string deep_objects;
  // Builds {"a":{"a":...1...}}, with one closing brace for each opening one, so the text is well
  // formed and depth is the sole reason to refuse it.
  for (std::size_t i = 0; i < kDepth; ++i) deep_objects += "{\"a\":";
  deep_objects += "1" + std::string(kDepth, '}');
  std::string reply = "{\"datas\":{\"execute\":2},\"junk\":" + deep_objects + "}";
  EXPECT_EQ(Decode(reply, records::ReplyFields(r)).error, too_deep);
  reply =
      "{\"datas\":{\"execute\":2,\"ipfs_id\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}}";
  EXPECT_EQ(Decode(reply, records::ReplyFields(r)).error, too_deep);
  // Covers both replies above: r is not reset between them, so an execute of 2 stored by either
  // would show here.
  EXPECT_EQ(Show(r), Show(old));

  // 128 levels in all are read: the record and 126 arrays under an unknown key.
  reply = "{\"datas\":{\"execute\":2,\"x\":" + std::string(126, '[') + std::string(126, ']') + "}}";
  EXPECT_EQ(Decode(reply, records::ReplyFields(r)).error, std::nullopt);
  EXPECT_EQ(Show(r), Show(Devops("QmOld", "HD-old", "192.0.2.1", 2)));
  // One array more than before: the outer object, the datas object and 127 arrays make 129 levels.
  reply = "{\"datas\":{\"execute\":3,\"x\":" + std::string(127, '[') + std::string(127, ']') + "}}";
  EXPECT_EQ(Decode(reply, records::ReplyFields(r)).error, too_deep);
  // Still the 2 from the accepted reply; the refused one carried a 3.
  EXPECT_EQ(r.Datas.Execute, 2);

  // Never closed: malformed, nothing changes.
  r = old;
  // Too deep and unclosed at once, so the check asks for a failure without fixing which of the two
  // is named.
  EXPECT_FALSE(
      Decode("{\"datas\":{\"execute\":3,\"x\":" + std::string(kDepth, '['), records::ReplyFields(r)).ok());
  EXPECT_EQ(Show(r), Show(old));

  // About 8 MiB: a long text and a long list of numbers.
  const std::string id(4u << 20, 'Q');
  std::string numbers;
  for (int i = 0; i < 500000; ++i) numbers += "12345,";
  // The junk list has 500001 numbers, far more than the limit on list entries, and is still
  // accepted because no field is bound to that key. The fields after it must be stored as usual.
  reply = "{\"datas\":{\"junk\":[" + numbers + "0],\"ipfs_id\":\"" + id + "\",\"execute\":1}}";
  EXPECT_EQ(Decode(reply, records::ReplyFields(r)).error, std::nullopt);
  EXPECT_EQ(r.Datas.IPFS_ID, id);
  EXPECT_EQ(r.Datas.Execute, 1);
}

// At most 65 536 list entries in all per reply, so a reply of tiny entries ("", {}) cannot
// cost many times its size. A list of texts that passes the limit is left as it was; a list of
// records keeps the entries read so far and no more (the record and its texts count alike).
TEST(JsonReader, ListEntriesAreLimitedPerReply) {
  // Gives n empty texts: 2 makes ["",""]. The first entry has no comma before it, and 0 gives [].
  auto texts = [](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += i ? ",\"\"" : "\"\"";
    return out + "]";
  };
  auto records = [](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += i ? ",{}" : "{}";
    return out + "]";
  };
  struct LimitCase {
    std::string reply;
    std::size_t items;  // entries of the record list afterwards
    std::size_t texts;  // entries of the first record's text list afterwards
    Error error;
  };
  const std::string over = "cannot decode key \"items\": more than 65536 list entries";
  // Records and texts draw on one count: a single record with 65535 texts comes to exactly 65536
  // and passes, and one more text goes over. That text list is then left empty, while its record,
  // already counted, stays. With 1300000 records the list stops at the same size as with 65537, so
  // the excess costs no storage.
  const LimitCase cases[] = {
      {"{\"items\":" + records(65536) + "}", 65536, 0, std::nullopt},
      {"{\"items\":" + records(65537) + "}", 65536, 0, over},
      {"{\"items\":" + records(1300000) + "}", 65536, 0, over},
      {"{\"items\":[{\"ip_list\":" + texts(65535) + "}]}", 1, 65535, std::nullopt},
      {"{\"items\":[{\"ip_list\":" + texts(65536) + "}]}", 1, 0,
       "cannot decode key \"items[0].ip_list\": more than 65536 list entries"},
      // Unknown keys' arrays store nothing and count for nothing.
      {"{\"junk\":" + texts(200000) + ",\"items\":[{\"ip_list\":[\"a\"]}]}", 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    Sample s;
    // Holds one text at first, so an expected count of 0 also shows that new entries start blank
    // and do not take over the old "x".
    s.items = {Item{{"x"}, ""}};
    Error error = Decode(c.reply, SampleFields(s)).error;
    // Shows just the start of the reply, as the longest ones run to millions of characters.
    EXPECT_EQ(error, c.error) << c.reply.substr(0, 40);
    // Stops on a wrong count before the first entry is read below, which an empty list would not
    // have.
    ASSERT_EQ(s.items.size(), c.items) << c.reply.substr(0, 40);
    EXPECT_EQ(s.items[0].ip_list.size(), c.texts) << c.reply.substr(0, 40);
  }
}

}  // namespace
}  // namespace monitor
