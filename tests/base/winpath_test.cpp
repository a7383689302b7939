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

TEST(WinPathTest, NetworkAndDevicePathsAreToldFromLocalOnes) {
  struct Case {
    const char* path;
    bool leavesLocalVolumes;
  };
  const Case cases[] = {
      {"\\\\host\\share\\x.exe", true},
      {"\\\\host@80\\x.exe", true},
      {"\\\\?\\UNC\\host\\share\\x.exe", true},
      {"\\\\.\\pipe\\x", true},
      {"\\\\?\\C:\\x.exe", true},
      {"//host/share/x.exe", true},
      {"\\/host/x.exe", true},
      {"\\??\\UNC\\host\\x.exe", true},
      {"/??/C:/x.exe", true},
      {"C:\\Program Files\\QEL\\x.exe", false},
      {"C:x.exe", false},
      {"\\Users\\x.exe", false},
      {"x.exe", false},
      {"\\?x.exe", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isNetworkOrDevicePath(c.path), c.leavesLocalVolumes);
  }
}

}  // namespace
}  // namespace qel
