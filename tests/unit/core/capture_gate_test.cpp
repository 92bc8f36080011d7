#include "core/capture_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/core/fakes_support.h"

namespace {

// A capture that records its pauses and resumes.
class PausingCapture : public test::FakeCapture {
  public:
    PausingCapture() : FakeCapture(64, 64) {}
    void pause() override { calls.push_back("pause"); }
    void resume() override { calls.push_back("resume"); }

    std::vector<std::string> calls;
};

struct GateCase {
    const char* name;
    std::vector<bool> answers;  // whether anyone is there, one per question
    std::vector<std::string> calls;
};

class Gate : public testing::TestWithParam<GateCase> {};

// The capture runs when the gate is made: it pauses and resumes once for each change of the
// answer, not once for each question.
TEST_P(Gate, PausesTheCaptureWhileNobodyIsThere) {
    const GateCase& c = GetParam();
    PausingCapture capture;
    size_t asked = 0;
    CaptureGate gate(capture, [&] { return c.answers.at(asked); });
    for (; asked < c.answers.size(); ++asked) {
        EXPECT_EQ(gate.anyone_there(), c.answers[asked]) << "question " << asked;
    }
    EXPECT_EQ(capture.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    CaptureGate, Gate,
    testing::Values(
        GateCase{"SomeoneThereThroughout", {true, true, true}, {}},
        GateCase{"NobodyThereFromTheStart", {false, false, false}, {"pause"}},
        GateCase{"ViewersComeAndGo",
                 {false, true, true, false, false, true},
                 {"pause", "resume", "pause", "resume"}},
        GateCase{"ConnectionDropsAndComesBack", {true, false, false, true}, {"pause", "resume"}}),
    [](const testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

}  // namespace
