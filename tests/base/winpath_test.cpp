#include "base/winpath.hpp"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(WinPathTest, CleanJoinDirBase) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
    const char* base;
  } cases[] = {
      {"C:\\svc\\qel-assistant-service.exe", "C:\\svc\\qel-assistant-service.exe", "C:\\svc",
       "qel-assistant-service.exe"},
      {"C:/a//b/./c/../d", "C:\\a\\b\\d", "C:\\a\\b", "d"},
      {"C:\\..\\x", "C:\\x", "C:\\", "x"},
      {"\\\\srv\\share\\dir\\f.exe", "\\\\srv\\share\\dir\\f.exe", "\\\\srv\\share\\dir", "f.exe"},
      {"rel\\..\\..\\f", "..\\f", "..", "f"},
      {"f.exe", "f.exe", ".", "f.exe"},
      {"C:\\dir\\", "C:\\dir", "C:\\dir", "dir"},
      {"", ".", ".", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.clean);
    EXPECT_EQ(dirName(c.in), c.dir);
    EXPECT_EQ(baseName(c.in), c.base);
  }
  EXPECT_EQ(joinPath("C:\\Program Files\\App", "qel-assistant.exe"),
            "C:\\Program Files\\App\\qel-assistant.exe");
}

}  // namespace
}  // namespace qel
