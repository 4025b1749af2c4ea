// The JSON reader for every reply: fills plain records from a JSON text. Keys match field
// names without regard to ASCII case (an exact match first); unknown keys are ignored; a
// missing key or a null keeps the field; keys apply in document order; a value of the wrong
// kind leaves its field, is a decode error, and the other fields are still filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace monitor::platform::json {

struct Field;
using Fields = std::vector<Field>;

// A field that is itself a record.
struct Nested {
  std::function<Fields()> fields;
};
// A field that is a list of records; an array replaces the list: resize(n) makes the list n
// entries long (keeping the first ones, new ones fresh), element(i) gives entry i's fields.
// The list grows entry by entry as the array is read.
struct NestedList {
  std::function<void(std::size_t)> resize;
  std::function<Fields(std::size_t)> element;
};

struct Field {
  std::string_view name;  // the JSON key the field is declared with, e.g. "ipfs_id"
  std::variant<std::string*, std::int64_t*, std::vector<std::string>*, Nested, NestedList> target;
};

// Decodes text into the record described by fields. ok() when every value fitted its field;
// else error is the first decode error's text. Malformed JSON, or JSON nested deeper than 128 levels, changes
// nothing; a top-level null changes nothing and is no error. Lists take at most 65536 entries in all: a list
// that would pass that is a decode error (a list of texts is then left as it was; a list of records keeps the
// entries read so far).
Result<> Decode(std::string_view text, const Fields& fields);

}  // namespace monitor::platform::json
