// The stand-in app's own rules that the tests driving kavo against it rely on.
#include "standin.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "activity.h"
#include "gtest/gtest.h"
#include "http.h"
#include "run_kavo.h"

namespace kavo {

// Shows a failed comparison of wait outcomes readably.
static void PrintTo(const WaitOutcome& outcome, std::ostream* out) {
  static constexpr const char* kKinds[] = {"pressed", "ended", "timed out"};
  *out << kKinds[static_cast<int>(outcome.kind)] << " \"" << outcome.text << '"';
}

namespace testing {
namespace {

using Kind = WaitOutcome::Kind;

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json::Object fields;
    fields["title"] = "Deploy";
    fields["state"] = "waiting";
    json::Object go;
    go["id"] = "go";
    go["label"] = "Go";
    fields["buttons"] = json::Array{json::Value(std::move(go))};
    ASSERT_TRUE(put_activity(api_, "deploy", fields).ok());
  }

  // How many waits the app holds on the activity; none when it cannot tell.
  std::optional<std::uint64_t> held_waits() {
    ApiOutcome answer = call_api(app_.settings_path(), "GET", "/control/waits?id=deploy",
                                 std::nullopt, Permission::None, kReadTimeout);
    const json::Value* waits = answer.ok() ? answer->find("waits") : nullptr;
    if (waits == nullptr || !waits->is_uint()) return std::nullopt;
    return waits->as_uint();
  }

  // A wait on a thread of its own, long enough that only a press or the end answers it.
  std::future<Result<WaitOutcome>> start_wait() {
    return std::async(std::launch::async, [this] { return wait_once(api_, "deploy", 120); });
  }

  // Begins a wait and returns once the app holds it, so the waits are held in the order begun.
  std::future<Result<WaitOutcome>> hold_wait() {
    const std::optional<std::uint64_t> before = held_waits();
    EXPECT_TRUE(before.has_value()) << "the app did not tell the waits it holds";
    std::future<Result<WaitOutcome>> wait = start_wait();
    for (std::optional<std::uint64_t> now = before; before && now == before; now = held_waits()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return wait;
  }

  void end_activity() {
    json::Object fields;
    fields["state"] = "success";
    ASSERT_TRUE(put_activity(api_, "deploy", fields).ok());
  }

  TempDir dir_;
  StandinApp app_{dir_.path()};
  ApiCall api_ = api_call_for(app_.settings_path());
};

// A press wakes every wait on the activity: the one held longest takes it, however the others
// reach the app's lock, even one begun just after the press; the others go on until the
// activity ends.
TEST_F(StandinTest, APressGoesToTheWaitHeldLongest) {
  std::vector<std::future<Result<WaitOutcome>>> waits;
  for (int i = 0; i < 4; ++i) waits.push_back(hold_wait());
  ASSERT_TRUE(app_.press("deploy", "go").ok());
  waits.push_back(start_wait());

  // The first answer is the press's; then the end answers the rest.
  auto answered = [](std::future<Result<WaitOutcome>>& wait) {
    return wait.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  while (std::none_of(waits.begin(), waits.end(), answered)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  end_activity();

  for (std::size_t i = 0; i < waits.size(); ++i) {
    Result<WaitOutcome> outcome = waits[i].get();
    ASSERT_TRUE(outcome.ok()) << "wait " << i;
    const WaitOutcome expected =
        i == 0 ? WaitOutcome{Kind::Pressed, "go"} : WaitOutcome{Kind::Ended, "success"};
    EXPECT_EQ(*outcome, expected) << "wait " << i;
  }
}

}  // namespace
}  // namespace testing
}  // namespace kavo
