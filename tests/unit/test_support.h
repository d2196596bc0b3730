// Helpers the unit tests share: a temporary directory per test, whole-file
// byte reads and writes, copies of the fixture pairs, little-endian patches
// and a shell command whose output is kept.
//
// Header-only: each test file includes it, and the unit_tests binary is one
// executable, so everything here is inline. Tests never change
// tests/fixtures in place; they copy a fixture into a TempDir and change that.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "xbase/io/fileio.h"

// Skips a test that injects faults or stops at pause points in a build
// without the file layer's test hooks (the release tree).
#define SKIP_WITHOUT_TEST_HOOKS()        \
  if (!xbase::test_hooks_compiled())     \
  GTEST_SKIP() << "the file layer's test hooks are not compiled into this build"

namespace test_support {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The reference pairs of tests/fixtures, one directory per fixture.
inline const std::string kFixtures = TWOKLEN_FIXTURES;
inline constexpr const char* kTableFile = "agen40.DBF";
inline constexpr const char* kIndexFile = "agendas.NTX";

// The path of `file` in fixture directory `fixture` (read it, never write it).
inline std::string fixture_path(const std::string& fixture, const std::string& file) {
  return kFixtures + "/" + fixture + "/" + file;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. A failure to make it fails the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "twoklen_unit.XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr) << "cannot make a temporary directory";
    path_ = made ? made : "/nonexistent";
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory; the file need not exist.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file; empty if it cannot be read.
inline Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents with `bytes`, creating it if need be.
inline void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies the table and index of fixture `name` into `dir` under their own
// names and makes the copies writable, whatever the fixtures' modes.
inline void copy_fixture(const std::string& name, const TempDir& dir) {
  for (const char* file : {kTableFile, kIndexFile}) {
    fs::copy_file(fixture_path(name, file), dir.file(file));
    fs::permissions(dir.file(file), fs::perms::owner_write, fs::perm_options::add);
  }
}

// Little-endian patches and reads at byte offset `at`; out of range throws,
// which fails the test rather than writing past the buffer.
inline void put_u16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes.at(at) = static_cast<std::uint8_t>(value);
  bytes.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

inline void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint16_t get_u16(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
}

// Runs a shell command with its standard output into *out; true if it
// exited with status 0.
inline bool run_command(const std::string& command, std::string* out) {
  out->clear();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  std::array<char, 4096> buffer{};
  for (std::size_t got; (got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
    out->append(buffer.data(), got);
  return pclose(pipe) == 0;
}

// One line of the independent index walker's listing: the key in lower-case
// hex, a blank, the record number.
inline std::string listing_line(const std::string& key, std::uint64_t recno) {
  static const char kHex[] = "0123456789abcdef";
  std::string line;
  for (unsigned char c : key) line += {kHex[c >> 4], kHex[c & 15]};
  return line + " " + std::to_string(recno) + "\n";
}

}  // namespace test_support
