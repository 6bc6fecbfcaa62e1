/*
 * Checks readWholeFile on regular files, on sparse files at and just over its 16777216-byte cap,
 * on an endless device, a missing path, a directory and FIFOs. The fixture makes a directory under
 * the temp path named by process id and removes it after each test. Sparse files let the cap be
 * reached without writing that many bytes.
 */
#include "base/file_read.hpp"

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace tessaline {
namespace {

namespace fs = std::filesystem;

class FileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs in parallel processes from sharing a directory.
    dir_ = fs::temp_directory_path() / ("tessaline-file-read-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string write(const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the path is returned.
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }

  // A file of zeros that takes no disk space.
  std::string sparse(const std::string& name, std::uintmax_t size) {
    write(name, "");
    fs::resize_file(path(name), size);
    return path(name);
  }

 private:
  fs::path dir_;
};

TEST_F(FileRead, ReadsWholeFilesUpToTheCap) {
  const std::string tooLarge = ": file is larger than 16777216 bytes";
  struct Case {
    std::string path;
    std::optional<std::size_t> size;  // expected length when the read succeeds
    std::string error;
  };
  const Case cases[] = {
      {write("config.json", "{\"port\": 1}\n"), 12, ""},
      {write("empty", ""), 0, ""},
      {sparse("at-cap", kMaxFileBytes), kMaxFileBytes, ""},
      {sparse("over-cap", kMaxFileBytes + 1), std::nullopt, path("over-cap") + tooLarge},
      {"/dev/zero", std::nullopt, "/dev/zero" + tooLarge},
      {path("missing"), std::nullopt, "open " + path("missing") + ": no such file or directory"},
      {path(""), std::nullopt, "read " + path("") + ": is a directory"},
  };
  for (const Case& c : cases) {
    auto data = readWholeFile(c.path);
    if (c.size) {
      ASSERT_TRUE(data.has_value()) << c.path << ": " << data.error().message();
      EXPECT_EQ(data->size(), *c.size) << c.path;
    } else {
      ASSERT_FALSE(data.has_value()) << c.path;
      EXPECT_EQ(data.error().message(), c.error);
    }
  }
  // Beyond the length, the bytes read must match the file exactly.
  EXPECT_EQ(*readWholeFile(path("config.json")), "{\"port\": 1}\n");
}

TEST_F(FileRead, ReadsPipesAndStopsAnEndlessOneAtTheCap) {
  // The endless writer learns that the reader left from EPIPE, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string chunk(100000, 'x');  // more than a pipe holds at once

  // Opening a FIFO for writing blocks until a reader opens it, so the writer runs on its own
  // thread while readWholeFile reads.
  std::thread finite([&] { std::ofstream(fifo, std::ios::binary) << chunk << chunk << chunk; });
  auto data = readWholeFile(fifo);
  finite.join();
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(*data, chunk + chunk + chunk);

  std::thread endless([&] {
    std::ofstream out(fifo, std::ios::binary);
    // The loop ends only when a write fails, which happens once readWholeFile stops at the cap and
    // closes its end.
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  });
  data = readWholeFile(fifo);
  endless.join();
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().message(), fifo + ": file is larger than 16777216 bytes");
}

}  // namespace
}  // namespace tessaline
