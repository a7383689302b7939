// The log never writes or truncates through a link: the platform refuses a log path that is a
// link, a junction, has a linked directory or a second hard link, and the log drops the line.
#include <gtest/gtest.h>

#include <set>

#include "log.hpp"
#include "support/fake_platform.hpp"

namespace qel {
namespace {

// Files reached through a planted link: the platform refuses them as the Windows adapter does,
// and any write that gets through lands in the victim instead.
class LinkedLogPlatform : public test::FakePlatform {
 public:
  std::set<std::string> linked;
  std::string victim = std::string(2 * 1024 * 1024, 'v');

  Error appendToFile(const std::string& path, const std::string& bytes) override {
    if (linked.count(path)) return refused();
    return FakePlatform::appendToFile(path, bytes);
  }
  Result<bool> truncateFileIfLarger(const std::string& path, uint64_t limit) override {
    if (linked.count(path)) return refused();
    return FakePlatform::truncateFileIfLarger(path, limit);
  }
  Result<std::optional<FileAttributes>> fileAttributes(const std::string& path) override {
    if (linked.count(path)) {  // seen through the link
      return std::optional<FileAttributes>(FileAttributes{false, victim.size(), 1});
    }
    return FakePlatform::fileAttributes(path);
  }

 private:
  Error refused() { return Error::System(1920, systemErrorText(1920)); }
};

TEST(LogSafetyTest, ALinkedLogFileIsNeitherWrittenNorTruncated) {
  LinkedLogPlatform p;
  p.linked.insert(test::FakePlatform::kLogPath);
  const std::string victimBefore = p.victim;

  initFileLog(p, p);  // the victim is over the size limit, seen through the link
  logf(p, "listening on %s", "127.0.0.1:38247");

  EXPECT_EQ(p.victim, victimBefore);
  EXPECT_EQ(p.files.count(test::FakePlatform::kLogPath),
            0u);  // the line was dropped, not written elsewhere
  EXPECT_TRUE(p.stdoutText.empty());
  EXPECT_TRUE(p.stderrText.empty());

  // Once the link is gone, logging goes on as usual.
  p.linked.clear();
  logf(p, "after");
  EXPECT_EQ(p.files[test::FakePlatform::kLogPath].contents, "[2026-12-15 09:05:07.042] after\n");
}

}  // namespace
}  // namespace qel
