// HPACK: our encoder and decoder against independent implementations (python3-hpack's vectors, and
// libnghttp2's deflater and inflater in-process), plus every kind of malformed block.

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/h2/hpack.h"

namespace http::h2 {
namespace {

struct VectorBlock {
  Bytes data;
  HeaderList fields;
};
struct VectorCase {
  std::string name;
  std::vector<VectorBlock> blocks;
};

Bytes bytes_of(std::string_view s, std::size_t n) { return Bytes(s.begin(), s.begin() + static_cast<long>(n)); }

const std::vector<VectorCase>& python_vectors() {
  static const std::vector<VectorCase> cases = [] {
    std::vector<VectorCase> all;
#define HPACK_CASE(n) all.push_back({#n, {}});
#define HPACK_BLOCK(data, len) all.back().blocks.push_back({bytes_of(std::string_view(data, len), len), {}});
#define HPACK_FIELD(n, v) all.back().blocks.back().fields.push_back({n, v});
#define HPACK_END()
#include "tests/unit/support/h2_hpack_vectors.inc"
#undef HPACK_CASE
#undef HPACK_BLOCK
#undef HPACK_FIELD
#undef HPACK_END
    return all;
  }();
  return cases;
}

const VectorCase& python_case(std::string_view name) {
  for (const VectorCase& c : python_vectors())
    if (c.name == name) return c;
  ADD_FAILURE() << "no vector " << name;
  static const VectorCase none;
  return none;
}

TEST(HpackDecoder, ReadsBlockSequencesOfAnotherEncoder) {
  ASSERT_GE(python_vectors().size(), 6u);
  for (const VectorCase& c : python_vectors()) {
    Decoder d;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      Result<Decoder::Block> got = d.decode(c.blocks[i].data);
      ASSERT_TRUE(got.ok()) << c.name << " block " << i << ": " << got.error().message();
      EXPECT_FALSE(got->too_large);
      EXPECT_EQ(got->fields, c.blocks[i].fields) << c.name << " block " << i;
    }
  }
}

TEST(HpackEncoder, FirstRequestAndLaterHopHaveTheExpectedBytes) {
  // The program's first request, and a later hop with a Referer on the same connection: each field
  // that another encoder makes with the same choices (index on full match, name index, incremental
  // indexing, Huffman) must come out byte for byte.
  for (std::string_view name : {"first_request", "later_hop"}) {
    const VectorCase& c = python_case(name);
    Encoder e;
    for (const VectorBlock& b : c.blocks) {
      Bytes out;
      e.encode(b.fields, out);
      EXPECT_EQ(out, b.data) << name;
    }
  }
  // Spelled out once: :authority literal with name index 1 and Huffman, GET, "/", https from the
  // static table, accept-encoding with name index 16, user-agent with name index 58.
  Encoder e;
  Bytes out;
  e.encode({{":authority", "example.com"}, {":method", "GET"}, {":path", "/"}, {":scheme", "https"},
            {"accept-encoding", "gzip"}, {"user-agent", "Errand/2.0"}},
           out);
  ASSERT_EQ(out.size(), 28u);
  EXPECT_EQ(out[0], 0x41);
  EXPECT_EQ(out[1], 0x88);
  EXPECT_EQ((Bytes{out.begin() + 10, out.begin() + 13}), (Bytes{0x82, 0x84, 0x87}));
  EXPECT_EQ(out[13], 0x50);
  EXPECT_EQ(out[18], 0x7a);
}

TEST(HpackEncoder, ChoosesIndexLiteralHuffmanAndTableByTheRules) {
  Encoder e;
  Bytes out;
  // "/a": Huffman takes 2 bytes, no fewer than raw, so raw; the name ":path" is static entry 4.
  e.encode({{":path", "/a"}}, out);
  EXPECT_EQ(out, (Bytes{0x44, 0x02, '/', 'a'}));
  // Now in the dynamic table as entry 62: sent as that index.
  out.clear();
  e.encode({{":path", "/a"}}, out);
  EXPECT_EQ(out, (Bytes{0xbe}));
  // A field too large for the table goes as a literal without indexing, and stays out of it.
  out.clear();
  const std::string big(4096, 'x');
  e.encode({{"x-big", big}, {":path", "/a"}}, out);
  ASSERT_GT(out.size(), 2u);
  EXPECT_EQ(out[0], 0x00);         // literal without indexing, new name
  EXPECT_EQ(out[1], 0x80 | 0x04);  // name "x-big", Huffman: 4 bytes
  EXPECT_EQ(out.back(), 0xbe);     // ":path: /a" is still entry 62
}

// Header lists that exercise the table: repeats, near-misses, values that evict, one too big to add.
std::vector<HeaderList> table_workout() {
  std::vector<HeaderList> lists;
  lists.push_back({{":status", "200"}, {"content-type", "text/html"}, {"x-a", "1"}, {"x-a", "1"}});
  lists.push_back({{":status", "404"}, {"x-a", "2"}, {"x-a", "1"}, {"content-type", "text/html"}});
  lists.push_back({{"x-big", std::string(3000, 'q')}, {"x-big2", std::string(2000, 'r')}, {"x-a", "1"}});
  lists.push_back({{"x-huge", std::string(5000, 's')}, {"x-big2", std::string(2000, 'r')}});
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  lists.push_back({{"x-bin", binary}, {"x-empty", ""}, {"", "empty name"}});
  lists.push_back({{"x-bin", binary}, {":path", "/index.html"}, {":path", "/other"}});
  return lists;
}

TEST(HpackEncoder, AnotherDecoderReadsWhatWeWrite) {
  nghttp2_hd_inflater* inflater = nullptr;
  ASSERT_EQ(nghttp2_hd_inflate_new(&inflater), 0);
  Encoder e;
  int round = 0;
  for (const HeaderList& list : table_workout()) {
    if (round == 4) e.set_peer_table_size(100);  // the server shrinks the table mid-connection
    if (round == 5) e.set_peer_table_size(65536);  // grows it again: we stay at 4,096
    ++round;
    Bytes block;
    e.encode(list, block);
    HeaderList got;
    std::size_t at = 0;
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, block.data() + at, block.size() - at, 1);
      ASSERT_GE(n, 0) << "round " << round;
      at += static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        got.push_back({std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                       std::string(reinterpret_cast<char*>(nv.value), nv.valuelen)});
      if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
    }
    nghttp2_hd_inflate_end_headers(inflater);
    EXPECT_EQ(got, list) << "round " << round;
  }
  nghttp2_hd_inflate_del(inflater);
}

TEST(HpackDecoder, ReadsWhatAnotherEncoderWrites) {
  nghttp2_hd_deflater* deflater = nullptr;
  ASSERT_EQ(nghttp2_hd_deflate_new(&deflater, 4096), 0);
  Decoder d;
  int round = 0;
  for (const HeaderList& list : table_workout()) {
    if (round++ == 3) {
      ASSERT_EQ(nghttp2_hd_deflate_change_table_size(deflater, 512), 0);  // a size update
    }
    std::vector<nghttp2_nv> nva;
    for (const HeaderField& f : list)
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(), f.value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    Bytes block(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()));
    ssize_t n = nghttp2_hd_deflate_hd(deflater, block.data(), block.size(), nva.data(), nva.size());
    ASSERT_GE(n, 0);
    block.resize(static_cast<std::size_t>(n));
    Result<Decoder::Block> got = d.decode(block);
    ASSERT_TRUE(got.ok()) << "round " << round << ": " << got.error().message();
    EXPECT_EQ(got->fields, list) << "round " << round;
  }
  nghttp2_hd_deflate_del(deflater);
}

TEST(Hpack, HuffmanRoundTripsEveryByteAndRejectsBadPadding) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  Bytes coded;
  huffman_encode(all, coded);
  EXPECT_EQ(coded.size(), huffman_encoded_size(all));
  std::string back;
  ASSERT_TRUE(huffman_decode(coded, back));
  EXPECT_EQ(back, all);

  // "a" is the 5-bit code 00011; padded with ones it is 0x1f.
  std::string out;
  EXPECT_TRUE(huffman_decode(Bytes{0x1f}, out));
  EXPECT_EQ(out, "a");
  struct Bad {
    const char* why;
    Bytes in;
  };
  for (const Bad& c : std::vector<Bad>{{"padding not all ones", {0x18}},
                                        {"padding of 8 bits or more", {0x1f, 0xff}},
                                        {"the EOS symbol", {0xff, 0xff, 0xff, 0xfc}},
                                        {"a bare run of ones shorter than any code", {0xff, 0xff}}}) {
    std::string ignored;
    EXPECT_FALSE(huffman_decode(c.in, ignored)) << c.why;
  }
}

TEST(HpackDecoder, MalformedBlocksAreErrors) {
  struct Case {
    const char* why;
    Bytes block;
  };
  const std::vector<Case> cases = {
      {"index 0", {0x80}},
      {"index past both tables", {0xbe}},  // 62 with an empty dynamic table
      {"name index past both tables", {0x7f, 0x00, 0x01, 'a'}},
      {"integer cut short", {0xff}},
      {"integer continuation cut short", {0xff, 0x80}},
      {"integer overflow", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
      {"string longer than the block", {0x40, 0x05, 'a', 'b'}},
      {"value missing", {0x40, 0x01, 'a'}},
      {"size update above 4,096", {0x3f, 0xe2, 0x1f}},  // 4,097
      {"size update after a field", {0x82, 0x20}},
      {"bad Huffman string", {0x40, 0x81, 0x18, 0x00}},
      {"string length above the list limit", {0x40, 0x7f, 0xff, 0xff, 0xff, 0x0f}},
  };
  for (const Case& c : cases) {
    Decoder d;
    Result<Decoder::Block> got = d.decode(c.block);
    EXPECT_FALSE(got.ok()) << c.why;
    if (!got.ok()) {
      EXPECT_EQ(got.error().code(), Code::kHttp2) << c.why;
    }
  }
}

TEST(HpackDecoder, SizeUpdatesShrinkAndEvict) {
  Decoder d;
  // literal with indexing, new name "x-a" = "1": 36 bytes in the table
  const Bytes add = {0x40, 0x03, 'x', '-', 'a', 0x01, '1'};
  ASSERT_TRUE(d.decode(add).ok());
  EXPECT_EQ(d.table_size(), 36u);
  ASSERT_TRUE(d.decode(Bytes{0x20}).ok());  // size 0 empties it
  EXPECT_EQ(d.table_size(), 0u);
  EXPECT_FALSE(d.decode(Bytes{0xbe}).ok());  // so entry 62 is gone
  Result<Decoder::Block> two = d.decode(Bytes{0x20, 0x3f, 0xe1, 0x1f, 0x82});  // 0, then 4,096, then a field
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->fields, (HeaderList{{":method", "GET"}}));
}

TEST(HpackDecoder, HeaderListLimitDropsTheListButKeepsTheTableInStep) {
  // One 4,000-byte entry, then a block that names it 2,700 times: about 10.8 MB of header list from
  // a block of under 3 KB.
  Decoder d;
  Bytes first = {0x40, 0x01, 'x'};
  encode_integer(3950, 7, 0x00, first);
  first.insert(first.end(), 3950, 'v');
  Result<Decoder::Block> one = d.decode(first);
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(one->too_large);
  Bytes bomb(2700, 0xbe);
  for (std::uint8_t b : {0x40, 0x01, 0x79, 0x01, 0x7a}) bomb.push_back(b);  // y: z, added past the limit
  Result<Decoder::Block> big = d.decode(bomb);
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(big->too_large);
  EXPECT_TRUE(big->fields.empty());
  // The entry added past the limit is there: index 62 is now y: z, 63 the big one.
  Result<Decoder::Block> next = d.decode(Bytes{0xbe, 0xbf});
  ASSERT_TRUE(next.ok());
  ASSERT_EQ(next->fields.size(), 2u);
  EXPECT_EQ(next->fields[0], (HeaderField{"y", "z"}));
  EXPECT_EQ(next->fields[1].value.size(), 3950u);
  EXPECT_FALSE(next->too_large);
}

TEST(Hpack, IntegersUseThePrefixThenSevenBitGroups) {
  struct Case {
    std::uint64_t value;
    int prefix;
    Bytes want;
  };
  for (const Case& c : std::vector<Case>{{10, 5, {0x0a}}, {1337, 5, {0x1f, 0x9a, 0x0a}}, {31, 5, {0x1f, 0x00}},
                                         {42, 8, {0x2a}}, {4096, 5, {0x1f, 0xe1, 0x1f}}}) {
    Bytes out;
    encode_integer(c.value, c.prefix, 0, out);
    EXPECT_EQ(out, c.want) << c.value;
  }
}

}  // namespace
}  // namespace http::h2
