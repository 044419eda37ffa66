#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "QVIniFiles.h"
#include "TestSupport.h"

// A read that fails under the object's lock leaves the lock free: another
// thread gets it at once.
TEST(QVIniFileLock, AFailedReadLeavesTheLockFree) {
  const TempDir Dir("qvinilock");
  const std::string Path = Dir.File("settings.ini");
  ASSERT_EQ(::mkdir(Path.c_str(), 0700), 0); // cannot be read as a file
  // Not freed when the lock stays held: the waiting thread still uses it.
  auto* Ini = new TQVIniFile(UTF8Decode(Path));
  EXPECT_THROW(Ini->ReadString("Section", "Key", ""), Exception);
  EXPECT_THROW(Ini->ValueExists("Section", "Key"), Exception);
  TAnsiStringList Names;
  EXPECT_THROW(static_cast<TQVCustomINIFile*>(Ini)->ReadSections("S", &Names), Exception);
  auto Taken = std::make_shared<std::promise<void>>();
  std::future<void> Done = Taken->get_future();
  std::thread Other([Ini, Taken] {
    Ini->EnterCriticalSection();
    Ini->LeaveCriticalSection();
    Taken->set_value();
  });
  if (Done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    Other.detach();
    FAIL() << "the lock is still held after the failed reads";
  }
  Other.join();
  delete Ini;
}
