/*
 * Parses JSON by recursive descent over one string, with a single read position that only moves
 * forward. ParseJson builds a Reader, and Document reads one value and then insists that nothing
 * but white space follows. Value picks the reading method from the first character, and arrays and
 * objects call Value again for their contents, one level deeper. Every step returns false on
 * failure and the callers pass that up at once, so a failed parse can leave the caller's value
 * partly filled.
 */
#include "json_reader.h"

#include <cctype>

namespace test {
namespace {

class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  bool Document(JsonValue* value) {
    if (!Value(value, 0)) return false;
    SkipSpace();
    return at_ == text_.size() || Fail("text after the value");
  }
  const std::string& error() const { return error_; }

 private:
  static constexpr int kMaxDepth = 64;

  // Keeps the first message only: the innermost failure is the most exact, and a caller that fails
  // in turn (Object after a bad String) cannot overwrite it.
  bool Fail(const std::string& what) {
    if (error_.empty()) error_ = what + " at offset " + std::to_string(at_);
    return false;
  }
  void SkipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  // Near the end of the text compare sees fewer characters and reports a difference, so a
  // cut-short "tru" fails here. "truex" passes, and its x is refused by whoever reads on.
  bool Literal(const char* word) {
    const std::string w = word;
    if (text_.compare(at_, w.size(), w) != 0) return Fail("unknown literal");
    at_ += w.size();
    return true;
  }

  bool Value(JsonValue* value, int depth) {
    // Bounds the recursion. The outermost value has depth 0, so a number inside 64 arrays is still
    // read and one inside 65 is refused.
    if (depth > kMaxDepth) return Fail("nesting too deep");
    SkipSpace();
    if (at_ >= text_.size()) return Fail("missing value");
    const char c = text_[at_];
    if (c == '{') return Object(value, depth);
    if (c == '[') return Array(value, depth);
    if (c == '"') {
      value->kind = JsonValue::Kind::kString;
      return String(&value->text);
    }
    if (c == 't' || c == 'f') {
      value->kind = JsonValue::Kind::kBool;
      value->boolean = c == 't';
      return Literal(c == 't' ? "true" : "false");
    }
    // The kind needs no setting: each value handed in is freshly made and starts as kNull.
    if (c == 'n') return Literal("null");
    return Number(value);
  }

  bool Number(JsonValue* value) {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[at_])))
      return Fail("bad number");
    // "0" and "-0" pass; "01" and "-01" do not.
    if (text_[at_] == '0' && at_ + 1 < text_.size() &&
        std::isdigit(static_cast<unsigned char>(text_[at_ + 1])))
      return Fail("leading zero");
    while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
    // The count includes a minus sign. Eighteen digits stay below the 64-bit limit of about
    // 9.2e18, so stoll cannot throw. A fraction such as 1.5 stops at the point, which the caller
    // then refuses.
    if (at_ - start > 18) return Fail("number too long for this reader");
    value->kind = JsonValue::Kind::kNumber;
    value->number = std::stoll(text_.substr(start, at_ - start));
    return true;
  }

  bool Hex4(unsigned* code) {
    // Checked once for all four digits, so the loop can index without a test. 00E9 builds up as 0,
    // 0, 14, then 14 * 16 + 9 = 233.
    if (at_ + 4 > text_.size()) return Fail("short \\u escape");
    *code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      if (!std::isxdigit(static_cast<unsigned char>(h))) return Fail("bad \\u escape");
      *code = *code * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h))
                                                     ? h - '0'
                                                     : std::tolower(h) - 'a' + 10);
    }
    return true;
  }

  bool String(std::string* out) {
    ++at_;  // the opening quote
    while (true) {
      if (at_ >= text_.size()) return Fail("unterminated string");
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return Fail("raw control character in string");
      if (c >= 0x80) return Fail("raw byte above 127 in string");
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (at_ >= text_.size()) return Fail("unterminated escape");
      const char e = text_[at_++];
      static const std::string kSimple = "\"\\/bfnrt";
      // Paired with kSimple by position: n is at index 5 there, and index 5 here is the newline.
      static const std::string kMeaning = "\"\\/\b\f\n\r\t";
      if (const std::size_t k = kSimple.find(e); k != std::string::npos) {
        *out += kMeaning[k];
      } else if (e == 'u') {
        unsigned code = 0;
        if (!Hex4(&code)) return false;
        if (code > 0xFF) return Fail("\\u escape above 00FF, not a byte");
        *out += static_cast<char>(code);
      } else {
        return Fail("unknown escape");
      }
    }
  }

  bool Array(JsonValue* value, int depth) {
    value->kind = JsonValue::Kind::kArray;
    ++at_;
    SkipSpace();
    // The empty array is settled before the loop, so "[1,]" fails: after a comma a value must
    // follow.
    if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
    while (true) {
      value->items.emplace_back();
      if (!Value(&value->items.back(), depth + 1)) return false;
      SkipSpace();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
      return Fail("expected , or ]");
    }
  }

  bool Object(JsonValue* value, int depth) {
    value->kind = JsonValue::Kind::kObject;
    ++at_;
    SkipSpace();
    if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
    while (true) {
      SkipSpace();
      std::string name;
      if (at_ >= text_.size() || text_[at_] != '"' || !String(&name)) return Fail("expected a member name");
      if (value->members.count(name) != 0) return Fail("duplicate member " + name);
      SkipSpace();
      if (at_ >= text_.size() || text_[at_++] != ':') return Fail("expected :");
      if (!Value(&value->members[name], depth + 1)) return false;
      SkipSpace();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
      return Fail("expected , or }");
    }
  }

  // A reference, not a copy: the text must outlive the Reader.
  const std::string& text_;
  std::size_t at_ = 0;
  std::string error_;
};

}  // namespace

bool ParseJson(const std::string& text, JsonValue* value, std::string* error) {
  Reader reader(text);
  *value = JsonValue{};
  const bool ok = reader.Document(value);
  *error = reader.error();
  return ok;
}

}  // namespace test
