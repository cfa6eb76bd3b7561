// A minimal JSON reader for the tests: enough to check that a line is one
// valid object and to look at its values (the run log, the event stream).
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "support/test_support.h"

namespace tsup {

// A default-constructed Json is null, because nullptr_t is the first alternative. The accessors
// throw std::bad_variant_access when the value holds another type, and so do operator[] and has on
// anything that is not an object.
struct Json {
  std::variant<std::nullptr_t, bool, double, std::string, std::vector<Json>, std::map<std::string, Json>> v;
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  const std::string& str() const { return std::get<std::string>(v); }
  double num() const { return std::get<double>(v); }
  bool boolean() const { return std::get<bool>(v); }
  const std::vector<Json>& arr() const { return std::get<std::vector<Json>>(v); }
  const Json& operator[](const std::string& k) const {
    // A missing key yields this shared null value, so lookups can be chained without any copy.
    static const Json NONE;
    const auto& m = std::get<std::map<std::string, Json>>(v);
    auto it = m.find(k);
    return it == m.end() ? NONE : it->second;
  }
  bool has(const std::string& k) const { return std::get<std::map<std::string, Json>>(v).count(k) != 0; }
};

// The parser keeps only a reference to the text, so the string must outlive the parser.
class JsonParser {
 public:
  explicit JsonParser(const std::string& s) : s_(s) {}
  // The whole text must be one value; nullopt otherwise.
  std::optional<Json> parse_all() {
    std::optional<Json> j = value();
    ws();
    // A value followed by anything besides whitespace fails, e.g. "{} x".
    if (!j || i_ != s_.size()) return std::nullopt;
    return j;
  }

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // On a mismatch, i_ is left unchanged, so the caller can try another word at the same place.
  bool eat(const char* word) {
    size_t n = std::strlen(word);
    if (s_.compare(i_, n, word) != 0) return false;
    i_ += n;
    return true;
  }
  std::optional<std::string> string() {
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    ++i_;
    std::string out;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return out;
      if (c < 0x20) return std::nullopt;  // raw control characters are not JSON
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (i_ + 4 > s_.size()) return std::nullopt;
          unsigned cp = 0;
          for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            if (!std::isxdigit(static_cast<unsigned char>(h))) return std::nullopt;
            // h | 0x20 lowercases a letter, so 'F' and 'f' both give 15.
            cp = cp * 16 +
                 static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
          }
          // The record escapes single bytes only; keep them as bytes.
          if (cp > 0xFF) return std::nullopt;
          out += static_cast<char>(cp);
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }
  std::optional<Json> value() {
    ws();
    if (i_ >= s_.size()) return std::nullopt;
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      std::map<std::string, Json> m;
      ws();
      // An empty object is read here; "{,}" fails, because a string is then required.
      if (eat("}")) return Json{m};
      for (;;) {
        ws();
        auto k = string();
        ws();
        if (!k || !eat(":")) return std::nullopt;
        auto v = value();
        // A key that appears twice makes the whole object fail.
        if (!v || m.count(*k)) return std::nullopt;
        m[*k] = *v;
        ws();
        if (eat("}")) return Json{m};
        if (!eat(",")) return std::nullopt;
      }
    }
    if (c == '[') {
      ++i_;
      std::vector<Json> a;
      ws();
      if (eat("]")) return Json{a};
      for (;;) {
        auto v = value();
        if (!v) return std::nullopt;
        a.push_back(*v);
        ws();
        if (eat("]")) return Json{a};
        if (!eat(",")) return std::nullopt;
      }
    }
    if (c == '"') {
      auto str = string();
      if (!str) return std::nullopt;
      return Json{*str};
    }
    if (eat("null")) return Json{nullptr};
    if (eat("true")) return Json{true};
    if (eat("false")) return Json{false};
    // Only an optional minus sign, digits and dots are read, with no exponent. "1e3" therefore
    // stops after the 1, and the leftover "e3" fails the enclosing parse.
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) ++i_;
    if (i_ == start) return std::nullopt;
    return Json{std::stod(s_.substr(start, i_ - start))};
  }

  const std::string& s_;
  size_t i_ = 0;
};

// getline drops each '\n', and a final newline adds no empty line, but any '\r' stays in the line.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline std::string file_text(const std::string& path) {
  // A missing file reads as empty, so read_log then returns no records and no failures.
  std::vector<uint8_t> b = std::filesystem::exists(path) ? read_file(path) : std::vector<uint8_t>{};
  return std::string(b.begin(), b.end());
}

// Every line of the log parsed; a line that is not one JSON object fails.
inline std::vector<Json> read_log(const std::string& path) {
  std::string text = file_text(path);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the log's last line is cut";
  std::vector<Json> records;
  for (const std::string& l : lines_of(text)) {
    // Each line is parsed on its own. A failing line is reported through the expectation and left
    // out of the result.
    std::optional<Json> j = JsonParser(l).parse_all();
    EXPECT_TRUE(j.has_value()) << "not one JSON object: " << l;
    if (j) records.push_back(*j);
  }
  return records;
}

}  // namespace tsup
