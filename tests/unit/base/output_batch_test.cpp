#include "base/output_batch.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_load.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

// Records every hand-over as one piece.
class Pieces : public OutputSink {
 public:
  Status write(std::string_view bytes) override {
    pieces.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> pieces;
};

// Requests in progress on this thread, enough for a batch to gather.
struct Busy {
  std::vector<std::unique_ptr<ThreadLoad::Request>> requests;
  explicit Busy(int n = ThreadLoad::kBusyFrom) {
    for (int i = 0; i < n; ++i) requests.push_back(std::make_unique<ThreadLoad::Request>());
  }
};

// A busy thread's batch whose scheduled hand-over runs only when the test says
// so, as an event loop runs it only once the round's handlers are done.
struct Round {
  Busy busy;
  int scheduled = 0;
  OutputBatch batch{[this] { ++scheduled; }};
};

TEST(OutputBatch, WritesOfOneRoundGoOutTogetherInOrder) {
  auto log = std::make_shared<Pieces>();
  auto other = std::make_shared<Pieces>();
  Round round;
  ASSERT_EQ(OutputBatch::current(), &round.batch);
  round.batch.add(log, "one\n");
  round.batch.add(other, "elsewhere\n");
  round.batch.add(log, "two\n");
  EXPECT_TRUE(log->pieces.empty());
  EXPECT_EQ(round.scheduled, 1);

  OutputBatch::flushCurrent();
  EXPECT_EQ(log->pieces, std::vector<std::string>{"one\ntwo\n"});
  EXPECT_EQ(other->pieces, std::vector<std::string>{"elsewhere\n"});

  // The next round schedules its own hand-over.
  round.batch.add(log, "three\n");
  EXPECT_EQ(round.scheduled, 2);
  OutputBatch::flushCurrent();
  EXPECT_EQ(log->pieces.back(), "three\n");
}

TEST(OutputBatch, AQuietThreadWritesAtOnceAfterWhatItGathered) {
  auto log = std::make_shared<Pieces>();
  int scheduled = 0;
  OutputBatch batch([&] { ++scheduled; });
  {
    Busy almost(ThreadLoad::kBusyFrom - 1);
    batch.add(log, "alone\n");
    EXPECT_EQ(log->pieces, std::vector<std::string>{"alone\n"});
    EXPECT_EQ(scheduled, 0);
    {
      Busy more(1);
      batch.add(log, "busy\n");
      EXPECT_EQ(log->pieces.size(), 1u);
    }
    // The load went down before the round ended: the line waiting goes first.
    batch.add(log, "quiet again\n");
  }
  EXPECT_EQ(log->pieces, (std::vector<std::string>{"alone\n", "busy\n", "quiet again\n"}));
}

TEST(OutputBatch, NoPieceGrowsPastThePipeLimitUnlessOneWriteDoes) {
  auto log = std::make_shared<Pieces>();
  Round round;
  const std::string line(1000, 'a');
  for (int i = 0; i < 9; ++i) round.batch.add(log, line);
  const std::string huge(OutputBatch::kMaxGathered + 1, 'h');
  round.batch.add(log, huge);
  round.batch.add(log, "tail");
  OutputBatch::flushCurrent();

  std::string all;
  for (const std::string& p : log->pieces) {
    EXPECT_TRUE(p.size() <= OutputBatch::kMaxGathered || p == huge) << p.size();
    all += p;
  }
  std::string expected;
  for (int i = 0; i < 9; ++i) expected += line;
  EXPECT_EQ(all, expected + huge + "tail");
  // Four lines per piece, then the one already waiting goes before the huge write.
  EXPECT_EQ(log->pieces.size(), 5u);
}

TEST(OutputBatch, WhatIsLeftGoesOutWhenTheBatchEnds) {
  auto log = std::make_shared<Pieces>();
  {
    Round round;
    round.batch.add(log, "last words\n");
  }
  EXPECT_EQ(log->pieces, std::vector<std::string>{"last words\n"});
  EXPECT_EQ(OutputBatch::current(), nullptr);
}

TEST(OutputBatch, ABatchBelongsToItsThreadAlone) {
  Round round;
  OutputBatch* elsewhere = &round.batch;
  std::thread([&] { elsewhere = OutputBatch::current(); }).join();
  EXPECT_EQ(elsewhere, nullptr);
}

// A target that writes again while handed its bytes (as a sink that logs its
// own failure could) must neither lose that write nor break the hand-over.
TEST(OutputBatch, TargetMayWriteWhileHandedItsBytes) {
  struct Echo : OutputSink {
    std::vector<std::string> pieces;
    Status write(std::string_view bytes) override {
      pieces.emplace_back(bytes);
      if (pieces.size() == 1) OutputBatch::current()->add(self.lock(), "again\n");
      return {};
    }
    std::weak_ptr<Echo> self;
  };
  auto echo = std::make_shared<Echo>();
  echo->self = echo;
  Round round;
  round.batch.add(echo, "first\n");
  OutputBatch::flushCurrent();
  EXPECT_EQ(echo->pieces, std::vector<std::string>{"first\n"});
  OutputBatch::flushCurrent();
  EXPECT_EQ(echo->pieces, (std::vector<std::string>{"first\n", "again\n"}));
}

}  // namespace
}  // namespace tessaline
