// The common code's pieces: SHA-256 and JSON text.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/json_text.h"
#include "common/sha256.h"
#include "support/json_reader.h"

namespace {

using tsup::Json;
using tsup::JsonParser;

// 55 bytes still fit one 64-byte block with the 0x80 marker and the 8-byte length; 56 push the
// length into a second block; 64 fill a whole block before any padding.
TEST(Sha256, KnownVectors) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // 55, 56 and 64 bytes: the padding's edge cases.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    const auto* data = reinterpret_cast<const uint8_t*>(c.input.data());
    EXPECT_EQ(sha256_hex(data, c.input.size()), c.digest) << c.input.size() << " bytes";
    // Fed in uneven pieces, the same digest.
    sha256_state st;
    sha256_begin(&st);
    for (size_t at = 0; at < c.input.size();) {
      // Piece sizes follow the position: from 0 they are 1, 2, 4, 8, 16, 32, then 64 at offset 63
      // and 31 at offset 127 (127 % 97 + 1), so pieces straddle block boundaries at varied
      // offsets.
      size_t n = std::min<size_t>(c.input.size() - at, 1 + at % 97);
      sha256_add(&st, data + at, n);
      at += n;
    }
    uint8_t digest[32];
    sha256_end(&st, digest);
    char hex[65];
    // Size 3 leaves room for two hex digits and a NUL, which the next call overwrites; the last
    // NUL lands in hex[64].
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(std::string(hex), c.digest);
  }
}

TEST(JsonText, EscapesWhatJsonCannotHoldAndKeepsUtf8) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\r\n\t\x01\x1f\x7f", "\"\\r\\n\\t\\u0001\\u001f\\u007f\""},
      {"C:\\fw\\m2m.bin", "\"C:\\\\fw\\\\m2m.bin\""},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // A Latin-1 path, a cut sequence, an overlong form, a surrogate.
      {"caf\xe9", "\"caf\\u00e9\""},
      {"\xe2\x82", "\"\\u00e2\\u0082\""},
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_string(c.in), c.out);
    // Checks only that the output parses as JSON; the parsed value is not compared with the input.
    std::optional<Json> back = JsonParser(json_string(c.in)).parse_all();
    ASSERT_TRUE(back.has_value()) << c.out;
  }
}

}  // namespace

namespace {

// A write through a link replaces the file the link leads to, beside it:
// the link stays a link, nothing else in its folder changes.
TEST(AtomicFile, WriteThroughALinkReplacesItsTarget) {
  tsup::TempDir dir;
  std::filesystem::create_directory(dir.file("real"));
  tsup::write_file(dir.file("real/old.bin"), {1, 2, 3});
  // The link's target is relative, so it resolves from the link's own folder to real/old.bin.
  std::filesystem::create_symlink("real/old.bin", dir.file("old.link"));
  std::string reason;
  const uint8_t data[] = {9, 8};
  ASSERT_TRUE(atomic_write_file(dir.file("old.link"), data, sizeof data, &reason)) << reason;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("old.link")));
  EXPECT_EQ(tsup::read_file(dir.file("real/old.bin")), (std::vector<uint8_t>{9, 8}));
  size_t files = 0;
  // Exactly one regular file in real: the old one was replaced, with no temporary or second copy
  // left beside it.
  for (const auto& e : std::filesystem::directory_iterator(dir.file("real"))) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

}  // namespace
