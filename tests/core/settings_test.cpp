#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "core/settings.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::core {
namespace {

TEST(Settings, ReaderAnswersTrueOnAnyDoubt) {
  struct Case {
    const char* content;
    bool want;
  };
  const Case cases[] = {
      {R"({"hardwareAcceleration": false})", false},
      {R"({"hardwareAcceleration": true})", true},
      {"{\n  \"hardwareAcceleration\": false\n}", false},
      {" \t\r\n{\"hardwareAcceleration\":false} \n", false},
      {R"({"theme": {"nested": [{"hardwareAcceleration": true}]}, "hardwareAcceleration": false, "x": null})", false},
      {R"({"HardwareAcceleration": false})", true},
      {"", true},
      {"\"false\"", true},
      {"false", true},
      {"null", true},
      {"{}", true},
      {"\xEF\xBB\xBF{\"hardwareAcceleration\": false}", true},
      {R"({"hardwareAcceleration": false, "hardwareAcceleration": false})", true},
      {R"({"hardwareAcceleration": "false"})", true},
      {R"({"hardwareAcceleration": 0})", true},
      {R"({"hardwareAcceleration": null})", true},
      {R"({"hardwareAcceleration": false} x)", true},
      {R"({"hardwareAcceleration": false)", true},
      {R"({"hardwareAcceleration": false,})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(read_hardware_acceleration(c.content), c.want) << c.content;
}

class SettingsFile : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::filesystem::path file() const { return dir_ / "tr.veltrom.desktop.kesto" / "app_settings.json"; }
};

TEST_F(SettingsFile, WriterReplacesTheFileWithTheOneKey) {
  EXPECT_EQ(app_settings_path(), file());
  EXPECT_TRUE(app_get_hardware_acceleration());  // no file yet
  std::filesystem::create_directories(file().parent_path());
  std::ofstream(file()) << R"({"theme": "dark", "hardwareAcceleration": false})";
  EXPECT_FALSE(app_get_hardware_acceleration());

  ASSERT_TRUE(app_set_hardware_acceleration(true));
  EXPECT_EQ(test::read_file(file()), "{\n  \"hardwareAcceleration\": true\n}");
  ASSERT_TRUE(app_set_hardware_acceleration(false));
  EXPECT_EQ(test::read_file(file()), "{\n  \"hardwareAcceleration\": false\n}");
  EXPECT_FALSE(app_get_hardware_acceleration());
  EXPECT_TRUE(app_get_hardware_acceleration_active());  // this run keeps what start-up stored
}

TEST_F(SettingsFile, WriterCreatesTheFolder) {
  ASSERT_FALSE(std::filesystem::exists(file().parent_path()));
  ASSERT_TRUE(app_set_hardware_acceleration(false));
  EXPECT_FALSE(load_hardware_acceleration());
}

TEST_F(SettingsFile, AnythingButARegularFileReadsAsTrue) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"a folder", [](const auto& f) { std::filesystem::create_directories(f); }},
      {"a folder holding files", [](const auto& f) { std::filesystem::create_directories(f / "sub"); }},
      {"a pipe without a writer", [](const auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a link to nothing", [](const auto& f) { std::filesystem::create_symlink(f.parent_path() / "gone", f); }},
  };
  std::filesystem::create_directories(file().parent_path());
  for (const auto& c : cases) {
    std::filesystem::remove_all(file());
    c.make(file());
    EXPECT_TRUE(load_hardware_acceleration()) << c.name;
    EXPECT_TRUE(app_get_hardware_acceleration()) << c.name;
  }
  // A folder in the file's place also refuses the writer, with the system's text.
  std::filesystem::remove_all(file());
  std::filesystem::create_directories(file());
  auto blocked = app_set_hardware_acceleration(false);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "internal: Is a directory (os error 21)");
}

TEST_F(SettingsFile, WriterFailures) {
  std::ofstream(dir_ / "tr.veltrom.desktop.kesto") << "a file where the folder belongs";
  auto blocked = app_set_hardware_acceleration(false);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "internal: File exists (os error 17)");
  EXPECT_TRUE(load_hardware_acceleration());

  test::ScopedEnv a("APPDATA", nullptr);
  test::ScopedEnv x("XDG_CONFIG_HOME", nullptr);
  test::ScopedEnv h("HOME", nullptr);
  EXPECT_EQ(app_settings_path(), std::nullopt);
  EXPECT_TRUE(load_hardware_acceleration());
  auto missing = app_set_hardware_acceleration(false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "internal: APPDATA missing");
}

}  // namespace
}  // namespace veltrom::core
