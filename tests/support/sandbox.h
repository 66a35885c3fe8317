#pragma once
// A real temporary folder per test, removed afterwards, and a process-wide
// state whose data directory is that folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace tavrin::test {

namespace fs = std::filesystem;

// A fresh folder under the system temp directory; removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes a file (and its folders) with the given bytes.
void create_file_with_contents(const fs::path& path, const std::string& contents);
std::string read_file(const fs::path& path);

// Polls `predicate` every few milliseconds until it holds or `timeout` passes.
bool wait_for(const std::function<bool()>& predicate,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether the process runs (or is stopped); a zombie waiting for its reaper
// and a process that is gone do not.
bool process_running(int pid);

// Fixture: the process-wide state reset to defaults with its data directory
// in a temp folder and the database created (init_database).
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const fs::path& data_dir() const { return dir_.path(); }
  TempDir dir_;
};

}  // namespace tavrin::test
