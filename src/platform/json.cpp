// The reader runs nlohmann's event (SAX) parser twice. Its parser keeps its nesting on the
// heap, so no reply can exhaust the stack. The first pass checks that the text is well-formed
// and no deeper than kMaxDepth; it keeps nothing per container, so its memory is bounded by the
// depth. The second pass fills the fields. So malformed JSON changes nothing, and keys are
// applied in document order with a later duplicate winning. What a decode stores is bounded
// too: at most kMaxEntries list entries in all, whatever the reply's size.
#include "platform/json.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace monitor::platform::json {
namespace {

using nlohmann::json;

bool LowerEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const Field* FindField(const Fields& fields, std::string_view key) {
  for (const auto& f : fields)
    if (f.name == key) return &f;
  for (const auto& f : fields)
    if (LowerEqual(f.name, key)) return &f;
  return nullptr;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the tag says nothing here.
std::string ParseErrorText(const nlohmann::detail::exception& ex) {
  std::string what = ex.what();
  if (auto end = what.find("] "); !what.empty() && what[0] == '[' && end != std::string::npos)
    what.erase(0, end + 2);
  return "invalid JSON: " + what;
}

// A number as written, short enough for an error text.
std::string Shorten(const std::string& raw) {
  constexpr std::size_t kMax = 40;
  return raw.size() <= kMax ? raw : raw.substr(0, kMax) + "...";
}

// How the decode errors name a kind of value, as expected and as found.
namespace kind {
constexpr char kText[] = "a text";
constexpr char kInteger[] = "an integer";
constexpr char kNumber[] = "a number";
constexpr char kObject[] = "an object";
constexpr char kTextArray[] = "an array of texts";
constexpr char kObjectArray[] = "an array of objects";
}  // namespace kind

std::string OutOfRange(const std::string& raw) {
  return std::string(kind::kInteger) + " out of the signed 64-bit range (" + Shorten(raw) + ")";
}

std::string KeyError(const std::string& path, const std::string& what) {
  return "cannot decode key \"" + path + "\": " + what;
}

// Replies are records a few levels deep; 128 is as deep as common decoders go by default, and
// keeps both passes' per-level state small.
constexpr std::size_t kMaxDepth = 128;
// Entries of all the lists one reply may fill (allow-list addresses, node addresses): far more
// than any reply holds, and at most a few MiB of records and texts.
constexpr std::size_t kMaxEntries = 65536;

// First pass: well-formedness and the nesting limit.
class Checker {
 public:
  std::string error;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return Open(); }
  bool key(std::string&) { return true; }
  bool end_object() { return --depth_, true; }
  bool start_array(std::size_t) { return Open(); }
  bool end_array() { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ParseErrorText(ex);
    return false;
  }

 private:
  bool Open() {
    if (++depth_ <= kMaxDepth) return true;
    error = "invalid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  std::size_t depth_ = 0;
};

// What the next value is going to fill.
struct Slot {
  enum Kind { kIgnore, kField, kTextEntry, kRecordEntry, kTop } kind = kIgnore;
  const Field* field = nullptr;  // kField
  std::size_t entry = 0;         // kRecordEntry
  std::string path;              // for error texts
};

struct Frame {
  enum Kind { kRecord, kTextList, kRecordList } kind = kRecord;
  std::string path;
  // kRecord
  Fields fields;
  const Field* pending = nullptr;  // the field the last key selected, or none
  std::string pending_key;
  // kTextList
  std::vector<std::string>* texts = nullptr;
  std::vector<std::string> collected;
  bool bad = false;
  bool full = false;  // passed the entry limit
  // kRecordList
  const NestedList* list = nullptr;
  std::size_t next = 0;
};

// Second pass: fills the fields.
class Filler {
 public:
  explicit Filler(const Fields& top) : top_(top) {}

  std::optional<std::string> error;

  bool null() {
    if (skip_ > 0) return true;
    Slot s = Take();
    if (s.kind == Slot::kTextEntry) frames_.back().collected.emplace_back();
    return true;  // a null keeps the field
  }
  bool boolean(bool) { return Scalar("true or false"); }
  bool number_integer(json::number_integer_t v) { return Integer(v, nullptr); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      std::string raw = std::to_string(v);
      return Integer(0, &raw);
    }
    return Integer(static_cast<std::int64_t>(v), nullptr);
  }
  bool number_float(json::number_float_t, const std::string& raw) {
    if (skip_ > 0) return true;
    Slot s = Take();
    bool fraction = raw.find_first_of(".eE") != std::string::npos;
    std::string got =
        fraction ? "a number with a fraction or an exponent (" + Shorten(raw) + ")" : OutOfRange(raw);
    if (s.kind == Slot::kField && std::holds_alternative<std::int64_t*>(s.field->target))
      Fail(s.path, kind::kInteger, got);
    else
      Mismatch(s, kind::kNumber);
    return true;
  }
  bool string(std::string& v) {
    if (skip_ > 0) return true;
    Slot s = Take();
    if (s.kind == Slot::kField) {
      if (auto p = std::get_if<std::string*>(&s.field->target))
        **p = std::move(v);
      else
        Mismatch(s, kind::kText);
    } else if (s.kind == Slot::kTextEntry) {
      frames_.back().collected.push_back(std::move(v));
    } else {
      Mismatch(s, kind::kText);
    }
    return true;
  }
  bool binary(json::binary_t&) { return Scalar("binary data"); }

  bool start_object(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    Slot s = Take();
    Fields fields;
    if (s.kind == Slot::kTop) {
      fields = top_;
    } else if (s.kind == Slot::kField && std::holds_alternative<Nested>(s.field->target)) {
      fields = std::get<Nested>(s.field->target).fields();
    } else if (s.kind == Slot::kRecordEntry) {
      fields = frames_.back().list->element(s.entry);
    } else {
      Mismatch(s, kind::kObject);
      skip_ = 1;
      return true;
    }
    Frame f;
    f.kind = Frame::kRecord;
    f.path = s.path;
    f.fields = std::move(fields);
    frames_.push_back(std::move(f));
    return true;
  }
  bool key(std::string& k) {
    if (skip_ > 0) return true;
    Frame& f = frames_.back();
    f.pending = FindField(f.fields, k);
    f.pending_key = k;
    return true;
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    frames_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    Slot s = Take();
    if (s.kind == Slot::kField) {
      if (auto p = std::get_if<std::vector<std::string>*>(&s.field->target)) {
        Frame f;
        f.kind = Frame::kTextList;
        f.path = s.path;
        f.texts = *p;
        frames_.push_back(std::move(f));
        return true;
      }
      if (auto p = std::get_if<NestedList>(&s.field->target)) {
        p->resize(0);
        Frame f;
        f.kind = Frame::kRecordList;
        f.path = s.path;
        f.list = p;
        frames_.push_back(std::move(f));
        return true;
      }
    }
    Mismatch(s, "an array");
    skip_ = 1;
    return true;
  }
  bool end_array() {
    if (skip_ > 0) return --skip_, true;
    Frame& f = frames_.back();
    if (f.kind == Frame::kTextList && !f.bad) *f.texts = std::move(f.collected);
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Not reached: the first pass has accepted the text.
    if (!error) error = ParseErrorText(ex);
    return false;
  }

 private:
  // The slot of the value that begins now; moves a record list on to its next entry.
  Slot Take() {
    Slot s;
    if (frames_.empty()) {
      if (top_seen_) return s;
      top_seen_ = true;
      s.kind = Slot::kTop;
      return s;
    }
    Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::kRecord:
        s.path = f.path.empty() ? f.pending_key : f.path + "." + f.pending_key;
        if (f.pending) {
          s.kind = Slot::kField;
          s.field = f.pending;
        }
        f.pending = nullptr;
        break;
      case Frame::kTextList:
        if (f.full) break;  // over the entry limit: the rest is passed over
        if (!Entry(f)) {
          f.bad = f.full = true;
          std::vector<std::string>().swap(f.collected);
          break;
        }
        s.kind = Slot::kTextEntry;
        s.path = f.path + "[" + std::to_string(f.collected.size()) + "]";
        break;
      case Frame::kRecordList:
        if (!Entry(f)) break;
        s.kind = Slot::kRecordEntry;
        s.entry = f.next++;
        f.list->resize(f.next);
        s.path = f.path + "[" + std::to_string(s.entry) + "]";
        break;
    }
    return s;
  }

  // Counts one more list entry; false (and the decode error) once the limit is passed.
  bool Entry(const Frame& f) {
    if (entries_ < kMaxEntries) return ++entries_, true;
    if (!error) error = KeyError(f.path, "more than " + std::to_string(kMaxEntries) + " list entries");
    return false;
  }

  bool Scalar(const char* got) {
    if (skip_ > 0) return true;
    Mismatch(Take(), got);
    return true;
  }

  bool Integer(std::int64_t v, const std::string* out_of_range) {
    if (skip_ > 0) return true;
    Slot s = Take();
    if (s.kind == Slot::kField) {
      if (auto p = std::get_if<std::int64_t*>(&s.field->target)) {
        if (out_of_range)
          Fail(s.path, kind::kInteger, OutOfRange(*out_of_range));
        else
          **p = v;
        return true;
      }
    }
    Mismatch(s, kind::kNumber);
    return true;
  }

  // A value of kind got arrived for slot s: an error unless nothing wanted it.
  void Mismatch(const Slot& s, const std::string& got) {
    switch (s.kind) {
      case Slot::kIgnore:
        return;
      case Slot::kTop:
        Fail("", kind::kObject, got);
        return;
      case Slot::kTextEntry:
        frames_.back().bad = true;
        frames_.back().collected.emplace_back();
        Fail(s.path, kind::kText, got);
        return;
      case Slot::kRecordEntry:
        Fail(s.path, kind::kObject, got);
        return;
      case Slot::kField:
        Fail(s.path, Expected(*s.field), got);
        return;
    }
  }

  static const char* Expected(const Field& f) {
    switch (f.target.index()) {
      case 0:
        return kind::kText;
      case 1:
        return kind::kInteger;
      case 2:
        return kind::kTextArray;
      case 3:
        return kind::kObject;
      default:
        return kind::kObjectArray;
    }
  }

  void Fail(const std::string& path, const std::string& expected, const std::string& got) {
    if (error) return;
    if (path.empty())
      error = "cannot decode the reply: expected " + expected + " at the top level, got " + got;
    else
      error = KeyError(path, "expected " + expected + ", got " + got);
  }

  const Fields& top_;
  std::vector<Frame> frames_;
  std::size_t entries_ = 0;
  std::size_t skip_ = 0;  // depth inside a value that nothing takes
  bool top_seen_ = false;
};

}  // namespace

Result<> Decode(std::string_view text, const Fields& fields) {
  Checker checker;
  if (!json::sax_parse(text.begin(), text.end(), &checker)) {
    if (checker.error.empty()) checker.error = "invalid JSON";
    return {checker.error};
  }
  Filler filler(fields);
  json::sax_parse(text.begin(), text.end(), &filler);
  return {filler.error};
}

}  // namespace monitor::platform::json
