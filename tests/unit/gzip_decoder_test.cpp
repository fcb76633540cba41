#include "http/gzip/decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace http::gzip {
namespace {

// Deflated with a chosen level and strategy, then a reserved block type after a flush point: streams of
// short blocks (dynamic codes, fixed codes, stored) and of long ones (zeros), so that zlib takes over
// from, and gives back at, every kind of boundary.
struct Stream {
  const char* what;
  std::string data;
  int level, strategy;
};

std::string Deflated(const Stream& s, bool finish) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, s.level, Z_DEFLATED, -15, 8, s.strategy), Z_OK);
  std::string out(deflateBound(&z, s.data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data.data()));
  z.avail_in = static_cast<uInt>(s.data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, finish ? Z_FINISH : Z_FULL_FLUSH), finish ? Z_STREAM_END : Z_OK);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// RawDeflate compresses with zlib; `finish` false leaves the stream open after a full flush, so that
// more blocks may be appended by hand on a byte boundary.
std::string RawDeflate(const std::string& data, bool finish = true) {
  return Deflated({"", data, 6, Z_DEFAULT_STRATEGY}, finish);
}

void Le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

struct Fields {
  std::optional<std::string> extra, name, comment;
  bool header_crc = false;
};

std::string Header(const Fields& f = {}) {
  std::string h = "\x1f\x8b\x08";
  h.push_back(static_cast<char>((f.header_crc ? 2 : 0) | (f.extra ? 4 : 0) | (f.name ? 8 : 0) | (f.comment ? 16 : 0)));
  h += std::string("\x01\x02\x03\x04\x00\x03", 6);
  if (f.extra) {
    h.push_back(static_cast<char>(f.extra->size() & 0xff));
    h.push_back(static_cast<char>(f.extra->size() >> 8));
    h += *f.extra;
  }
  if (f.name) h += *f.name + std::string(1, '\0');
  if (f.comment) h += *f.comment + std::string(1, '\0');
  if (f.header_crc) {
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size())));
    h.push_back(static_cast<char>(crc & 0xff));
    h.push_back(static_cast<char>((crc >> 8) & 0xff));
  }
  return h;
}

std::string Trailer(const std::string& data) {
  std::string t;
  Le32(t, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
  Le32(t, static_cast<std::uint32_t>(data.size()));
  return t;
}

std::string Member(const std::string& data, const Fields& f = {}) { return Header(f) + RawDeflate(data) + Trailer(data); }

struct Outcome {
  std::string body;
  std::string error;  // decode's error, else at_eof's
};

// Every engine this build has: zlib always, ISA-L where it was found.
std::vector<Engine> Engines() {
  std::vector<Engine> e{Engine::kZlib};
  if (kIsalBuilt) e.push_back(Engine::kIsal);
  return e;
}

const char* Name(Engine e) { return e == Engine::kIsal ? "ISA-L" : "zlib"; }

Outcome Decode(std::string_view input, std::size_t step, std::size_t room, std::size_t span = kReplaySpan,
               Engine engine = kDefaultEngine, std::size_t isal_span = kIsalSpan) {
  Decoder d(span, engine, isal_span);
  Outcome o;
  std::vector<std::uint8_t> out(room);
  ByteSpan rest = as_bytes(input);
  for (;;) {
    ByteSpan piece = step == 0 ? rest : rest.first(std::min(step, rest.size()));
    DecodeResult r = d.decode(piece, out);
    EXPECT_LE(r.consumed, piece.size());
    EXPECT_LE(r.produced, out.size());
    o.body.append(reinterpret_cast<const char*>(out.data()), r.produced);
    rest = rest.subspan(r.consumed);
    if (r.error) {
      o.error = r.error.message();
      return o;
    }
    if (r.consumed == 0 && r.produced == 0) break;
  }
  EXPECT_TRUE(rest.empty()) << "stalled with input left";
  o.error = d.at_eof().message();
  return o;
}

// ExpectEveryFeed tries every engine, feed and room; ISA-L also with a span of 0, so that zlib takes
// over after each of its calls that ends inside a block and gives the member back at the next boundary.
void ExpectEveryFeed(const std::string& input, const std::string& body, const std::string& error) {
  for (Engine engine : Engines())
    for (std::size_t isal_span : {kIsalSpan, std::size_t{0}})
      for (std::size_t step : {0, 1, 7})
        for (std::size_t room : {1, 5, 65536}) {
          if (engine == Engine::kZlib && isal_span == 0) continue;
          Outcome o = Decode(input, step, room, kReplaySpan, engine, isal_span);
          EXPECT_EQ(o.error, error) << testing::PrintToString(input.substr(0, 40)) << " step " << step << " room "
                                    << room << " " << Name(engine) << " span " << isal_span;
          if (error.empty()) {
            EXPECT_EQ(o.body, body) << "step " << step << " room " << room << " " << Name(engine) << " span " << isal_span;
          }
        }
}

std::string Page(std::size_t n) {
  std::string s;
  std::mt19937 rng(7);
  static const char* words[] = {"<title>", "example ", "domain ", "\n", "</p>", "lorem ", "ipsum "};
  while (s.size() < n) s += words[rng() % 7];
  s.resize(n);
  return s;
}

// Made by the gzip tool for a file "page.html": FNAME set, a modification time, OS Unix.
const unsigned char kToolMember[] = {
    0x1f, 0x8b, 0x08, 0x08, 0x6b, 0x12, 0x20, 0x6b, 0x00, 0x03, 0x70, 0x61, 0x67, 0x65, 0x2e, 0x68, 0x74, 0x6d, 0x6c,
    0x00, 0xb3, 0xc9, 0x28, 0xc9, 0xcd, 0xb1, 0xe3, 0xb2, 0x29, 0xc9, 0x2c, 0xc9, 0x49, 0xb5, 0x73, 0xad, 0x48, 0xcc,
    0x2d, 0xc8, 0x49, 0xb5, 0xd1, 0x87, 0x70, 0xb9, 0x6c, 0xf4, 0x21, 0xd2, 0x00, 0x1f, 0xbe, 0x58, 0x68, 0x26, 0x00,
    0x00, 0x00};

TEST(Gzip, DecodesMembersWhateverTheFeed) {
  const std::string a = "<html>\n<title>A</title>\n";
  const std::string b = "second member\n";
  const std::string big = Page(200000);
  struct Case {
    const char* what;
    std::string input, body;
  } cases[] = {
      {"empty body", "", ""},
      {"one member", Member(a), a},
      {"empty member", Member(""), ""},
      {"two members join", Member(a) + Member(b), a + b},
      {"all header fields", Member(a, {std::string("XY\x00\x01", 4), "page.html", "a comment", true}), a},
      {"empty extra, name and comment", Member(b, {"", "", "", true}), b},
      {"name of 511 bytes", Member(a, {std::nullopt, std::string(511, 'n'), std::nullopt, false}), a},
      {"the gzip tool's member", std::string(reinterpret_cast<const char*>(kToolMember), sizeof kToolMember),
       "<html>\n<title>Example</title>\n</html>\n"},
      {"large member, then a small one", Member(big) + Member(a), big + a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectEveryFeed(c.input, c.body, "");
  }
}

TEST(Gzip, EveryFailureHasItsText) {
  const std::string eof = "unexpected EOF", header = "gzip: invalid header", checksum = "gzip: invalid checksum";
  const std::string a = "<title>A</title>\n";
  const std::string good = Member(a);
  std::string bad_crc = good, bad_size = good, bad_hcrc = Member(a, {std::nullopt, "n", std::nullopt, true});
  bad_crc[bad_crc.size() - 8] ^= 1;
  bad_size[bad_size.size() - 1] ^= 1;
  bad_hcrc[bad_hcrc.size() - RawDeflate(a).size() - 8 - 1] ^= 1;
  struct Case {
    const char* what;
    std::string input, error;
  } cases[] = {
      {"one byte", "\x1f", eof},
      {"nine bytes of HTML", "<html><ti", eof},
      {"ten bytes of HTML", "<html><tit", header},
      {"a whole page of HTML", "<html><title>plain</title></html>\n", header},
      {"method other than 8", std::string("\x1f\x8b\x09\x00\x00\x00\x00\x00\x00\x03", 10) + RawDeflate(a), header},
      {"magic cut short", "\x1f\x8b\x08", eof},
      {"name of 512 bytes", Header() .substr(0, 3) + "\x08" + std::string(6, '\0') + std::string(512, 'n'), header},
      {"name of 511 bytes, then the end", Header().substr(0, 3) + "\x08" + std::string(6, '\0') + std::string(511, 'n'), eof},
      {"comment of 600 bytes", Header().substr(0, 3) + "\x10" + std::string(6, '\0') + std::string(600, 'c') + '\0', header},
      {"header checksum wrong", bad_hcrc, header},
      {"data checksum wrong", bad_crc, checksum},
      {"length wrong", bad_size, checksum},
      {"one byte after a member", good + "\x1f", eof},
      {"nine bytes after a member", good + "abcdefghi", eof},
      {"nine bytes of a member after a member", good + good.substr(0, 9), eof},
      {"ten bytes after a member", good + "abcdefghij", header},
      {"trailing HTML after a member", good + "<html>\n</html>\n", header},
      {"trailing zeros after a member", good + std::string(16, '\0'), header},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectEveryFeed(c.input, "", c.error);
  }
}

TEST(Gzip, EndingInsideAMemberIsUnexpectedEof) {
  const std::string a = "<title>cut</title>\n";
  std::string whole = Member(a, {std::string("ab"), "n", "c", true});
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    for (std::size_t step : {0, 1}) {
      Outcome o = Decode(std::string_view(whole).substr(0, cut), step, 64);
      EXPECT_EQ(o.error, "unexpected EOF") << "cut at " << cut << " step " << step;
    }
  }
  Outcome o = Decode(Member(a) + whole.substr(0, 1), 0, 64);
  EXPECT_EQ(o.error, "unexpected EOF");
  Decoder d;
  std::uint8_t out[8];
  (void)d.decode(as_bytes(whole.substr(0, 12)), out);
  EXPECT_EQ(d.at_eof().code(), Code::kUnexpectedEof);
}

TEST(Gzip, CorruptDeflateGivesTheOffsetOfTheFault) {
  const std::string h = Header();
  const std::string tail(8, '\0');
  struct Case {
    const char* what;
    std::string input;
    int offset;
  } cases[] = {
      // BFINAL 1, BTYPE 3: the fault is known from the first byte.
      {"reserved block type", h + "\x07" + tail, 1},
      // A stored block whose NLEN is not the complement of LEN: known once the four bytes are in.
      {"stored block LEN/NLEN", h + std::string("\x01\x05\x00\x00\x00", 5) + tail, 5},
      // A good stored block of one byte, then a reserved block type.
      {"after a stored block", h + std::string("\x00\x01\x00\xfe\xff" "A" "\x07", 7) + tail, 7},
      // Fixed codes: length 3 at distance 1 before any byte was written; known after 15 bits.
      {"distance too far back", h + std::string("\x03\x02", 2) + tail, 2},
      // Dynamic codes announcing 287 literal/length codes: known once the 14 bits of counts are in.
      {"too many length codes", h + std::string("\xf5\x00\x00", 3) + tail, 3},
      // The offset counts from the start of the member in which the fault lies.
      {"in a second member", Member("first\n") + h + "\x07" + tail, 1},
  };
  for (const auto& c : cases)
    ExpectEveryFeed(c.input, "", "flate: corrupt input before offset " + std::to_string(c.offset));
}

TEST(Gzip, CodeSetsZlibRefusesFailWithEitherEngine) {
  // Dynamic blocks whose codes leave bit patterns unused: ISA-L would inflate them (to the text the
  // trailer names), zlib refuses the header. The block stands alone and after a long flushed stream.
  // offset: where zlib, fed a byte at a time, has read the whole set.
  struct Case {
    const char* what;
    std::string block, text;
    int offset;
  } cases[] = {
      {"literal/length codes", std::string("\x05\xe0\x81\x0d\xc0\x30\x0c\xc3\x30\xdc\x2a\xfd\x7f\x84\x88\x01", 16), "ab", 15},
      {"distance codes", std::string("\x0d\xe2\x81\x0d\xc0\x30\x0c\xc3\x30\xdc\x2a\xfd\x7f\x84\x24\x89\x09", 17), "aaaa", 16},
      {"code length codes", std::string("\x0d\xe0\x01\x09\x00\x00\x00\xc0\x20\x64\xdd\xfa\x87\xd8\x34", 15), "b", 10},
  };
  const std::string page = Page(300000);
  const std::string open = RawDeflate(page, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string alone = Header() + c.block + Trailer(c.text);
    const std::string deep = Header() + open + c.block + Trailer(page + c.text);
    ExpectEveryFeed(alone, "", "flate: corrupt input before offset " + std::to_string(c.offset));
    Outcome reference = Decode(deep, 0, 1 << 16, kReplaySpan, Engine::kZlib);
    EXPECT_EQ(reference.error, "flate: corrupt input before offset " + std::to_string(open.size() + c.offset));
    for (Engine engine : Engines())
      for (std::size_t isal_span : {std::size_t{0}, kIsalSpan})
        for (std::size_t step : {0, 4093}) {
          Outcome o = Decode(deep, step, 1 << 16, kReplaySpan, engine, isal_span);
          EXPECT_EQ(o.error, reference.error) << Name(engine) << " span " << isal_span << " step " << step;
          EXPECT_EQ(o.body, page.substr(0, o.body.size()));
        }
  }
}

TEST(Gzip, BytesPastAFaultAreNeverGiven) {
  // A fixed-code block whose seventh symbol copies from before the start: zlib gives the 15 bytes before
  // it; ISA-L, given room, writes 21 before it reports the distance. Every engine and feed gives zlib's.
  const std::string block(
      "\xb3\xc9\x28\x4d\xcb\x49\x2c\x49\x55\x48\x49\x2c\x49\xb4\xd1\x87\x88\x73\xd9\xe8\x43\xc9\xcd\xb1\xe3\xb2"
      "\x29\xc9\x2c\xc9\x49\xb5\x2b\x4a\x2c\x57\x48\x49\x4d\xcb\x49\x2c\x49\x55\x48\x49\x2c\x49\xb4\xd1\x87\x88"
      "\x73\xd9\xe8\x43\xd4\x01\x00",
      59);
  for (Engine engine : Engines())
    for (std::size_t step : {0, 1, 18})
      for (std::size_t room : {6, 65536}) {
        Outcome o = Decode(Header() + block, step, room, kReplaySpan, engine);
        EXPECT_EQ(o.error, "flate: corrupt input before offset 18") << Name(engine) << " step " << step << " room " << room;
        EXPECT_EQ(o.body, "<huflate data</") << Name(engine) << " step " << step << " room " << room;
      }
}

TEST(Gzip, OffsetOfADeepFaultHoldsAcrossSavedStates) {
  // A long member whose data breaks with a reserved block type right after a flush point.
  const std::string open = RawDeflate(Page(300000), false);
  const std::string input = Header({std::nullopt, "n", std::nullopt, false}) + open + "\x07" + std::string(8, '\0');
  const std::string want = "flate: corrupt input before offset " + std::to_string(open.size() + 1);
  for (Engine engine : Engines())
    for (std::size_t span : {std::size_t{1}, std::size_t{100}, std::size_t{4096}, kReplaySpan})
      for (std::size_t step : {0, 1000, 4093}) {
        Outcome o = Decode(input, step, 8192, span, engine, span);
        EXPECT_EQ(o.error, want) << "span " << span << " step " << step << " " << Name(engine);
        EXPECT_EQ(o.body, Page(300000).substr(0, o.body.size()));
      }
}

TEST(Gzip, LateFaultAfterAHugeMemberKeepsItsExactOffset) {
  // 64 MiB of zeros (about 64 KiB compressed) and then a reserved block type: the offset is exact and
  // no decode call makes more than its bounded share of the output, whatever room it is offered.
  const std::string open = RawDeflate(std::string(64 << 20, '\0'), false);
  const std::string input = Header() + open + "\x07" + std::string(8, '\0');
  for (Engine engine : Engines())
  for (std::size_t room : {std::size_t{4096}, std::size_t{96} << 20}) {
    Decoder d(kReplaySpan, engine);
    std::vector<std::uint8_t> out(room);
    ByteSpan rest = as_bytes(input);
    std::uint64_t total = 0;
    Error err;
    while (!err) {
      DecodeResult r = d.decode(rest.first(std::min<std::size_t>(rest.size(), 64 << 10)), out);
      ASSERT_LE(r.produced, kMaxDecodeOut);
      ASSERT_TRUE(r.consumed > 0 || r.produced > 0 || r.error) << "stalled at " << total;
      total += r.produced;
      rest = rest.subspan(r.consumed);
      err = r.error;
    }
    EXPECT_EQ(err.message(), "flate: corrupt input before offset " + std::to_string(open.size() + 1))
        << room << " " << Name(engine);
    EXPECT_EQ(total, std::uint64_t{64} << 20) << room << " " << Name(engine);
  }
}

TEST(Gzip, DamagedDataFailsAlikeHoweverItArrives) {
  // Damage anywhere in the data must give one outcome for every feed and every replay span.
  const std::string page = Page(20000);
  const std::string good = Member(page);
  std::mt19937 rng(11);
  int corrupt = 0;
  for (int round = 0; round < 150; ++round) {
    std::string bad = good;
    std::size_t at = 10 + rng() % (bad.size() - 21);
    for (std::size_t i = at; i < at + 3; ++i) bad[i] = static_cast<char>(rng());
    Outcome reference = Decode(bad, 0, 1 << 16, kReplaySpan, Engine::kZlib);
    EXPECT_FALSE(reference.error.empty()) << "damage at " << at;
    corrupt += reference.error.starts_with("flate: corrupt input before offset ");
    for (Engine engine : Engines())
      for (auto [step, room, span] : {std::tuple{1, 100, kReplaySpan}, {13, 1 << 16, 64}, {0, 1 << 16, 1}, {0, 3, 5}})
        EXPECT_EQ(Decode(bad, step, room, span, engine, span).error, reference.error)
            << "damage at " << at << " step " << step << " room " << room << " span " << span << " " << Name(engine);
  }
  EXPECT_GT(corrupt, 30) << "too few rounds reached a fault inside the data";
}

std::string Noise(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(3);
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

TEST(Gzip, IsalAndZlibGiveTheSameTextsAndOffsets) {
  const Stream streams[] = {
      {"dynamic blocks", Page(400000), 6, Z_DEFAULT_STRATEGY},
      {"fixed codes", Noise(400000), 6, Z_FIXED},
      {"stored blocks", Noise(200000), 0, Z_DEFAULT_STRATEGY},
      {"zeros", std::string(4 << 20, '\0'), 9, Z_DEFAULT_STRATEGY},
  };
  std::mt19937 rng(5);
  for (const Stream& st : streams) {
    SCOPED_TRACE(st.what);
    const std::string whole = Header() + Deflated(st, true) + Trailer(st.data);
    const std::string open = Header() + Deflated(st, false);
    std::vector<std::string> inputs{whole, open + "\x07" + std::string(8, '\0')};
    for (int i = 0; i < 6; ++i) {
      std::string bad = whole;
      std::size_t at = 10 + rng() % (whole.size() - 20);
      for (std::size_t j = at; j < at + 2; ++j) bad[j] = static_cast<char>(rng());
      inputs.push_back(bad);
    }
    for (const std::string& input : inputs) {
      Outcome reference = Decode(input, 0, 1 << 16, kReplaySpan, Engine::kZlib);
      for (Engine engine : Engines())
        for (std::size_t isal_span : {std::size_t{0}, std::size_t{50000}, kIsalSpan})
          for (auto [step, room] : {std::pair<std::size_t, std::size_t>{0, 1 << 16}, {4093, 1 << 20}, {0, 777}}) {
            Outcome o = Decode(input, step, room, kReplaySpan, engine, isal_span);
            EXPECT_EQ(o.error, reference.error) << Name(engine) << " span " << isal_span << " step " << step;
            // Both inflate the same bits: what either gave before the fault is a start of the other's.
            const std::size_t n = std::min(o.body.size(), reference.body.size());
            EXPECT_EQ(o.body.substr(0, n), reference.body.substr(0, n)) << Name(engine) << " span " << isal_span;
            if (o.error.empty()) {
              EXPECT_EQ(o.body, reference.body);
            }
          }
    }
  }
}

}  // namespace
}  // namespace http::gzip
