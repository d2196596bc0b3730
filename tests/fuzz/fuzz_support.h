// Shared pieces of the fuzz targets: a scratch directory per process and
// whole-file writes into it.
//
// The engine works on files by path, so each input is written to a file in a
// directory the process made for itself at start-up (removed at exit). Every
// iteration first empties the directory, so no file one input left behind
// (a journal, a restored copy) can change how the next input runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace fuzz {

// The scratch directory of this process: made on first use, removed with
// everything in it when the process exits.
class ScratchDir {
 public:
  ScratchDir() : path_((std::filesystem::temp_directory_path() / "xbase-fuzz-XXXXXX").string()) {
    if (mkdtemp(path_.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline const std::string& scratch_dir() {
  static const ScratchDir dir;
  return dir.path();
}

inline std::string scratch_path(const std::string& name) { return scratch_dir() + "/" + name; }

// Stops the run on a broken promise, so the fuzzer reports the input.
inline void check(bool condition) {
  if (!condition) std::abort();
}

// Removes every entry of the scratch directory.
inline void clear_scratch() {
  for (const auto& entry : std::filesystem::directory_iterator(scratch_dir()))
    std::filesystem::remove_all(entry.path());
}

// Writes `bytes` as the whole content of `path`; aborts if it cannot, since a
// fuzz run on a file that is not what it claims would be meaningless.
inline void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

// Reads a whole file; aborts if it cannot (the fixtures must be there).
inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::perror(path.c_str());
    std::abort();
  }
  if (bytes.empty()) {
    std::fprintf(stderr, "fixture %s is missing or empty\n", path.c_str());
    std::abort();
  }
  return bytes;
}

}  // namespace fuzz
