/*
 * Gives tests a folder of their own, small file helpers, polling and a process check. StoreTest
 * owns a TempDir, which exists before SetUp() runs and is removed with the fixture.
 */
#include "support/sandbox.h"

#include "store/db.h"
#include "store/state.h"

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tavrin::test {

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  for (;;) {
    auto candidate = fs::temp_directory_path() / ("tavrin-test-" + std::to_string(gen()));
    std::error_code ec;
    // Returns false for a folder that already exists, so a name in use leads to another try.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Leave nothing read-only behind that would stop the removal.
  for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void create_file_with_contents(const fs::path& path, const std::string& contents) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, so a condition met during the final sleep counts and a zero timeout still
  // checks once.
  return predicate();
}

bool process_running(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself contain ')': in "42 (a) b) S 1" only the last one is
  // followed by the state. For a missing process the text is empty and the result false.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

void StoreTest::SetUp() {
  // Must come first: init_database() takes no path.
  reset_state(dir_.path());
  init_database();
}

}  // namespace tavrin::test
