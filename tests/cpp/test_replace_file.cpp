// A save changes the caller's file only when it succeeds, and never removes
// or writes any other file: not a caller's file at a name a temporary file
// might take, not another save's temporary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/io/replace_file.h"
#include "tests/support/temp_files.h"

using namespace tamrel;
namespace fs = std::filesystem;

namespace {

std::string bytes_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A directory of its own per test, emptied first.
fs::path fresh_dir(const std::string& name) {
  const fs::path d = tamrel::testing::test_temp_dir() / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

auto writes(const std::string& bytes) {
  return [bytes](std::ostream& out) {
    out << bytes;
    return true;
  };
}

TEST(ReplaceFile, ReplacesTheTargetAndTouchesNoOtherName) {
  const fs::path d = fresh_dir("others");
  const fs::path target = d / "net.w";
  put(target, "old");
  // Names a temporary file might have taken, each a caller's own file, and
  // a link at the classic name pointing at yet another file.
  const std::vector<std::string> planted = {"net.w.tmp", "net.w.tmp.1", ".tmp", "net.w~"};
  for (const std::string& n : planted) put(d / n, "caller's " + n);
  fs::create_symlink("victim", d / "net.w.tmp.link");
  put(d / "victim", "untouched");
  const std::set<std::string> before = listing(d);

  ASSERT_TRUE(replace_file(target.string(), writes("new weights")));
  EXPECT_EQ(bytes_of(target), "new weights");
  EXPECT_EQ(listing(d), before);
  for (const std::string& n : planted) EXPECT_EQ(bytes_of(d / n), "caller's " + n) << n;
  EXPECT_EQ(bytes_of(d / "victim"), "untouched");

  // A new name is created the same way.
  ASSERT_TRUE(replace_file((d / "fresh").string(), writes("first")));
  EXPECT_EQ(bytes_of(d / "fresh"), "first");
}

TEST(ReplaceFile, AFailedSaveLeavesTheOldFileAndRemovesOnlyItsOwn) {
  const fs::path d = fresh_dir("failed");
  const fs::path target = d / "db";
  put(target, "old");
  put(d / "db.tmp", "caller's");
  const std::set<std::string> before = listing(d);

  // The writer reports a failure after writing part of the file.
  EXPECT_FALSE(replace_file(target.string(), [](std::ostream& out) {
    out << "half";
    return false;
  }));
  EXPECT_EQ(bytes_of(target), "old");
  EXPECT_EQ(listing(d), before);

  // The writer throws: the exception reaches the caller, nothing is left.
  EXPECT_THROW(replace_file(target.string(),
                            [](std::ostream& out) -> bool {
                              out << "half";
                              throw std::runtime_error("writer failed");
                            }),
               std::runtime_error);
  EXPECT_EQ(bytes_of(target), "old");
  EXPECT_EQ(listing(d), before);
  EXPECT_EQ(bytes_of(d / "db.tmp"), "caller's");
}

TEST(ReplaceFile, AFileTooLargeToWriteFailsTheSave) {
  const fs::path d = fresh_dir("too_large");
  const fs::path target = d / "w";
  put(target, "old");
  bool saved = true;
  {
    tamrel::testing::FileSizeLimit limit(1000);
    saved = replace_file(target.string(), writes(std::string(1 << 16, 'x')));
  }
  EXPECT_FALSE(saved);
  EXPECT_EQ(bytes_of(target), "old");
  EXPECT_EQ(listing(d), std::set<std::string>{"w"});
}

TEST(ReplaceFile, RefusesAnEmptyPathAndADirectoryBeforeWritingAnything) {
  const fs::path d = fresh_dir("refused");
  put(d / ".tmp", "caller's");
  fs::create_directory(d / "sub");
  const fs::path cwd = fs::current_path();
  fs::current_path(d);
  bool called = false;
  auto writer = [&called](std::ostream&) { return called = true; };
  const bool empty_saved = replace_file("", writer);
  const bool dir_saved = replace_file("sub", writer);
  fs::current_path(cwd);
  EXPECT_FALSE(empty_saved);
  EXPECT_FALSE(dir_saved);
  EXPECT_FALSE(called);
  EXPECT_EQ(bytes_of(d / ".tmp"), "caller's");
  EXPECT_EQ(listing(d), (std::set<std::string>{".tmp", "sub"}));
  EXPECT_TRUE(fs::is_empty(d / "sub"));
}

TEST(ReplaceFile, ConcurrentSavesToOnePathEachLandWhole) {
  // Four writers save files of different lengths and bytes to one path
  // while a reader keeps reading it: every save succeeds, and every read
  // sees one writer's whole file.
  const fs::path d = fresh_dir("concurrent");
  const fs::path target = d / "shared";
  std::vector<std::string> payloads;
  for (int w = 0; w < 4; ++w) payloads.push_back(std::string(20000 + 7919 * w, static_cast<char>('a' + w)));
  put(target, payloads[0]);

  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, torn{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string got = bytes_of(target);
      if (std::find(payloads.begin(), payloads.end(), got) == payloads.end()) ++torn;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int k = 0; k < 200; ++k)
        if (!replace_file(target.string(), writes(payloads[static_cast<std::size_t>(w)]))) ++failures;
    });
  for (std::thread& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(listing(d), std::set<std::string>{"shared"});
}

TEST(ReplaceFile, ATargetNameWithNoRoomForASuffixStillSaves) {
  const fs::path d = fresh_dir("long_name");
  const std::string name(250, 'n');
  put(d / name, "old");
  ASSERT_TRUE(replace_file((d / name).string(), writes("new")));
  EXPECT_EQ(bytes_of(d / name), "new");
  EXPECT_EQ(listing(d), std::set<std::string>{name});
}

}  // namespace
