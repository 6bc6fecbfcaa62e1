/*
 * Tests ContentDecoder on input made by zlib. feed hands it encoded bytes, more says whether
 * output may remain, and take returns at most the given number of decoded bytes or an error. Gzip,
 * its X-GZIP spelling, and zlib-wrapped and raw deflate all decode correctly when fed in 777-byte
 * pieces. Codings it does not handle, identity included, get no decoder. A highly compressed
 * stream is handed out in bounded pieces, and non-gzip input fails with a fixed message prefix.
 */
#include "client/content_decoder.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace tessaline::net {
namespace {

// Compresses with zlib: windowBits 31 writes gzip, 15 zlib, -15 raw deflate.
std::string compress(const std::string& data, int windowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound bounds the compressed size for this input, and the 64-byte margin keeps a single
  // Z_FINISH call within the buffer so that it returns Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Feeds `encoded` in pieces and collects the output, checking the bound.
Result<std::string> decodeAll(ContentDecoder& d, const std::string& encoded, std::size_t piece,
                              std::size_t limit) {
  std::string out;
  for (std::size_t off = 0; off < encoded.size(); off += piece) {
    d.feed(std::string_view(encoded).substr(off, piece));
    while (d.more()) {
      auto got = d.take(limit);
      if (!got) return got;
      EXPECT_LE(got->size(), limit);
      // An empty take means the decoder needs more input, so the loop moves on to the next piece
      // instead of spinning on more().
      if (got->empty()) break;
      out += *got;
    }
  }
  return out;
}

TEST(ContentDecoder, UndoesEachCodingInPiecesOfBoundedSize) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* coding;
    int windowBits;
  } cases[] = {{"gzip", 31}, {"X-GZIP", 31}, {"deflate", 15}, {"deflate", -15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.coding) + " " + std::to_string(c.windowBits));
    auto d = ContentDecoder::forCoding(c.coding);
    ASSERT_TRUE(d);
    auto out = decodeAll(*d, compress(text, c.windowBits), 777, 4096);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, text);
  }
  EXPECT_FALSE(ContentDecoder::forCoding("br"));
  EXPECT_FALSE(ContentDecoder::forCoding("identity"));
}

TEST(ContentDecoder, HandsOutABombPieceByPieceAndRefusesGarbage) {
  // 64 MiB of zeros compress to about 64 KiB: never held whole.
  std::string bomb = compress(std::string(64u << 20, '\0'), 31);
  auto d = ContentDecoder::forCoding("gzip");
  d->feed(bomb);
  auto first = d->take(65536);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 65536u);
  EXPECT_TRUE(d->more());

  auto bad = ContentDecoder::forCoding("gzip");
  bad->feed("this is not gzip at all");
  auto out = bad->take(1024);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("Error while processing content unencoding: "))
      << out.error().message();
}

}  // namespace
}  // namespace tessaline::net
