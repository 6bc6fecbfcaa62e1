#include "config/config_load.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(ReadConfigFile, ReportsTheFileSystemReason) {
  auto dir = std::filesystem::temp_directory_path() / "tessaline-config-read-test";
  std::filesystem::create_directories(dir);
  std::string file = (dir / "config.json").string();
  std::ofstream(file, std::ios::binary) << "{\"port\": 1}\n";
  auto ok = readConfigFile(file);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "{\"port\": 1}\n");

  std::string missing = (dir / "missing.json").string();
  auto r = readConfigFile(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "failed to open config file: open " + missing + ": no such file or directory");
  ASSERT_EQ(r.error().causes().size(), 1u);

  r = readConfigFile(dir.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "failed to open config file: read " + dir.string() + ": is a directory");
  std::filesystem::remove_all(dir);
}

TEST(ParseNetworks, NamesTheBadEntry) {
  auto nets = parseNetworks("relay.allowed_networks", {"10.0.0.0/8", " ::1 "});
  ASSERT_TRUE(nets.has_value());
  EXPECT_EQ(nets->size(), 2u);
  EXPECT_TRUE(parseNetworks("x", {})->empty());
  auto bad = parseNetworks("relay.allowed_networks", {"10.0.0.1", "host.example"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            R"(relay.allowed_networks[1] "host.example" is not an IP address or CIDR range)");
}

}  // namespace
}  // namespace tessaline
