# Homebrew formula for kavo. This repository is laid out as a tap:
#   brew tap quorvel/kavo https://github.com/quorvel/kavo && brew install quorvel/kavo/kavo
# scripts/release writes the url and sha256 of the source archive it makes; check-release
# installs and tests this formula on Linux through tests/formula/brew_standin.rb.
class Kavo < Formula
  desc "Lets scripts, terminals and AI agents talk to the Kavo app through its local API"
  homepage "https://github.com/quorvel/kavo"
  url "https://github.com/quorvel/kavo/releases/download/v0.1.0/kavo-0.1.0.tar.gz"
  sha256 "dce48862af6ed8259f3af7d0321729cb213d8e947163cb8431d9392bc984ffb6"
  license "MIT"
  head "https://github.com/quorvel/kavo.git", branch: "main"

  depends_on "cmake" => :build
  # utf8proc is linked in statically, as in the Linux release: kavo's one-shot commands are run
  # hundreds of times by scripts, and every shared library is one more to load at each start;
  # kavo's lower-casing also stays the Unicode version it was built and tested with. So
  # Homebrew needs utf8proc only to build kavo, and kavo keeps working whatever becomes of it.
  depends_on "utf8proc" => :build

  # macOS 12 Monterey or later: its Xcode 14 brings Apple clang 14, the oldest compiler kavo is
  # built with, and scripts/check-macos builds for macOS 12 with libc++'s availability rules on.
  on_macos do
    depends_on macos: :monterey
  end

  def install
    # Tests off: they need GoogleTest and Node.js. A newer compiler's new warnings must not
    # stop an install, so warnings stay warnings.
    # utf8proc's static library by name: a utf8proc without one stops the build, rather than
    # kavo linking the shared library of what is declared a build dependency.
    system "cmake", "-S", ".", "-B", "build", "-DKAVO_TESTS=OFF", "-DKAVO_WERROR=OFF",
           "-DUTF8PROC_LIBRARY=#{Formula["utf8proc"].opt_lib}/libutf8proc.a", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
    # CMake puts the bash completion in share/bash-completion; Homebrew's place is its own.
    bash_completion.install share/"bash-completion/completions/kavo"
  end

  test do
    # A settings file naming a port where nothing listens: kavo must say it cannot reach Kavo.
    port = free_port
    settings = testpath/"local-api.json"
    settings.write %Q({"enabled":true,"port":#{port},"token":"brew-test"})

    output = shell_output("#{bin}/kavo health --config #{settings} 2>&1", 1)
    assert_match "Could not reach Kavo at 127.0.0.1:#{port}", output

    # An agent host's first exchange with kavo mcp: initialize, then the tool list.
    requests = <<~JSONL
      {"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"brew-test","version":"1"}}}
      {"jsonrpc":"2.0","method":"notifications/initialized"}
      {"jsonrpc":"2.0","id":2,"method":"tools/list"}
    JSONL
    answers = pipe_output("#{bin}/kavo mcp --config #{settings}", requests, 0).lines.map { |line| JSON.parse(line) }
    assert_equal [1, 2], answers.map { |answer| answer["id"] }
    assert_equal "kavo", answers[0]["result"]["serverInfo"]["name"]
    assert_equal "2025-06-18", answers[0]["result"]["protocolVersion"]
    tools = answers[1]["result"]["tools"].map { |tool| tool["name"] }
    assert_equal %w[notify add_todo append_note read_clipboard activity ask_user change_clipboard], tools
  end
end
