// The fixture of tests that run on a started board.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Board.h"

namespace qvhw {
namespace e2e {

// How long the board of a BoardTest lives.
enum class BoardLifetime {
    Test,     // a board of its own for each test, expected to stop cleanly after it
    Suite,    // one board for the tests of a suite
    Program,  // one board for every suite of the fixture, until the test program ends
};

// Tests on a started board. The fixture class names itself and says which board to start
// and which services to wait for; what it does not say is the base's default:
//
//   class LedCallback : public BoardTest<LedCallback> {
//     public:
//       static BoardRecipe recipe() { return ledBoard(); }                  // the demo board
//       static std::vector<std::string> services() { return {kService}; }  // none
//       static constexpr BoardLifetime kLifetime = BoardLifetime::Suite;    // Test
//   };
//   TEST_F(LedCallback, Something) { Result r = board().ctl({"led", "get-color", "1"}); }
//
// A board that does not come up fails each of its tests at once, with qvhwemu's output
// and the log's tail. With BoardLifetime::Test the board stops after the test and must
// end with exit code 0 (a test may also stop it itself). The suites of a fixture's
// subclasses (a parameterised suite, say) share the fixture's board.
template <typename Fixture>
class BoardTest : public testing::Test {
  public:
    static BoardRecipe recipe() { return BoardRecipe{}; }
    static std::vector<std::string> services() { return {}; }
    static constexpr BoardLifetime kLifetime = BoardLifetime::Test;

  protected:
    static void SetUpTestSuite() {
        if (Fixture::kLifetime != BoardLifetime::Test) startBoard();
    }
    static void TearDownTestSuite() {
        if (Fixture::kLifetime == BoardLifetime::Suite) removeBoard();
    }
    void SetUp() override {
        if (Fixture::kLifetime == BoardLifetime::Test) startBoard();
        ASSERT_TRUE(sStarted);  // its message has qvhwemu's output and the log's tail
    }
    void TearDown() override {
        if (Fixture::kLifetime != BoardLifetime::Test) return;
        if (sStarted) {
            EXPECT_TRUE(sBoard->stopCleanly());
        }
        removeBoard();
    }

    static Board& board() { return *sBoard; }

  private:
    static void startBoard() {
        if (sBoard != nullptr) return;  // the Program board, started by an earlier suite
        sBoard = new Board(Fixture::recipe());
        sStarted = sBoard->start(Fixture::services());
        if (Fixture::kLifetime == BoardLifetime::Program) std::atexit(removeBoard);
    }
    static void removeBoard() {
        delete sBoard;
        sBoard = nullptr;
        sStarted = testing::AssertionFailure();
    }

    static inline Board* sBoard = nullptr;
    static inline testing::AssertionResult sStarted = testing::AssertionFailure();
};

}  // namespace e2e
}  // namespace qvhw
