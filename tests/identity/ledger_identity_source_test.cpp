// Each board's identity from a real ledger file, settled by how its burn ended.
#include "identity/LedgerIdentitySource.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

using namespace Corvane;
using Zemora::MessageId;

class LedgerIdentitySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LedgerError error;
    LedgerOpenOptions options;
    options.create = true;
    auto ledger = OpenIdentityLedger(path_, options, &error);
    ASSERT_TRUE(ledger) << error.message;
    ASSERT_FALSE(ledger->Init());
    PoolSpec mac;
    mac.name = "wifimac";
    mac.first = "0A1B2C000001";
    mac.last = "0A1B2C000003";
    ASSERT_FALSE(ledger->AddPool(mac));
    PoolSpec sn;
    sn.name = "sn";
    sn.kind = PoolKind::List;
    sn.values = {"SN-1", "SN-2-IS-FAR-TOO-LONG", "SN-3", "SN-4"};
    ASSERT_FALSE(ledger->AddPool(sn));

    IdentityLayout layout{"config.bin", {{"wifimac", 0x10, 6, false}, {"sn", 0x20, 8, true}}};
    std::wstring why;
    source_ = LedgerIdentitySource::Open(path_, layout, "bench-1", &why);
    ASSERT_TRUE(source_) << why.size();
    run_.items = std::make_shared<const std::vector<BurnItem>>(std::vector<BurnItem>{
        {"addtion/Image/ImageBin/boot.bin", L"boot", -1},
        {"addtion/Image/ImageBin/config.bin", L"config", 1}});
    shared_ = std::make_shared<const std::vector<char>>(0x30, 'Z');
    run_.itemBytes = std::make_shared<const std::vector<TarvikXmoderm::SharedFile>>(
        std::vector<TarvikXmoderm::SharedFile>{std::make_shared<const std::vector<char>>(9, 'B'),
                                               shared_});
    ASSERT_EQ(source_->BeginRun(run_), L"");
  }

  ValueState StateOf(const std::string& value) {
    std::vector<ValueRecord> found;
    EXPECT_FALSE(source_->Ledger().Find(value, &found)) << value;
    return found.empty() ? ValueState::Free : found.back().state;
  }

  PortOutcome Ended(int slot, const IdentityGrant& grant, bool success, bool sent) {
    PortOutcome outcome;
    outcome.slot = slot;
    outcome.comNumber = slot + 3;
    outcome.success = success;
    outcome.identitySent = sent;
    outcome.failureText = L"通信超时";
    outcome.identity = grant.values;
    return outcome;
  }

  corvane_test::TempDir dir_;
  std::string path_ = dir_.Path() + "/ledger.sqlite";
  std::unique_ptr<LedgerIdentitySource> source_;
  RunSnapshot run_;
  TarvikXmoderm::SharedFile shared_;
};

TEST_F(LedgerIdentitySourceTest, EachBoardGetsItsOwnCopyOfTheItemAndTheSharedOneStays) {
  const IdentityGrant grant = source_->Reserve(0, 3);
  ASSERT_EQ(grant.refusal.text, L"");
  EXPECT_EQ(grant.values.at("wifimac"), "0A1B2C000001");
  EXPECT_EQ(grant.values.at("sn"), "SN-1");
  ASSERT_EQ(grant.identityItem, 1);
  const std::vector<char>& sent = *(*grant.itemBytes)[1];
  EXPECT_EQ(std::string(sent.begin() + 0x10, sent.begin() + 0x16),
            std::string("\x0A\x1B\x2C\x00\x00\x01", 6));
  EXPECT_EQ(std::string(sent.begin() + 0x20, sent.begin() + 0x28), std::string("SN-1\0\0\0\0", 8));
  EXPECT_EQ(*shared_, std::vector<char>(0x30, 'Z'));
  EXPECT_EQ((*grant.itemBytes)[0], (*run_.itemBytes)[0]) << "other items stay shared";
  source_->End(Ended(0, grant, true, true));
  EXPECT_EQ(StateOf("0A1B2C000001"), ValueState::Burned);
}

// A value that cannot go into its field never reaches a board and is never handed out again;
// the board after it gets the next one.
TEST_F(LedgerIdentitySourceTest, AValueThatDoesNotFitIsVoidedAndTheNextBoardGoesOn) {
  const IdentityGrant first = source_->Reserve(0, 3);
  ASSERT_EQ(first.refusal.text, L"");
  const IdentityGrant second = source_->Reserve(1, 4);
  // Refused by id, with why the value does not fit as its argument.
  EXPECT_EQ(second.refusal.id, MessageId::IdentityBadValue);
  ASSERT_EQ(second.refusal.args.size(), 1u);
  EXPECT_EQ(second.refusal.text, L"身份值无法写入，未烧录：" + second.refusal.args[0]);
  EXPECT_TRUE(second.values.empty());
  EXPECT_EQ(StateOf("SN-2-IS-FAR-TOO-LONG"), ValueState::Void);
  const IdentityGrant third = source_->Reserve(1, 4);
  ASSERT_EQ(third.refusal.text, L"");
  EXPECT_EQ(third.values.at("sn"), "SN-3");
  EXPECT_NE(third.values.at("wifimac"), first.values.at("wifimac"));
}

TEST_F(LedgerIdentitySourceTest, AFailedBoardReturnsUnsentValuesAndVoidsSentOnes) {
  const IdentityGrant unsent = source_->Reserve(0, 3);
  ASSERT_FALSE(source_->Reserve(1, 4).refusal.empty());  // SN-2 does not fit its field
  const IdentityGrant sent = source_->Reserve(1, 4);
  ASSERT_EQ(unsent.refusal.text + sent.refusal.text, L"");
  // An outcome of another board of the slot settles nothing.
  PortOutcome stale = Ended(0, sent, true, true);
  source_->End(stale);
  EXPECT_EQ(StateOf(unsent.values.at("wifimac")), ValueState::Reserved);
  source_->End(Ended(0, unsent, false, false));
  source_->End(Ended(1, sent, false, true));
  EXPECT_EQ(StateOf(unsent.values.at("wifimac")), ValueState::Free);
  EXPECT_EQ(StateOf(sent.values.at("wifimac")), ValueState::Void);
  std::vector<ValueRecord> found;
  ASSERT_FALSE(source_->Ledger().Find(sent.values.at("wifimac"), &found));
  EXPECT_NE(found.back().reason.find("通信超时"), std::string::npos) << found.back().reason;
  // Settled once: a second end changes nothing.
  source_->End(Ended(1, sent, true, true));
  EXPECT_EQ(StateOf(sent.values.at("wifimac")), ValueState::Void);
}

TEST_F(LedgerIdentitySourceTest, ADryPoolRefusesTheBoardWithoutAValue) {
  for (int board = 0; board < 3; ++board) {
    IdentityGrant grant = source_->Reserve(board, 3 + board);
    if (board == 1) continue;  // SN-2 does not fit its field
    ASSERT_EQ(grant.refusal.text, L"") << board;
    source_->End(Ended(board, grant, true, true));
  }
  const IdentityGrant dry = source_->Reserve(5, 8);
  // The ledger's own words on the pool are the message's argument, after the station's.
  EXPECT_EQ(dry.refusal.id, MessageId::IdentityPoolDry);
  ASSERT_EQ(dry.refusal.args.size(), 1u);
  EXPECT_FALSE(dry.refusal.args[0].empty());
  EXPECT_EQ(dry.refusal.text, L"号池已空，未烧录：" + dry.refusal.args[0]);
  EXPECT_TRUE(dry.values.empty());
  EXPECT_FALSE(dry.itemBytes);
}

TEST_F(LedgerIdentitySourceTest, LabelsBindToTheNextBoardOrToOneSocket) {
  EXPECT_TRUE(source_->BindLabel("  LBL-1 \r\n").empty());
  const Zemora::Message waiting = source_->BindLabel("LBL-1");
  EXPECT_EQ(waiting.id, MessageId::IdentityDuplicateLabel) << "already waiting";
  EXPECT_EQ(waiting.text, L"条码重复");
  EXPECT_TRUE(source_->BindLabel("LBL-9", 4).empty());
  EXPECT_EQ(source_->BindLabel(" ").id, MessageId::IdentityNoLabel);
  const IdentityGrant socket4 = source_->Reserve(1, 4);
  EXPECT_EQ(socket4.label, "LBL-9");
  // The next board takes the label waiting for any socket, and is refused (SN-2 does not fit):
  // the label goes with it.
  const IdentityGrant refused = source_->Reserve(0, 3);
  EXPECT_EQ(refused.refusal.id, MessageId::IdentityBadValue);
  EXPECT_EQ(source_->PendingLabels(), 0u);
  source_->End(Ended(1, socket4, true, true));
  EXPECT_EQ(source_->BindLabel("LBL-9").id, MessageId::IdentityDuplicateLabel) << "burned ok";
  EXPECT_TRUE(source_->BindLabel("LBL-1").empty()) << "never burned";
  EXPECT_EQ(source_->Reserve(0, 3).label, "LBL-1");
  // A scripted line gives every board a label: a board without one is not burned.
  source_->RequireLabels(true);
  const Zemora::Message unlabelled = source_->Reserve(2, 5).refusal;
  EXPECT_EQ(unlabelled.id, MessageId::IdentityNoLabel);
  EXPECT_EQ(unlabelled.text, L"无条码，未烧录");
}

// A board the source cannot serve is refused as a ledger error, with the reason as the message's
// argument: views translate the station's words and show the reason as it came.
TEST_F(LedgerIdentitySourceTest, ABoardOutsideARunIsRefusedAsALedgerError) {
  std::wstring why;
  auto idle = LedgerIdentitySource::Open(path_, source_->Layout(), "bench-2", &why);
  ASSERT_TRUE(idle) << why.size();
  const IdentityGrant grant = idle->Reserve(0, 3);
  EXPECT_EQ(grant.refusal.id, MessageId::IdentityLedgerFailed);
  EXPECT_EQ(grant.refusal.args, std::vector<std::wstring>{L"no run"});
  EXPECT_EQ(grant.refusal.text, L"身份库错误，未烧录：no run");
  EXPECT_TRUE(grant.values.empty());
}

TEST_F(LedgerIdentitySourceTest, ARunWithoutTheItemOrWithAFieldBeyondItIsRefused) {
  RunSnapshot factory = run_;
  factory.items = std::make_shared<const std::vector<BurnItem>>(
      std::vector<BurnItem>{{"factorytest/boot_spl.bin", L"boot", -1}});
  EXPECT_NE(source_->BeginRun(factory).find(L"no such item"), std::wstring::npos);
  RunSnapshot small = run_;
  small.itemBytes = std::make_shared<const std::vector<TarvikXmoderm::SharedFile>>(
      std::vector<TarvikXmoderm::SharedFile>{nullptr,
                                             std::make_shared<const std::vector<char>>(0x27, 0)});
  EXPECT_NE(source_->BeginRun(small).find(L"lie beyond config.bin (39 bytes)"), std::wstring::npos);
}

}  // namespace
