/*
 * Tests reading, checking and finding kavo's local API settings file. parse_local_api reads one
 * LocalApi record from JSON text, as an object or a five-element array, and its error messages
 * must match the reader's wording and line and column positions exactly. load_settings adds file
 * reading on top of that: byte order marks, a size cap and a UTF-8 check. It also applies the
 * usability rules for port and token, turning each failure into a message that names the path.
 * locate_settings chooses which path to read, from an explicit path, a kavo home, a portable
 * marker near the executable, or candidates under the home directory.
 */
#include "settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "run_kavo.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Missing parent directories are created, and the bytes are written unchanged, truncating any
// earlier file at the path.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The object form ignores unknown members however deeply nested, even a number too large for a
// double such as 1e999, and a missing "enabled" reads as false. The token keeps its surrounding
// spaces. The array form takes the fields by position, with enabled first and port and token last.
TEST(LocalApiRecord, ReadsObjectAndArrayForms) {
  auto full = parse_local_api(
      R"({"enabled":true,"allowWrite":false,"allowNotify":true,"port":8080,"token":" t ",)"
      R"("extra":[1,{"deep":[[[null]]]},1e999]})");
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_TRUE(full->enabled);
  EXPECT_FALSE(full->allow_write);
  EXPECT_TRUE(full->allow_notify);
  EXPECT_EQ(full->port, 8080);
  EXPECT_EQ(full->token, " t ");

  auto minimal = parse_local_api(R"({"port":1,"token":"x"})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_FALSE(minimal->enabled);

  auto array = parse_local_api(R"([true, false, true, 65535, "tok"])");
  ASSERT_TRUE(array.ok()) << array.message();
  EXPECT_TRUE(array->enabled);
  EXPECT_EQ(array->port, 65535);
  EXPECT_EQ(array->token, "tok");
}

// Positions count from 1 at the last character read, so EOF on empty input is at column 0 and a
// missing field is reported at the closing brace. A duplicate key is placed at its closing quote:
// in {"port":1,"port":2,...} the second "port" spans columns 11 to 16, giving column 16. Port must
// be an integer from 0 to 65535, so 70000 and -1 are invalid values while 1.5 and "80" are invalid
// types.
TEST(LocalApiRecord, FaultsReadLikeTheReader) {
  struct Case {
    std::string in, message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"token":"x"})", "missing field `port` at line 1 column 13"},
      {"{ }", "missing field `port` at line 1 column 3"},
      {R"({"port":1})", "missing field `token` at line 1 column 10"},
      {R"({"port":1,"port":2,"token":"x"})", "duplicate field `port` at line 1 column 16"},
      {R"({"token":"a","port":1,"token" :"b"})", "duplicate field `token` at line 1 column 30"},
      {R"({"port":"80","token":"x"})",
       "invalid type: string \"80\", expected u16 at line 1 column 12"},
      {R"({"port":70000,"token":"x"})",
       "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"port":-1,"token":"x"})",
       "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"port":1.5,"token":"x"})",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 11"},
      {R"({"port":null,"token":"x"})", "invalid type: null, expected u16 at line 1 column 12"},
      {R"({"port":[1],"token":"x"})", "invalid type: sequence, expected u16 at line 1 column 8"},
      {R"({"enabled":1,"port":1,"token":"x"})",
       "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {R"({"enabled":null,"port":1,"token":"x"})",
       "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"port":1,"token":5})",
       "invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"({"port":1,"token":{}})", "invalid type: map, expected a string at line 1 column 18"},
      {"5", "invalid type: integer `5`, expected struct LocalApi at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct LocalApi at line 1 column 3"},
      {"[true,false,false]",
       "invalid length 3, expected struct LocalApi with 5 elements at line 1 column 18"},
      {"[true,false,false,80]",
       "invalid length 4, expected struct LocalApi with 5 elements at line 1 column 21"},
      {R"([true,false,false,80,"t",1])", "trailing characters at line 1 column 26"},
      // After its five elements the array may only close, whatever the general rules would say.
      {R"([true,false,false,80,"t",)", "trailing characters at line 1 column 25"},
      {R"([true,false,false,80,"t" x])", "trailing characters at line 1 column 26"},
      {R"([true,false,false,80,"t",])", "trailing comma at line 1 column 26"},
      {R"([true,false,false,80,"t")", "EOF while parsing a list at line 1 column 24"},
      // A duplicate is found before its colon, and placed after a closing brace right there.
      {R"({"port":1,"port"})", "duplicate field `port` at line 1 column 17"},
      // Ignored members are skipped, which names what follows a comma by the item expected.
      {R"({"port":1,"token":"x","e":{"a":1,}})", "key must be a string at line 1 column 34"},
      {R"({"port":1,"token":"x","e":{"a":1,)", "EOF while parsing an object at line 1 column 33"},
      {R"({"port":1,"token":"x"} x)", "trailing characters at line 1 column 24"},
      {R"({"port":1,"token":"x",})", "trailing comma at line 1 column 23"},
      {R"({"port":1 "token":"x"})", "expected `,` or `}` at line 1 column 11"},
      {R"({"port" 1})", "expected `:` at line 1 column 9"},
      {"{\"port\":1,\n\"token\":\"x\",\n\"other\":[1 2]}",
       "expected `,` or `]` at line 3 column 12"},
  };
  // Every input must fail; the ASSERT stops at the first one that parses, since its message would
  // be meaningless.
  for (const auto& c : cases) {
    auto api = parse_local_api(c.in);
    ASSERT_FALSE(api.ok()) << c.in;
    EXPECT_EQ(api.message(), c.message) << c.in;
  }
}

// file() always writes to the same local-api.json in the fixture's temporary directory, so a later
// call in one test overwrites the earlier content and returns the same path.
class LoadSettings : public ::testing::Test {
 protected:
  std::string file(const std::string& content) {
    std::string path = dir_.path() + "/local-api.json";
    write_file(path, content);
    return path;
  }
  TempDir dir_;
};

// Two byte order marks in a row are both skipped, and a trailing newline after the record is
// accepted.
TEST_F(LoadSettings, AcceptsAUsableFileWithByteOrderMarks) {
  auto api = load_settings(file("\xEF\xBB\xBF\xEF\xBB\xBF{\"port\":9,\"token\":\"abc\"}\n"));
  ASSERT_TRUE(api.ok()) << api.message();
  EXPECT_EQ(api->port, 9);
  EXPECT_EQ(api->token, "abc");
}

// A missing file and an unusable record both end with the switch-on hint. Port 0 counts as not set
// up, and so does a token of white space alone: a space, a wide space beyond ASCII and a tab. A
// record the parser refuses carries the parser's message in brackets. Invalid UTF-8 and a
// directory give "Could not read" without the hint, the directory case with the system's error
// text.
TEST_F(LoadSettings, GivesEachMessage) {
  const std::string switch_on = ". Open Kavo, go to Settings > Local API and switch it on.";
  std::string missing = dir_.path() + "/nope/local-api.json";
  EXPECT_EQ(load_settings(missing).message(),
            "Kavo's local API settings were not found at " + missing + switch_on);

  std::string path = file(R"({"port":0,"token":"abc"})");
  EXPECT_EQ(load_settings(path).message(),
            path + " could not be used (it has no port or access token yet)" + switch_on);
  path = file("{\"port\":5,\"token\":\" \xE3\x80\x80\\t\"}");
  EXPECT_EQ(load_settings(path).message(),
            path + " could not be used (it has no port or access token yet)" + switch_on);
  path = file(R"({"port":"80","token":"abc"})");
  EXPECT_EQ(load_settings(path).message(),
            path +
                " could not be used (it is not valid: invalid type: string \"80\", expected u16 "
                "at line 1 column 12)" +
                switch_on);
  path = file("{\"port\":1,\"token\":\"\xFF\"}");
  EXPECT_EQ(load_settings(path).message(),
            "Could not read " + path + ": stream did not contain valid UTF-8");
  EXPECT_EQ(load_settings(dir_.path()).message(),
            "Could not read " + dir_.path() + ": Is a directory (os error 21)");
}

// The token goes into a header as it stands, so no control character may be in it; other
// characters, white space and letters beyond ASCII, are the app's to choose.
TEST_F(LoadSettings, ATokenWithAControlCharacterIsNotUsable) {
  const std::string refused =
      " could not be used (its access token contains a control character)."
      " Open Kavo, go to Settings > Local API and switch it on.";
  // Tokens are written as JSON escapes, so the file holds the decoded characters. The cases show
  // the refused range as U+0000 to U+001F plus U+007F to U+009F: U+007F and U+009F are refused
  // while U+00A0 is kept. The first case would split the request header if its CR and LF reached
  // it.
  const struct {
    std::string token;  // as written in the JSON text
    bool usable;
  } cases[] = {
      {R"(abc\r\nX-Injected: 1\r\n\r\nDELETE /v1/activities/build HTTP/1.1)", false},
      {R"(abc\n)", false},
      {R"(a\tb)", false},
      {R"(\u0000abc)", false},
      {R"(abc\u007f)", false},
      {R"(abc\u0085)", false},  // NEXT LINE, a control character beyond ASCII
      {R"(abc\u009f)", false},
      {R"( a b )", true},
      {R"(a\u00a0b\u00e9\u3000)", true},
  };
  for (const auto& c : cases) {
    // The token text is spliced into the JSON source as written, so the parser decodes its
    // backslash escapes.
    const std::string path = file(R"({"port":9,"token":")" + c.token + "\"}");
    Result<LocalApi> api = load_settings(path);
    EXPECT_EQ(api.ok(), c.usable) << c.token;
    if (!c.usable) {
      EXPECT_EQ(api.message(), path + refused) << c.token;
    }
  }
}

// Settings files are small: up to 1 MiB is read, one byte more is refused unread.
TEST_F(LoadSettings, ReadsAFileOfUpToOneMebibyte) {
  const std::string record = R"({"port":9,"token":"abc"})";
  // 1 << 20 is 1048576 bytes; the record padded with spaces to exactly that size still loads.
  const std::string path = file(record + std::string((1 << 20) - record.size(), ' '));
  EXPECT_TRUE(load_settings(path).ok());
  // One byte more, 1048577, is refused by size alone, although the content would parse; file()
  // writes to the same path as before.
  file(record + std::string((1 << 20) - record.size() + 1, ' '));
  EXPECT_EQ(load_settings(path).message(),
            "Could not read " + path +
                ": it is larger than 1 MiB, too large to be Kavo's local API settings");
}

// A small file is read in place and a larger one on the heap: every byte arrives either way,
// whichever read the record falls in.
TEST_F(LoadSettings, ReadsEveryByteOfFilesAroundTheSizeReadInPlace) {
  const std::string record = R"({"port":9,"token":"tok-)" + std::string(40, 'x') + R"("})";
  // The sizes sit on both sides of 4096 and of 4096 + 8192, plus one far larger. The record goes
  // at the start, the middle and flush with the last byte, so it is surrounded by padding spaces
  // on either or both sides.
  for (std::size_t size : {4095, 4096, 4097, 4096 + 8192, 4096 + 8192 + 1, 100000}) {
    for (std::size_t at : {std::size_t{0}, size / 2, size - record.size()}) {
      std::string content(size, ' ');
      content.replace(at, record.size(), record);
      auto api = load_settings(file(content));
      ASSERT_TRUE(api.ok()) << size << " " << at << ": " << api.message();
      EXPECT_EQ(api->token, "tok-" + std::string(40, 'x')) << size << " " << at;
    }
  }
}

// Byte 0xFF in the path appears in the message as the three UTF-8 bytes of U+FFFD, so the message
// stays valid UTF-8.
TEST_F(LoadSettings, ShowsPathBytesThatAreNotUtf8AsReplacementCharacters) {
  std::string missing = dir_.path() + "/bad\xFFname.json";
  EXPECT_EQ(
      load_settings(missing).message(),
      "Kavo's local API settings were not found at " + dir_.path() +
          "/bad\xEF\xBF\xBDname.json. Open Kavo, go to Settings > Local API and switch it on.");
}

// search() gives no kavo home, a home directory under root and an executable at root/p/bin/kavo;
// app_support() and dot_kavo() are the two candidates under that home.
class LocateSettings : public ::testing::Test {
 protected:
  std::string root() const { return dir_.path(); }
  std::string app_support() const {
    return root() + "/home/Library/Application Support/com.quorvel.kavo/local-api.json";
  }
  std::string dot_kavo() const { return root() + "/home/.kavo/local-api.json"; }
  SettingsSearch search() const {
    return SettingsSearch{std::nullopt, root() + "/home", root() + "/p/bin/kavo"};
  }
  TempDir dir_;
};

// An explicit path is returned as given, even when it is relative and missing, over an existing
// .kavo file. A kavo home is trimmed of white space, including a wide space beyond ASCII, and of a
// trailing slash, then local-api.json is appended. A relative, blank, empty or non-UTF-8 kavo home
// is ignored, and the search falls back to the home candidates, where the existing .kavo file
// wins.
TEST_F(LocateSettings, ConfigPathAndKavoHomeWin) {
  write_file(dot_kavo(), "{}");
  EXPECT_EQ(locate_settings(std::string("rel/missing.json"), search()), "rel/missing.json");
  SettingsSearch s = search();
  s.kavo_home = " \t/opt/kavo \xE3\x80\x80";
  EXPECT_EQ(locate_settings(std::nullopt, s), "/opt/kavo/local-api.json");
  s.kavo_home = "/opt/kavo/";
  EXPECT_EQ(locate_settings(std::nullopt, s), "/opt/kavo/local-api.json");
  for (const char* ignored : {"relative/dir", "   ", "", "/bad\xFF"}) {
    s.kavo_home = ignored;
    EXPECT_EQ(locate_settings(std::nullopt, s), dot_kavo()) << ignored;
  }
}

// With neither home candidate on disk, the Application Support path is the answer. An existing
// .kavo file beats a missing Application Support file, but when both exist Application Support
// wins. With no home at all only the bare file name is left, and an empty home gives a path
// relative to the current directory.
TEST_F(LocateSettings, HomeCandidatesAndTheNotFoundRule) {
  EXPECT_EQ(locate_settings(std::nullopt, search()), app_support());
  write_file(dot_kavo(), "{}");
  EXPECT_EQ(locate_settings(std::nullopt, search()), dot_kavo());
  write_file(app_support(), "{}");
  EXPECT_EQ(locate_settings(std::nullopt, search()), app_support());
  EXPECT_EQ(locate_settings(std::nullopt, SettingsSearch{std::nullopt, std::nullopt, std::nullopt}),
            "local-api.json");
  EXPECT_EQ(locate_settings(std::nullopt, SettingsSearch{std::nullopt, "", std::nullopt}),
            "Library/Application Support/com.quorvel.kavo/local-api.json");
}

// A marker in the executable's parent, root/p, makes root/p/data/local-api.json the answer when
// nothing exists. An existing home file then beats the missing portable file, and the portable
// file wins again once it exists.
TEST_F(LocateSettings, PortableMarkerBesideTheExecutableOrInItsParent) {
  std::string portable = root() + "/p/data/local-api.json";
  write_file(root() + "/p/kavo-portable.txt", "");
  EXPECT_EQ(locate_settings(std::nullopt, search()), portable);
  write_file(app_support(), "{}");
  EXPECT_EQ(locate_settings(std::nullopt, search()), app_support());
  write_file(portable, "{}");
  EXPECT_EQ(locate_settings(std::nullopt, search()), portable);

  // A marker beside the executable wins over the one in its parent.
  write_file(root() + "/p/bin/kavo-portable.txt", "");
  // The marker in bin moves the portable path to root/p/bin/data, which is still missing, so the
  // existing Application Support file wins until that data file is written.
  EXPECT_EQ(locate_settings(std::nullopt, search()), app_support());
  write_file(root() + "/p/bin/data/local-api.json", "{}");
  EXPECT_EQ(locate_settings(std::nullopt, search()), root() + "/p/bin/data/local-api.json");
}

// Directories carrying the marker's name are not markers, so the home candidate is chosen; with no
// home as well, only the bare name is left.
TEST_F(LocateSettings, ADirectoryNamedLikeTheMarkerIsNoMarker) {
  fs::create_directories(root() + "/p/kavo-portable.txt");
  fs::create_directories(root() + "/p/bin/kavo-portable.txt");
  EXPECT_EQ(locate_settings(std::nullopt, search()), app_support());
  SettingsSearch no_home{std::nullopt, std::nullopt, root() + "/p/bin/kavo"};
  EXPECT_EQ(locate_settings(std::nullopt, no_home), "local-api.json");
}

// The real executable path: a copy of kavo under P/bin with the marker in P.
TEST_F(LocateSettings, CopiedBinaryFindsItsPortableData) {
  // Runs a copy of the real binary with HOME redirected, so the lookup starts from the copy's own
  // path. The health command must exit with status 1 and name the missing portable path.
  fs::create_directories(root() + "/p/bin");
  fs::copy_file(testing::kavo_binary(), root() + "/p/bin/kavo");
  write_file(root() + "/p/kavo-portable.txt", "");
  testing::RunOptions options;
  options.binary = root() + "/p/bin/kavo";
  options.env = {{"HOME", root() + "/home"}};
  auto run = testing::run_kavo({"health"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Kavo's local API settings were not found at " + root() +
                         "/p/data/local-api.json. Open Kavo, go to Settings > Local API and "
                         "switch it on.\n");
}

}  // namespace
}  // namespace kavo
