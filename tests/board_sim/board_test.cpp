// The simulated board driven in-process by the tests' own station double.
#include "board_sim/board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "board_harness.h"
#include "station_double.h"

namespace boardsim_test {
namespace {

using boardsim::BoardSettings;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Rate that LegacyBurn writes into head.bin; the line starts at 115200 and must be moved to this
// rate before item 3 begins.
constexpr std::uint32_t kHighRate = 921600;
// Seed for every random burn in this file; the golden test prints it so a failing burn can be
// rebuilt.
constexpr std::uint32_t kSeed = 20240601;

// True when b holds n copies of c back to back anywhere, so a leading answer byte before the run
// of C does not matter.
bool HasRunOf(const Bytes& b, std::uint8_t c, std::size_t n) {
  return std::search_n(b.begin(), b.end(), n, c) != b.end();
}

// Turns a brace list into Bytes so it can be compared with the harness's answers by EXPECT_EQ.
Bytes B(std::initializer_list<std::uint8_t> bytes) { return bytes; }

// Sends the start request and requires a run of four C in the answer; the ASSERT only returns from
// this helper, so the calling test goes on.
void Start(BoardHarness& h) {
  const Bytes answer = h.Send("2\r\n");
  ASSERT_TRUE(HasRunOf(answer, 'C', 4)) << "answer and first run of C";
}

// Sends one item; every packet must be acknowledged. Returns the answer to the EOT.
Bytes SendItem(BoardHarness& h, const Bytes& data, std::size_t size = 1024) {
  // Each packet must get exactly one ACK; the EOT's answer is returned unchecked because it can
  // also carry runs of C or N, or a CAN pair.
  for (const Bytes& p : ItemPackets(data, size)) EXPECT_EQ(h.Send(p), B({kAck}));
  return h.Send(kEot);
}

// The station's whole burn; puts the header's rate on the line after head.bin.
void PlayBurn(BoardHarness& h, const Burn& burn) {
  Start(h);
  for (std::size_t i = 0; i < burn.items.size(); ++i) {
    const Bytes answer = SendItem(h, burn.items[i].data);
    // Guards answer[0] below; an empty answer would otherwise be read out of range.
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], kAck) << burn.items[i].file;
    // Item 1 is head.bin: the rate switch comes after its EOT is answered, so the board sees the
    // header's rate when item 3 begins.
    if (i == 1) h.lineRate = burn.rate;
  }
}

// Writes every item under its file name into dir and points the board at it, so each received item
// is compared with its reference; dir must outlive the harness.
BoardSettings WithReference(const TempDir& dir, const Burn& burn) {
  for (const Item& item : burn.items) dir.Write(item.file, item.data);
  BoardSettings s;
  s.referenceDir = dir.Path();
  return s;
}

// The full legacy burn with reference files and a timely rate switch must pass with every item's
// size, digest, packet count and size source reported.
TEST(BoardTest, GoldenLegacyBurnIsAccepted) {
  std::printf("seed %u\n", kSeed);
  const Burn burn = LegacyBurn(kHighRate, kSeed);
  TempDir ref;
  BoardHarness h(WithReference(ref, burn));
  PlayBurn(h, burn);

  const auto& r = h.report();
  // The report's fields are only checked once the board has finished.
  ASSERT_TRUE(h.board().Finished());
  EXPECT_TRUE(r.good) << r.failure;
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.layout, "legacy");
  EXPECT_EQ(r.expectedItems, 5);
  EXPECT_EQ(r.headerRate, kHighRate);
  EXPECT_TRUE(r.rateSwitch.seen);
  EXPECT_EQ(r.rateSwitch.lineRateAtNextItem, kHighRate);
  EXPECT_EQ(r.naksSent, 0);
  ASSERT_EQ(r.items.size(), burn.items.size());
  std::uint64_t payload = 0;
  for (std::size_t i = 0; i < burn.items.size(); ++i) {
    const Bytes& data = burn.items[i].data;
    SCOPED_TRACE(burn.items[i].file);
    EXPECT_EQ(r.items[i].file, burn.items[i].file);
    EXPECT_EQ(r.items[i].size, data.size());
    EXPECT_EQ(r.items[i].md5, Md5(data));
    EXPECT_EQ(r.items[i].reference, "match");
    // Packet count is the size rounded up to whole 1024-byte packets, e.g. boot.bin's 3000 bytes
    // give (3000 + 1023) / 1024 = 3.
    EXPECT_EQ(r.items[i].packets, static_cast<int>((data.size() + 1023) / 1024));
    payload += r.items[i].received;
  }
  // spl.bin's size comes from the header entry, boot.bin's only from its reference file, since the
  // header does not describe it.
  EXPECT_EQ(r.items[2].sizeSource, "header");
  EXPECT_EQ(r.items[0].sizeSource, "reference");
  EXPECT_EQ(r.items[3].key, "app");
  // The report's byte total must equal the sum of each item's received bytes.
  EXPECT_EQ(r.bytes, payload);
}

// With no reference folder the boot item's size can only be found by stripping the trailing fill
// from the last packet.
TEST(BoardTest, WithoutReferenceTheFillIsStrippedAndShortPacketsAreAccepted) {
  const Burn burn = LegacyBurn(1500000, kSeed + 7);
  BoardHarness h{BoardSettings{}};
  Start(h);
  for (std::size_t i = 0; i < burn.items.size(); ++i) {
    // The boot item in 128-byte packets, as some senders do.
    const Bytes answer = SendItem(h, burn.items[i].data, i == 0 ? 128 : 1024);
    ASSERT_EQ(answer.at(0), kAck);
    if (i == 1) h.lineRate = burn.rate;
  }
  const auto& r = h.report();
  EXPECT_TRUE(r.good) << r.failure;
  EXPECT_EQ(r.items[0].sizeSource, "fill");
  EXPECT_EQ(r.items[0].md5, Md5(burn.items[0].data));
  // 3000 bytes in 128-byte packets need 24 packets (23 full plus one partly filled).
  EXPECT_EQ(r.items[0].packets, 24);
}

// Builds a digest-layout burn twice, once with the header's digest blocks in order and once with
// blocks 0 and 1 swapped, which must fail on block 0.
TEST(BoardTest, DigestLayoutChecksBlocksAgainstTheDigestItems) {
  // Rows of the partition table with digests; pcm left out of the burn by the developer menu.
  const std::vector<std::pair<std::string, std::uint32_t>> rows = {
      {"spl.bin", 0}, {"config.bin", 1}, {"ota.bin", 2}, {"partition.bin", 3},
      {"app_md5.bin", 4}, {"dsp_md5.bin", 5}, {"module_md5.bin", 6}};
  std::vector<Bytes> digestFiles;
  for (std::uint32_t k = 0; k < 4; ++k) {
    // Each digest file is 32 bytes of one letter followed by a random image of 700 + 300k bytes,
    // so no two files are alike.
    Bytes file(32, static_cast<std::uint8_t>('a' + k));
    const Bytes image = RandomBytes(700 + 300 * k, kSeed + 20 + k);
    file.insert(file.end(), image.begin(), image.end());
    digestFiles.push_back(file);
  }
  for (const bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "blocks swapped" : "blocks in order");
    Burn burn;
    burn.rate = 2000000;
    burn.items.push_back({"boot.bin", RandomBytes(2000, kSeed + 10)});
    std::vector<Entry> entries;
    std::vector<Item> rest;
    for (const auto& [file, index] : rows) {
      // Rows with index 4 and above are the digest files app_md5, dsp_md5 and module_md5; the rest
      // get random contents.
      const Bytes data = index >= 4 ? digestFiles[index - 4] : RandomBytes(900 + index, kSeed + 11 + index);
      entries.push_back({index, 0x10000 * index, 0x8000, 0});
      rest.push_back({file, data});
    }
    std::vector<Bytes> blocks = digestFiles;
    // Swapping makes block 0 carry dsp's digest file while app_md5.bin is sent, which the board
    // must detect.
    if (swapped) std::swap(blocks[0], blocks[1]);
    burn.items.push_back({"head.bin", DigestHeader(burn.rate, 3, entries, blocks)});
    burn.items.insert(burn.items.end(), rest.begin(), rest.end());

    TempDir ref;
    BoardSettings s = WithReference(ref, burn);
    // pcm_md5.bin exists only in the reference folder; the burn never carries it.
    ref.Write("pcm_md5.bin", digestFiles[3]);
    BoardHarness h(s);
    PlayBurn(h, burn);
    const auto& r = h.report();
    ASSERT_TRUE(h.board().Finished());
    EXPECT_EQ(r.layout, "digest");
    EXPECT_EQ(r.headerFlags, 3u);
    // Index 6 is the seventh item: boot, head, then the five rows spl to app_md5.
    EXPECT_EQ(r.items.at(6).file, "app_md5.bin");
    if (swapped) {
      EXPECT_FALSE(r.good);
      EXPECT_THAT(r.failure, HasSubstr("digest block 0"));
    } else {
      EXPECT_TRUE(r.good) << r.failure;
    }
  }
}

// The defects a board must catch in what it was sent, each reported as the verdict's reason.
TEST(BoardTest, BadCrcIsRefusedAndTheResentPacketTaken) {
  const Burn burn = LegacyBurn(kHighRate, kSeed);
  BoardHarness h{BoardSettings{}};
  Start(h);
  auto packets = ItemPackets(burn.items[0].data);
  Bytes bad = packets[1];
  // Swaps the two trailing CRC bytes; the ASSERT below catches the case where they are equal and
  // the swap changes nothing.
  std::swap(bad[bad.size() - 1], bad[bad.size() - 2]);
  ASSERT_NE(bad, packets[1]);
  EXPECT_EQ(h.Send(packets[0]), B({kAck}));
  EXPECT_EQ(h.Send(bad), B({kNak}));
  Bytes badComplement = packets[1];
  // Byte 2 of an XMODEM packet is the block-number complement; flipping one bit breaks it while
  // the CRC over the data stays right.
  badComplement[2] ^= 0x10;
  EXPECT_EQ(h.Send(badComplement), B({kNak}));
  EXPECT_EQ(h.Send(packets[1]), B({kAck}));
  EXPECT_EQ(h.Send(packets[2]), B({kAck}));
  // boot.bin's 3000 bytes need three packets, so the EOT comes right after packets[2].
  EXPECT_EQ(h.Send(kEot).at(0), kAck);
  for (std::size_t i = 1; i < burn.items.size(); ++i) {
    EXPECT_EQ(SendItem(h, burn.items[i].data).at(0), kAck);
    if (i == 1) h.lineRate = burn.rate;
  }
  const auto& r = h.report();
  EXPECT_TRUE(r.good) << r.failure;
  EXPECT_EQ(r.badCrc, 1);
  EXPECT_EQ(r.badBlockComplement, 1);
  EXPECT_EQ(r.naksSent, 2);
  EXPECT_EQ(r.items[0].md5, Md5(burn.items[0].data));
}

// Skipping packets[1] makes the board see block 3 where it expects 2; it cancels with two CAN and
// stops, reporting packets counted from 1.
TEST(BoardTest, WrongBlockNumberCancelsTheTransfer) {
  const Bytes data = RandomBytes(4096, kSeed);
  BoardHarness h{BoardSettings{}};
  Start(h);
  const auto packets = ItemPackets(data);
  EXPECT_EQ(h.Send(packets[0]), B({kAck}));
  EXPECT_EQ(h.Send(packets[2]), B({kCan, kCan}));
  const auto& r = h.report();
  EXPECT_TRUE(h.board().Finished());
  EXPECT_FALSE(r.good);
  EXPECT_EQ(r.wrongBlock, 1);
  EXPECT_THAT(r.failure, HasSubstr("wrong block number: expected 2, got 3 at item 1 (boot.bin) packet 2"));
}

// A packet sent twice is acknowledged both times but counted as a duplicate, and the stored data
// keeps the right digest.
TEST(BoardTest, RepeatedPacketIsAcknowledgedButStoredOnce) {
  const Burn burn = LegacyBurn(kHighRate, kSeed);
  BoardHarness h{BoardSettings{}};
  Start(h);
  const auto packets = ItemPackets(burn.items[0].data);
  EXPECT_EQ(h.Send(packets[0]), B({kAck}));
  EXPECT_EQ(h.Send(packets[0]), B({kAck}));
  for (std::size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(h.Send(packets[i]), B({kAck}));
  h.Send(kEot);
  EXPECT_EQ(h.report().duplicates, 1);
  EXPECT_EQ(h.report().items.at(0).md5, Md5(burn.items[0].data));
}

// The header asks for 921600 but the line stays at 115200; the board must cancel on the first
// packet of item 3 and report both rates.
TEST(BoardTest, MissingRateSwitchFailsLoudlyAtTheNextItem) {
  const Burn burn = LegacyBurn(kHighRate, kSeed);
  BoardHarness h{BoardSettings{}};
  Start(h);
  SendItem(h, burn.items[0].data);
  SendItem(h, burn.items[1].data);  // header, but the line stays at 115200
  const auto first = ItemPackets(burn.items[2].data)[0];
  EXPECT_EQ(h.Send(first), B({kCan, kCan}));
  const auto& r = h.report();
  EXPECT_TRUE(h.board().Finished());
  EXPECT_FALSE(r.good);
  EXPECT_FALSE(r.rateSwitch.seen);
  EXPECT_EQ(r.rateSwitch.requested, kHighRate);
  EXPECT_EQ(r.rateSwitch.lineRateAtNextItem, 115200u);
  EXPECT_THAT(r.failure, HasSubstr("rate switch missing: the header asks for 921600 baud but the line "
                                   "is at 115200 when item 3 (spl.bin) begins"));
}

// The switch lands 3 ms after the header, yet 5.0 ms is reported: the measure runs to the next
// item's first packet, sent 3 + 2 ms after the header.
TEST(BoardTest, RateSwitchTimeIsMeasuredFromTheHeader) {
  const Burn burn = LegacyBurn(kHighRate, kSeed);
  BoardHarness h{BoardSettings{}};
  Start(h);
  SendItem(h, burn.items[0].data);
  SendItem(h, burn.items[1].data);
  h.Advance(3ms);
  h.lineRate = kHighRate;
  h.Advance(2ms);
  for (std::size_t i = 2; i < burn.items.size(); ++i) SendItem(h, burn.items[i].data);
  EXPECT_TRUE(h.report().good) << h.report().failure;
  EXPECT_DOUBLE_EQ(h.report().rateSwitch.afterHeaderMs, 5.0);
}

// One way of damaging a single item: the test name, which item of LegacyBurn is replaced, how,
// whether a reference folder is used, and the reason the verdict must contain.
struct ItemDefect {
  const char* name;
  std::size_t item;   // which item of LegacyBurn is replaced
  Bytes (*replace)(const Bytes& data);
  bool reference;     // check against a reference folder
  const char* problem;
};

// Worked numbers: app.bin cut from 5120 to 4096 bytes; spl.bin grown to 2058 bytes arrives as
// three 1024-byte packets, 3072 bytes against the header's 1500; spl.bin padded with 0x00 to 1600
// has a non-fill byte at 1500; boot.bin flipped at 2500 or cut to 2048 against its 3000-byte
// reference.
const ItemDefect kItemDefects[] = {
    {"short item", 3, [](const Bytes& d) { return Bytes(d.begin(), d.begin() + 4096); }, false,
     "item 4 (app.bin): short item: 4096 bytes received, expected 5120"},
    {"long item", 2, [](const Bytes& d) { Bytes b = d; b.resize(2048 + 10, 0x1A); return b; }, false,
     "item 3 (spl.bin): long item: 3072 bytes received, expected 1500"},
    {"fill not 0x1A", 2, [](const Bytes& d) { Bytes b = d; b.resize(1600, 0x00); return b; }, false,
     "item 3 (spl.bin): fill byte at offset 1500 is not 0x1A"},
    {"content differs", 0, [](const Bytes& d) { Bytes b = d; b[2500] ^= 0x40; return b; }, true,
     "item 1 (boot.bin): content differs from the reference at byte 2500"},
    {"short against reference", 0, [](const Bytes& d) { return Bytes(d.begin(), d.begin() + 2048); }, true,
     "item 1 (boot.bin): short item: 2048 bytes received, expected 3000"},
};

class ItemDefectTest : public ::testing::TestWithParam<ItemDefect> {};

// Each defect must mark only its item bad and fail the verdict, while the burn runs to the end and
// every item is still received.
TEST_P(ItemDefectTest, IsReportedAndTheBurnGoesOn) {
  const ItemDefect& defect = GetParam();
  const Burn burn = LegacyBurn(kHighRate, kSeed);
  TempDir ref;
  BoardSettings s = defect.reference ? WithReference(ref, burn) : BoardSettings{};
  Burn sent = burn;
  // Only the sent copy is damaged; the reference folder keeps the original, so the comparison
  // finds the difference.
  sent.items[defect.item].data = defect.replace(burn.items[defect.item].data);
  BoardHarness h(s);
  PlayBurn(h, sent);
  const auto& r = h.report();
  ASSERT_TRUE(h.board().Finished());
  EXPECT_TRUE(r.finished);
  EXPECT_FALSE(r.good);
  EXPECT_THAT(r.failure, HasSubstr(defect.problem));
  EXPECT_FALSE(r.items.at(defect.item).ok);
  EXPECT_EQ(r.items.size(), burn.items.size()) << "the remaining items are still received";
}

INSTANTIATE_TEST_SUITE_P(Defects, ItemDefectTest, ::testing::ValuesIn(kItemDefects),
                         [](const auto& test) {
                           std::string name = test.param.name;
                           // Spaces become underscores because parameterised test names may only
                           // hold letters, digits and underscores.
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// A header with a nonzero byte after its single entry matches no layout: the EOT is still
// acknowledged, then the board cancels.
TEST(BoardTest, BrokenHeaderStopsTheBoard) {
  BoardHarness h{BoardSettings{}};
  Start(h);
  SendItem(h, RandomBytes(100, 1));
  Bytes header = LegacyHeader(kHighRate, {{0, 0, 10, 0}});
  header[600] = 1;  // junk after the entries
  const Bytes answer = SendItem(h, header);
  EXPECT_EQ(answer, B({kAck, kCan, kCan}));
  EXPECT_THAT(h.report().failure, HasSubstr("bad header: header matches none of the layouts"));
}

// The start request counts only when its line ends, and runs of C then repeat every cCadence: none
// at 39 ms, one run at 40 ms.
TEST(BoardTest, RunsOfCAreRepeatedAtTheCadence) {
  BoardSettings s;
  s.cCadence = 40ms;
  s.cRun = 4;
  BoardHarness h(s);
  EXPECT_EQ(h.Send("2\r"), Bytes{});
  // Five C: one answering the request, then the first run of four.
  EXPECT_EQ(h.Send("\n"), Bytes(5, 'C'));  // the answer, then the first run
  EXPECT_EQ(h.Advance(39ms), Bytes{});
  EXPECT_EQ(h.Advance(1ms), Bytes(4, 'C'));
}

// A packet cut off after 500 bytes gets a NAK only once packetTimeout has passed in silence; the
// full resend is then accepted.
TEST(BoardTest, SilenceInsideAPacketIsAnsweredWithNak) {
  BoardSettings s;
  s.packetTimeout = 50ms;
  BoardHarness h(s);
  Start(h);
  const Bytes p = ItemPackets(RandomBytes(100, 3))[0];
  EXPECT_EQ(h.Send(std::span(p).first(500)), Bytes{});
  EXPECT_EQ(h.Advance(49ms), Bytes{});
  EXPECT_EQ(h.Advance(1ms), B({kNak}));
  EXPECT_EQ(h.Send(p), B({kAck}));
  EXPECT_EQ(h.report().packetTimeouts, 1);
}

// Turnaround is the time from an ACK to the next packet's arrival, here 3 ms = 3000 us and then
// 250 us.
TEST(BoardTest, TurnaroundRunsFromTheAckToTheNextPacket) {
  BoardHarness h{BoardSettings{}};
  Start(h);
  const auto packets = ItemPackets(RandomBytes(3000, 4));
  h.Send(packets[0]);
  h.now += 3ms;
  h.Send(packets[1]);
  h.now += 250us;
  h.Send(packets[2]);
  EXPECT_THAT(h.report().turnaroundUs, ::testing::ElementsAre(3000u, 250u));
}

// Parses the fault list into fresh settings; a parse failure is recorded as a test failure, but
// the settings are still returned.
BoardSettings WithFaults(const std::string& faults) {
  BoardSettings s;
  std::string error;
  EXPECT_TRUE(boardsim::AddFaults(faults, s.faults, error)) << error;
  return s;
}

TEST(BoardFaultTest, NakPacketRepeatedly) {
  // Both spellings NAK the third packet of item 1 twice: the bare form counts packets alone, the
  // dotted form names item 1.
  for (const std::string fault : {"nak=3x2", "nak=1.3x2"}) {
    SCOPED_TRACE(fault);
    BoardHarness h(WithFaults(fault));
    Start(h);
    const auto packets = ItemPackets(RandomBytes(5000, 5));
    EXPECT_EQ(h.Send(packets[0]), B({kAck}));
    EXPECT_EQ(h.Send(packets[1]), B({kAck}));
    EXPECT_EQ(h.Send(packets[2]), B({kNak}));
    EXPECT_EQ(h.Send(packets[2]), B({kNak}));
    EXPECT_EQ(h.Send(packets[2]), B({kAck}));
    EXPECT_EQ(h.report().naksSent, 2);
    // The report lists the fault string as it was given.
    EXPECT_EQ(h.report().faults, std::vector<std::string>{fault});
  }
}

// corrupt=2 makes packet 2 fail its CRC only on its first arrival; the resend is accepted.
TEST(BoardFaultTest, CorruptedPacketFailsItsCrcOnce) {
  BoardHarness h(WithFaults("corrupt=2"));
  Start(h);
  const auto packets = ItemPackets(RandomBytes(5000, 6));
  EXPECT_EQ(h.Send(packets[0]), B({kAck}));
  EXPECT_EQ(h.Send(packets[1]), B({kNak}));
  EXPECT_EQ(h.Send(packets[1]), B({kAck}));
  EXPECT_EQ(h.report().badCrc, 1);
}

// A fault that stops the board: the fault string, the answer expected to packet 2, whether the
// line must be dropped, and the reason the report must contain.
struct StoppingFault {
  const char* fault;
  Bytes answer;  // to packet 2
  bool drop;
  const char* failure;
};

TEST(BoardFaultTest, FaultsThatStopTheBoard) {
  const StoppingFault cases[] = {
      {"can=2", {kCan, kCan}, false, "fault: transfer cancelled with CAN at item 1 (boot.bin) packet 2"},
      {"byte=1.2/0x3f", {0x3F}, false, "fault: unexpected byte 0x3f sent at item 1 (boot.bin) packet 2"},
      {"byte=2", {0x55}, false, "fault: unexpected byte 0x55 sent"},
      {"drop=2", {}, true, "fault: line dropped at item 1 (boot.bin) packet 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    BoardHarness h(WithFaults(c.fault));
    Start(h);
    const auto packets = ItemPackets(RandomBytes(5000, 7));
    EXPECT_EQ(h.Send(packets[0]), B({kAck}));
    EXPECT_EQ(h.Send(packets[1]), c.answer);
    // Only the drop fault asks the harness to drop the line; every other case answers on the open
    // line.
    EXPECT_EQ(h.board().DropLineRequested(), c.drop);
    EXPECT_TRUE(h.board().Finished());
    EXPECT_FALSE(h.report().good);
    EXPECT_THAT(h.report().failure, HasSubstr(c.failure));
  }
}

// nnn=3 makes the board ask to skip item 3 with runs of N after the header's EOT and again 20 ms
// later; the station's EOT then moves the board on to item 4.
TEST(BoardFaultTest, SkipAskedWithRunsOfN) {
  const Burn burn = LegacyBurn(kHighRate, kSeed);
  BoardHarness h(WithFaults("nnn=3"));
  Start(h);
  SendItem(h, burn.items[0].data);
  const Bytes answer = SendItem(h, burn.items[1].data);
  h.lineRate = kHighRate;
  EXPECT_EQ(answer, (Bytes{kAck, 'N', 'N', 'N'}));
  // The same run of N is repeated while the station has not answered the skip.
  EXPECT_EQ(h.Advance(20ms), Bytes(3, 'N'));
  EXPECT_EQ(h.Send(kEot), (Bytes{kAck, 'C', 'C', 'C'}));
  // A skip after a completed item: the station ends it with one more EOT once the skip is
  // answered; that EOT is neither answered nor taken for an empty item 4.
  EXPECT_EQ(h.Send(kEot), Bytes{});
  SendItem(h, burn.items[3].data);
  SendItem(h, burn.items[4].data);
  const auto& r = h.report();
  EXPECT_TRUE(r.good) << r.failure;
  EXPECT_TRUE(r.items.at(2).skipped);
  EXPECT_FALSE(r.items.at(3).skipped);
  EXPECT_EQ(r.items.at(3).md5, Md5(burn.items[3].data));
  // The extra EOT was expected, so it is not counted as a stray byte.
  EXPECT_EQ(r.strayBytes, 0);
}

// Skipping item 1 turns the start request's answer into one C followed by a run of N, and a single
// EOT moves the board on to item 2.
TEST(BoardFaultTest, SkippedFirstItemEndsWithOneEot) {
  const Burn burn = LegacyBurn(kHighRate, kSeed);
  BoardHarness h(WithFaults("nnn=1"));
  EXPECT_EQ(h.Send("2\r\n"), (Bytes{'C', 'N', 'N', 'N'}));
  // Nothing before it was ended, so the station's count of EOTs stays at one: no second EOT,
  // and an EOT now would end item 2 empty.
  EXPECT_EQ(h.Send(kEot), (Bytes{kAck, 'C', 'C', 'C'}));
  SendItem(h, burn.items[1].data);
  EXPECT_TRUE(h.report().items.at(0).skipped);
  EXPECT_EQ(h.report().items.at(1).md5, Md5(burn.items[1].data));
}

// erase=2/500 keeps the board silent for 500 ms after item 1's EOT before it asks for item 2 with
// a run of C.
TEST(BoardFaultTest, EraseKeepsTheBoardSilentBeforeItsItem) {
  const Burn burn = LegacyBurn(kHighRate, kSeed);
  BoardSettings s = WithFaults("erase=2/500");
  BoardHarness h(s);
  Start(h);
  const Bytes answer = SendItem(h, burn.items[0].data);
  EXPECT_EQ(answer, Bytes{kAck});  // no "C" yet: the board erases
  EXPECT_EQ(h.Advance(499ms), Bytes{});
  EXPECT_EQ(h.Advance(1ms), Bytes(3, 'C'));
}

// A board whose burn does not move gives up as its receiver's retries run out: one that is never
// answered, one the station stopped sending to, one never started. Its own erase is not the
// station's silence.
TEST(BoardFaultTest, BoardWhoseBurnDoesNotMoveGivesUp) {
  // Each block uses its own harness: give-up after an erase, give-up with the start request never
  // answered, and giveUp of zero, which disables giving up.
  const Burn burn = LegacyBurn(kHighRate, kSeed);
  {
    BoardSettings s = WithFaults("erase=2/500");
    s.giveUp = 300ms;
    BoardHarness h(s);
    Start(h);
    SendItem(h, burn.items[0].data);
    // The 500 ms erase does not count; the 300 ms give-up period starts when the erase ends, so
    // the board finishes at 800 ms, not before.
    h.Advance(500ms);  // erased; asking for item 2 from now on
    h.Advance(299ms);
    EXPECT_FALSE(h.board().Finished());
    h.Advance(1ms);
    EXPECT_TRUE(h.board().Finished());
    EXPECT_FALSE(h.report().good);
    // rfind at position 0 checks that the failure text starts with the give-up reason.
    EXPECT_EQ(h.report().failure.rfind("gave up after 300 ms", 0), 0u) << h.report().failure;
    EXPECT_NE(h.report().failure.find("asking for item 2"), std::string::npos);
  }
  {
    BoardSettings s = WithFaults("start=never");
    s.giveUp = 300ms;
    BoardHarness h(s);
    h.Send("2\r\n");
    h.Advance(300ms);
    EXPECT_TRUE(h.board().Finished());
    EXPECT_NE(h.report().failure.find("1 start requests received"), std::string::npos)
        << h.report().failure;
  }
  {
    BoardSettings s;
    s.giveUp = std::chrono::milliseconds(0);  // never
    BoardHarness h(s);
    Start(h);
    h.Advance(std::chrono::hours(1));
    EXPECT_FALSE(h.board().Finished());
  }
}

// start=2 leaves the first start request unanswered and answers the second; start=never answers
// none, and an outside Stop reports the reason with the count of requests.
TEST(BoardFaultTest, StartRequestAnsweredLateOrNever) {
  BoardHarness late(WithFaults("start=2"));
  EXPECT_EQ(late.Send("2\r\n"), Bytes{});
  EXPECT_TRUE(HasRunOf(late.Send("2\r\n"), 'C', 4));
  EXPECT_EQ(late.report().startRequests, 2);

  BoardHarness never(WithFaults("start=never"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(never.Send("2\r\n"), Bytes{});
  never.board().Stop(never.now, "time limit of 1 s reached");
  // A board stopped from outside before its burn ends is not reported as finished.
  EXPECT_FALSE(never.report().finished);
  EXPECT_EQ(never.report().failure, "time limit of 1 s reached: 3 start requests received");
}

// slow=30 holds every answer back 30 ms; the 1000 ms cadence keeps later runs of C out of the
// windows checked.
TEST(BoardFaultTest, SlowBoardAnswersLate) {
  BoardSettings s = WithFaults("slow=30");
  s.cCadence = 1000ms;
  BoardHarness h(s);
  EXPECT_EQ(h.Send("2\r\n"), Bytes{});
  EXPECT_EQ(h.Advance(29ms), Bytes{});
  EXPECT_TRUE(HasRunOf(h.Advance(1ms), 'C', 4));
  const Bytes p = ItemPackets(RandomBytes(10, 8))[0];
  EXPECT_EQ(h.Send(p), Bytes{});
  EXPECT_EQ(h.Advance(30ms), B({kAck}));
}

// The factory burn, then the test firmware's answers.
TEST(BoardFactoryTest, AnswersEachTestAsConfigured) {
  TempDir ref;
  const Bytes boot = RandomBytes(4000, 30), app = RandomBytes(9000, 31);
  ref.Write("boot_spl.bin", boot);
  ref.Write("rtthread.bin", app);
  BoardSettings s = WithFaults("adc=fail,mic=split,gpio=broken");
  s.factory = true;
  s.referenceDir = ref.Path();
  s.splitGap = 15ms;
  BoardHarness h(s);
  Start(h);
  SendItem(h, boot);
  SendItem(h, FactoryHeader(kHighRate));
  h.lineRate = kHighRate;
  EXPECT_EQ(SendItem(h, app), B({kAck}));
  const auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  EXPECT_EQ(h.report().layout, "factory");
  EXPECT_EQ(h.report().items.at(2).file, "rtthread.bin");
  EXPECT_EQ(h.report().items.at(2).reference, "match");
  // The factory burn does not finish the board; the tests that follow do.
  EXPECT_FALSE(h.board().Finished());

  EXPECT_EQ(text(h.Send("uart_test\r\n")), "FACTORY_UART_OK\r\n");
  EXPECT_EQ(text(h.Send("adc_test\r\n")), "FACTORY_ADC_FAILED\r\n");
  // audio_test_start gets no answer of its own; the mic test's answer comes after
  // record_test_start.
  EXPECT_EQ(text(h.Send("audio_test_start ram\r\n")), "");
  EXPECT_EQ(text(h.Send("record_test_start labs\r\n")), "FACTORY");
  EXPECT_EQ(text(h.Advance(14ms)), "");
  EXPECT_EQ(text(h.Advance(1ms)), "_SSP_OK\r\n");
  EXPECT_EQ(text(h.Send("audio_test_stop\r\n")), "");
  EXPECT_EQ(text(h.Send("gpio_test\r\n")), "FACTORY\r\n_GPIO_OK\r\n");
  // gpio is the last test, so its answer finishes the board.
  EXPECT_TRUE(h.board().Finished());
  const auto& r = h.report();
  EXPECT_TRUE(r.good) << r.failure;
  ASSERT_EQ(r.factoryTests.size(), 4u);
  EXPECT_EQ(r.factoryTests[1].answer, "fail");
  EXPECT_TRUE(r.factoryTests[3].commandSeen);
  EXPECT_EQ(r.factoryTests[0].lineRate, kHighRate);
}

// uart=silent leaves uart_test unanswered; stopping then lists the tests never run and notes that
// audio_test_stop was never seen.
TEST(BoardFactoryTest, SilentTestAndMissingTestsAreReported) {
  BoardSettings s = WithFaults("uart=silent");
  s.factory = true;
  BoardHarness h(s);
  Start(h);
  SendItem(h, RandomBytes(100, 1));
  SendItem(h, FactoryHeader(kHighRate));
  h.lineRate = kHighRate;
  SendItem(h, RandomBytes(100, 2));
  EXPECT_EQ(h.Send("uart_test\r\n"), Bytes{});
  h.board().Stop(h.now, "time limit of 5 s reached");
  EXPECT_EQ(h.report().failure,
            "time limit of 5 s reached: factory tests not run: adc mic gpio (no audio_test_stop)");
}

// In factory mode a legacy header must stop the board with a verdict naming the layout it saw.
TEST(BoardFactoryTest, FactoryModeWantsTheFactoryHeader) {
  BoardSettings s;
  s.factory = true;
  const Burn burn = LegacyBurn(kHighRate, kSeed);
  BoardHarness h(s);
  PlayBurn(h, burn);
  EXPECT_TRUE(h.board().Finished());
  EXPECT_EQ(h.report().failure, "factory burn expected, but the header has the legacy layout");
}


// --after-fault loader: a board stopped by a fault waits in its boot loader and answers the next
// start request as a fresh board; a fault limited to the first attempt is gone in the second, a
// lasting one stops every attempt, and the verdict is the last attempt's.
TEST(BoardFaultTest, AfterAFaultTheBoardWaitsInItsLoaderForTheNextAttempt) {
  // cured: the fault is limited to the first attempt, so the second attempt runs past packet 2.
  struct Case {
    const char* fault;
    bool cured;  // the second attempt sees no fault
  };
  for (const Case c : {Case{"can=2,attempts=1", true}, Case{"can=2", false}}) {
    SCOPED_TRACE(c.fault);
    BoardSettings settings = WithFaults(c.fault);
    settings.afterFaultLoader = true;
    BoardHarness h(settings);
    Start(h);
    const auto packets = ItemPackets(RandomBytes(5000, 7));
    EXPECT_EQ(h.Send(packets[0]), B({kAck}));
    EXPECT_EQ(h.Send(packets[1]), B({kCan, kCan}));
    // With afterFaultLoader the fault only ends the attempt: the board waits for a new start
    // request and records the old verdict in earlierAttempts.
    EXPECT_FALSE(h.board().Finished());  // back in its loader
    ASSERT_EQ(h.report().earlierAttempts.size(), 1u);
    EXPECT_THAT(h.report().earlierAttempts[0], HasSubstr("transfer cancelled with CAN"));

    Start(h);  // the station's next attempt
    EXPECT_EQ(h.Send(packets[0]), B({kAck}));
    EXPECT_EQ(h.Send(packets[1]), c.cured ? B({kAck}) : B({kCan, kCan}));
    // A lasting fault stops the second attempt too, so a second earlier verdict is recorded.
    EXPECT_EQ(h.report().earlierAttempts.size(), c.cured ? 1u : 2u);
    // The station gives up: the verdict is that of the last attempt.
    h.board().Stop(h.now, "stopped");
    EXPECT_TRUE(h.board().Finished());
    if (c.cured) {
      EXPECT_THAT(h.report().failure, HasSubstr("item 1 (boot.bin)"));
    } else {
      EXPECT_THAT(h.report().failure, HasSubstr("transfer cancelled with CAN"));
      // Stopping moves the last attempt's verdict into failure, which leaves only the first
      // attempt in earlierAttempts.
      EXPECT_EQ(h.report().earlierAttempts.size(), 1u);
    }
    EXPECT_FALSE(h.report().good);
  }
}

}  // namespace
}  // namespace boardsim_test
