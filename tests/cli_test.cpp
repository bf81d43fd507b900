// End-to-end runs of the kavo binary: texts, bytes on standard output and error, exit statuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "activity_cli.h"
#include "fake_app.h"
#include "gtest/gtest.h"
#include "platform.h"
#include "run_kavo.h"
#include "standin.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;

// Written out here rather than taken from the program, so a changed column shows up.
const std::string kExpectedUsage =
    "kavo: talk to the Kavo island on this computer through its local API\n"
    "\n"
    "Usage:\n"
    "  kavo mcp [--config <local-api.json>]" +
    std::string(6, ' ') + "Serve Kavo's tools to an AI agent over MCP (stdio)\n" +
    "  kavo health [--config <local-api.json>]" + std::string(3, ' ') +
    "Check that Kavo's local API answers\n" + "  kavo activity <start|update|end|wait|list> ...\n" +
    std::string(43, ' ') + "Show ongoing work on the island (kavo activity --help)\n" +
    "  kavo --version\n"
    "\n"
    "Switch the local API on in Kavo > Settings > Local API first.";

// Quotes each argument so that empty strings and spaces show in failure messages: {"", "a b"}
// gives kavo '' 'a b'.
std::string describe(const std::vector<std::string>& args) {
  std::string s = "kavo";
  for (const std::string& a : args) s += " '" + a + "'";
  return s;
}

// A free loopback port with nothing listening on it: bound once, then released.
std::uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind lets the system pick a free one, and
  // getsockname reads back which one it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // Closed before returning, so nothing listens, and a connection to this port is expected to be
  // refused.
  return ntohs(address.sin_port);
}

class CliTest : public ::testing::Test {
 protected:
  // A controlled environment: a home of its own and no KAVO_HOME.
  RunResult run(const std::vector<std::string>& args,
                std::map<std::string, std::string> extra_env = {}) {
    RunOptions options;
    options.env = {{"HOME", home_.path()}, {"PATH", "/usr/bin:/bin"}};
    // extra_env is applied after the defaults, so a test can override HOME or PATH as well as add
    // variables.
    for (auto& [name, value] : extra_env) options.env[name] = value;
    // Running inside home_ makes relative paths such as local-api.json resolve in the test's own
    // home.
    options.cwd = home_.path();
    return run_kavo(args, options);
  }

  TempDir home_;
  // Separate from home_, so settings written here are found only when named with --config.
  TempDir dir_;
};

TEST_F(CliTest, UsageGoesToStandardOutput) {
  // Once the first argument asks for help, everything after it is ignored, even words that would
  // otherwise be errors.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"help"}, {"-h"}, {"--help"}, {"help", "junk", "--config"}, {"-h", "mcp", "--bogus"},
  };
  for (const auto& args : cases) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << describe(args);
    EXPECT_EQ(r.out, kExpectedUsage + "\n") << describe(args);
    EXPECT_EQ(r.err, "") << describe(args);
  }
}

TEST_F(CliTest, UsageColumnsLineUp) {
  std::istringstream lines(run({}).out);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  // Ten lines: title, blank, Usage, four commands spread over five lines, blank, and the closing
  // hint.
  ASSERT_EQ(all.size(), 10u);
  // Descriptions start at column 44 on the mcp and health lines. The activity description wraps
  // onto its own line at column 43 with only spaces before it. A tab would make the columns depend
  // on the terminal.
  EXPECT_EQ(all[3].find("Serve"), 44u);
  EXPECT_EQ(all[4].find("Check"), 44u);
  EXPECT_EQ(all[6].find("Show"), 43u);
  EXPECT_EQ(all[6].find_first_not_of(' '), 43u);
  for (const std::string& line : all) EXPECT_EQ(line.find('\t'), std::string::npos) << line;
}

TEST_F(CliTest, VersionIgnoresWhatFollows) {
  // --version, -V or version print the version and stop, even when an unknown option or another
  // command follows.
  const std::vector<std::vector<std::string>> cases = {
      {"--version"}, {"-V"}, {"version"}, {"--version", "--bogus"}, {"version", "health"},
  };
  for (const auto& args : cases) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << describe(args);
    // KAVO_VERSION is pasted in as a string literal, so this checks the version the binary was
    // built with.
    EXPECT_EQ(r.out, "kavo " KAVO_VERSION "\n") << describe(args);
    EXPECT_EQ(r.err, "") << describe(args);
  }
}

TEST_F(CliTest, CommandLineErrorsShowTheMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Commands are case-sensitive, and unknown ones are echoed byte for byte, invalid UTF-8
  // included. After the command the parser accepts nothing, or exactly --config with a non-empty
  // path. A lone trailing --config asks for the path. Anything else names its first argument,
  // which is why extra words after a valid --config still report --config.
  const Case cases[] = {
      {{"-v"}, "unknown command -v"},
      {{"Health"}, "unknown command Health"},
      {{"MCP"}, "unknown command MCP"},
      {{""}, "unknown command "},
      {{"--config", "a.json"}, "unknown command --config"},
      {{"\xff\xfe"}, "unknown command \xff\xfe"},
      {{"health", "--config"}, "--config needs the path of local-api.json"},
      {{"mcp", "--config"}, "--config needs the path of local-api.json"},
      {{"health", "--config", ""}, "unknown option --config"},
      {{"health", "--config", "a.json", "extra"}, "unknown option --config"},
      {{"mcp", "--config", "a.json", "--config", "b.json"}, "unknown option --config"},
      {{"health", "extra"}, "unknown option extra"},
      {{"health", "a.json", "--config"}, "unknown option a.json"},
      {{"health", "--config=a.json"}, "unknown option --config=a.json"},
      {{"health", "-c", "a.json"}, "unknown option -c"},
      {{"health", "--help"}, "unknown option --help"},
      {{"mcp", "--source"}, "unknown option --source"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2) << describe(c.args);
    EXPECT_EQ(r.out, "") << describe(c.args);
    EXPECT_EQ(r.err, "kavo: " + c.message + "\n\n" + kExpectedUsage + "\n") << describe(c.args);
  }
}

TEST_F(CliTest, ActivityHelpAndParseFailures) {
  const std::vector<std::vector<std::string>> help = {
      {"activity"}, {"activity", "--help"}, {"activity", "-h"}, {"activity", "help", "start"}};
  for (const auto& args : help) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << describe(args);
    EXPECT_EQ(r.out, std::string(kActivityUsage) + "\n") << describe(args);
    EXPECT_EQ(r.err, "") << describe(args);
  }

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Activity errors have their own prefix and usage text but the same status 2 as top-level
  // command-line errors.
  const Case failures[] = {
      {{"activity", "bogus"}, "unknown activity command bogus"},
      {{"activity", "start", "build", "--help"}, "unknown option --help for activity start"},
      {{"activity", "list", "--title", "x"}, "options does not go with activity list"},
  };
  for (const Case& c : failures) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2) << describe(c.args);
    EXPECT_EQ(r.out, "") << describe(c.args);
    EXPECT_EQ(r.err, "kavo activity: " + c.message + "\n\n" + kActivityUsage + "\n")
        << describe(c.args);
  }
}

TEST_F(CliTest, HealthPrintsTheAnswerInThePrettyForm) {
  StandinApp app(dir_.path());
  RunResult r = run({"health", "--config", app.settings_path()});
  EXPECT_EQ(r.status, 0);
  // Pretty form: two-space indent, keys in alphabetical order and a trailing newline.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"app\": \"Kavo\",\n"
            "  \"status\": \"ok\",\n"
            "  \"version\": \"1.0.0\"\n"
            "}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, HealthSendsOneBareGet) {
  ScriptedApp app;
  app.push(http_reply(200, R"({"ok":true})"));
  std::string settings = app.write_settings(dir_.path(), "secret");
  RunResult r = run({"health", "--config", settings});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "null\n");  // an answer without data
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(app.requests().size(), 1u);
  // The raw request must match byte for byte. It carries the app's port in Host, the settings
  // token as a bearer token, Connection: close and a zero Content-Length even though a GET has no
  // body.
  EXPECT_EQ(app.requests()[0],
            "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
                "\r\nAuthorization: Bearer secret\r\nAccept: application/json"
                "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

// Two million zeros: a reply under the 4 MiB cap whose data needs more memory than the limit.
TEST_F(CliTest, HealthOutOfMemoryIsAMessageNotACrash) {
  // Skips, giving the reason, where the address-space limit on the child cannot be applied.
  if (kAddressSpaceLimitIgnored) GTEST_SKIP() << kAddressSpaceLimitIgnored;
  ScriptedApp app;
  std::string zeros = "0";
  // One 0 plus 1,999,999 copies of ",0" is 3,999,999 bytes, just under 4 MiB once wrapped in the
  // reply.
  for (int i = 1; i < 2'000'000; ++i) zeros += ",0";
  app.push(http_reply(200, R"({"ok":true,"data":[)" + zeros + "]}"));
  RunOptions options;
  options.env = {{"HOME", home_.path()}, {"PATH", "/usr/bin:/bin"}};
  // The options are built by hand because the fixture's run has no way to set address_space_limit;
  // 24 MB applies to the child only.
  options.address_space_limit = std::size_t{24} * 1000 * 1000;
  RunResult r = run_kavo({"health", "--config", app.write_settings(dir_.path(), "t")}, options);
  // Status 1 and a single message line: running out of memory is reported like any other failure,
  // not as a signal.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kavo: ran out of memory\n");
}

TEST_F(CliTest, HealthFailuresGoToStandardErrorWithStatusOne) {
  StandinApp app(dir_.path());
  TempDir other, on, off;
  const std::uint16_t port = unused_port();
  // Built from the system's own text for ECONNREFUSED rather than written out, since that wording
  // differs between systems.
  const std::string refused = platform::system_error_text(ECONNREFUSED);
  const fs::path missing = fs::path(other.path()) / "missing" / "local-api.json";

  struct Case {
    std::string name;
    std::string settings;
    std::string message;
  };
  // Each settings file sits in its own directory. The last argument of write_settings_file
  // separates the two cases where nothing listens. With true the refused connection is reported
  // with host, port and the system text; with false the message says the local API is switched
  // off.
  const Case cases[] = {
      {"wrong token", write_settings_file(other.path(), app.port(), "not-the-token"),
       "Kavo rejected the access token in local-api.json. If the token was just regenerated, try "
       "again; otherwise switch the local API off and on in Kavo > Settings > Local API."},
      {"nothing listening", write_settings_file(on.path(), port, "t", true),
       "Could not reach Kavo at 127.0.0.1:" + std::to_string(port) + " (" + refused +
           "). Is Kavo running?"},
      {"switched off, nothing listening", write_settings_file(off.path(), port, "t", false),
       "Kavo's local API is switched off. Turn it on in Kavo > Settings > Local API, then try "
       "again."},
      {"missing file", missing.string(),
       "Kavo's local API settings were not found at " + missing.string() +
           ". Open Kavo, go to Settings > Local API and switch it on."},
  };
  for (const Case& c : cases) {
    RunResult r = run({"health", "--config", c.settings});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.message + "\n") << c.name;
  }
}

TEST_F(CliTest, HealthWithoutConfigSearchesHome) {
  // Nothing under HOME: the message names the Application Support file.
  RunResult missing = run({"health"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Kavo's local API settings were not found at " + home_.path() +
                             "/Library/Application Support/com.quorvel.kavo/local-api.json. "
                             "Open Kavo, go to Settings > Local API and switch it on.\n");

  // The .kavo file is used when it exists, though never named when it does not.
  fs::create_directories(fs::path(home_.path()) / ".kavo");
  StandinApp app(fs::path(home_.path()) / ".kavo");
  RunResult found = run({"health"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out.substr(0, 2), "{\n");

  // KAVO_HOME, trimmed, wins over HOME.
  TempDir elsewhere;
  // Spaces around KAVO_HOME are trimmed, and under it the file is looked for directly at the top
  // level, not under Library.
  RunResult from_kavo_home = run({"health"}, {{"KAVO_HOME", "  " + elsewhere.path() + " "}});
  EXPECT_EQ(from_kavo_home.status, 1);
  EXPECT_EQ(from_kavo_home.err, "Kavo's local API settings were not found at " + elsewhere.path() +
                                    "/local-api.json. Open Kavo, go to Settings > Local API and "
                                    "switch it on.\n");
}

TEST_F(CliTest, RelativeConfigPathIsTakenFromTheWorkingDirectory) {
  StandinApp app(home_.path());  // the working directory of every run
  RunResult r = run({"health", "--config", "local-api.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, McpStartsWithoutASettingsFile) {
  RunOptions options;
  options.env = {{"HOME", home_.path()}};
  options.input = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  // The settings file is missing, yet mcp still answers ping. The reply is compact JSON with
  // sorted keys on one line.
  RunResult r = run_kavo({"mcp", "--config", dir_.path() + "/missing.json"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(r.err, "");
}

// Far more than a pipe holds in both directions, so a runner that wrote all input before reading
// any output would stall.
TEST_F(CliTest, McpStreamsALongInput) {
  RunOptions options;
  options.env = {{"HOME", home_.path()}};
  std::string expected;
  // 5000 pings, each answered on its own line in the order it was sent.
  for (int i = 0; i < 5000; ++i) {
    options.input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
    expected += "{\"id\":" + std::to_string(i) + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  }
  RunResult r = run_kavo({"mcp", "--config", dir_.path() + "/missing.json"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
}

TEST_F(CliTest, ActivityCommandsReachTheAppNamedByTheirConfig) {
  StandinApp app(dir_.path());
  const std::string& settings = app.settings_path();
  RunResult start = run({"activity", "start", "build", "--title", "Build", "--config", settings});
  EXPECT_EQ(start.status, 0) << start.err;
  // A successful start prints nothing on standard output.
  EXPECT_EQ(start.out, "");
  RunResult end = run({"activity", "end", "build", "--failed", "--config", settings});
  EXPECT_EQ(end.status, 0) << end.err;
  RunResult list = run({"activity", "list", "--config", settings});
  EXPECT_EQ(list.status, 0) << list.err;
  // The list shows the state set by end --failed and the source cli that command-line runs send.
  EXPECT_EQ(list.out,
            "[\n"
            "  {\n"
            "    \"buttons\": [],\n"
            "    \"id\": \"build\",\n"
            "    \"source\": \"cli\",\n"
            "    \"state\": \"failed\",\n"
            "    \"title\": \"Build\"\n"
            "  }\n"
            "]\n");
}

TEST_F(CliTest, ActivityWaitsReportThePressedButton) {
  StandinOptions options;
  options.press_after = std::chrono::milliseconds(0);
  StandinApp pressing(dir_.path(), options);
  // --wait-button holds start until a button is pressed and then prints that button's id.
  RunResult start = run({"activity", "start", "deploy", "--title", "Deploy", "--button", "go=Go",
                         "--wait-button", "--config", pressing.settings_path()});
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "go\n");

  TempDir other;
  StandinApp app(other.path());
  const std::string& settings = app.settings_path();
  ASSERT_EQ(run({"activity", "start", "b", "--title", "B", "--button", "retry=Retry", "--button",
                 "skip=Skip", "--config", settings})
                .status,
            0);
  ASSERT_TRUE(app.press("b", "skip").ok());  // kept until a wait takes it
  RunResult wait = run({"activity", "wait", "b", "--timeout", "5", "--config", settings});
  EXPECT_EQ(wait.status, 0) << wait.err;
  EXPECT_EQ(wait.out, "skip\n");

  ASSERT_EQ(run({"activity", "end", "b", "--config", settings}).status, 0);
  RunResult ended = run({"activity", "wait", "b", "--config", settings});
  // A wait on an ended activity exits with status 3 and gives the reason on standard error. This
  // keeps it apart from success (0), failures (1) and command-line errors (2).
  EXPECT_EQ(ended.status, 3);
  EXPECT_EQ(ended.err, "The activity ended (success) before a button was pressed.\n");
}

// Many kavo processes held in a wait at once; ending the activity releases every one of them.
TEST_F(CliTest, ManyWaitsEndTogether) {
  StandinApp app(dir_.path());
  const std::string& settings = app.settings_path();
  ASSERT_EQ(run({"activity", "start", "job", "--title", "Job", "--button", "stop=Stop", "--config",
                 settings})
                .status,
            0);
  constexpr int kWaiters = 16;
  std::vector<RunResult> results(kWaiters);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // Each thread writes only its own slot of results. The vector is sized beforehand, so it never
    // reallocates while threads run.
    waiters.emplace_back([&, i] {
      results[i] = run({"activity", "wait", "job", "--timeout", "120", "--config", settings});
    });
  }
  // The start, then one wait request from each waiter.
  bool all_waiting = app.wait_for_requests(1 + kWaiters, std::chrono::seconds(60));
  RunResult end = run({"activity", "end", "job", "--failed", "--config", settings});
  for (std::thread& t : waiters) t.join();
  ASSERT_TRUE(all_waiting);
  EXPECT_EQ(end.status, 0) << end.err;
  for (const RunResult& r : results) {
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "The activity ended (failed) before a button was pressed.\n");
  }
}

}  // namespace
}  // namespace kavo::testing
